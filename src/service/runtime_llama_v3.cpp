// The GGJT v3 llama family's record: the legacy llama runtime's context behind the service's
// runtime interface.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "llama_v3.h"
#include "service/generation_state.h"
#include "service/model_runtime.h"
#include "service/service.h"

namespace lectern::service {

namespace {

struct LlamaV3Handles {
    llama_v3_context * ctx = nullptr;  // owns its model
    int n_batch = 1;                   // the context's batch size: no evaluation may be longer
};

LlamaV3Handles v3;

ModelLoadStatus load(const load_model_inputs & inputs, const RopeChoice & rope, int n_ctx, int n_batch) {
    const gpt_params & params = *g_loaded.params;
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed = uint32_t(-1);
    p.n_ctx = n_ctx;
    p.n_batch = std::max(1, n_batch);
    p.n_gpu_layers = inputs.gpu_layer_count;
    p.main_gpu = std::max(0, inputs.cuda_main_device);
    p.rope_freq_base = rope.base;
    p.rope_freq_scale = rope.scale;
    p.low_vram = inputs.low_vram_mode;
    p.mul_mat_q = inputs.use_quantized_matmul;
    p.f16_kv = true;
    p.logits_all = false;
    // An adapter is merged into the weights in place: they must not be a read-only file mapping.
    p.use_mmap = inputs.map_model_file && lora_filename.empty();
    p.use_mlock = inputs.lock_model_memory;
    const bool any_split = std::any_of(std::begin(inputs.tensor_split_fractions),
                                       std::end(inputs.tensor_split_fractions), [](float f) { return f != 0.0f; });
    p.tensor_split = any_split ? inputs.tensor_split_fractions : nullptr;

    llama_v3_context * ctx = llama_v3_init_from_file(params.model.c_str(), p);
    if (!ctx) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", params.model.c_str());
        return ModelLoadFail;
    }

    if (!lora_filename.empty()) {
        printf("\nAttempting to apply LORA adapter: %s\n", lora_filename.c_str());
        const char * base = nullptr;
        if (!lora_base.empty()) {
            printf("Using LORA base model: %s\n", lora_base.c_str());
            base = lora_base.c_str();
        }
        if (llama_v3_apply_lora_from_file(ctx, lora_filename.c_str(), base, std::max(1, params.n_threads)) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
            llama_v3_free(ctx);
            return ModelLoadFail;
        }
    }

    const int n_vocab = llama_v3_n_vocab(ctx);
    const int n_threads = std::max(1, params.n_threads);

    // Warm-up: at most the batch size of the tokens 1 2 3 4, each kept inside the vocabulary.
    std::vector<llama_v3_token> warm = {1, 2, 3, 4};
    warm.resize(size_t(std::min(4, p.n_batch)));
    for (auto & t : warm) t = std::min<llama_v3_token>(t, std::max(0, n_vocab - 1));
    if (llama_v3_eval(ctx, warm.data(), int(warm.size()), 0, n_threads) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
        llama_v3_free(ctx);
        return ModelLoadFail;
    }

    v3.ctx = ctx;
    v3.n_batch = p.n_batch;
    g_loaded.n_vocab = n_vocab;
    return ModelLoadSuccess;
}

void release() {
    if (v3.ctx) llama_v3_free(v3.ctx);
    v3 = LlamaV3Handles();
}

// With the beginning-of-sequence token in front. The runtime gives nothing for the empty text;
// a sequence of this family still starts with that token, so the empty text gives it alone.
std::vector<int> tokenize(const std::string & text) {
    if (!v3.ctx) return {};
    if (text.empty()) return {llama_v3_token_bos()};
    std::vector<llama_v3_token> toks(text.size() + 1);
    int n = llama_v3_tokenize(v3.ctx, text.c_str(), toks.data(), int(toks.size()), true);
    if (n < 0) {
        toks.resize(size_t(-n));
        n = llama_v3_tokenize(v3.ctx, text.c_str(), toks.data(), int(toks.size()), true);
        if (n < 0) return {};
    }
    return std::vector<int>(toks.begin(), toks.begin() + n);
}

std::string token_text(int id) {
    if (!v3.ctx || id < 0 || id >= g_loaded.n_vocab) return std::string();
    const char * s = llama_v3_token_to_str(v3.ctx, id);
    return s ? std::string(s) : std::string();
}

int eos(int /*n_vocab*/) { return llama_v3_token_eos(); }

// Split at the context's batch size; n_past moves past each part that evaluated, so a failure
// leaves only what the cache holds counted as evaluated.
bool evaluate(const std::vector<int> & batch, int & n_past, const LoopPosition & /*at*/) {
    if (!v3.ctx) return false;
    const size_t max_batch = size_t(v3.n_batch);
    const int n_threads = std::max(1, g_loaded.params->n_threads);
    for (size_t off = 0; off < batch.size(); off += max_batch) {
        const int n = int(std::min(batch.size() - off, max_batch));
        if (llama_v3_eval(v3.ctx, batch.data() + off, n, n_past, n_threads) != 0) return false;
        n_past += n;
    }
    return true;
}

const float * logits() { return v3.ctx ? llama_v3_get_logits(v3.ctx) : nullptr; }

}  // namespace

ModelRuntime llama_v3_runtime(FileFormat /*format*/) {
    ModelRuntime r;
    r.load = load;
    r.release = release;
    r.tokenize = tokenize;
    r.token_text = token_text;
    r.eos = eos;
    r.evaluate = evaluate;
    r.logits = logits;
    r.prepare_prompt = reevaluate_last_when_covered;
    r.bulk_prompt = true;
    r.bulk_batch_cap = 0;
    return r;
}

}  // namespace lectern::service
