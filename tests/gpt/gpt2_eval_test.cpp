// The three GPT-2 forward passes against the plain reference on the same weights, against each
// other, batch against token by token, and the calls they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/gpt2_model_writer.h"
#include "otherarch/gpt/gpt2.h"
#include "reference/gpt2_reference.h"
#include "support/test_paths.h"

using namespace lectern_fixture;

namespace {

// One loaded record of any era, evaluated through its own pass.
struct gpt2_runner {
    gpt2_era era;
    gpt2_v1_model m1;
    gpt2_v2_model m2;
    gpt2_model m3;
    gpt_vocab vocab;
    size_t mem_per_token = 0;
    bool use_scratch = true;

    explicit gpt2_runner(gpt2_era e) : era(e) {}
    ~gpt2_runner() {
        gpt2_release(m1);
        gpt2_release(m2);
        gpt2_release(m3);
    }
    bool load(const std::string & path) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool ok = false;
        if (era == gpt2_era::v1) ok = legacy_gpt2_model_load(path, m1, vocab, 200) == LEGACY_LOAD_OK;
        if (era == gpt2_era::v2) ok = gpt2_v2_model_load(path, m2, vocab, 202, 0);
        if (era == gpt2_era::v3) ok = gpt2_model_load(path, m3, vocab, 203, 0);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return ok;
    }
    bool eval(int n_past, const std::vector<int> & tokens, std::vector<float> & logits, int n_threads = 2) {
        switch (era) {
            case gpt2_era::v1: return legacy_gpt2_eval(m1, n_threads, n_past, tokens, logits, mem_per_token, 200);
            case gpt2_era::v2: return gpt2_v2_eval(m2, n_threads, n_past, tokens, logits, mem_per_token, 202);
            case gpt2_era::v3: return gpt2_eval(m3, n_threads, n_past, tokens, logits, mem_per_token, use_scratch);
        }
        return false;
    }
};

const char * era_name(gpt2_era e) { return e == gpt2_era::v1 ? "v1" : e == gpt2_era::v2 ? "v2" : "v3"; }

double max_abs(const std::vector<double> & v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// Largest difference relative to the largest reference score of the row.
double rel_diff(const std::vector<float> & got, const std::vector<double> & want) {
    double d = 0;
    for (size_t i = 0; i < want.size(); i++) d = std::max(d, std::fabs(double(got[i]) - want[i]));
    return d / std::max(1.0, max_abs(want));
}

const std::vector<int> prompt = {3, 17, 42, 5, 90, 11, 64};

}  // namespace

// F16 weights; the passes round keys, values and the activations meeting F16 matrices to half
// precision (the reference rounds keys and values only), and the second library's GELU goes
// through a half-precision table: within 1 % of the largest score.
TEST(Gpt2Eval, EveryEraFollowsTheReferenceInOneBatchAndTokenByToken) {
    const std::string dir = lectern_test::temp_dir();
    for (gpt2_era era : {gpt2_era::v1, gpt2_era::v2, gpt2_era::v3}) {
        SCOPED_TRACE(era_name(era));
        gpt2_spec spec;
        spec.era = era;
        const gpt2_fixture fx = write_gpt2_model(spec, dir);
        const std::vector<std::vector<double>> want = lectern_reference::gpt2_logits(fx.weights, prompt);

        gpt2_runner batch(era);
        ASSERT_TRUE(batch.load(fx.path));
        std::vector<float> logits;
        ASSERT_TRUE(batch.eval(0, prompt, logits));
        ASSERT_EQ(logits.size(), size_t(spec.n_vocab));
        EXPECT_LT(rel_diff(logits, want.back()), 1e-2);
        EXPECT_GT(batch.mem_per_token, 0u);

        gpt2_runner step(era);
        ASSERT_TRUE(step.load(fx.path));
        std::vector<float> last;
        for (size_t i = 0; i < prompt.size(); i++) {
            ASSERT_TRUE(step.eval(int(i), {prompt[i]}, last));
            EXPECT_LT(rel_diff(last, want[i]), 1e-2) << "position " << i;
        }
        // The same cache contents either way: batch and incremental agree closely.
        double d = 0;
        for (size_t i = 0; i < logits.size(); i++) d = std::max(d, double(std::fabs(logits[i] - last[i])));
        EXPECT_LT(d, 1e-3 * std::max(1.0, max_abs(want.back())));
    }
}

