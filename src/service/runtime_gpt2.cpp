// The GPT-2 family's records behind the service's runtime interface: one record per tensor-library
// era, the first era's loader answering "try the next format" for a file whose matrices have the
// later orientation.
#include "otherarch/gpt/gpt2.h"
#include "service/runtime_legacy_gpt.h"

namespace lectern::service {

namespace {

gpt2_v1_model v1_model;
gpt2_v2_model v2_model;
gpt2_model v3_model;

constexpr const char * retry_message = "\nTensor Transposition Detected! Retrying GPT-2 model loading...";

LegacyGptEra v1_era() {
    LegacyGptEra e;
    e.retry_message = retry_message;
    e.load = [](const LegacyGptLoad & a, gpt_vocab & vocab) {
        v1_model.hparams.n_ctx = a.n_ctx;
        return legacy_status(legacy_gpt2_model_load(a.path, v1_model, vocab, int(a.format)));
    };
    e.n_vocab = [] { return v1_model.hparams.n_vocab; };
    // The position table holds the file's context length, whatever the memory holds.
    e.n_positions = [] { return v1_model.hparams.n_ctx; };
    e.eval = [](int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & s) {
        return legacy_gpt2_eval(v1_model, n_threads, n_past, tokens, s.logits, s.mem_per_token, int(FF_GPT2_200));
    };
    e.release = [] { gpt2_release(v1_model); };
    return e;
}

LegacyGptEra v2_era(FileFormat format) {
    LegacyGptEra e;
    e.retry_message = retry_message;
    e.load = [](const LegacyGptLoad & a, gpt_vocab & vocab) {
        v2_model.hparams.n_ctx = a.n_ctx;
        return gpt2_v2_model_load(a.path, v2_model, vocab, int(a.format), a.gpu_layers) ? ModelLoadSuccess
                                                                                         : ModelLoadFail;
    };
    e.n_vocab = [] { return v2_model.hparams.n_vocab; };
    // The position table holds the file's context length, whatever the memory holds.
    e.n_positions = [] { return v2_model.hparams.n_ctx; };
    // The format only names the era here; the pass does not read it.
    e.eval = format == FF_GPT2_201
                 ? [](int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & s) {
                       return gpt2_v2_eval(v2_model, n_threads, n_past, tokens, s.logits, s.mem_per_token,
                                           int(FF_GPT2_201));
                   }
                 : [](int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & s) {
                       return gpt2_v2_eval(v2_model, n_threads, n_past, tokens, s.logits, s.mem_per_token,
                                           int(FF_GPT2_202));
                   };
    e.release = [] { gpt2_release(v2_model); };
    return e;
}

LegacyGptEra v3_era() {
    LegacyGptEra e;
    e.retry_message = retry_message;
    e.load = [](const LegacyGptLoad & a, gpt_vocab & vocab) {
        v3_model.hparams.n_ctx = a.n_ctx;
        return gpt2_model_load(a.path, v3_model, vocab, int(a.format), a.gpu_layers) ? ModelLoadSuccess
                                                                                      : ModelLoadFail;
    };
    e.n_vocab = [] { return v3_model.hparams.n_vocab; };
    // The position table holds the file's context length, whatever the memory holds.
    e.n_positions = [] { return v3_model.hparams.n_ctx; };
    e.eval = [](int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & s) {
        return gpt2_eval(v3_model, n_threads, n_past, tokens, s.logits, s.mem_per_token, true);
    };
    e.release = [] { gpt2_release(v3_model); };
    return e;
}

}  // namespace

ModelRuntime gpt2_runtime(FileFormat format) {
    switch (format) {
        case FF_GPT2_200: return legacy_gpt_runtime(v1_era());
        case FF_GPT2_201:
        case FF_GPT2_202: return legacy_gpt_runtime(v2_era(format));
        default: return legacy_gpt_runtime(v3_era());
    }
}

}  // namespace lectern::service
