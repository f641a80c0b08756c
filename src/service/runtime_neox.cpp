// The GPT-NeoX family's records behind the service: formats 400 to 404 on the second-generation
// library, 405 and 406 on the third. A file detected as 401 may be an old RedPajama model whose
// residual is sequential; the warm-up check below tells it by what the model predicts after a
// counting prompt, and sends it on to 402.
#include <cstdio>
#include <string>
#include <vector>

#include "ggml_v2.h"
#include "ggml_v3.h"
#include "otherarch/gpt/neox.h"
#include "service/generation_state.h"
#include "service/runtime_legacy_gpt.h"

namespace lectern::service {

ModelRuntime neox_runtime(FileFormat format);

namespace {

// The process-wide records; their hyper-parameter defaults are the family's.
gpt_neox_v2_model neox_v2;
gpt_neox_model neox_v3;

void release_v2() { legacy_release_record(neox_v2, ggml_v2_free); }
void release_v3() { legacy_release_record(neox_v3, ggml_v3_free); }

ModelLoadStatus load_v2(const LegacyGptLoad & a, gpt_vocab & vocab) {
    neox_v2.hparams.n_ctx = a.n_ctx;  // read by the third-generation loader only; kept alike
    return legacy_status(gpt_neox_v2_model_load(a.path, neox_v2, vocab, int(a.format)));
}

ModelLoadStatus load_v3(const LegacyGptLoad & a, gpt_vocab & vocab) {
    neox_v3.hparams.n_ctx = a.n_ctx;
    neox_v3.hparams.rope_freq_base = a.rope_freq_base;
    neox_v3.hparams.rope_freq_scale = a.rope_freq_scale;
    return legacy_status(gpt_neox_model_load(a.path, neox_v3, vocab, int(a.format), a.gpu_layers));
}

int n_vocab_v2() { return neox_v2.hparams.n_vocab; }
int n_vocab_v3() { return neox_v3.hparams.n_vocab; }

bool eval_v2(int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & s) {
    return gpt_neox_v2_eval(neox_v2, n_threads, n_past, tokens, s.logits, s.mem_per_token);
}

bool eval_v3(int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & s) {
    return gpt_neox_eval(neox_v3, n_threads, n_past, tokens, s.logits, s.mem_per_token, true);
}

// Old RedPajama files look like 401 files but were trained with a sequential residual: evaluated
// that way, such a model continues "1 2 3 4 5 6 7" with an 8.
ModelLoadStatus check_401(const LegacyGptLoad & /*args*/, const gpt_vocab & vocab, LegacyGptEvalState & state,
                          int n_threads) {
    if (state.logits.empty() || legacy_logit_is_nan(state.logits[0])) return ModelLoadSuccess;
    const std::vector<int> counting = gpt_tokenize(vocab, "1 2 3 4 5 6 7");
    const int32_t par_res = neox_v2.hparams.par_res;
    neox_v2.hparams.par_res = 0;
    const bool ok = !counting.empty() && eval_v2(n_threads, 0, counting, state);
    neox_v2.hparams.par_res = par_res;
    if (!ok) {
        fprintf(stderr, "\nError: the evaluation of the format check failed!\n");
        release_v2();
        return ModelLoadFail;
    }
    size_t best = 0;
    for (size_t i = 1; i < state.logits.size(); i++) {
        if (state.logits[i] > state.logits[best]) best = i;
    }
    const auto it = vocab.id_to_token.find(int(best));
    const std::string text = it == vocab.id_to_token.end() ? std::string() : it->second;
    if (text.find('8') <= 1) {
        printf("\n---\nOld RedPajama NeoX Detected! Switching to new format! (use_parallel_residual=False)\n");
        release_v2();
        return ModelLoadRetry;
    }
    return ModelLoadSuccess;
}

constexpr const char * retry_message = "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...";

}  // namespace

ModelRuntime neox_runtime(FileFormat format) {
    LegacyGptEra era;
    era.retry_message = retry_message;
    if (format == FF_NEOX_405 || format == FF_NEOX_406) {
        era.load = load_v3;
        era.n_vocab = n_vocab_v3;
        era.n_positions = [] { return neox_v3.hparams.n_ctx; };
        era.eval = eval_v3;
        era.release = release_v3;
    } else {
        era.load = load_v2;
        era.n_vocab = n_vocab_v2;
        // These files size their key/value memory by their own context length, whatever was asked for.
        era.n_positions = [] { return neox_v2.hparams.n_ctx; };
        era.eval = eval_v2;
        era.release = release_v2;
        if (format == FF_NEOX_401) era.check = check_401;
    }
    return legacy_gpt_runtime(era);
}

}  // namespace lectern::service
