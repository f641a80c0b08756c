#include "service/runtime_legacy_gpt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "service/adapter_steps.h"
#include "service/generation_state.h"
#include "service/service.h"

namespace lectern::service {

namespace {

struct LegacyGptHandles {
    LegacyGptEra era;       // of the loaded record
    LegacyGptEra next_era;  // of the format the next load tries
    bool loaded = false;
    gpt_vocab vocab;
    LegacyGptEvalState state;
};

LegacyGptHandles gpt;

int threads() { return std::max(1, g_loaded.params ? g_loaded.params->n_threads : 1); }

void release() {
    if (gpt.loaded && gpt.era.release) gpt.era.release();
    gpt.loaded = false;
    gpt.vocab = gpt_vocab();
    gpt.state = LegacyGptEvalState();
}

ModelLoadStatus load(const load_model_inputs & inputs, const RopeChoice & rope, int n_ctx, int /*n_batch*/) {
    release();
    gpt.era = gpt.next_era;
    const LegacyGptEra era = gpt.era;
    const std::string & path = g_loaded.params->model;
    if (!refuse_configured_lora()) return ModelLoadFail;  // these families have no adapter merge

    LegacyGptLoad args;
    args.path = path;
    args.format = g_loaded.format;
    args.n_ctx = n_ctx;
    args.gpu_layers = inputs.gpu_layer_count;
    args.rope_freq_base = rope.base;
    args.rope_freq_scale = rope.scale;

    gpt_vocab vocab;
    const ModelLoadStatus status = era.load(args, vocab);
    if (status == ModelLoadFail) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", path.c_str());
        return ModelLoadFail;
    }
    if (status == ModelLoadRetry) {
        if (era.retry_message) printf("%s", era.retry_message);
        return ModelLoadRetry;
    }

    const int n_vocab = era.n_vocab();
    LegacyGptEvalState state;
    const int n_threads = threads();
    // Warm-up ids are kept inside the vocabulary; a model that cannot evaluate them is not loaded.
    const std::vector<int> warm = clamped_to_vocabulary({0, 1, 2, 3}, n_vocab);
    if (!era.eval(n_threads, 0, warm, state)) {
        fprintf(stderr, "\nError: the warm-up evaluation failed!\n");
        era.release();
        return ModelLoadFail;
    }
    if (era.check) {
        const ModelLoadStatus checked = era.check(args, vocab, state, n_threads);
        if (checked != ModelLoadSuccess) return checked;
    }

    gpt.loaded = true;
    gpt.vocab = std::move(vocab);
    gpt.state = std::move(state);
    g_loaded.n_vocab = n_vocab;
    // A request longer than the memory would fail midway; requests are lowered to the load's context.
    if (era.n_positions && era.n_positions() < g_loaded.n_ctx) {
        printf("\nThe model file holds %d positions; the context is lowered from %d to %d.\n", era.n_positions(),
               g_loaded.n_ctx, era.n_positions());
        g_loaded.n_ctx = era.n_positions();
    }
    return ModelLoadSuccess;
}

// Words split as GPT-2 splits them, each covered greedily by the longest vocabulary entry; no
// token is added in front, so the empty text gives none.
std::vector<int> tokenize(const std::string & text) {
    if (!gpt.loaded) return {};
    return gpt_tokenize(gpt.vocab, text);
}

std::string token_text(int id) {
    const auto it = gpt.vocab.id_to_token.find(id);
    return it == gpt.vocab.id_to_token.end() ? std::string() : it->second;
}

bool evaluate(const std::vector<int> & batch, int & n_past, const LoopPosition & /*at*/) {
    if (!gpt.loaded) return false;
    if (batch.empty()) return true;
    if (!gpt.era.eval(threads(), n_past, batch, gpt.state)) return false;
    n_past += int(batch.size());
    return true;
}

const float * logits() { return gpt.loaded && !gpt.state.logits.empty() ? gpt.state.logits.data() : nullptr; }

}  // namespace

ModelRuntime legacy_gpt_runtime(const LegacyGptEra & era) {
    // A record still loaded is released through its own era's calls when the next load starts.
    gpt.next_era = era;
    ModelRuntime r;
    r.load = load;
    r.release = release;
    r.tokenize = tokenize;
    r.token_text = token_text;
    r.evaluate = evaluate;
    r.logits = logits;
    return r;
}

const gpt_vocab & legacy_gpt_vocab() { return gpt.vocab; }

ModelLoadStatus legacy_status(int answer) {
    switch (answer) {
        case ModelLoadSuccess: return ModelLoadSuccess;
        case ModelLoadRetry: return ModelLoadRetry;
        default: return ModelLoadFail;
    }
}

bool legacy_logit_is_nan(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0;
}

}  // namespace lectern::service
