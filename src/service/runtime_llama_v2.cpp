// The llama family's older records (unversioned GGML, GGMF, GGJT v1 and v2): the second-generation
// llama runtime's context behind the service's runtime interface.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "llama_v2.h"
#include "service/adapter_steps.h"
#include "service/generation_state.h"
#include "service/model_runtime.h"
#include "service/service.h"

namespace lectern::service {

namespace {

struct LlamaV2Handles {
    llama_v2_context * ctx = nullptr;  // owns its model
    bool legacy_tokens = false;        // unversioned GGML files were made with the older tokenizer
};

LlamaV2Handles v2;

ModelLoadStatus load(const load_model_inputs & inputs, const RopeChoice & /*rope*/, int n_ctx, int /*n_batch*/) {
    const gpt_params & params = *g_loaded.params;
    const FileFormat format = g_loaded.format;
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = n_ctx;
    p.n_gpu_layers = inputs.gpu_layer_count;
    p.seed = -1;
    p.f16_kv = true;
    p.logits_all = false;
    p.use_mmap = maps_model_file(inputs);
    p.use_mlock = inputs.lock_model_memory;

    llama_v2_context * ctx = llama_v2_init_from_file(params.model.c_str(), p);
    if (!ctx) {
        report_load_failure(params.model);
        return ModelLoadFail;
    }
    printf("\n---\nWarning: Your model may be an OUTDATED format (ver %d). Please reconvert it for better "
           "results!\n---\n",
           int(format));

    // The adapter is merged into the weights in place, which is why the file was read rather than
    // mapped; a model that did not take it is not the one asked for.
    const int n_threads = std::max(1, params.n_threads);
    const bool merged = apply_configured_lora([&](const char * adapter, const char * base) {
        return llama_v2_apply_lora_from_file(ctx, adapter, base, n_threads);
    });
    if (!merged) {
        llama_v2_free(ctx);
        return ModelLoadFail;
    }

    const int n_vocab = llama_v2_n_vocab(ctx);
    // The runtime evaluates any number of tokens in one pass: the warm-up takes all four.
    const bool warm = warm_up(4, n_vocab, [&](const std::vector<int> & tokens) {
        return llama_v2_eval(ctx, tokens.data(), int(tokens.size()), 0, n_threads) == 0;
    });
    if (!warm) {
        llama_v2_free(ctx);
        return ModelLoadFail;
    }

    v2.ctx = ctx;
    v2.legacy_tokens = format == FF_LLAMA_GGML;
    g_loaded.n_vocab = n_vocab;
    return ModelLoadSuccess;
}

void release() {
    if (v2.ctx) llama_v2_free(v2.ctx);
    v2 = LlamaV2Handles();
}

// With the beginning-of-sequence token in front; the empty text gives it alone, as for the other
// llama records.
std::vector<int> tokenize(const std::string & text) {
    if (!v2.ctx) return {};
    if (text.empty()) return {llama_v2_token_bos()};
    auto run = v2.legacy_tokens ? legacy_llama_v2_tokenize : llama_v2_tokenize;
    std::vector<llama_v2_token> toks(text.size() + 1);
    int n = run(v2.ctx, text.c_str(), toks.data(), int(toks.size()), true);
    if (n < 0) {
        toks.resize(size_t(-n));
        n = run(v2.ctx, text.c_str(), toks.data(), int(toks.size()), true);
        if (n < 0) return {};
    }
    return std::vector<int>(toks.begin(), toks.begin() + n);
}

std::string token_text(int id) {
    if (!v2.ctx || id < 0 || id >= g_loaded.n_vocab) return std::string();
    const char * s = llama_v2_token_to_str(v2.ctx, id);
    return s ? std::string(s) : std::string();
}

bool evaluate(const std::vector<int> & batch, int & n_past, const LoopPosition & /*at*/) {
    if (!v2.ctx) return false;
    const int n_threads = std::max(1, g_loaded.params->n_threads);
    if (batch.empty()) return true;
    if (llama_v2_eval(v2.ctx, batch.data(), int(batch.size()), n_past, n_threads) != 0) return false;
    n_past += int(batch.size());
    return true;
}

const float * logits() { return v2.ctx ? llama_v2_get_logits(v2.ctx) : nullptr; }

}  // namespace

ModelRuntime llama_v2_runtime(FileFormat /*format*/) {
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