// A pass at n_past 4 of three tokens attends over the seven positions the cache holds.
TEST(Gpt2Eval, ErasAgreeAndContinueFromTheCache) {
    const std::string dir = lectern_test::temp_dir();
    std::vector<std::vector<float>> per_era;
    for (gpt2_era era : {gpt2_era::v1, gpt2_era::v2, gpt2_era::v3}) {
        gpt2_spec spec;
        spec.era = era;
        gpt2_runner r(era);
        ASSERT_TRUE(r.load(write_gpt2_model(spec, dir).path));
        std::vector<float> logits;
        ASSERT_TRUE(r.eval(0, {prompt.begin(), prompt.begin() + 4}, logits));
        ASSERT_TRUE(r.eval(4, {prompt.begin() + 4, prompt.end()}, logits));
        per_era.push_back(logits);
    }
    for (size_t e = 1; e < per_era.size(); e++) {
        double d = 0, m = 0;
        for (size_t i = 0; i < per_era[0].size(); i++) {
            d = std::max(d, double(std::fabs(per_era[e][i] - per_era[0][i])));
            m = std::max(m, double(std::fabs(per_era[0][i])));
        }
        EXPECT_LT(d, 2e-3 * std::max(1.0, m)) << "era " << e;
    }
}

// Quantized weights of the later eras, both v2 layouts: the same network within the weights'
// own rounding of the activations (8-bit products), 5 % of the largest score.
TEST(Gpt2Eval, QuantizedWeightsFollowTheReference) {
    const std::string dir = lectern_test::temp_dir();
    struct row {
        gpt2_era era;
        int type;
        bool legacy_layout;
    };
    const row rows[] = {{gpt2_era::v2, GGML_V2_TYPE_Q4_0, true}, {gpt2_era::v2, GGML_V2_TYPE_Q5_1, false},
                        {gpt2_era::v3, GGML_V3_TYPE_Q8_0, false}, {gpt2_era::v3, GGML_V3_TYPE_Q4_K, false}};
    const bool before = GetQuantsUnshuffled();
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(era_name(r.era)) + " type " + std::to_string(r.type));
        gpt2_spec spec;
        spec.era = r.era;
        spec.weight_type = r.type;
        spec.v2_legacy_layout = r.legacy_layout;
        spec.n_embd = r.type == GGML_V3_TYPE_Q4_K ? 256 : 64;
        const gpt2_fixture fx = write_gpt2_model(spec, dir, "quant.bin");
        SetQuantsUnshuffled(!r.legacy_layout);
        gpt2_runner run(r.era);
        ASSERT_TRUE(run.load(fx.path));
        std::vector<float> logits;
        ASSERT_TRUE(run.eval(0, prompt, logits));
        EXPECT_LT(rel_diff(logits, lectern_reference::gpt2_logits(fx.weights, prompt).back()), 5e-2);
    }
    SetQuantsUnshuffled(before);
}

