// How the tasks of a matrix product share its rows: every row taken exactly once whatever the
// order the tasks come in, chunks of whole tiles no longer than the cap, and each task's first
// chunk where the prefetch of its first rows expects it; the same for the owned ranges, taken
// from one after another and by threads at once, where a task's own chunks follow on each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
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

struct range_chunk {
    int64_t a, b, read_on;
    int task;
};

// Every row in exactly one chunk, in whole grains up to the cap, each chunk read on no further
// than the end of the whole.
void expect_cover(std::vector<range_chunk> got, int64_t len, int64_t grain, int64_t cap) {
    std::sort(got.begin(), got.end(), [](const range_chunk & x, const range_chunk & y) { return x.a < y.a; });
    int64_t next = 0;
    for (const range_chunk & c : got) {
        ASSERT_EQ(c.a, next);
        ASSERT_LT(c.a, c.b);
        ASSERT_GE(c.read_on, c.b);
        ASSERT_LE(c.read_on, len);
        // A last piece of a range may hold up to a grain more than the cap's whole grains.
        ASSERT_LT(c.b - c.a - grain, std::max(grain, cap));
        if (c.b != len) {
            ASSERT_EQ(c.a % grain, 0) << c.a;
        }
        next = c.b;
    }
    ASSERT_EQ(next, len);
}

struct range_shape {
    int64_t len;
    int nth;
    int64_t cap;
};

const range_shape kRangeShapes[] = {
    {2048, 4, md::cap_rows(1152)},
    {2560, 15, md::cap_rows(1152)},  // a run of 2048 + 256 + 256 rows
    {32000, 8, md::cap_rows(1152)},
    {505088, 15, md::cap_rows(1152)},
    {5632, 2, INT64_MAX},
    {37, 4, md::cap_rows(2304)},  // too small for two tiles a task: grains of four
    {1000, 15, md::cap_rows(8192)},
    {5, 8, md::cap_rows(64)},  // fewer rows than tasks
    {3000, 64, md::cap_rows(288)},
};

TEST(MulMatRanges, EveryRowOnceWhateverOrderTheTasksComeIn) {
    for (const range_shape & s : kRangeShapes) {
        SCOPED_TRACE(testing::Message() << "len " << s.len << " tasks " << s.nth << " cap " << s.cap);
        const int64_t grain = md::chunk_grain(s.len, s.nth);
        for (uint32_t seed : {1u, 2u, 3u}) {
            lectern::kernels::row_ranges r;
            r.reset(s.nth);
            ASSERT_TRUE(r.usable(s.len, s.nth));
            std::vector<int> order(static_cast<size_t>(s.nth));
            for (int i = 0; i < s.nth; ++i) order[static_cast<size_t>(i)] = i;
            std::mt19937 rng(seed);
            std::shuffle(order.begin(), order.end(), rng);
            std::vector<range_chunk> got;
            // The first task to come takes its own range and then everything else, from the back
            // of the others'; the rest find nothing.
            for (int ith : order) {
                md::take_ranges(&r, s.len, ith, s.nth, s.cap,
                                [&](int64_t a, int64_t b, int64_t read_on) { got.push_back({a, b, read_on, ith}); });
            }
            expect_cover(got, s.len, grain, s.cap);
            const int first = order[0];
            const int64_t a = md::range_start(s.len, grain, first, s.nth);
            const int64_t b = md::range_start(s.len, grain, first + 1, s.nth);
            // Its own chunks come first, front to back, each reading on to the end of its range.
            int64_t next = a;
            size_t i = 0;
            for (; i < got.size() && next < b; ++i) {
                ASSERT_EQ(got[i].a, next);
                EXPECT_EQ(got[i].read_on, b);
                next = got[i].b;
            }
            EXPECT_EQ(next, b);
            // Then from the back of the others', walked as its own: each chunk reads on no further
            // than the end of the range its rows come from.
            for (; i < got.size(); ++i) {
                int j = 0;
                while (md::range_start(s.len, grain, j + 1, s.nth) <= got[i].a) ++j;
                EXPECT_LE(got[i].read_on, md::range_start(s.len, grain, j + 1, s.nth)) << got[i].a;
            }
        }
        // The ranges partition the rows, each starting where mul_mat_first_rows expects it.
        for (int ith = 0; ith < s.nth; ++ith) {
            EXPECT_LE(md::range_start(s.len, grain, ith, s.nth), md::range_start(s.len, grain, ith + 1, s.nth));
        }
        EXPECT_EQ(md::range_start(s.len, grain, 0, s.nth), 0);
        EXPECT_EQ(md::range_start(s.len, grain, s.nth, s.nth), s.len);
    }
}

