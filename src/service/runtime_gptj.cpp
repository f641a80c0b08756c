// GPT-J files of every era behind the service: the record of each library generation, its loader
// and pass, and the warm-up checks that tell a file of another era by its logits.
#include <algorithm>
#include <cstdio>

#include "ggml_v3.h"
#include "otherarch/gpt/gptj.h"
#include "service/adapter_steps.h"
#include "service/runtime_legacy_gpt.h"

namespace lectern::service {

namespace {

gptj_v1_model v1_model;
gptj_v2_model v2_model;
gptj_model v3_model;
// The format the first era's record was loaded with: it selects the pass's weight orientation.
int v1_format = FF_GPTJ_101;
// The third era's warm-ups use the scratch buffers only when GPU BLAS is there; generation always.
bool v3_scratch = true;

constexpr const char * retry_message = "\nTensor Transposition Detected! Retrying GPT-J model loading...";
constexpr const char * bad_logits_message = "\nBad Logits detected! Retrying GPT-J model loading...";

void release_v1() { legacy_release_record(v1_model, ggml_v1_free); }
void release_v2() { legacy_release_record(v2_model, ggml_v2_free); }
void release_v3() { legacy_release_record(v3_model, ggml_v3_free); }

// The first era: a NaN first logit means the file is of a later era.
ModelLoadStatus check_v1(const LegacyGptLoad &, const gpt_vocab &, LegacyGptEvalState & state, int) {
    if (!state.logits.empty() && legacy_logit_is_nan(state.logits[0])) {
        printf("%s", bad_logits_message);
        release_v1();
        return ModelLoadRetry;
    }
    return ModelLoadSuccess;
}

// The later eras: a second warm-up of tokens 4 5 6 7 must differ from the first in its first five
// logits (a file of another era evaluates to the same numbers whatever the input), and neither
// may start with NaN.
ModelLoadStatus check_later(LegacyGptEvalState & state, int n_threads, int n_vocab,
                            bool (*eval)(int, int, const std::vector<int> &, LegacyGptEvalState &), void (*release)()) {
    const std::vector<float> first = state.logits;
    if (!eval(n_threads, 0, clamped_to_vocabulary({4, 5, 6, 7}, n_vocab), state)) {
        fprintf(stderr, "\nError: the warm-up evaluation failed!\n");
        release();
        return ModelLoadFail;
    }
    const std::vector<float> & second = state.logits;
    if (second.empty()) return ModelLoadSuccess;
    bool bad = legacy_logit_is_nan(second[0]);
    if (!bad) {
        if (first.size() < 5 || second.size() < 5 || first.size() != second.size()) {
            printf("\nError: Logit array sizes are bad!\n");
            return ModelLoadSuccess;
        }
        bad = std::equal(first.begin(), first.begin() + 5, second.begin());
    }
    if (!bad) return ModelLoadSuccess;
    printf("%s", bad_logits_message);
    release();
    return ModelLoadRetry;
}

LegacyGptEra era_v1() {
    LegacyGptEra e;
    e.retry_message = retry_message;
    e.load = [](const LegacyGptLoad & a, gpt_vocab & vocab) {
        release_v1();
        v1_format = a.format;
        v1_model.hparams.n_ctx = a.n_ctx;
        return legacy_status(legacy_gptj_model_load(a.path, v1_model, vocab, int(a.format)));
    };
    e.n_vocab = [] { return int(v1_model.hparams.n_vocab); };
    e.n_positions = [] { return int(v1_model.hparams.n_ctx); };
    e.eval = [](int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & s) {
        return legacy_gptj_eval(v1_model, n_threads, n_past, tokens, s.logits, s.mem_per_token, v1_format);
    };
    e.release = release_v1;
    e.check = check_v1;
    return e;
}

bool eval_v2(int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & s) {
    return gptj_v2_eval(v2_model, n_threads, n_past, tokens, s.logits, s.mem_per_token);
}

LegacyGptEra era_v2() {
    LegacyGptEra e;
    e.retry_message = retry_message;
    e.load = [](const LegacyGptLoad & a, gpt_vocab & vocab) {
        release_v2();
        v2_model.hparams.n_ctx = a.n_ctx;
        return legacy_status(gptj_v2_model_load(a.path, v2_model, vocab, a.gpu_layers));
    };
    e.n_vocab = [] { return int(v2_model.hparams.n_vocab); };
    e.n_positions = [] { return int(v2_model.hparams.n_ctx); };
    e.eval = eval_v2;
    e.release = release_v2;
    e.check = [](const LegacyGptLoad &, const gpt_vocab &, LegacyGptEvalState & s, int n_threads) {
        return check_later(s, n_threads, v2_model.hparams.n_vocab, eval_v2, release_v2);
    };
    return e;
}

bool eval_v3(int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & s) {
    return gptj_eval(v3_model, n_threads, n_past, tokens, s.logits, s.mem_per_token, v3_scratch);
}

LegacyGptEra era_v3() {
    LegacyGptEra e;
    e.retry_message = retry_message;
    e.load = [](const LegacyGptLoad & a, gpt_vocab & vocab) {
        release_v3();
        v3_model.hparams.n_ctx = a.n_ctx;
        v3_model.hparams.rope_freq_base = a.rope_freq_base;
        v3_model.hparams.rope_freq_scale = a.rope_freq_scale;
        v3_scratch = ggml_v3_cpu_has_gpublas() != 0;
        return legacy_status(gptj_model_load(a.path, v3_model, vocab, a.gpu_layers));
    };
    e.n_vocab = [] { return int(v3_model.hparams.n_vocab); };
    e.n_positions = [] { return int(v3_model.hparams.n_ctx); };
    e.eval = eval_v3;
    e.release = release_v3;
    e.check = [](const LegacyGptLoad &, const gpt_vocab &, LegacyGptEvalState & s, int n_threads) {
        const ModelLoadStatus r = check_later(s, n_threads, v3_model.hparams.n_vocab, eval_v3, release_v3);
        v3_scratch = true;
        return r;
    };
    return e;
}

}  // namespace

ModelRuntime gptj_runtime(FileFormat format) {
    switch (format) {
        case FF_GPTJ_100:
        case FF_GPTJ_101: return legacy_gpt_runtime(era_v1());
        case FF_GPTJ_102:
        case FF_GPTJ_103: return legacy_gpt_runtime(era_v2());
        default: return legacy_gpt_runtime(era_v3());
    }
}

}  // namespace lectern::service
