// Pool growth and scratch sizing of the older GPT evaluations.
#include "otherarch/gpt/eval_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Growth is worked out from a measured cost per token times the token count; a cost of zero leaves
// the pool as it is, however many tokens come.
TEST(LegacyEvalFrame, PoolGrowth) {
    const size_t pool = legacy_eval_initial_pool;
    const size_t m = 1048576;
    // With m at 1 MiB per token, 512 tokens cost 512 MiB; v1 adds a tenth, 590558003.2, cut to
    // whole bytes. For 100 tokens v2 gives 520 MiB and v3 440 MiB, and the neox variants add 40
    // MiB to either.
    const struct { legacy_growth_rule rule; size_t mem, n, expected; } cases[] = {
        {legacy_growth_rule::v1, m, 512, 590558003},
        {legacy_growth_rule::v1, m, 256, pool},  // exactly the pool: no growth
        {legacy_growth_rule::v2, m, 100, 545259520},
        {legacy_growth_rule::v2_neox, m, 100, 545259520 + (size_t(40) << 20)},
        {legacy_growth_rule::v3, m, 100, 461373440},
        {legacy_growth_rule::v3, m, 90, pool},
        {legacy_growth_rule::v3_neox, m, 100, 461373440 + (size_t(40) << 20)},
        {legacy_growth_rule::v3, 0, 100000, pool},  // no measured cost yet
    };
    for (const auto & c : cases) {
        EXPECT_EQ(legacy_eval_pool_size(c.rule, pool, c.mem, c.n), c.expected) << int(c.rule) << " n=" << c.n;
    }
    // v3 grows only when the new size is larger than the current one.
    EXPECT_EQ(legacy_eval_pool_size(legacy_growth_rule::v3, size_t(300) << 20, m, 200), size_t(560) << 20);
    // The v3 sizes here fit 320 MiB plus 1.2 times the measured cost: 200 tokens give 560 MiB,
    // above the 300 held, while 500 tokens give 920 MiB, below the 1000 held, so the pool must not
    // shrink.
    EXPECT_EQ(legacy_eval_pool_size(legacy_growth_rule::v3, size_t(1000) << 20, m, 500), size_t(1000) << 20);
}

// Pairs of rows sit on both sides of a limit, which itself still counts as small: 8192 positions
// or a width of 2400. Width doubles both buffers, a longer context only the first: neox at 9000 by
// 5120 goes from 256 MiB to 1024 and 512.
TEST(LegacyEvalFrame, ScratchSizes) {
    const size_t MiB = size_t(1) << 20;
    const struct { legacy_scratch_family f; int64_t n_ctx, n_embd; size_t s0, s1; } cases[] = {
        {legacy_scratch_family::gptj, 8192, 4096, 512 * MiB, 512 * MiB},
        {legacy_scratch_family::gptj, 8193, 4096, 1024 * MiB, 512 * MiB},
        {legacy_scratch_family::gpt2, 1024, 2400, 256 * MiB, 256 * MiB},
        {legacy_scratch_family::gpt2, 1024, 2401, 512 * MiB, 512 * MiB},
        {legacy_scratch_family::neox, 9000, 2400, 512 * MiB, 256 * MiB},
        {legacy_scratch_family::neox, 9000, 5120, 1024 * MiB, 512 * MiB},
    };
    for (const auto & c : cases) {
        const legacy_scratch_sizes s = legacy_eval_scratch_sizes(c.f, c.n_ctx, c.n_embd);
        EXPECT_EQ(s.scr0, c.s0) << c.n_ctx << " " << c.n_embd;
        EXPECT_EQ(s.scr1, c.s1) << c.n_ctx << " " << c.n_embd;
    }
}

// Past plus new tokens may equal the context but not exceed it: 10 + 1 fits 11, 10 + 2 does not.
// An empty batch and a negative past are refused even though their sums would fit.
TEST(LegacyEvalFrame, PositionsFit) {
    EXPECT_TRUE(legacy_eval_positions_fit(0, 4, 4));
    EXPECT_TRUE(legacy_eval_positions_fit(10, 1, 11));
    EXPECT_FALSE(legacy_eval_positions_fit(10, 2, 11));
    EXPECT_FALSE(legacy_eval_positions_fit(0, 0, 11));
    EXPECT_FALSE(legacy_eval_positions_fit(-1, 1, 11));
}

