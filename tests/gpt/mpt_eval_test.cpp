// The MPT forward pass against the plain reference, and the properties of the evaluation frame it
// runs in: batches equal single steps, every token's scores on request, thread counts and scratch
// buffers that change nothing, and calls that cannot run refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures/mpt_model_writer.h"
#include "otherarch/gpt/eval_frame.h"
#include "otherarch/gpt/mpt.h"
#include "reference/mpt_reference.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::mpt_spec;

struct Loaded {
    lectern_fixture::mpt_fixture fx;
    mpt_model model;
    gpt_vocab vocab;
    Loaded(const mpt_spec & spec, int32_t n_ctx = 64) {
        fx = lectern_fixture::write_mpt_model(spec, lectern_test::temp_dir());
        model.hparams.n_ctx = n_ctx;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = mpt_model_load(fx.path, model, vocab, 0);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok) << err;
    }
    ~Loaded() { mpt_model_release(model); }
    int n_vocab() const { return fx.spec.n_vocab; }
};

std::vector<int> tokens_of(int n, int n_vocab) {
    std::vector<int> t;
    for (int i = 0; i < n; i++) t.push_back((i * 37 + 11) % n_vocab);
    return t;
}

// Largest difference relative to the largest reference value (at least 1).
double rel_diff(const float * got, const std::vector<double> & want) {
    double m = 1.0, d = 0.0;
    for (double w : want) m = std::max(m, std::fabs(w));
    for (size_t i = 0; i < want.size(); i++) d = std::max(d, std::fabs(double(got[i]) - want[i]));
    return d / m;
}

}  // namespace

// What is left after the reference's roundings: float accumulation in the products and norms.
// Where activations are rounded (to half precision for f16 weights, to 8-bit codes for the block
// types) they are rounded from float values that already differ slightly, so a few land one step
// apart: a half-precision step is 2^-11 of the value.
TEST(MptEval, LogitsMatchTheReference) {
    const struct {
        const char * what;
        int32_t ftype;
        float clip, alibi, spread;
        double tol;
    } cases[] = {
        {"f32", 0, 0.0f, 8.0f, 0.15f, 2e-4},
        {"f32, clip 8", 0, 8.0f, 8.0f, 0.6f, 2e-4},
        {"f32, alibi 0 (every slope 1)", 0, 0.0f, 0.0f, 0.15f, 2e-4},
        {"f16", 1, 0.0f, 8.0f, 0.15f, 1e-3},
        {"q8_0", 7, 0.0f, 8.0f, 0.15f, 3e-3},
        {"q4_0", 2, 0.0f, 8.0f, 0.15f, 3e-3},
    };
    for (const auto & c : cases) {
        mpt_spec spec;
        spec.ftype = c.ftype;
        spec.clip_qkv = c.clip;
        spec.alibi_bias_max = c.alibi;
        spec.qkv_spread = c.spread;
        spec.seed = 4;
        Loaded l(spec);
        const std::vector<int> toks = tokens_of(7, l.n_vocab());
        std::vector<float> logits;
        size_t mem_per_token = 0;
        ASSERT_TRUE(mpt_eval(l.model, 2, 0, toks, logits, true, mem_per_token, true)) << c.what;
        ASSERT_EQ(logits.size(), toks.size() * size_t(l.n_vocab()));
        const auto ref = lectern_reference::mpt_reference_forward(l.fx, toks);
        for (size_t t = 0; t < toks.size(); t++) {
            EXPECT_LE(rel_diff(logits.data() + t * size_t(l.n_vocab()), ref[t]), c.tol) << c.what << " token " << t;
        }
    }
}

