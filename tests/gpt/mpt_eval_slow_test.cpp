// A batch whose attention scores outgrow the scratch buffers the width and context would give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures/mpt_model_writer.h"
#include "otherarch/gpt/mpt.h"
#include "reference/mpt_reference.h"
#include "support/test_paths.h"

namespace {

struct Wide {
    lectern_fixture::mpt_fixture fx;
    mpt_model model;
    gpt_vocab vocab;
    explicit Wide(int n_tokens) {
        lectern_fixture::mpt_spec spec;
        spec.d_model = 96;
        spec.n_heads = 48;
        spec.n_layers = 1;
        spec.max_seq_len = n_tokens;
        fx = lectern_fixture::write_mpt_model(spec, lectern_test::temp_dir());
        model.hparams.n_ctx = n_tokens;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(mpt_model_load(fx.path, model, vocab, 0));
        testing::internal::GetCapturedStdout();
    }
    ~Wide() { mpt_model_release(model); }
    // The pass's last scores against the reference's.
    double rel_error(int n_tokens, bool use_scratch) {
        std::vector<int> toks;
        for (int i = 0; i < n_tokens; i++) toks.push_back((i * 31 + 7) % fx.spec.n_vocab);
        std::vector<float> logits;
        size_t mem = 0;
        if (!mpt_eval(model, 4, 0, toks, logits, false, mem, use_scratch)) return 1e9;
        const std::vector<double> want = lectern_reference::mpt_reference_forward(fx, toks).back();
        double scale = 1.0, diff = 0.0;
        for (size_t i = 0; i < want.size(); i++) {
            scale = std::max(scale, std::fabs(want[i]));
            diff = std::max(diff, std::fabs(double(logits[i]) - want[i]));
        }
        return diff / scale;
    }
};

}  // namespace

// 48 heads over 1200 keys and queries: the four forms of the scores take 1.1 GB, above the 1 GiB
// of a narrow model's first buffer. The pass enlarges the buffer and follows the reference; with
// 48 heads the last 16 take the odd powers of the second ALiBi base.
TEST(MptEvalSlow, ScoresLargerThanTheScratchTableStillRun) {
    Wide w(1200);
    EXPECT_LE(w.rel_error(1200, true), 1e-3);
}

// Without scratch buffers every intermediate lives in the pass's pool, which a first pass of 650
// tokens over 48 heads outgrows (0.3 GB of scores against 256 MiB).
TEST(MptEvalSlow, APassWithoutScratchGetsThePoolItNeeds) {
    Wide w(650);
    EXPECT_LE(w.rel_error(650, false), 1e-3);
}
