// The GGUF family's record: the current runtime's model and context behind the service's
// runtime interface.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/common.h"
#include "llama.h"
#include "llama/llama-model.h"
#include "llama/llama-vocab.h"
#include "service/adapter_steps.h"
#include "service/context_reuse.h"
#include "service/generation_state.h"
#include "service/model_runtime.h"
#include "service/service.h"

namespace lectern::service {

namespace {

struct GgufHandles {
    llama_model * model = nullptr;
    llama_context * ctx = nullptr;
    int n_batch = 1;  // the batch size the context was made with: no batch may be longer
};

// The one loaded model that all functions of the record share; null handles mean nothing is
// loaded.
GgufHandles gguf;

// Frees what a failed attempt created, so a failed load leaks nothing.
void discard(llama_model * model, llama_context * ctx) {
    // The context refers to the model, so it is freed first.
    if (ctx) llama_free(ctx);
    if (model) llama_free_model(model);
}

// Works on local handles until every step has succeeded, so each failing return frees only what
// this call made and leaves gguf as it was. The model comes first because the RoPE choice reads
// its parameters, and the context is made from that choice.
ModelLoadStatus load(const load_model_inputs & inputs, const RopeChoice & rope, int n_ctx, int n_batch) {
    gpt_params & params = *g_loaded.params;
    llama_model_params model_params = llama_model_default_params();
    llama_context_params ctx_params = llama_context_default_params();

    // Shifting gets 80 cache positions beyond the requested context: 2048 becomes 2128.
    ctx_params.n_ctx = uint32_t(n_ctx) + (inputs.context_shifting ? 80u : 0u);
    ctx_params.seed = uint32_t(-1);
    // With logits kept for the last token alone, the pointer from llama_get_logits is already that
    // token's row, which is what logits() promises.
    ctx_params.logits_all = false;
    ctx_params.offload_kqv = !inputs.low_vram_mode;
    ctx_params.mul_mat_q = inputs.use_quantized_matmul;
    ctx_params.n_batch = uint32_t(n_batch);
    // A negative count would turn into a huge number in the unsigned field, so it is raised to 1
    // first.
    ctx_params.n_threads = uint32_t(std::max(1, params.n_threads));
    ctx_params.n_threads_batch = uint32_t(std::max(1, params.n_threads_batch));

    model_params.n_gpu_layers = inputs.gpu_layer_count;
    model_params.main_gpu = std::max(0, inputs.cuda_main_device);
    model_params.use_mmap = maps_model_file(inputs);
    model_params.use_mlock = inputs.lock_model_memory;
    model_params.tensor_split = tensor_split_of(inputs);

    if (ggml_cpu_has_gpublas() && inputs.cuda_main_device > 0) {
        printf("CUBLAS: Set main device to %d\n", inputs.cuda_main_device);
    }
    if (file_format_meta.gguf_version == 1) {
        printf("\nUsing older tokenizer for GGUFv1...");
        use_old_bpe_tokenizer = true;
    }

    llama_model * model = llama_load_model_from_file(params.model.c_str(), model_params);
    if (!model) {
        report_load_failure(params.model);
        return ModelLoadFail;
    }

    // A custom RoPE setting wins over whatever the model file says.
    if (rope.custom) {
        ctx_params.rope_freq_base = rope.base;
        ctx_params.rope_freq_scale = rope.scale;
    } else {
        // A model trained with its own RoPE settings keeps them.
        const llama_hparams & hp = model->hparams;
        // Automatic scaling applies only to a model with base 10000, scale 1 and no YaRN. One
        // trained with base 1000000 takes the other branch, where the context parameters stay at
        // the library's defaults, which stand for the model's own values.
        if (hp.rope_freq_base_train == 10000.0f && llama_rope_freq_scale_train(model) == 1.0f &&
            hp.rope_scaling_type_train != LLAMA_ROPE_SCALING_YARN) {
            ctx_params.rope_freq_base = rope.base;
            ctx_params.rope_freq_scale = rope.scale;
            printf("Automatic RoPE Scaling: Using (scale:%.3f, base:%.1f).\n", rope.scale, rope.base);
        } else {
            printf("Automatic RoPE Scaling: Using model internal value.\n");
        }
    }

    llama_context * ctx = nullptr;
    try {
        ctx = llama_new_context_with_model(model, ctx_params);
    } catch (const std::exception & e) {
        // A context too large for the machine's memory fails here; the model goes with it.
        fprintf(stderr, "%s: error: cannot create a context of %u tokens: %s\n", "gpttype_load_model",
                ctx_params.n_ctx, e.what());
        discard(model, nullptr);
        return ModelLoadFail;
    }
    // Context creation can also fail by returning null instead of throwing.
    if (!ctx) {
        report_load_failure(params.model);
        discard(model, nullptr);
        return ModelLoadFail;
    }

    const bool merged = apply_configured_lora([&](const char * adapter, const char * base) {
        return llama_apply_lora_from_file(ctx, adapter, 1.0f, base, params.n_threads);
    });
    if (!merged) {
        discard(model, ctx);
        return ModelLoadFail;
    }

    const int n_vocab = llama_n_vocab(model);

    // The warm-up decodes from position 0 of sequence 0, so the cache is emptied before it and
    // again after it; otherwise its tokens would remain as context for the first request.
    llama_kv_cache_clear(ctx);
    const bool warm = warm_up(n_batch, n_vocab, [&](const std::vector<int> & tokens) {
        // The batch only points at the tokens, so this copy must outlive the decode call.
        // llama_decode answers 0 on success.
        std::vector<llama_token> t(tokens.begin(), tokens.end());
        return llama_decode(ctx, llama_batch_get_one(t.data(), int32_t(t.size()), 0, 0)) == 0;
    });
    if (!warm) {
        discard(model, ctx);
        return ModelLoadFail;
    }
    llama_kv_cache_clear(ctx);

    // The handles are overwritten without being freed, so release() has to run before another
    // load.
    gguf.model = model;
    gguf.ctx = ctx;
    // Kept at 1 or more, since evaluate splits by this size.
    gguf.n_batch = std::max(1, n_batch);
    g_loaded.n_vocab = n_vocab;
    return ModelLoadSuccess;
}

void release() {
    discard(gguf.model, gguf.ctx);
    // Back to null handles, so a second release frees nothing and the guarded functions answer as
    // if no model were loaded.
    gguf = GgufHandles();
}

// With the beginning-of-sequence token (when the vocabulary has one) and special tokens
// recognised.
std::vector<int> tokenize(const std::string & text) {
    if (!gguf.ctx) return {};
    const std::vector<llama_token> toks = llama_tokenize(gguf.ctx, text, true, true);
    return std::vector<int>(toks.begin(), toks.end());
}

std::string token_text(int id) {
    // The upper bound is the vocabulary size that load stored, so an id outside it gives empty
    // text and never reaches the library.
    if (!gguf.ctx || id < 0 || id >= g_loaded.n_vocab) return std::string();
    return llama_token_to_piece(gguf.ctx, id);
}

// The id comes from the model's vocabulary, which is why the size passed in is ignored; without a
// model it is 0.
int eos(int /*n_vocab*/) { return gguf.model ? llama_token_eos(gguf.model) : 0; }

// Split at the context's batch size.
bool evaluate(const std::vector<int> & batch, int & n_past, const LoopPosition & /*at*/) {
    if (!gguf.ctx) return false;
    // Each part is decoded at its own start position in sequence 0, the sequence trim_cache cuts.
    // The tokens are copied because the library's batch takes a pointer to mutable tokens.
    return evaluate_in_parts(batch, gguf.n_batch, n_past, [](const int * tokens, int n, int pos) {
        std::vector<llama_token> part(tokens, tokens + n);
        return llama_decode(gguf.ctx, llama_batch_get_one(part.data(), n, pos, 0)) == 0;
    });
}

// Needs a loaded context. The array belongs to that context and the next decode overwrites it, so
// values needed later must be copied.
const float * logits() { return llama_get_logits(gguf.ctx); }

void shift_context(std::vector<int> & context, const std::vector<int> & prompt, int n_new, int n_ctx) {
    PurgeMissingTokens(gguf.ctx, context, prompt, n_new, n_ctx);
}

// The end of -1 leaves the range open: with n_past 100, positions 0 to 99 stay and everything from
// 100 on goes.
void trim_cache(int n_past) { llama_kv_cache_seq_rm(gguf.ctx, 0, n_past, -1); }

}  // namespace

// prepare_prompt stays null, which selects reevaluate_last_when_covered. Every record made here
// works on the same gguf handles, so two records do not give two models.
ModelRuntime gguf_runtime(FileFormat /*format*/) {
    ModelRuntime r;
    r.load = load;
    r.release = release;
    r.tokenize = tokenize;
    r.token_text = token_text;
    r.eos = eos;
    r.evaluate = evaluate;
    r.logits = logits;
    r.shift_context = shift_context;
    r.trim_cache = trim_cache;
    return r;
}

}  // namespace lectern::service
