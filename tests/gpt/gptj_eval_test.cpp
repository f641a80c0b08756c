// The three GPT-J passes against the plain reference, against each other, batched against
// incremental, and their refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/gptj_model_writer.h"
#include "otherarch/gpt/gptj.h"
#include "reference/gptj_reference.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::gptj_fixture;
using lectern_fixture::gptj_spec;
using lectern_test::gptj_ref_options;
using lectern_test::gptj_rope;

gptj_v1_model m1;
gptj_v2_model m2;
gptj_model m3;

// The key/value memory is half precision in every era (the reference rounds it too), and the
// libraries round the activations that meet it, and their GELU and exponential tables, to half
// precision: logits of order one agree with the double-precision reference to about 1e-3.
constexpr double kTol = 5e-3;

template <class M, class F>
void drop(M & m, F free_ctx) {
    if (m.ctx) free_ctx(m.ctx);
    m.ctx = nullptr;
}

struct Loaded {
    gptj_fixture fx;
    int era;
};

// Loads fx with its era's loader, quietly.
void load(const gptj_fixture & fx, float freq_base = 10000.0f, float freq_scale = 1.0f) {
    drop(m1, ggml_v1_free);
    drop(m2, ggml_v2_free);
    drop(m3, ggml_v3_free);
    gpt_vocab vocab;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    legacy_load_result r = LEGACY_LOAD_FAIL;
    const int era = fx.spec.era;
    if (era <= 101) {
        r = legacy_gptj_model_load(fx.path, m1, vocab, era);
    } else if (era <= 103) {
        SetQuantsUnshuffled(era == 103);
        r = gptj_v2_model_load(fx.path, m2, vocab, 0);
    } else {
        m3.hparams.n_ctx = fx.spec.n_ctx;
        m3.hparams.rope_freq_base = freq_base;
        m3.hparams.rope_freq_scale = freq_scale;
        r = gptj_model_load(fx.path, m3, vocab, 0);
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, LEGACY_LOAD_OK) << err;
}

// One pass of the loaded record of era.
bool eval(int era, int n_past, const std::vector<int> & tokens, std::vector<float> & logits, size_t & mem,
          bool scratch = true, int threads = 2) {
    testing::internal::CaptureStderr();
    bool ok;
    if (era <= 101) ok = legacy_gptj_eval(m1, threads, n_past, tokens, logits, mem, era);
    else if (era <= 103) ok = gptj_v2_eval(m2, threads, n_past, tokens, logits, mem);
    else ok = gptj_eval(m3, threads, n_past, tokens, logits, mem, scratch);
    testing::internal::GetCapturedStderr();
    return ok;
}

double max_diff(const std::vector<float> & a, const std::vector<double> & b) {
    double d = 0.0;
    for (size_t i = 0; i < a.size(); i++) d = std::max(d, std::fabs(double(a[i]) - b[i]));
    return d;
}
double max_diff(const std::vector<float> & a, const std::vector<float> & b) {
    double d = 0.0;
    for (size_t i = 0; i < a.size(); i++) d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
    return d;
}

gptj_fixture write(int era, int32_t ftype, int n_rot, uint64_t seed = 3) {
    gptj_spec s;
    s.era = era;
    s.ftype = ftype;
    s.n_rot = n_rot;
    s.seed = seed;
    return lectern_fixture::write_gptj_model(s, lectern_test::temp_dir());
}

const std::vector<int> kPrompt = {5, 17, 3, 42, 8, 60, 11};

}  // namespace

// Each era against the reference with its own rotation rule, for a rotary width below and equal to
// the head width; the first era with both weight orientations. (Past the rotary width the later
// eras' pairs turn by at most position x 1e-4, so the two rules differ little at these positions.)
TEST(GptjEval, EachEraMatchesTheReference) {
    struct Case {
        int era;
        int32_t ftype;
    } cases[] = {{100, 0}, {100, 1}, {101, 0}, {101, 1}, {102, 0}, {103, 1001}, {104, 2000}, {104, 1}};
    for (int n_rot : {16, 8}) {
        for (const Case & c : cases) {
            const gptj_fixture fx = write(c.era, c.ftype, n_rot);
            load(fx);
            gptj_ref_options opt;
            opt.rope = c.era <= 101 ? gptj_rope::within_rot : gptj_rope::every_pair;
            const auto ref = lectern_test::gptj_ref_forward(fx, kPrompt, opt);
            std::vector<float> logits;
            size_t mem = 0;
            ASSERT_TRUE(eval(c.era, 0, kPrompt, logits, mem));
            ASSERT_EQ(logits.size(), size_t(fx.spec.n_vocab));
            EXPECT_LT(max_diff(logits, ref.back()), kTol) << c.era << " ftype " << c.ftype << " n_rot " << n_rot;
            EXPECT_GT(mem, 0u);
            // Token by token the same pass gives every position's logits.
            size_t mem2 = mem;
            for (size_t i = 0; i < kPrompt.size(); i++) {
                ASSERT_TRUE(eval(c.era, int(i), {kPrompt[i]}, logits, mem2));
                EXPECT_LT(max_diff(logits, ref[i]), kTol) << c.era << " position " << i;
            }
        }
    }
}