// With clip 8 and wide QKV weights the clamp bites: the same weights unclamped give other scores,
// and each run follows its own reference.
TEST(MptEval, ClampChangesTheScoresOnlyWhenSet) {
    mpt_spec spec;
    spec.qkv_spread = 0.6f;
    spec.seed = 9;
    std::vector<float> clamped, free_running;
    size_t m0 = 0, m1 = 0;
    const std::vector<int> toks = tokens_of(5, spec.n_vocab);
    {
        spec.clip_qkv = 8.0f;
        Loaded l(spec);
        ASSERT_TRUE(mpt_eval(l.model, 2, 0, toks, clamped, false, m0, true));
    }
    {
        spec.clip_qkv = 0.0f;
        Loaded l(spec);
        ASSERT_TRUE(mpt_eval(l.model, 2, 0, toks, free_running, false, m1, true));
    }
    double diff = 0.0;
    for (size_t i = 0; i < clamped.size(); i++) diff = std::max(diff, double(std::fabs(clamped[i] - free_running[i])));
    EXPECT_GT(diff, 1e-2);
}

TEST(MptEval, ALiBiSlopesOfSixHeads) {
    // Four heads take powers of 2^(-8/4), the other two odd powers of 2^(-8/8).
    const double want[] = {0.25, 0.0625, 0.015625, 0.00390625, 0.5, 0.125};
    for (int h = 0; h < 6; h++) EXPECT_DOUBLE_EQ(lectern_reference::mpt_reference_alibi_slope(h, 6, 8.0), want[h]);
}

TEST(MptEval, BatchEqualsIncrementalAndAllLogitsGivesEveryRow) {
    mpt_spec spec;
    spec.clip_qkv = 8.0f;
    spec.qkv_spread = 0.6f;
    Loaded l(spec);
    const int V = l.n_vocab();
    const std::vector<int> toks = tokens_of(5, V);

    std::vector<float> all, last;
    size_t mem = 0;
    ASSERT_TRUE(mpt_eval(l.model, 2, 0, toks, all, true, mem, true));
    ASSERT_EQ(all.size(), size_t(5 * V));
    EXPECT_GT(mem, 0u);
    const size_t measured = mem;
    ASSERT_TRUE(mpt_eval(l.model, 2, 0, toks, last, false, mem, true));
    EXPECT_EQ(mem, measured);  // measured once
    ASSERT_EQ(last.size(), size_t(V));
    EXPECT_TRUE(std::equal(last.begin(), last.end(), all.begin() + 4 * V));

    // One token at a time through the key/value memory.
    std::vector<float> step;
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(mpt_eval(l.model, 2, i, {toks[size_t(i)]}, step, false, mem, true));
        ASSERT_EQ(step.size(), size_t(V));
        const std::vector<double> want(all.begin() + i * V, all.begin() + (i + 1) * V);
        EXPECT_LE(rel_diff(step.data(), want), 1e-5) << "position " << i;
    }
    // Two runs continuing a prefix: three tokens, then two more.
    ASSERT_TRUE(mpt_eval(l.model, 2, 0, {toks[0], toks[1], toks[2]}, step, false, mem, true));
    ASSERT_TRUE(mpt_eval(l.model, 2, 3, {toks[3], toks[4]}, step, true, mem, true));
    ASSERT_EQ(step.size(), size_t(2 * V));
    const std::vector<double> want(all.begin() + 4 * V, all.end());
    EXPECT_LE(rel_diff(step.data() + V, want), 1e-5);
}

TEST(MptEval, ThreadsAndScratchChangeNothing) {
    mpt_spec spec;
    spec.ftype = 2;
    Loaded l(spec);
    const std::vector<int> toks = tokens_of(9, l.n_vocab());
    std::vector<float> base, other;
    size_t mem = 0;
    ASSERT_TRUE(mpt_eval(l.model, 1, 0, toks, base, true, mem, true));
    for (const auto & [threads, scratch] : {std::pair{4, true}, std::pair{3, false}, std::pair{1, false}}) {
        ASSERT_TRUE(mpt_eval(l.model, threads, 0, toks, other, true, mem, scratch));
        EXPECT_EQ(other, base) << threads << " threads, scratch " << scratch;
    }
}

