// The GGJT v3 llama family's record: the legacy llama runtime's context behind the service's
// runtime interface.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "llama_v3.h"
#include "service/adapter_steps.h"
#include "service/generation_state.h"
#include "service/model_runtime.h"
#include "service/service.h"

namespace lectern::service {

namespace {

// A null ctx means no model is loaded. Every function below except load tests it first and answers
// with an empty or false result, so calls before a load or after release do no harm.
struct LlamaV3Handles {
    llama_v3_context * ctx = nullptr;  // owns its model
    int n_batch = 1;                   // the context's batch size: no evaluation may be longer
};

LlamaV3Handles v3;

// The context stays in a local until the adapter is merged and the warm-up has run. Each failure
// after its creation frees it, and v3 is written only on success, so a failed load leaves nothing
// for release to free. An earlier context must be released first, since v3 is simply overwritten.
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
    p.use_mmap = maps_model_file(inputs);
    p.use_mlock = inputs.lock_model_memory;
    p.tensor_split = tensor_split_of(inputs);

    llama_v3_context * ctx = llama_v3_init_from_file(params.model.c_str(), p);
    if (!ctx) {
        report_load_failure(params.model);
        return ModelLoadFail;
    }

    const int n_threads = std::max(1, params.n_threads);
    const bool merged = apply_configured_lora([&](const char * adapter, const char * base) {
        return llama_v3_apply_lora_from_file(ctx, adapter, base, n_threads);
    });
    if (!merged) {
        llama_v3_free(ctx);
        return ModelLoadFail;
    }

    const int n_vocab = llama_v3_n_vocab(ctx);
    // The pass goes through the local ctx because v3 is still empty here, so evaluate below would
    // refuse to run.
    const bool warm = warm_up(p.n_batch, n_vocab, [&](const std::vector<int> & tokens) {
        return llama_v3_eval(ctx, tokens.data(), int(tokens.size()), 0, n_threads) == 0;
    });
    if (!warm) {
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
    // One slot for each byte plus one for the leading token, so "hello" gets 6. A negative answer
    // is the needed count negated: -12 resizes the buffer to 12 and the call is repeated once.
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
    // The bound is the n_vocab that load stored, so an id outside the vocabulary never reaches the
    // runtime.
    if (!v3.ctx || id < 0 || id >= g_loaded.n_vocab) return std::string();
    const char * s = llama_v3_token_to_str(v3.ctx, id);
    return s ? std::string(s) : std::string();
}

// Split at the context's batch size.
bool evaluate(const std::vector<int> & batch, int & n_past, const LoopPosition & /*at*/) {
    if (!v3.ctx) return false;
    const int n_threads = std::max(1, g_loaded.params->n_threads);
    // With n_batch 512, a batch of 1200 tokens takes more than one pass. This function leaves
    // n_past to the helper, which gets it by reference.
    return evaluate_in_parts(batch, v3.n_batch, n_past, [n_threads](const int * tokens, int n, int pos) {
        return llama_v3_eval(v3.ctx, tokens, n, pos, n_threads) == 0;
    });
}

// The pointer refers to memory of the context, so it must not be used after release.
const float * logits() { return v3.ctx ? llama_v3_get_logits(v3.ctx) : nullptr; }

}  // namespace

ModelRuntime llama_v3_runtime(FileFormat /*format*/) {
    ModelRuntime r;
    r.load = load;
    r.release = release;
    r.tokenize = tokenize;
    r.token_text = token_text;
    r.evaluate = evaluate;
    r.logits = logits;
    return r;
}

}  // namespace lectern::service