// Quantized weights stay near the reference on their decoded values (the activations are
// quantized too on the way into the product, hence the wider margin).
TEST(GptjEval, QuantizedErasStayNearTheReference) {
    struct Case {
        int era;
        int32_t ftype;
        double tol;
    } cases[] = {{101, 2, 0.5}, {101, 3, 0.5}, {102, 7, 0.1}, {103, 1008, 0.1}, {104, 2007, 0.1}, {104, 2009, 0.1}};
    for (const Case & c : cases) {
        const gptj_fixture fx = write(c.era, c.ftype, 8);
        load(fx);
        gptj_ref_options opt;
        opt.rope = c.era <= 101 ? gptj_rope::within_rot : gptj_rope::every_pair;
        const auto ref = lectern_test::gptj_ref_forward(fx, kPrompt, opt);
        std::vector<float> logits;
        size_t mem = 0;
        ASSERT_TRUE(eval(c.era, 0, kPrompt, logits, mem));
        EXPECT_LT(max_diff(logits, ref.back()), c.tol) << c.era << " ftype " << c.ftype;
    }
}

// A batch gives the logits and memory of the same tokens fed one at a time, in every era and at
// any thread count; the third era with and without its scratch buffers.
TEST(GptjEval, BatchEqualsIncremental) {
    for (int era : {100, 101, 103, 104}) {
        const gptj_fixture fx = write(era, era == 104 ? 2000 : 0, 8);
        load(fx);
        std::vector<float> batch, one, other;
        size_t mem = 0;
        ASSERT_TRUE(eval(era, 0, kPrompt, batch, mem, true, 1));
        for (size_t i = 0; i < kPrompt.size(); i++) ASSERT_TRUE(eval(era, int(i), {kPrompt[i]}, one, mem, true, 3));
        EXPECT_LT(max_diff(batch, one), 2e-3) << era;
        // Going back: a shorter n_past overwrites the later positions.
        ASSERT_TRUE(eval(era, 3, {kPrompt[3], kPrompt[4], kPrompt[5], kPrompt[6]}, other, mem, false, 4));
        EXPECT_LT(max_diff(batch, other), 2e-3) << era;
    }
}

// The thread count and, on the third library, the scratch buffers change nothing in the result.
// The first library's product of a transposed operand (the values against the attention weights)
// sums per-thread half-precision accumulators, so there the thread count moves the last digits.
TEST(GptjEval, ThreadsAndScratchLeaveTheLogitsUnchanged) {
    for (int era : {101, 103, 104}) {
        load(write(era, era == 104 ? 2000 : 1, 8));
        std::vector<float> one, four;
        size_t mem = 0;
        ASSERT_TRUE(eval(era, 0, kPrompt, one, mem, true, 1));
        ASSERT_TRUE(eval(era, 0, kPrompt, four, mem, era != 104, 4));
        if (era == 101) {
            EXPECT_LT(max_diff(one, four), kTol);
        } else {
            EXPECT_EQ(one, four) << era;
        }
    }
}

// The second and third eras compute the same pass (the third with the plain RoPE settings); other
// RoPE settings change only the third, as the reference says.
TEST(GptjEval, SecondAndThirdErasAgree) {
    const gptj_fixture f2 = write(103, 0, 8, 9), f3 = write(104, 0, 8, 9);
    load(f2);
    std::vector<float> l2, l3;
    size_t mem = 0;
    ASSERT_TRUE(eval(103, 0, kPrompt, l2, mem));
    load(f3);
    mem = 0;
    ASSERT_TRUE(eval(104, 0, kPrompt, l3, mem));
    EXPECT_LT(max_diff(l2, l3), 1e-3);

    load(f3, 5000.0f, 0.5f);
    gptj_ref_options opt;
    opt.freq_base = 5000.0;
    opt.freq_scale = 0.5;
    const auto ref = lectern_test::gptj_ref_forward(f3, kPrompt, opt);
    mem = 0;
    ASSERT_TRUE(eval(104, 0, kPrompt, l3, mem));
    EXPECT_LT(max_diff(l3, ref.back()), kTol);
    EXPECT_GT(max_diff(l3, l2), 10 * kTol);
}

// Calls the memory cannot serve are refused before anything is built: no tokens, positions past
// the memory, ids outside the vocabulary, a record without a context.
TEST(GptjEval, RefusesCallsTheMemoryCannotServe) {
    for (int era : {101, 103, 104}) {
        const gptj_fixture fx = write(era, era == 104 ? 2000 : 0, 8);
        load(fx);
        const int n_ctx = fx.spec.n_ctx;
        std::vector<float> logits = {1.0f};
        size_t mem = 0;
        EXPECT_FALSE(eval(era, 0, {}, logits, mem)) << era;
        EXPECT_FALSE(eval(era, n_ctx - 1, {1, 2}, logits, mem)) << era;
        EXPECT_FALSE(eval(era, -1, {1}, logits, mem)) << era;
        EXPECT_FALSE(eval(era, 0, {fx.spec.n_vocab}, logits, mem)) << era;
        EXPECT_FALSE(eval(era, 0, {-1}, logits, mem)) << era;
        EXPECT_EQ(mem, 0u);
        EXPECT_EQ(logits.size(), 1u);
        EXPECT_TRUE(eval(era, n_ctx - 2, {1, 2}, logits, mem)) << era;
    }
    // The first era's pass with the other layout than the record was loaded with.
    load(write(100, 0, 8));
    std::vector<float> l100;
    size_t mem100 = 0;
    EXPECT_FALSE(legacy_gptj_eval(m1, 1, 0, {1}, l100, mem100, LEGACY_GPTJ_FORMAT_V1));
    EXPECT_TRUE(legacy_gptj_eval(m1, 1, 0, {1}, l100, mem100, LEGACY_GPTJ_FORMAT_TRANSPOSED));
    gptj_model empty;
    std::vector<float> logits;
    size_t mem = 0;
    EXPECT_FALSE(gptj_eval(empty, 1, 0, {1}, logits, mem, true));
}
