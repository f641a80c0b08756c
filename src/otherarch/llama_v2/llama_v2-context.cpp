// Queries, timing report and build description of a context of the llama runtime of the GGJT era.
#include "otherarch/llama_v2/llama_v2-impl.h"

#include <algorithm>
#include <string>

// The evaluation sets this to n_past plus its batch size, so evaluating again from an earlier
// position lowers it.
int llama_v2_get_kv_cache_token_count(const struct llama_v2_context * ctx) { return ctx->model.kv_self.n; }

int llama_v2_n_vocab(const struct llama_v2_context * ctx) { return int(ctx->vocab.id_to_token.size()); }

int llama_v2_n_ctx(const struct llama_v2_context * ctx) { return int(ctx->model.hparams.n_ctx); }

int llama_v2_n_embd(const struct llama_v2_context * ctx) { return int(ctx->model.hparams.n_embd); }

// Points into the context's own array, which the next evaluation overwrites and may move. It holds
// one row of n_vocab values for the last token, or one row per token of the batch when logits_all
// is set.
float * llama_v2_get_logits(struct llama_v2_context * ctx) { return ctx->logits.data(); }

// An empty array means that embeddings are off: the evaluation fills it only if it already has
// elements.
float * llama_v2_get_embeddings(struct llama_v2_context * ctx) {
    return ctx->embedding.empty() ? nullptr : ctx->embedding.data();
}

void llama_v2_print_timings(struct llama_v2_context * ctx) {
    const int64_t t_end_us = ggml_v2_time_us();
    // Counts print as at least 1, and the per-token figures divide by what is printed.
    const int32_t n_sample = std::max(1, ctx->n_sample);
    const int32_t n_eval = std::max(1, ctx->n_eval);
    // Counts tokens of batches longer than one, while n_eval counts single-token evaluations: a
    // prompt of 8 tokens in one batch followed by 3 single tokens gives 8 and 3.
    const int32_t n_p_eval = std::max(1, ctx->n_p_eval);
    const char * fn = "llama_v2_print_timings";
    fprintf(stderr, "\n");
    fprintf(stderr, "%s:        load time = %8.2f ms\n", fn, ctx->t_load_us / 1000.0);
    fprintf(stderr, "%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", fn,
            1e-3 * ctx->t_sample_us, n_sample, 1e-3 * ctx->t_sample_us / n_sample);
    fprintf(stderr, "%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token)\n", fn,
            1e-3 * ctx->t_p_eval_us, n_p_eval, 1e-3 * ctx->t_p_eval_us / n_p_eval);
    fprintf(stderr, "%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", fn,
            1e-3 * ctx->t_eval_us, n_eval, 1e-3 * ctx->t_eval_us / n_eval);
    // Runs from t_start_us, so it also covers time spent outside the runtime.
    fprintf(stderr, "%s:       total time = %8.2f ms\n", fn, (t_end_us - ctx->t_start_us) / 1000.0);
}

// The load time is kept, while the total starts again from now.
void llama_v2_reset_timings(struct llama_v2_context * ctx) {
    ctx->t_start_us = ggml_v2_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

// The string is static so that the returned pointer outlives the call. The next call rewrites it,
// so callers must copy the text to keep it and must not call from two threads at once.
const char * llama_v2_print_system_info(void) {
    static std::string s;
    s.clear();
    const struct {
        const char * label;
        int (*query)(void);
    } entries[] = {
        {"AVX = ", ggml_v2_cpu_has_avx},
        {"AVX2 = ", ggml_v2_cpu_has_avx2},
        {"AVX512 = ", ggml_v2_cpu_has_avx512},
        {"AVX512_VBMI = ", ggml_v2_cpu_has_avx512_vbmi},
        {"AVX512_VNNI = ", ggml_v2_cpu_has_avx512_vnni},
        {"FMA = ", ggml_v2_cpu_has_fma},
        {"NEON = ", ggml_v2_cpu_has_neon},
        {"ARM_FMA = ", ggml_v2_cpu_has_arm_fma},
        {"F16C = ", ggml_v2_cpu_has_f16c},
        {"FP16_VA = ", ggml_v2_cpu_has_fp16_va},
        {"WASM_SIMD = ", ggml_v2_cpu_has_wasm_simd},
        {"BLAS = ", ggml_v2_cpu_has_blas},
        {"SSE3 = ", ggml_v2_cpu_has_sse3},
        {"VSX = ", ggml_v2_cpu_has_vsx},
    };
    // Gives text such as "AVX = 1 | AVX2 = 0 | ", with the separator after the last entry too.
    for (const auto & e : entries) {
        s += e.label;
        s += std::to_string(e.query());
        s += " | ";
    }
    return s.c_str();
}

// The model's own list, not a copy: changes reach the model, and the reference is good only while
// the context lives.
std::vector<std::pair<std::string, struct ggml_v2_tensor *>> & llama_v2_internal_get_tensor_map(
    struct llama_v2_context * ctx) {
    return ctx->model.tensors_by_name;
}

// This answer and the next are constants; neither probes the system.
bool llama_v2_mmap_supported(void) { return true; }

bool llama_v2_mlock_supported(void) { return true; }
