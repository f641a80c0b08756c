// Small exported accessors: sizes, outputs, timings and the capability text.
#include "otherarch/llama_v3/llama_v3-impl.h"

#include <algorithm>

// Gives callers a plain C-style view of a model or context: sizes, result buffers, timings,
// processor features and the tensor list. The context variants of the size queries forward to the
// model variants. Timings are read from counters kept in the context, turned into a snapshot, and
// printed from that snapshot. Several functions return pointers or references to storage they do
// not hand over, so the caller must not free it.
int llama_v3_max_devices(void) { return LLAMA_V3_MAX_DEVICES; }
bool llama_v3_mmap_supported(void) { return true; }
bool llama_v3_mlock_supported(void) { return true; }

void llama_v3_backend_init(bool numa) {
    ggml_v3_time_init();
    struct ggml_v3_init_params ip = {0, nullptr, false};
    // Creating and dropping an empty context makes ggml build its shared lookup tables now instead
    // of during the first real use.
    ggml_v3_free(ggml_v3_init(ip));
    if (numa) ggml_v3_numa_init();
}

void llama_v3_backend_free(void) {}
int64_t llama_v3_time_us(void) { return ggml_v3_time_us(); }

// Counts the tokens actually held in the vocabulary, not the n_vocab stated in the
// hyperparameters.
int llama_v3_n_vocab_from_model(const struct llama_v3_model * model) { return (int) model->vocab.id_to_token.size(); }
int llama_v3_n_ctx_from_model(const struct llama_v3_model * model) { return (int) model->hparams.n_ctx; }
int llama_v3_n_embd_from_model(const struct llama_v3_model * model) { return (int) model->hparams.n_embd; }
int llama_v3_n_vocab(const struct llama_v3_context * ctx) { return llama_v3_n_vocab_from_model(&ctx->model); }
int llama_v3_n_ctx(const struct llama_v3_context * ctx) { return llama_v3_n_ctx_from_model(&ctx->model); }
int llama_v3_n_embd(const struct llama_v3_context * ctx) { return llama_v3_n_embd_from_model(&ctx->model); }
// Points into the context's own vector, so it stops being valid if that vector is reallocated or
// the context is freed.
float * llama_v3_get_logits(struct llama_v3_context * ctx) { return ctx->logits.data(); }
float * llama_v3_get_embeddings(struct llama_v3_context * ctx) {
    return ctx->embedding.empty() ? nullptr : ctx->embedding.data();
}

// Converts microsecond counters to milliseconds. The end time is the moment of this call, so the
// total includes idle time since the start.
struct llama_v3_timings llama_v3_get_timings(struct llama_v3_context * ctx) {
    struct llama_v3_timings t;
    t.t_start_ms = 1e-3 * ctx->t_start_us;
    t.t_end_ms = 1.0 * ggml_v3_time_ms();
    t.t_load_ms = 1e-3 * ctx->t_load_us;
    t.t_sample_ms = 1e-3 * ctx->t_sample_us;
    t.t_p_eval_ms = 1e-3 * ctx->t_p_eval_us;
    t.t_eval_ms = 1e-3 * ctx->t_eval_us;
    // At least 1, so that the per-token divisions in the printout have no zero divisor; a context
    // that has sampled nothing therefore reports one run.
    t.n_sample = std::max(1, ctx->n_sample);
    t.n_p_eval = std::max(1, ctx->n_p_eval);
    t.n_eval = std::max(1, ctx->n_eval);
    return t;
}

void llama_v3_print_timings(struct llama_v3_context * ctx) {
    const struct llama_v3_timings t = llama_v3_get_timings(ctx);
    const char * fn = __func__;
    LLAMA_V3_LOG_INFO("\n");
    LLAMA_V3_LOG_INFO("%s:        load time = %8.2f ms\n", fn, t.t_load_ms);
    // 40 ms over 8 runs prints 5 ms per token and 200 tokens per second.
    LLAMA_V3_LOG_INFO("%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", fn,
                      t.t_sample_ms, t.n_sample, t.t_sample_ms / t.n_sample, 1e3 / t.t_sample_ms * t.n_sample);
    LLAMA_V3_LOG_INFO("%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n", fn,
                      t.t_p_eval_ms, t.n_p_eval, t.t_p_eval_ms / t.n_p_eval, 1e3 / t.t_p_eval_ms * t.n_p_eval);
    LLAMA_V3_LOG_INFO("%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", fn,
                      t.t_eval_ms, t.n_eval, t.t_eval_ms / t.n_eval, 1e3 / t.t_eval_ms * t.n_eval);
    LLAMA_V3_LOG_INFO("%s:       total time = %8.2f ms\n", fn, t.t_end_ms - t.t_start_ms);
}

void llama_v3_reset_timings(struct llama_v3_context * ctx) {
    // Restarts the total as well as the counters, but leaves the load time as it was.
    ctx->t_start_us = ggml_v3_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

const char * llama_v3_print_system_info(void) {
    // The returned pointer refers to this static string, which the next call rewrites, so a caller
    // that wants to keep the text must copy it.
    static std::string s;
    s.clear();
    const std::pair<const char *, int> caps[] = {
        {"AVX = ", ggml_v3_cpu_has_avx()},         {"AVX2 = ", ggml_v3_cpu_has_avx2()},
        {"AVX512 = ", ggml_v3_cpu_has_avx512()},   {"AVX512_VBMI = ", ggml_v3_cpu_has_avx512_vbmi()},
        {"AVX512_VNNI = ", ggml_v3_cpu_has_avx512_vnni()}, {"FMA = ", ggml_v3_cpu_has_fma()},
        {"NEON = ", ggml_v3_cpu_has_neon()},       {"ARM_FMA = ", ggml_v3_cpu_has_arm_fma()},
        {"F16C = ", ggml_v3_cpu_has_f16c()},       {"FP16_VA = ", ggml_v3_cpu_has_fp16_va()},
        {"WASM_SIMD = ", ggml_v3_cpu_has_wasm_simd()}, {"BLAS = ", ggml_v3_cpu_has_blas()},
        {"SSE3 = ", ggml_v3_cpu_has_sse3()},       {"VSX = ", ggml_v3_cpu_has_vsx()},
    };
    for (const auto & c : caps) s += std::string(c.first) + std::to_string(c.second) + " | ";
    return s.c_str();
}

const std::vector<std::pair<std::string, struct ggml_v3_tensor *>> & llama_v3_internal_get_tensor_map(
    struct llama_v3_context * ctx) {
    // A reference to the model's own list, valid as long as the model; the tensors in it are the
    // live weights, not copies.
    return ctx->model.tensors_by_name;
}
