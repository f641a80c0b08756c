// The GGUF family's record: the current runtime's model and context behind the service's
// runtime interface.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "common/common.h"
#include "llama.h"
#include "llama/llama-model.h"
#include "llama/llama-vocab.h"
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

GgufHandles gguf;

// Frees what a failed attempt created, so a failed load leaks nothing.
void discard(llama_model * model, llama_context * ctx) {
    if (ctx) llama_free(ctx);
    if (model) llama_free_model(model);
}

ModelLoadStatus load(const load_model_inputs & inputs, const RopeChoice & rope, int n_ctx, int n_batch) {
    gpt_params & params = *g_loaded.params;
    llama_model_params model_params = llama_model_default_params();
    llama_context_params ctx_params = llama_context_default_params();

    ctx_params.n_ctx = uint32_t(n_ctx) + (inputs.context_shifting ? 80u : 0u);
    ctx_params.seed = uint32_t(-1);
    ctx_params.logits_all = false;
    ctx_params.offload_kqv = !inputs.low_vram_mode;
    ctx_params.mul_mat_q = inputs.use_quantized_matmul;
    ctx_params.n_batch = uint32_t(n_batch);
    ctx_params.n_threads = uint32_t(std::max(1, params.n_threads));
    ctx_params.n_threads_batch = uint32_t(std::max(1, params.n_threads_batch));

    model_params.n_gpu_layers = inputs.gpu_layer_count;
    model_params.main_gpu = std::max(0, inputs.cuda_main_device);
    // Merging an adapter rewrites the weights, which a read-only mapping cannot take.
    model_params.use_mmap = inputs.map_model_file && lora_filename.empty();
    model_params.use_mlock = inputs.lock_model_memory;
    const bool any_split = std::any_of(std::begin(inputs.tensor_split_fractions),
                                       std::end(inputs.tensor_split_fractions), [](float f) { return f != 0.0f; });
    model_params.tensor_split = any_split ? inputs.tensor_split_fractions : nullptr;

    if (ggml_cpu_has_gpublas() && inputs.cuda_main_device > 0) {
        printf("CUBLAS: Set main device to %d\n", inputs.cuda_main_device);
    }
    if (file_format_meta.gguf_version == 1) {
        printf("\nUsing older tokenizer for GGUFv1...");
        use_old_bpe_tokenizer = true;
    }

    llama_model * model = llama_load_model_from_file(params.model.c_str(), model_params);
    if (!model) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", params.model.c_str());
        return ModelLoadFail;
    }

    if (rope.custom) {
        ctx_params.rope_freq_base = rope.base;
        ctx_params.rope_freq_scale = rope.scale;
    } else {
        // A model trained with its own RoPE settings keeps them.
        const llama_hparams & hp = model->hparams;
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
    if (!ctx) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", params.model.c_str());
        discard(model, nullptr);
        return ModelLoadFail;
    }

    if (!lora_filename.empty()) {
        printf("\nAttempting to apply LORA adapter: %s\n", lora_filename.c_str());
        const char * base = nullptr;
        if (!lora_base.empty()) {
            printf("Using LORA base model: %s\n", lora_base.c_str());
            base = lora_base.c_str();
        }
        if (llama_apply_lora_from_file(ctx, lora_filename.c_str(), 1.0f, base, params.n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
            discard(model, ctx);
            return ModelLoadFail;
        }
    }

    const int n_vocab = llama_n_vocab(model);

    // Warm-up: at most the batch size of the tokens 1 2 3 4, each kept inside the vocabulary.
    std::vector<llama_token> warm = {1, 2, 3, 4};
    warm.resize(size_t(std::min<int>(4, std::max(1, n_batch))));
    for (auto & t : warm) t = std::min<llama_token>(t, std::max(0, n_vocab - 1));
    llama_kv_cache_clear(ctx);
    if (llama_decode(ctx, llama_batch_get_one(warm.data(), int32_t(warm.size()), 0, 0)) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
        discard(model, ctx);
        return ModelLoadFail;
    }
    llama_kv_cache_clear(ctx);

    gguf.model = model;
    gguf.ctx = ctx;
    gguf.n_batch = std::max(1, n_batch);
    g_loaded.n_vocab = n_vocab;
    return ModelLoadSuccess;
}

void release() {
    discard(gguf.model, gguf.ctx);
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
    if (!gguf.ctx || id < 0 || id >= g_loaded.n_vocab) return std::string();
    return llama_token_to_piece(gguf.ctx, id);
}

int eos(int /*n_vocab*/) { return gguf.model ? llama_token_eos(gguf.model) : 0; }

// Split at the context's batch size.
bool evaluate(const std::vector<int> & batch, int & n_past, const LoopPosition & /*at*/) {
    if (!gguf.ctx) return false;
    const size_t max_batch = size_t(gguf.n_batch);
    for (size_t off = 0; off < batch.size(); off += max_batch) {
        const int n = int(std::min(batch.size() - off, max_batch));
        std::vector<llama_token> part(batch.begin() + long(off), batch.begin() + long(off) + n);
        if (llama_decode(gguf.ctx, llama_batch_get_one(part.data(), n, n_past, 0)) != 0) return false;
        n_past += n;
    }
    return true;
}

const float * logits() { return llama_get_logits(gguf.ctx); }

void shift_context(std::vector<int> & context, const std::vector<int> & prompt, int n_new, int n_ctx) {
    PurgeMissingTokens(gguf.ctx, context, prompt, n_new, n_ctx);
}

void trim_cache(int n_past) { llama_kv_cache_seq_rm(gguf.ctx, 0, n_past, -1); }

}  // namespace

ModelRuntime gguf_runtime(FileFormat /*format*/) {
    ModelRuntime r;
    r.token_batch_size = 32;
    r.default_prompt_batch_size = 16;
    r.unlimited_context = true;
    r.rope_from_training_length = true;
    r.load = load;
    r.release = release;
    r.tokenize = tokenize;
    r.token_text = token_text;
    r.eos = eos;
    r.evaluate = evaluate;
    r.logits = logits;
    r.shift_context = shift_context;
    r.prepare_prompt = reevaluate_last_when_covered;
    r.trim_cache = trim_cache;
    r.bulk_prompt = true;
    r.bulk_batch_cap = 0;
    return r;
}

}  // namespace lectern::service
