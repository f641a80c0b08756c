// A batch whose attention scores outgrow the scratch buffers the width and context would give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures/mpt_model_writer.h"
#include "otherarch/gpt/mpt.h"
#include "reference/mpt_reference.h"
#include "support/test_paths.h"

// 48 heads over 1200 keys and queries: the four forms of the scores take 1.1 GB, above the 1 GiB
// of a narrow model's first buffer. The pass enlarges the buffer and follows the reference; with
// 48 heads the last 16 take the odd powers of the second ALiBi base.
TEST(MptEvalSlow, ScoresLargerThanTheScratchTableStillRun) {
    lectern_fixture::mpt_spec spec;
    spec.d_model = 96;
    spec.n_heads = 48;
    spec.n_layers = 1;
    spec.max_seq_len = 1200;
    const auto fx = lectern_fixture::write_mpt_model(spec, lectern_test::temp_dir());
    mpt_model model;
    gpt_vocab vocab;
    model.hparams.n_ctx = 1200;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mpt_model_load(fx.path, model, vocab, 0));
    testing::internal::GetCapturedStdout();

    std::vector<int> toks;
    for (int i = 0; i < 1200; i++) toks.push_back((i * 31 + 7) % spec.n_vocab);
    std::vector<float> logits;
    size_t mem = 0;
    ASSERT_TRUE(mpt_eval(model, 4, 0, toks, logits, false, mem, true));
    const std::vector<double> want = lectern_reference::mpt_reference_forward(fx, toks).back();
    double scale = 1.0, diff = 0.0;
    for (size_t i = 0; i < want.size(); i++) {
        scale = std::max(scale, std::fabs(want[i]));
        diff = std::max(diff, std::fabs(double(logits[i]) - want[i]));
    }
    EXPECT_LE(diff / scale, 1e-3);
    mpt_model_release(model);
}