TEST(MptEval, CallsThatCannotRunAreRefused) {
    Loaded l(mpt_spec(), 8);  // eight positions
    std::vector<float> logits = {1.0f};
    size_t mem = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mpt_eval(l.model, 2, 0, {}, logits, false, mem, true));
    EXPECT_FALSE(mpt_eval(l.model, 2, 6, {1, 2, 3}, logits, false, mem, true));
    EXPECT_FALSE(mpt_eval(l.model, 2, -1, {1}, logits, false, mem, true));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mpt_eval: cannot evaluate 3 tokens after 6 of a context of 8"), std::string::npos) << err;
    EXPECT_EQ(logits, std::vector<float>{1.0f});
    EXPECT_EQ(mem, 0u);
    EXPECT_TRUE(mpt_eval(l.model, 2, 5, {1, 2, 3}, logits, false, mem, true));  // ends at the last position
}

TEST(MptEval, ScratchSizesFollowWidthAndContext) {
    constexpr size_t GiB = size_t(1) << 30;
    const struct {
        int64_t n_ctx, d;
        size_t scr0, scr1;
    } cases[] = {{2048, 4096, GiB, GiB},     {8192, 7167, GiB, GiB},         {8193, 4096, 2 * GiB, GiB},
                 {2048, 7168, 2 * GiB, 2 * GiB}, {16384, 7168, 4 * GiB, 2 * GiB}};
    for (const auto & c : cases) {
        const legacy_scratch_sizes s = legacy_eval_scratch_sizes(legacy_scratch_family::mpt, c.n_ctx, c.d);
        EXPECT_EQ(s.scr0, c.scr0) << c.n_ctx << " " << c.d;
        EXPECT_EQ(s.scr1, c.scr1) << c.n_ctx << " " << c.d;
    }
}

// A later, larger model gets larger buffers; a smaller one keeps what is there.
TEST(MptEval, ScratchBuffersGrowForALargerModel) {
    legacy_eval_scratch s;
    ASSERT_TRUE(s.reserve({4096, 1024}, "test"));
    void * first = s.scr0;
    ASSERT_TRUE(s.reserve({2048, 512}, "test"));
    EXPECT_EQ(s.scr0, first);
    EXPECT_EQ(s.scr0_size, 4096u);
    ASSERT_TRUE(s.reserve({8192, 1024}, "test"));
    EXPECT_EQ(s.scr0_size, 8192u);
    EXPECT_EQ(s.scr1_size, 1024u);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.reserve({size_t(-1) / 2, 1024}, "test"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("test: failed to allocate"), std::string::npos) << err;
    EXPECT_EQ(s.scr0_size, 8192u);  // the old buffer stays
    free(s.scr0);
    free(s.scr1);
}

// The pool also takes a lower bound a pass counts itself; a failed enlargement keeps the old block.
TEST(MptEval, PoolTakesALowerBound) {
    legacy_eval_pool pool;
    pool.size = 1024;
    ASSERT_TRUE(pool.reserve_at_least(legacy_growth_rule::v3, 512, "test"));  // first use: its own size
    EXPECT_EQ(pool.size, 1024u);
    ASSERT_TRUE(pool.reserve_at_least(legacy_growth_rule::v3, 4096, "test"));
    EXPECT_EQ(pool.size, 4096u);
    void * held = pool.buf;
    pool.reallocate = [](void *, size_t) -> void * { return nullptr; };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pool.reserve_at_least(legacy_growth_rule::v3, 8192, "test"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "test: failed to allocate 8192 bytes. Try reducing batch size.\n");
    EXPECT_EQ(pool.size, 4096u);
    EXPECT_EQ(pool.buf, held);
    EXPECT_TRUE(pool.reserve_at_least(legacy_growth_rule::v3, 100, "test"));  // nothing to do
    free(pool.buf);
}