namespace {
// Stays set until a test clears it, so several reallocations in a row can fail.
bool g_fail_next = false;
// Like a failed realloc, the null return leaves the old block allocated, so the caller still owns
// p.
void * test_realloc(void * p, size_t n) {
    if (g_fail_next) return nullptr;
    return realloc(p, n);
}
}  // namespace

TEST(LegacyEvalFrame, PoolGrowsAndKeepsItsBlockWhenGrowthFails) {
    legacy_eval_pool pool;
    pool.reallocate = test_realloc;
    ASSERT_TRUE(pool.reserve(legacy_growth_rule::v2, 0, 4, "gptj_v2_eval"));  // the first pass
    ASSERT_NE(pool.buf, nullptr);
    EXPECT_EQ(pool.size, legacy_eval_initial_pool);
    void * const first = pool.buf;
    ASSERT_TRUE(pool.reserve(legacy_growth_rule::v2, 1048576, 90, "gptj_v2_eval"));  // fits: untouched
    EXPECT_EQ(pool.buf, first);

    g_fail_next = true;
    // The first failure must leave the size unchanged, or the second rule would start from a
    // different pool. The two rules also word their error differently.
    for (const auto rule : {legacy_growth_rule::v2, legacy_growth_rule::v3}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pool.reserve(rule, 1048576, 100, "e"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, rule == legacy_growth_rule::v2 ? "e: failed to allocate 545259520 bytes\n"
                                                      : "e: failed to allocate 461373440 bytes. Try reducing batch size.\n");
        EXPECT_EQ(pool.buf, first);
        EXPECT_EQ(pool.size, legacy_eval_initial_pool);
    }
    g_fail_next = false;
    // The same request succeeds once memory is available, so a failed growth leaves the pool
    // usable.
    ASSERT_TRUE(pool.reserve(legacy_growth_rule::v2, 1048576, 100, "e"));
    EXPECT_EQ(pool.size, 545259520u);
    free(pool.buf);
}

// The scratch buffers take the first model's sizes and grow for a later model that needs more;
// a smaller model keeps the buffers it finds.
TEST(LegacyEvalFrame, ScratchGrowsForALargerModel) {
    legacy_eval_scratch s;
    const auto small = legacy_eval_scratch_sizes(legacy_scratch_family::neox, 2048, 2048);
    const auto wide = legacy_eval_scratch_sizes(legacy_scratch_family::neox, 16384, 4096);
    ASSERT_TRUE(s.reserve(small, "test"));
    EXPECT_EQ(s.scr0_size, size_t(256) << 20);
    EXPECT_EQ(s.scr1_size, size_t(256) << 20);
    ASSERT_TRUE(s.reserve(wide, "test"));
    EXPECT_EQ(s.scr0_size, size_t(1024) << 20);
    EXPECT_EQ(s.scr1_size, size_t(512) << 20);
    // Taken after the growth, since reallocating may have moved the block.
    void * const kept = s.scr0;
    ASSERT_TRUE(s.reserve(small, "test"));
    EXPECT_EQ(s.scr0, kept);
    EXPECT_EQ(s.scr0_size, size_t(1024) << 20);
    free(s.scr0);
    free(s.scr1);
}

// The scratch buffers follow the largest model that reached the pass: a larger context grows the
// first, a smaller model keeps what is there.
TEST(LegacyEvalFrame, GptjScratchFollowsTheLargestModel) {
    legacy_eval_scratch s;
    ASSERT_TRUE(s.reserve(legacy_eval_scratch_sizes(legacy_scratch_family::gptj, 2048, 4096), "gptj_eval"));
    EXPECT_EQ(s.scr0_size, size_t(512) << 20);
    EXPECT_EQ(s.scr1_size, size_t(512) << 20);
    ASSERT_NE(s.scr0, nullptr);
    ASSERT_NE(s.scr1, nullptr);
    // One position past 8192 doubles the first buffer only; the second stays at 512 MiB.
    ASSERT_TRUE(s.reserve(legacy_eval_scratch_sizes(legacy_scratch_family::gptj, 8193, 4096), "gptj_eval"));
    EXPECT_EQ(s.scr0_size, size_t(1) << 30);
    ASSERT_TRUE(s.reserve(legacy_eval_scratch_sizes(legacy_scratch_family::gptj, 16, 64), "gptj_eval"));
    EXPECT_EQ(s.scr0_size, size_t(1) << 30);
    EXPECT_EQ(s.scr1_size, size_t(512) << 20);
    free(s.scr0);
    free(s.scr1);
}
