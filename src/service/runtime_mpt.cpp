// MPT files (format 500) behind the service's runtime interface: one process-wide record on the
// third tensor library, loaded without retries, evaluated for the last token's scores.
#include "otherarch/gpt/mpt.h"
#include "service/runtime_legacy_gpt.h"

namespace lectern::service {

namespace {

mpt_model mpt;

ModelLoadStatus load(const LegacyGptLoad & args, gpt_vocab & vocab) {
    mpt.hparams.n_ctx = args.n_ctx;
    return mpt_model_load(args.path, mpt, vocab, args.gpu_layers) ? ModelLoadSuccess : ModelLoadFail;
}

int n_vocab() { return mpt.hparams.n_vocab; }

// The smaller of the model's longest sequence and the context asked for.
int n_positions() { return mpt.hparams.n_ctx; }

bool eval(int n_threads, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & state) {
    return mpt_eval(mpt, n_threads, n_past, tokens, state.logits, /*logits_all=*/false, state.mem_per_token,
                    /*use_scratch=*/true);
}

void release() { mpt_model_release(mpt); }

}  // namespace

ModelRuntime mpt_runtime(FileFormat /*format*/) {
    LegacyGptEra era;
    era.load = load;
    era.n_vocab = n_vocab;
    era.n_positions = n_positions;
    era.eval = eval;
    era.release = release;
    return legacy_gpt_runtime(era);
}

}  // namespace lectern::service