// Scores are the same bytes with and without scratch buffers and on any thread count.
TEST(Gpt2Eval, ScratchAndThreadCountDoNotChangeTheScores) {
    const std::string dir = lectern_test::temp_dir();
    for (gpt2_era era : {gpt2_era::v1, gpt2_era::v2, gpt2_era::v3}) {
        SCOPED_TRACE(era_name(era));
        gpt2_spec spec;
        spec.era = era;
        const std::string path = write_gpt2_model(spec, dir).path;
        std::vector<std::vector<float>> runs;
        for (int variant = 0; variant < 3; variant++) {
            gpt2_runner r(era);
            r.use_scratch = variant != 1;
            ASSERT_TRUE(r.load(path));
            std::vector<float> logits;
            ASSERT_TRUE(r.eval(0, prompt, logits, variant == 2 ? 1 : 4));
            runs.push_back(logits);
        }
        EXPECT_EQ(runs[0], runs[1]);
        if (era != gpt2_era::v1) {
            EXPECT_EQ(runs[0], runs[2]);
        } else {
            // The first library's product through a transposed matrix splits the inner sum over
            // its tasks, one per thread, and adds the parts in task order: the thread count moves
            // the last bits, which the F16 cache may round one step apart (2e-3 of the largest score).
            double d = 0, m = 1;
            for (size_t i = 0; i < runs[0].size(); i++) {
                d = std::max(d, double(std::fabs(runs[0][i] - runs[2][i])));
                m = std::max(m, double(std::fabs(runs[0][i])));
            }
            EXPECT_LT(d, 2e-3 * m);
        }
    }
}

// Positions end at the file's context even where the memory holds more; no tokens and ids
// outside the vocabulary are refused too, before anything is written.
TEST(Gpt2Eval, CallsPastThePositionTableOrWithBadTokensAreRefused) {
    const std::string dir = lectern_test::temp_dir();
    for (gpt2_era era : {gpt2_era::v1, gpt2_era::v2, gpt2_era::v3}) {
        SCOPED_TRACE(era_name(era));
        gpt2_spec spec;
        spec.era = era;
        spec.n_ctx = 8;
        gpt2_runner r(era);
        // The record asks for 64 positions of memory; the file's table has 8.
        r.m1.hparams.n_ctx = r.m2.hparams.n_ctx = r.m3.hparams.n_ctx = 64;
        ASSERT_TRUE(r.load(write_gpt2_model(spec, dir).path));
        std::vector<float> logits = {1.0f};
        EXPECT_FALSE(r.eval(0, {}, logits));
        EXPECT_FALSE(r.eval(6, {1, 2, 3}, logits));
        EXPECT_FALSE(r.eval(8, {1}, logits));
        EXPECT_FALSE(r.eval(0, {1, spec.n_vocab}, logits));
        EXPECT_FALSE(r.eval(0, {-1}, logits));
        EXPECT_EQ(logits, std::vector<float>{1.0f});
        EXPECT_TRUE(r.eval(5, {1, 2, 3}, logits));
    }
}

// An unloaded record has nothing to evaluate.
TEST(Gpt2Eval, UnloadedRecordIsRefused) {
    gpt2_runner r(gpt2_era::v2);
    std::vector<float> logits;
    EXPECT_FALSE(r.eval(0, {1}, logits));
}

// The first pass has no measured cost to grow the pool by; one whose tensors do not fit it ends
// with false on the first two libraries, whose constructors hand a tensor without room on.
TEST(Gpt2Eval, FirstPassBeyondThePoolEndsWithFalse) {
    const std::string dir = lectern_test::temp_dir();
    for (gpt2_era era : {gpt2_era::v1, gpt2_era::v2}) {
        SCOPED_TRACE(era_name(era));
        gpt2_spec spec;
        spec.era = era;
        spec.n_ctx = 2048;
        spec.n_head = 8;
        spec.n_layer = 4;  // 2048 x 2048 scores of 8 heads: 128 MiB a layer
        gpt2_runner r(era);
        ASSERT_TRUE(r.load(write_gpt2_model(spec, dir).path));
        std::vector<int> tokens(2048);
        for (size_t i = 0; i < tokens.size(); i++) tokens[i] = int(i % 90);
        std::vector<float> logits;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = r.eval(0, tokens, logits);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find("does not fit its memory pool"), std::string::npos) << err;
        EXPECT_EQ(r.mem_per_token, 0u);
        // A pass that fits still runs.
        EXPECT_TRUE(r.eval(0, {1, 2, 3}, logits));
    }
}
