// The RWKV family's record: the RWKV runtime's context behind the service's runtime interface.
// The model keeps a recurrent state instead of a cache: every evaluation reads the state the last
// one left and writes the next, one token at a time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "otherarch/llama-util/gpt_vocab.h"
#include "otherarch/llama-util/rwkv_vocab.h"
#include "rwkv.h"
#include "rwkv_v2.h"
#include "service/adapter_steps.h"
#include "service/generation_state.h"
#include "service/model_runtime.h"
#include "service/service.h"

namespace lectern::service {

namespace {

struct RwkvHandles {
    rwkv_context * ctx = nullptr;
    rwkv_v2_context * v2 = nullptr;  // version 100 files run on the older runtime
    FileFormat format = FF_UNKNOWN;
    std::vector<float> state_out, logits_out;  // the runtime's output buffers
    const float * state_in = nullptr;          // none: the initial state
    std::vector<float> logits;                 // one per vocabulary-list entry
    gpt_vocab vocab;  // the list's texts to ids; no special tokens
    size_t n_model_vocab = 0;
};

RwkvHandles rw;

void release() {
    if (rw.ctx) rwkv_free(rw.ctx);
    if (rw.v2) rwkv_v2_free(rw.v2);
    const FileFormat format = rw.format;
    rw = RwkvHandles();
    rw.format = format;
}

ModelLoadStatus load(const load_model_inputs & inputs, const RopeChoice & /*rope*/, int /*n_ctx*/, int /*n_batch*/) {
    release();
    if (!refuse_configured_lora()) return ModelLoadFail;  // a recurrent model has no adapter merge
    const gpt_params & params = *g_loaded.params;
    const int n_threads = std::max(1, params.n_threads);
    rwkv_context * ctx = nullptr;
    rwkv_v2_context * v2 = nullptr;
    // Either runtime's context; whichever was loaded is freed on every failure below.
    auto free_loaded = [&] {
        if (ctx) rwkv_free(ctx);
        if (v2) rwkv_v2_free(v2);
    };
    if (rw.format == FF_RWKV_300) {
        v2 = rwkv_v2_init_from_file(params.model.c_str(), n_threads);
    } else {
        ctx = rwkv_init_from_file(params.model.c_str(), n_threads);
    }
    if (!ctx && !v2) {
        report_load_failure(params.model);
        return ModelLoadFail;
    }
    if (ctx && inputs.gpu_layer_count > 0) rwkv_gpu_offload_layers(ctx, uint32_t(inputs.gpu_layer_count));
    const size_t n_vocab = v2 ? rwkv_v2_get_logits_buffer_element_count(v2) : rwkv_get_logits_buffer_element_count(ctx);
    printf("\nDetected Vocab: %zu", n_vocab);

    rwkv_vocab.clear();
    if (n_vocab > 60000) {
        printf("\nUsing WORLD TOKENIZER");
        read_rwkv_world_vocab();
    } else {
        read_rwkv_vocab();
    }
    if (rwkv_vocab.empty()) {
        // Without a vocabulary the model can neither tokenize nor sample.
        fprintf(stderr, "\nError: no RWKV vocabulary was read; the model cannot be used.\n");
        free_loaded();
        return ModelLoadFail;
    }
    gpt_vocab vocab;
    for (size_t i = 0; i < rwkv_vocab.size(); i++) {
        vocab.token_to_id[rwkv_vocab[i]] = gpt_vocab::id(i);
        vocab.id_to_token[gpt_vocab::id(i)] = rwkv_vocab[i];
    }
    printf("\nRWKV Vocab: %u\n", unsigned(rwkv_vocab.size()));

    const size_t state_elements =
        v2 ? rwkv_v2_get_state_buffer_element_count(v2) : rwkv_get_state_buffer_element_count(ctx);
    const size_t state_bytes = 4 * state_elements + 512;
    const size_t logit_bytes = 4 * n_vocab + 512;
    printf("\nRWKV Init: State Buffer:%lu, Logit Buffer:%lu\n", (unsigned long) state_bytes, (unsigned long) logit_bytes);
    rw.state_out.assign(state_bytes / 4, 0.0f);
    rw.logits_out.assign(logit_bytes / 4, 0.0f);
    rw.state_in = nullptr;

    const bool warmed = v2 ? rwkv_v2_eval(v2, 0, nullptr, rw.state_out.data(), rw.logits_out.data())
                           : rwkv_eval(ctx, n_threads, 0, nullptr, rw.state_out.data(), rw.logits_out.data());
    if (!warmed) {
        fprintf(stderr, "\nError: RWKV Init Eval Failed!\n");
        free_loaded();
        return ModelLoadFail;
    }

    rw.ctx = ctx;
    rw.v2 = v2;
    rw.n_model_vocab = n_vocab;
    rw.vocab = std::move(vocab);
    rw.logits.assign(rwkv_vocab.size(), -INFINITY);
    g_loaded.n_vocab = int(rwkv_vocab.size());
    return ModelLoadSuccess;
}

// Words split as GPT-2 splits them, each covered greedily by the longest vocabulary entry.
std::vector<int> tokenize(const std::string & text) {
    if (!rw.ctx && !rw.v2) return std::vector<int>();
    return gpt_tokenize(rw.vocab, text);
}

std::string token_text(int id) {
    if (id < 0 || size_t(id) >= rwkv_vocab.size()) return std::string();
    return rwkv_vocab[size_t(id)];
}

bool evaluate(const std::vector<int> & batch, int & n_past, const LoopPosition & at) {
    if (!rw.ctx && !rw.v2) return false;
    const int n_threads = std::max(1, g_loaded.params->n_threads);
    for (size_t k = 0; k < batch.size(); k++) {
        const int token = batch[k];
        // Of the prompt only the last three tokens compute logits.
        const size_t consumed = at.consumed - (batch.size() - 1 - k);
        // The older runtime always computes its logits.
        const bool skip_logits = !rw.v2 && !at.sampling && consumed + 2 < at.prompt_len;
        if (token < 0) return false;
        const bool ok = rw.v2 ? rwkv_v2_eval(rw.v2, token, rw.state_in, rw.state_out.data(), rw.logits_out.data())
                              : rwkv_eval(rw.ctx, n_threads, uint32_t(token), rw.state_in, rw.state_out.data(),
                                          skip_logits ? nullptr : rw.logits_out.data());
        if (!ok) return false;
        if (!skip_logits) {
            // The list can be longer than the model's vocabulary: ids past it get no logit.
            const size_t n = std::min(rw.logits.size(), rw.n_model_vocab);
            std::copy(rw.logits_out.begin(), rw.logits_out.begin() + long(n), rw.logits.begin());
        }
        rw.state_in = rw.state_out.data();
        n_past++;
    }
    return true;
}

const float * logits() { return rw.ctx || rw.v2 ? rw.logits.data() : nullptr; }

// The recurrent state continues from the last evaluated token; with nothing new to evaluate the
// last context token goes back to the prompt so that there are logits to sample from.
bool prepare_prompt(std::vector<int> & prompt, std::vector<int> & context, int & n_past) {
    if (n_past > 0) {
        rw.state_in = rw.state_out.data();
        if (prompt.empty() && !context.empty()) {
            prompt.push_back(context.back());
            context.pop_back();
        }
    } else {
        rw.state_in = nullptr;
    }
    return !prompt.empty();
}

}  // namespace

ModelRuntime rwkv_runtime(FileFormat format) {
    ModelRuntime r;
    rw.format = format;
    r.load = load;
    r.release = release;
    r.tokenize = tokenize;
    r.token_text = token_text;
    r.evaluate = evaluate;
    r.logits = logits;
    r.prepare_prompt = prepare_prompt;
    return r;
}

}  // namespace lectern::service