// Rows a task took from another's range are open to the rest in turn: task 1 takes the back half
// of task 2's range, and task 0, coming while task 1 is in its first chunk of it, takes from what
// task 1 has not reached, so that nobody is left alone in a long piece at the end.
TEST(MulMatRanges, TakenRowsAreTakenFromInTurn) {
    const int64_t len = 3000, cap = INT64_MAX;
    const int nth = 3;
    const int64_t grain = md::chunk_grain(len, nth);
    const int64_t a2 = md::range_start(len, grain, 2, nth);
    lectern::kernels::row_ranges r;
    r.reset(nth);
    std::vector<range_chunk> got;
    bool came = false;
    md::take_ranges(&r, len, 1, nth, cap, [&](int64_t a, int64_t b, int64_t read_on) {
        got.push_back({a, b, read_on, 1});
        if (a >= a2 && !came) {
            came = true;
            md::take_ranges(&r, len, 0, nth, cap, [&](int64_t a0, int64_t b0, int64_t read_on0) {
                got.push_back({a0, b0, read_on0, 0});
            });
        }
    });
    ASSERT_TRUE(came);
    expect_cover(got, len, grain, cap);
    // Task 1's first piece of range 2 starts its back half; task 0 took rows after that piece.
    int64_t first_taken = len;
    for (const range_chunk & c : got) {
        if (c.task == 1 && c.a >= a2) first_taken = std::min(first_taken, c.a);
    }
    bool shared = false;
    for (const range_chunk & c : got) shared = shared || (c.task == 0 && c.a > first_taken);
    EXPECT_TRUE(shared);
}

// Tasks on threads at once, some held back before they start, the words reused round after round
// as the executor does: every row still in exactly one chunk.
TEST(MulMatRanges, EveryRowOnceWithThreadsAtOnce) {
    lectern::kernels::row_ranges r;
    for (const range_shape & s : kRangeShapes) {
        if (s.nth > 16) continue;
        SCOPED_TRACE(testing::Message() << "len " << s.len << " tasks " << s.nth);
        const int64_t grain = md::chunk_grain(s.len, s.nth);
        for (int round = 0; round < 20; ++round) {
            r.reset(s.nth);
            std::vector<std::vector<range_chunk>> got(static_cast<size_t>(s.nth));
            std::vector<std::thread> th;
            for (int ith = 0; ith < s.nth; ++ith) {
                th.emplace_back([&, ith] {
                    // Every fourth task of a round comes late.
                    if ((ith + round) % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    md::take_ranges(&r, s.len, ith, s.nth, s.cap, [&](int64_t a, int64_t b, int64_t read_on) {
                        got[static_cast<size_t>(ith)].push_back({a, b, read_on, ith});
                    });
                });
            }
            for (std::thread & t : th) t.join();
            std::vector<range_chunk> all;
            for (const auto & g : got) all.insert(all.end(), g.begin(), g.end());
            expect_cover(all, s.len, grain, s.cap);
        }
    }
}

// Only lengths and task counts the words can hold, and only with the words of this round.
TEST(MulMatRanges, UsableOnlyWithinTheRoundsWords) {
    lectern::kernels::row_ranges r;
    r.reset(4);
    EXPECT_TRUE(r.usable(1000, 4));
    EXPECT_FALSE(r.usable(1000, 5));
    EXPECT_FALSE(r.usable(1000, 1));
    EXPECT_FALSE(r.usable(lectern::kernels::row_ranges::kMaxRows, 4));
    r.reset(1000);
    EXPECT_TRUE(r.usable(1000, lectern::kernels::row_ranges::kMaxTasks));
    EXPECT_FALSE(r.usable(1000, lectern::kernels::row_ranges::kMaxTasks + 1));
}

TEST(MulMatChunks, CapIsWholeTilesOfAboutAQuarterMebibyte) {
    EXPECT_EQ(md::cap_rows(0), INT64_MAX);
    EXPECT_EQ(md::cap_rows(1152), 224);      // 2048 q4_0 values a row
    EXPECT_EQ(md::cap_rows(2304), 112);      // 4096 q4_0 values
    EXPECT_EQ(md::cap_rows(1 << 20), md::kTile);  // rows longer than the cap: one tile
}

}  // namespace
