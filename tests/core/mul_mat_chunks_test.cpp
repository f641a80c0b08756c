// How the tasks of a matrix product share its rows: every row taken exactly once whatever the
// order the tasks come in, chunks of whole tiles no longer than the cap, and each task's first
// chunk where the prefetch of its first rows expects it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "core/kernels/mul_mat.h"

namespace {

namespace md = lectern::kernels::mul_mat_detail;

struct chunk {
    int64_t a, b;
    int task;
};

// The chunks the tasks take when they come one after another in a random order: the first to
// come takes its first chunk and then everything the counter has left, the others their first
// chunks only. Together with the threaded products this covers both ends of the interleavings.
std::vector<chunk> share_out(int64_t len, int nth, int64_t cap, uint32_t seed) {
    std::atomic<int64_t> counter{0};
    std::vector<chunk> got;
    std::vector<int> order(static_cast<size_t>(nth));
    for (int i = 0; i < nth; ++i) order[static_cast<size_t>(i)] = i;
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    for (int ith : order) {
        md::take_chunks(&counter, len, ith, nth, cap, [&](int64_t a, int64_t b) { got.push_back({a, b, ith}); });
    }
    return got;
}

TEST(MulMatChunks, EveryRowOnceInTilesUpToTheCap) {
    struct shape {
        int64_t len;
        int nth;
        int64_t cap;
    };
    const shape shapes[] = {
        {2048, 4, INT64_MAX},  // no cap: halves and then shares of what is left
        {2048, 15, md::cap_rows(1152)},
        {32000, 4, md::cap_rows(1152)},  // the cap holds the first chunks too
        {505088, 8, md::cap_rows(1152)},
        {11264, 4, md::cap_rows(2304)},
        {37, 4, md::cap_rows(2304)},     // too small for two tiles a task: chunks of four
        {1000, 15, md::cap_rows(8192)},  // long rows: the cap is one tile
        {5, 8, md::cap_rows(64)},        // fewer rows than tasks
    };
    for (const shape & s : shapes) {
        SCOPED_TRACE(testing::Message() << "len " << s.len << " tasks " << s.nth << " cap " << s.cap);
        const int64_t grain = md::chunk_grain(s.len, s.nth);
        for (uint32_t seed : {1u, 2u, 3u}) {
            std::vector<chunk> got = share_out(s.len, s.nth, s.cap, seed);
            std::sort(got.begin(), got.end(), [](const chunk & x, const chunk & y) { return x.a < y.a; });
            int64_t next = 0;
            for (const chunk & c : got) {
                ASSERT_EQ(c.a, next);
                ASSERT_LT(c.a, c.b);
                ASSERT_LE(c.b - c.a, std::max(grain, s.cap));
                if (c.b != s.len) {
                    ASSERT_EQ((c.b - c.a) % grain, 0) << c.a;
                }
                next = c.b;
            }
            ASSERT_EQ(next, s.len);
        }
        // Task ith's first chunk starts where mul_mat_first_rows expects it.
        const int64_t c0 = md::first_chunk(s.len, s.nth, s.cap);
        for (int ith = 0; ith < s.nth; ++ith) {
            std::atomic<int64_t> counter{s.len};  // nothing left past the first chunks
            std::vector<chunk> got;
            md::take_chunks(&counter, s.len, ith, s.nth, s.cap, [&](int64_t a, int64_t b) { got.push_back({a, b, ith}); });
            const int64_t a = std::min(s.len, c0 * ith);
            if (a < s.len) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].a, a);
                EXPECT_EQ(got[0].b, std::min(s.len, a + c0));
            }
        }
    }
}

TEST(MulMatChunks, CapIsWholeTilesOfAboutAQuarterMebibyte) {
    EXPECT_EQ(md::cap_rows(0), INT64_MAX);
    EXPECT_EQ(md::cap_rows(1152), 224);      // 2048 q4_0 values a row
    EXPECT_EQ(md::cap_rows(2304), 112);      // 4096 q4_0 values
    EXPECT_EQ(md::cap_rows(1 << 20), md::kTile);  // rows longer than the cap: one tile
}

}  // namespace
