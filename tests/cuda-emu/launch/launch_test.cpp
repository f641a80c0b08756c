// The kernel emulator against the device's semantics: barriers, warp collectives, shared memory,
// launch limits, arithmetic mode and the seeded thread order; and the portability header's
// helpers against plain scalar references.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "cuda-emu/launch/launch.h"
#include "cuda-emu/launch/launch_kernels.h"

namespace ek = emu_kernels;

// Under a sanitizer the device sources carry the sanitizer's own instrumentation, not the
// emulator's access checks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NEEDS_ACCESS_CHECKS() GTEST_SKIP() << "the emulator's access checks are off under a sanitizer"
#else
// The void expression lets the macro take its semicolon and do nothing. The other form returns
// from the function it stands in, so the macro belongs directly in a test body, ahead of the
// statements that rely on the access checks.
#define NEEDS_ACCESS_CHECKS() (void) 0
#endif

namespace {

// Settings for one test, restored afterwards.
class EmuTest : public ::testing::Test {
  protected:
    // The settings are global to the process, so they are read before a test changes them. A
    // fixture that overrides SetUp has to call this one, or TearDown would install the
    // default-constructed saved_ instead.
    void SetUp() override { saved_ = cuda_emu::get_settings(); }
    void TearDown() override { cuda_emu::set_settings(saved_); }
    // Starts from default-constructed settings, not from the current ones, so a call also resets
    // every field it does not name, such as order. Tests that choose a schedule therefore read the
    // current settings and change them directly.
    void use(uint64_t seed, int os_threads = 4, int64_t spread_from = 2) {
        cuda_emu::settings s;
        s.seed = seed;
        s.os_threads = os_threads;
        s.spread_from = spread_from;
        cuda_emu::set_settings(s);
    }

  private:
    cuda_emu::settings saved_;
};

class EmuDeathTest : public EmuTest {
  protected:
    // The threadsafe style runs the test binary again for each death assertion instead of only
    // forking, so threads already started in the parent cannot upset the child. The child repeats
    // the test body from its start: whatever stands before an EXPECT_DEATH has to succeed there
    // too.
    void SetUp() override {
        EmuTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

}  // namespace

TEST_F(EmuTest, BarrierMakesEveryWriteOfTheBlockVisible) {
    // The sizes include blocks smaller than a warp (2), one whole warp (32), a warp followed by a
    // warp with a single lane (33), and the largest block the device admits (1024).
    for (int n : {2, 32, 33, 256, 1024}) {
        for (uint64_t seed : {0ull, 1ull, 7ull, 12345ull}) {
            use(seed);
            const int nblocks = 3;
            // Inputs are all zero or greater, so a slot still at -1 is one that no thread wrote.
            std::vector<float> in(nblocks * n), out(nblocks * n, -1.0f);
            for (size_t i = 0; i < in.size(); ++i) {
                in[i] = (float) i;
            }
            ek::rotate_shared(in.data(), out.data(), nblocks, n, true);
            for (int b = 0; b < nblocks; ++b) {
                for (int t = 0; t < n; ++t) {
                    // Each thread must receive its right neighbour's value, and the last thread
                    // wraps to the first of its own block. With n = 33, thread 32 of block 1
                    // expects in[33 + 0], not in[66], which belongs to block 2.
                    ASSERT_EQ(out[b * n + t], in[b * n + (t + 1) % n]) << "n " << n << " seed " << seed << " block " << b;
                }
            }
        }
    }
}

TEST_F(EmuDeathTest, MissingBarrierIsReportedAsASharedMemoryRace) {
    NEEDS_ACCESS_CHECKS();
    // Without the barrier a thread reads its neighbour's slot in the interval the neighbour
    // writes it: whatever the order, the race check names both threads.
    use(1);
    const int n = 256;
    std::vector<float> in(n, 1.0f), out(n, 0.0f);
    // The order of the two accesses depends on the schedule, so the pattern admits both kinds of
    // race and any pair of threads. Parentheses of the message itself are escaped; the bare ones
    // group alternatives.
    EXPECT_DEATH(ek::rotate_shared(in.data(), out.data(), 1, n, false),
                 "kernel k_rotate_shared, block \\(0,0,0\\), thread \\([0-9]+,0,0\\): a shared-memory race "
                 "\\((read after write|write after read)\\) on byte [0-9]+ of buf .*with thread \\([0-9]+,0,0\\)");
}

TEST_F(EmuDeathTest, ReuseOfSharedSlotsWithoutABarrierIsARaceAcrossWarps) {
    NEEDS_ACCESS_CHECKS();
    std::vector<float> in(64), out(2, 0.0f);
    for (int i = 0; i < 64; ++i) {
        in[i] = (float) i;
    }
    for (uint64_t seed : {0ull, 1ull, 2ull}) {
        use(seed);
        // The first flag places the slots in shared memory, the second keeps the barrier. These
        // runs are the control: with the barrier the same kernel must pass the race check under
        // every seed tried.
        ek::slot_reuse(in.data(), out.data(), true, true);
        // The inputs 0 to 63 add up to 63 * 64 / 2 = 2016, and the second output is expected to be
        // twice that. Both are small integers, which a float holds exactly.
        EXPECT_EQ(out[0], 2016.0f);
        EXPECT_EQ(out[1], 4032.0f);
    }
    // Warp 1's lane 0 rewrites its slot in the interval in which thread 0 reads it; warp
    // collectives lie between the two, and the check sees it under every schedule.
    EXPECT_DEATH(ek::slot_reuse(in.data(), out.data(), true, false),
                 "kernel k_slot_reuse<true>, block \\(0,0,0\\), thread \\((32|0),0,0\\): a shared-memory race "
                 "\\((write after read|read after write)\\) on byte [0-7] of s_slots \\(element [01] of 4-byte elements\\) "
                 "with thread \\((0|32),0,0\\)");
}

TEST_F(EmuTest, WarpsThatRunAheadShowAMissingBarrierInGlobalMemory) {
    // In global memory there is no race check; the interleaved schedule keeps warps within one
    // collective of each other, so thread 0 always reads before warp 1 gets through its five
    // shuffles. The warp-ahead schedule lets warp 1 overwrite its slot first under some seeds.
    std::vector<float> in(64), out(2, 0.0f);
    for (int i = 0; i < 64; ++i) {
        in[i] = (float) i;
    }
    // Counts the seeds from 1 to 12 under which either sum comes out wrong. It changes only seed
    // and order and leaves the other settings as they are; the fixture restores them all after the
    // test.
    auto wrong_seeds = [&](cuda_emu::schedule order, bool with_barrier) {
        int wrong = 0;
        for (uint64_t seed = 1; seed <= 12; ++seed) {
            cuda_emu::settings s = cuda_emu::get_settings();
            s.seed = seed;
            s.order = order;
            cuda_emu::set_settings(s);
            ek::slot_reuse(in.data(), out.data(), false, with_barrier);
            // The whole disjunction is evaluated before the addition, so a seed counts once even
            // if both sums are wrong.
            wrong += out[0] != 2016.0f || out[1] != 4032.0f;
        }
        return wrong;
    };
    // The first three expectations leave the barrier out: the interleaved schedule must hide the
    // mistake for all twelve seeds, while each of the other two must expose it for at least one.
    // The last two show that the wrong sums come from the missing barrier and not from the
    // schedules themselves.
    EXPECT_EQ(wrong_seeds(cuda_emu::schedule::interleaved, false), 0);
    EXPECT_GT(wrong_seeds(cuda_emu::schedule::warp_ahead, false), 0);
    EXPECT_GT(wrong_seeds(cuda_emu::schedule::mixed, false), 0);
    EXPECT_EQ(wrong_seeds(cuda_emu::schedule::warp_ahead, true), 0);
    EXPECT_EQ(wrong_seeds(cuda_emu::schedule::mixed, true), 0);
}

TEST_F(EmuTest, WarpAheadRunsEachWarpToItsBarrierAndResumesCollectivesTogether) {
    const int n = 128;
    for (uint64_t seed : {1ull, 5ull, 9ull}) {
        cuda_emu::settings s = cuda_emu::get_settings();
        s.seed = seed;
        s.order = cuda_emu::schedule::warp_ahead;
        cuda_emu::set_settings(s);
        std::vector<int> out(2 * n, -1);
        ek::tickets(out.data(), n);
        // Each warp takes a run of 64 consecutive tickets: its 32 first ones and, after the
        // shuffle, its 32 second ones, before the next warp starts.
        std::vector<int> first_warp_of_run(n / 32 * 2, -1);
        for (int t = 0; t < n; ++t) {
            const int w = t / 32;
            for (int k = 0; k < 2; ++k) {
                const int ticket = out[2 * t + k];
                ASSERT_EQ(ticket / 64, ticket / 64);
                // Ticket 70 lies in run 2, which is even and so must be a first ticket (k = 0).
                // Ticket 100 lies in run 3 and must be a second one. A warp whose lanes went
                // through the shuffle one by one would mix the two kinds within a run.
                const int run = ticket / 32;
                ASSERT_EQ(run % 2, k) << "seed " << seed << " thread " << t;  // all firsts, then all seconds
                // The first thread found in a run claims it for its warp; every later thread with
                // a ticket in that run must belong to the same warp.
                if (first_warp_of_run[run] < 0) {
                    first_warp_of_run[run] = w;
                }
                ASSERT_EQ(first_warp_of_run[run], w) << "seed " << seed << " thread " << t;
            }
        }
    }
}

TEST_F(EmuTest, TreeSumWithABarrierPerLevel) {
    use(3);
    for (int n : {2, 64, 1024}) {
        const int nblocks = 5;
        std::vector<float> in(nblocks * n), out(nblocks, 0.0f);
        for (size_t i = 0; i < in.size(); ++i) {
            // The values are 0 to 12, so even 1024 of them add up to at most 12288, far below
            // 2^24, where floats stop holding every integer. The order of additions in the tree
            // therefore cannot change the result, and an exact comparison is valid.
            in[i] = (float) ((i * 7) % 13);  // small integers: every partial sum is exact
        }
        ek::tree_sum(in.data(), out.data(), nblocks, n);
        for (int b = 0; b < nblocks; ++b) {
            double ref = 0.0;
            for (int t = 0; t < n; ++t) {
                ref += in[b * n + t];
            }
            EXPECT_EQ(out[b], (float) ref) << "n " << n << " block " << b;
        }
    }
}

TEST_F(EmuTest, ShufflesFollowTheDeviceRulesOfEachKind) {
    // Plain statement of the device's rules: index reads lane (srcLane mod width) of the caller's
    // segment; up and down keep the caller's value when the source falls outside the segment;
    // xor keeps it when the partner lies in a later segment.
    auto reference = [](int kind, int lane, int param, int width) {
        const int seg = lane / width * width;
        switch (kind) {
            // The remainder of a negative number is negative or zero in C++, hence the second
            // reduction: -1 with width 16 gives -1 + 16 = 15. A parameter beyond the width wraps,
            // so 37 with width 32 reads lane 5.
            case 0: return seg + ((param % width) + width) % width;
            // With param 3 and width 8, lane 10 is at position 2 of its segment and keeps its own
            // value, while lane 11 at position 3 reads lane 8.
            case 1: return lane % width < param ? lane : lane - param;
            // With param 3 and width 4, lane 5 is at position 1, and 1 + 3 reaches the segment's
            // end, so it keeps its own value. Lane 4 reads lane 7.
            case 2: return lane % width + param >= width ? lane : lane + param;
            default: {
                const int s = lane ^ param;
                // The rule is not symmetric. With param 4 and width 4, lane 0 has partner 4 in a
                // later segment and keeps its own value, but lane 4 has partner 0 in an earlier
                // segment and does read it.
                return s / width > lane / width ? lane : s;
            }
        }
    };
    use(5);
    const int n = 64;
    std::vector<int> in(n);
    for (int t = 0; t < n; ++t) {
        // Every thread contributes a different value, so a wrong result tells which lane was read.
        in[t] = 1000 + t * 3;
    }
    struct Case {
        int kind, param, width;
    };
    const Case cases[] = {{0, 0, 32},  {0, 5, 32}, {0, 37, 32}, {0, 3, 8},  {0, -1, 16}, {1, 1, 32}, {1, 5, 32},
                          {1, 3, 8},   {2, 1, 32}, {2, 16, 32}, {2, 3, 4},  {3, 1, 32},  {3, 16, 32}, {3, 31, 32},
                          {3, 4, 4},   {3, 8, 16}, {3, 32, 32}, {1, 0, 1},  {3, 1, 1}};
    for (const Case & c : cases) {
        std::vector<int> out(n, -1);
        ek::shuffle(in.data(), out.data(), n, c.kind, c.param, c.width);
        for (int t = 0; t < n; ++t) {
            const int lane = t % 32;
            // t - lane is the first thread of the caller's warp. The reference knows lanes only,
            // so this turns its answer into a thread index: thread 37 reading lane 4 expects
            // in[36].
            const int src = t - lane + reference(c.kind, lane, c.param, c.width);
            ASSERT_EQ(out[t], in[src]) << "kind " << c.kind << " param " << c.param << " width " << c.width
                                       << " thread " << t;
        }
    }
}

TEST_F(EmuTest, VotesOverAFullWarp) {
    use(9);
    struct Case {
        uint32_t bits;
    };
    // The masks cover no lane, all lanes, only the two outermost lanes, and alternating groups of
    // four.
    for (const Case c : {Case{0u}, Case{0xffffffffu}, Case{0x80000001u}, Case{0x0f0f0f0fu}}) {
        std::vector<int> pred(32);
        for (int t = 0; t < 32; ++t) {
            pred[t] = (c.bits >> t) & 1u ? (t + 1) * 3 : 0;  // any non-zero value counts as true
        }
        // Each thread writes three words: the mask of true lanes, whether any lane is true and
        // whether all are. The fill of 7 is none of the values expected in these words, so a
        // missing write fails.
        std::vector<unsigned> out(96, 7u);
        ek::vote(pred.data(), out.data());
        for (int t = 0; t < 32; ++t) {
            EXPECT_EQ(out[3 * t + 0], c.bits);
            EXPECT_EQ(out[3 * t + 1], c.bits != 0 ? 1u : 0u);
            EXPECT_EQ(out[3 * t + 2], c.bits == 0xffffffffu ? 1u : 0u);
        }
    }
}

TEST_F(EmuDeathTest, WarpCollectivesCheckTheirMasks) {
    // The mask 0x0000ffff names lanes 0 to 15. The three kernels break different rules: the caller
    // is not in its own mask, the partner is not in it, or a full mask is used in a warp of only
    // 16 threads.
    EXPECT_DEATH(ek::shuffle_mask_without_caller(), "mask 0x0000ffff, which does not name the calling lane");
    EXPECT_DEATH(ek::shuffle_partner_outside_mask(), "lane 0 reads lane 16, which is outside the mask 0x0000ffff");
    EXPECT_DEATH(ek::shuffle_full_mask_in_partial_warp(), "names lanes that the warp does not have \\(its lanes: 0x0000ffff\\)");
}

TEST_F(EmuDeathTest, BarriersThatCannotOpenStopTheLaunch) {
    EXPECT_DEATH(ek::barrier_after_return(), "__syncthreads is reached by 16 of the block's 32 threads; the other 16 returned");
    // One thread waits for the whole block at the barrier while the other 31 wait for it in a
    // shuffle whose mask names all 32 lanes. Neither group can be completed, and the emulator must
    // report this instead of hanging.
    EXPECT_DEATH(ek::barrier_against_shuffle(), "no thread can go on: 1 at __syncthreads, 31 in warp collectives.*"
                                                "__shfl_xor_sync with mask 0xffffffff");
}

TEST_F(EmuTest, LaunchLimitsAreTheDevicesAndARefusedLaunchRunsNothing) {
    struct Case {
        dim3 grid, block;
        size_t shared;
        bool admitted;
    };
    // Most limits appear as a pair, the largest value admitted and the next one up. dim3(32, 33)
    // keeps every single dimension within bounds but makes 1056 threads, over the 1024 of a block.
    // A zero in the grid or the block is refused as well.
    const Case cases[] = {
        {dim3(1), dim3(1024), 0, true},           {dim3(1), dim3(1025), 0, false},
        {dim3(1), dim3(32, 32), 0, true},         {dim3(1), dim3(32, 33), 0, false},
        {dim3(1), dim3(1, 1, 64), 0, true},       {dim3(1), dim3(1, 1, 65), 0, false},
        {dim3(1), dim3(1, 1025), 0, false},       {dim3(1, 65535), dim3(1), 0, true},
        {dim3(1, 65536), dim3(1), 0, false},      {dim3(1, 1, 65535), dim3(1), 0, true},
        {dim3(1, 1, 65536), dim3(1), 0, false},   {dim3(2147483647u), dim3(1), 0, true},
        {dim3(2147483648u), dim3(1), 0, false},   {dim3(0), dim3(32), 0, false},
        {dim3(1), dim3(0), 0, false},             {dim3(1), dim3(32), 48 * 1024, true},
        {dim3(1), dim3(32), 48 * 1024 + 1, false},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(cuda_emu::admit("k", c.grid, c.block, c.shared), c.admitted)
            << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " blocks of " << c.block.x << "x" << c.block.y << "x"
            << c.block.z << ", " << c.shared << " bytes";
        // Reading the refusal also clears it, so each case starts from none and cannot pass on the
        // result of the one before. The second read after the refused launch below shows the same.
        EXPECT_EQ(cuda_emu::take_launch_refusal(), c.admitted ? cuda_emu::launch_refusal::none
                                                              : cuda_emu::launch_refusal::invalid_configuration);
    }

    unsigned counter = 0;
    // The arguments after the counter are the grid's three dimensions, the block's three, and the
    // bytes of dynamic shared memory. A block of 1025 threads is refused, so the counter must stay
    // at 0.
    ek::count_threads(&counter, 1, 1, 1, 1025, 1, 1, 0);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(cuda_emu::take_launch_refusal(), cuda_emu::launch_refusal::invalid_configuration);
    EXPECT_EQ(cuda_emu::take_launch_refusal(), cuda_emu::launch_refusal::none);

    // At the limits a launch runs every thread.
    use(1);
    ek::count_threads(&counter, 1, 65535, 1, 1, 1, 1, 0);
    EXPECT_EQ(counter, 65535u);
    counter = 0;
    // The grid has 3 * 1 * 2 = 6 blocks and each block 32 * 32 = 1024 threads, the most it may
    // have, with the full 48 KiB of shared memory.
    ek::count_threads(&counter, 3, 1, 2, 32, 32, 1, 48 * 1024);
    EXPECT_EQ(counter, 6u * 1024u);
    EXPECT_EQ(cuda_emu::take_launch_refusal(), cuda_emu::launch_refusal::none);
}

TEST_F(EmuTest, EveryThreadSeesItsCoordinates) {
    // The last number of each geometry is the thread count of one block and must equal the product
    // of the block's dimensions: 4 * 2 * 3 = 24. It sizes the output buffer.
    const ek::geometry cases[] = {
        {{1, 1, 1}, {1, 1, 1}, 1}, {{5, 1, 1}, {33, 1, 1}, 33}, {{3, 2, 2}, {4, 2, 3}, 24}, {{2, 3, 1}, {8, 8, 4}, 256}};
    for (const ek::geometry & g : cases) {
        use(11);
        const unsigned nblocks = g.grid[0] * g.grid[1] * g.grid[2];
        // Each thread owns seven consecutive words. The fill is larger than any coordinate in
        // these cases, so a thread that never ran shows.
        std::vector<unsigned> out(7 * nblocks * g.nthreads, 0xdeadu);
        ek::coordinates(out.data(), g);
        size_t k = 0;
        // The loops go through blocks and then threads with x fastest, the order in which the
        // records are laid out. k moves on by seven words per thread and never restarts between
        // blocks, so k / 7 is the thread's index over the whole launch.
        for (unsigned bz = 0; bz < g.grid[2]; ++bz)
            for (unsigned by = 0; by < g.grid[1]; ++by)
                for (unsigned bx = 0; bx < g.grid[0]; ++bx)
                    for (unsigned tz = 0; tz < g.block[2]; ++tz)
                        for (unsigned ty = 0; ty < g.block[1]; ++ty)
                            for (unsigned tx = 0; tx < g.block[0]; ++tx, k += 7) {
                                // The seventh word packs two sizes into one number: a block 33
                                // wide in a grid 5 wide gives 33000005.
                                const unsigned expect[7] = {tx, ty, tz, bx, by, bz, g.block[0] * 1000000u + g.grid[0]};
                                for (int f = 0; f < 7; ++f) {
                                    ASSERT_EQ(out[k + f], expect[f]) << "field " << f << " at " << k / 7;
                                }
                            }
    }
}

TEST_F(EmuTest, BlocksOnSeveralOsThreadsCountEveryThread) {
    for (int os_threads : {1, 2, 4, 8}) {
        use(2, os_threads, 2);
        unsigned counter = 0;
        ek::count_threads(&counter, 1000, 1, 1, 64, 1, 1, 0);
        // 1000 blocks of 64 threads make 64000 increments of one counter. An increment lost
        // between two OS threads would leave the total lower.
        EXPECT_EQ(counter, 64000u) << os_threads << " OS threads";
    }
}

TEST_F(EmuTest, PoisonedSharedMemoryShowsAsNaNInEveryBlock) {
    // One OS thread runs the blocks one after the other on the same memory: block 0's writes
    // must not show in blocks 1 and 2.
    for (bool dynamic : {false, true}) {
        use(4, 1);
        const int n = 64, nblocks = 3;
        // The fill of 0 is neither of the two results accepted below, so an output that was never
        // written fails as well.
        std::vector<float> out(nblocks * n, 0.0f);
        ek::poisoned_read(out.data(), nblocks, n, dynamic);
        for (int b = 0; b < nblocks; ++b) {
            for (int t = 0; t < n; ++t) {
                // Only the lower half of block 0 sees a written value. Its upper half reads slots
                // that nothing wrote, and the later blocks must find none of what block 0 left
                // behind.
                if (b == 0 && t < n / 2) {
                    EXPECT_EQ(out[b * n + t], 1.0f);
                } else {
                    EXPECT_TRUE(std::isnan(out[b * n + t])) << (dynamic ? "dynamic" : "static") << " block " << b
                                                           << " thread " << t;
                }
            }
        }
    }
}

TEST_F(EmuDeathTest, StaticSharedMemoryBeyond48KiBStops) {
    // 49152 is 48 * 1024, the same bound that admission applies to dynamic shared memory. Asking
    // for too much there only refuses the launch; static arrays that exceed it end the process.
    EXPECT_DEATH(ek::too_much_shared(), "shared memory grows to 65536 bytes, more than the device's 49152");
}

#if defined(__SANITIZE_ADDRESS__)
// Built only under AddressSanitizer, where the emulator's own checks are off. The test of the same
// kernel against those checks is skipped there, so each build covers the overrun in its own way.
TEST_F(EmuDeathTest, AddressSanitizerSeesReadsPastASharedArray) {
    // Shared memory outside the block's arrays is poisoned for the sanitizer.
    EXPECT_DEATH(ek::shared_overrun(), "AddressSanitizer: use-after-poison");
}
#endif

TEST_F(EmuTest, KernelsFlushSubnormalsAndTheHostKeepsThem) {
    // The product of the first two is about 1e-40, below the smallest normal float (about 1.2e-38)
    // but still representable as a subnormal. The third value is subnormal already as an operand.
    const float in[3] = {1e-30f, 1e-10f, 1e-40f};
    float out[2] = {-1.0f, -1.0f};
    ek::arithmetic(in, out);
    EXPECT_EQ(out[0], 0.0f);  // a subnormal product is flushed
    EXPECT_EQ(out[1], 0.0f);  // a subnormal operand reads as zero
    // volatile keeps the compiler from working out the product in advance. The multiplication has
    // to run on this thread after the launch, or it would say nothing about the arithmetic mode
    // the kernel left behind.
    volatile float a = in[0], b = in[1];
    EXPECT_GT(a * b, 0.0f);  // the launching thread's arithmetic mode is as it was
}

TEST_F(EmuTest, FastMathIntrinsicsAgreeWithTheLibraryWithinTheirError) {
    std::vector<float> in;
    for (float x = 0.05f; x < 20.0f; x *= 1.37f) {
        in.push_back(x);
    }
    const int n = (int) in.size();
    // Each input gives eight consecutive results, in the order of the ref array below.
    std::vector<float> out(8 * n);
    ek::fast_math(in.data(), out.data(), n);
    for (int i = 0; i < n; ++i) {
        const double x = in[i];
        const double ref[8] = {std::exp(x), std::log(x), std::sin(x), std::cos(x), x / 3.0, 1.0 / std::sqrt(x),
                               std::min(1.0, x), std::pow(x, 1.5)};
        for (int k = 0; k < 8; ++k) {
            // Relative 4e-6 (about 32 units in the last place) for the base-2 forms; the
            // trigonometric ones absolutely, with the error of their single-precision reduction.
            const double tol = (k == 2 || k == 3) ? 1e-6 + std::fabs(x) * 0x1p-22 : 4e-6 * std::fabs(ref[k]) + 1e-7;
            EXPECT_NEAR(out[8 * i + k], ref[k], tol) << "intrinsic " << k << " at " << x;
        }
    }
    // The inputs above are all positive, so they never reach the lower clamp of __saturatef. These
    // add a negative value, one above the range, a NaN and one that must pass unchanged; only
    // result 6 of each group of eight is compared.
    const float edge[4] = {-1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
    std::vector<float> e(32);
    ek::fast_math(edge, e.data(), 4);
    EXPECT_EQ(e[0 * 8 + 6], 0.0f);
    EXPECT_EQ(e[1 * 8 + 6], 1.0f);
    EXPECT_EQ(e[2 * 8 + 6], 0.0f);  // __saturatef of NaN is 0
    EXPECT_EQ(e[3 * 8 + 6], 0.5f);
}

// The architecture a kernel sees is the one the launch's query names (7.5 without one); a launch
// for which it names none is refused as a device without a kernel image refuses it.
TEST_F(EmuTest, KernelsSeeTheArchitectureOfTheirLaunch) {
    int arch = -1;
    ek::code_arch(&arch);
    EXPECT_EQ(arch, 750);
    // Static, so that the lambda can read it without a capture and the test can change the answer
    // between launches without installing the query again.
    static int answer = 0;
    const cuda_emu::arch_query previous = cuda_emu::set_arch_query([](char * text, size_t size) {
        snprintf(text, size, "an old device");
        return answer;
    });
    answer = 890;
    ek::code_arch(&arch);
    EXPECT_EQ(arch, 890);
    EXPECT_EQ(cuda_emu::take_launch_refusal(), cuda_emu::launch_refusal::none);
    answer = 0;
    // Reset so that the old value cannot pass for a result: a refused launch must leave -1 in
    // place.
    arch = -1;
    ek::code_arch(&arch);
    EXPECT_EQ(arch, -1);
    EXPECT_EQ(cuda_emu::take_launch_refusal(), cuda_emu::launch_refusal::no_image);
    // The fixture restores only the settings, so the query is put back by hand. The checks before
    // this line are non-fatal, which means it is reached even when one of them fails.
    cuda_emu::set_arch_query(previous);
}

TEST_F(EmuTest, ThreadOrderIsSeededPerBlockAndBarrier) {
    const int n = 64, nblocks = 2;
    auto run = [&](uint64_t seed) {
        use(seed);
        // The layout is, for each block, n entries for the order before the barrier and then n for
        // the order after it. With n = 64, block 1 starts at entry 128.
        std::vector<int> out(nblocks * 2 * n, -1);
        ek::order(out.data(), nblocks, n);
        return out;
    };
    const std::vector<int> plain = run(0);
    for (int i = 0; i < nblocks * 2; ++i) {
        for (int t = 0; t < n; ++t) {
            ASSERT_EQ(plain[i * n + t], t);  // seed 0 keeps thread order
        }
    }
    const std::vector<int> a = run(42), again = run(42), other = run(43);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
    for (int i = 0; i < nblocks * 2; ++i) {
        std::vector<bool> seen(n, false);
        for (int t = 0; t < n; ++t) {
            // The bounds are fatal checks because the value is used as an index into seen right
            // after them. With n values in range and every place seen, no thread can be missing or
            // counted twice.
            ASSERT_GE(a[i * n + t], 0);
            ASSERT_LT(a[i * n + t], n);
            seen[a[i * n + t]] = true;
        }
        for (int t = 0; t < n; ++t) {
            EXPECT_TRUE(seen[t]) << "order " << i << " is not a permutation";
        }
    }
    // The two sides of the barrier, and the two blocks, are ordered independently.
    EXPECT_NE(std::vector<int>(a.begin(), a.begin() + n), std::vector<int>(a.begin() + n, a.begin() + 2 * n));
    EXPECT_NE(std::vector<int>(a.begin(), a.begin() + n), std::vector<int>(a.begin() + 2 * n, a.begin() + 3 * n));
}

namespace {
std::vector<std::function<void()>> g_deferred;
void * g_stream_seen = nullptr;
// Keeps the work instead of running it, so a test decides when the launch happens. Whatever the
// kernel's arguments point to has to stay alive until the stored function has been called.
void deferring_runner(void * stream, std::function<void()> work) {
    g_stream_seen = stream;
    g_deferred.push_back(std::move(work));
}
cuda_emu::launch_refusal g_sunk = cuda_emu::launch_refusal::none;
std::string g_sunk_message;
void recording_sink(cuda_emu::launch_refusal why, const char * message) {
    g_sunk = why;
    g_sunk_message = message;
}
}  // namespace

TEST_F(EmuTest, LaunchesGoThroughTheInstalledStreamRunnerAndRefusalSink) {
    const cuda_emu::stream_runner old_runner = cuda_emu::set_stream_runner(&deferring_runner);
    const cuda_emu::refusal_sink old_sink = cuda_emu::set_refusal_sink(&recording_sink);
    unsigned counter = 0;
    ek::count_threads(&counter, 2, 1, 1, 8, 1, 1, 0);
    EXPECT_EQ(counter, 0u);  // queued, not run
    ASSERT_EQ(g_deferred.size(), 1u);
    EXPECT_EQ(g_stream_seen, nullptr);
    // Running the stored work performs the launch: 2 blocks of 8 threads make 16.
    g_deferred[0]();
    EXPECT_EQ(counter, 16u);
    ek::count_threads(&counter, 1, 70000, 1, 1, 1, 1, 0);
    EXPECT_EQ(g_deferred.size(), 1u);  // a refused launch reaches no stream
    EXPECT_EQ(g_sunk, cuda_emu::launch_refusal::invalid_configuration);
    EXPECT_NE(g_sunk_message.find("k_count_threads"), std::string::npos) << g_sunk_message;
    // With a sink installed the refusal is delivered to it, and nothing is left for a later
    // take_launch_refusal to find.
    EXPECT_EQ(cuda_emu::take_launch_refusal(), cuda_emu::launch_refusal::none);
    // The runner and the sink are not part of the settings that the fixture restores, so the test
    // puts both back itself.
    cuda_emu::set_stream_runner(old_runner);
    cuda_emu::set_refusal_sink(old_sink);
    g_deferred.clear();
}

namespace {
std::vector<std::pair<int, const void *>> g_checked;
void recording_check(const char * kernel, int index, const void * p) {
    EXPECT_STREQ(kernel, "k_rotate_shared");
    g_checked.emplace_back(index, p);
}
}  // namespace

TEST_F(EmuTest, EveryPointerArgumentMeetsTheInstalledCheck) {
    const cuda_emu::pointer_check old = cuda_emu::set_pointer_check(&recording_check);
    std::vector<float> in(32, 1.0f), out(32);
    ek::rotate_shared(in.data(), out.data(), 1, 32, true);
    // The old check returns before the fatal assertion below, so an early exit cannot leave the
    // recording one installed for later tests.
    cuda_emu::set_pointer_check(old);
    // k_rotate_shared(const float * in, float * out, int n, int with_barrier): the two pointers.
    ASSERT_EQ(g_checked.size(), 2u);
    // The index is the argument's position in the kernel's parameter list. The pointers are cast
    // to const void * so that both sides of the comparison are pairs of the same type.
    EXPECT_EQ(g_checked[0], std::make_pair(0, static_cast<const void *>(in.data())));
    EXPECT_EQ(g_checked[1], std::make_pair(1, static_cast<const void *>(out.data())));
    g_checked.clear();
}

TEST_F(EmuTest, WarpReductionsMatchAScalarSum) {
    use(6);
    const int n = 96;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    std::vector<float> in(n);
    for (float & v : in) {
        v = dist(rng);
    }
    std::vector<float> sum(3), max(3), sx(3), sy(3);
    ek::warp_reductions(in.data(), sum.data(), max.data(), sx.data(), sy.data(), n);
    for (int w = 0; w < 3; ++w) {
        double ref = 0.0;
        float ref_max = -INFINITY;
        for (int l = 0; l < 32; ++l) {
            ref += in[w * 32 + l];
            ref_max = std::max(ref_max, in[w * 32 + l]);
        }
        // 32 values of magnitude below 4 summed in float: within 32 * 4 * 2^-24 * 5 levels.
        const double tol = 32 * 4 * 5 * std::ldexp(1.0, -24);
        EXPECT_NEAR(sum[w], ref, tol);
        // Taking a maximum does no rounding, so unlike the sums it must match exactly.
        EXPECT_EQ(max[w], ref_max);
        EXPECT_NEAR(sx[w], ref, tol);
        EXPECT_NEAR(sy[w], 2.0 * ref, 2.0 * tol);
    }
}

TEST_F(EmuTest, Dp4aMatchesAScalarByteDotProduct) {
    use(1);
    std::vector<int> a, b, c;
    const int edges[][3] = {{0, 0, 0},
                            {(int) 0x80808080u, (int) 0x80808080u, 0},   // (-128)^2 x 4 = 65536
                            {(int) 0x7f7f7f7fu, (int) 0x80808080u, 7},   // 127 x -128 x 4 + 7
                            {0x01020304, (int) 0xff00ff00u, -5},
                            {(int) 0x80808080u, (int) 0x80808080u, 2147483647}};  // wraps like the device
    for (const auto & e : edges) {
        a.push_back(e[0]);
        b.push_back(e[1]);
        c.push_back(e[2]);
    }
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
        a.push_back((int) rng());
        b.push_back((int) rng());
        c.push_back((int) (rng() % 100000) - 50000);
    }
    const int n = (int) a.size();
    std::vector<int> out(n);
    ek::dp4a(a.data(), b.data(), c.data(), out.data(), n);
    for (int i = 0; i < n; ++i) {
        int64_t ref = c[i];
        for (int k = 0; k < 4; ++k) {
            // Shifting byte k to the bottom and narrowing to int8_t keeps its sign: 0x80 counts as
            // -128, not 128. The sum is kept in 64 bits, so the reference itself cannot overflow.
            ref += (int64_t) (int8_t) (a[i] >> (8 * k)) * (int8_t) (b[i] >> (8 * k));
        }
        // Narrowing through uint32_t keeps the low 32 bits, which gives the wrapped result:
        // 2147483647 + 65536 becomes -2147418113.
        EXPECT_EQ(out[i], (int) (uint32_t) (uint64_t) ref) << i;
    }
}

#include "ggml-cuda/portable.cuh"

TEST(PortableHeader, LaunchCountsMustFitSigned32Bits) {
    struct Case {
        int64_t v;
        bool fits;
    };
    const Case cases[] = {{0, true},
                          {INT_MAX, true},
                          {-1, false},
                          {int64_t(INT_MAX) + 1, false},
                          {int64_t(262144) * 8192, false}};  // logits of a 256k vocabulary, 8192 tokens
    for (const Case & c : cases) {
        EXPECT_EQ(ggml_cuda_fits_i32(c.v), c.fits) << c.v;
    }
    EXPECT_TRUE(ggml_cuda_fits_i32(1, 2, INT_MAX));
    // With several counts a single one out of range is enough to fail, wherever it stands in the
    // list.
    EXPECT_FALSE(ggml_cuda_fits_i32(1, int64_t(1) << 31, 3));
}

TEST_F(EmuDeathTest, ReadsPastTheLaunchsDynamicSharedMemoryAreReported) {
    NEEDS_ACCESS_CHECKS();
    use(1);
    const int n = 64;
    std::vector<float> in(n, 1.0f), out(1, 0.0f);
    // The control run asks for exactly the 256 bytes that 64 floats need and must succeed.
    ek::dynamic_sum(in.data(), out.data(), n, n * sizeof(float));
    EXPECT_EQ(out[0], (float) n);
    // The release build's blocks had 48 KiB whatever the launch asked; the launch's size is the bound.
    EXPECT_DEATH(ek::dynamic_sum(in.data(), out.data(), n, (n - 1) * sizeof(float)),
                 "kernel k_dynamic_sum, block \\(0,0,0\\), thread \\(63,0,0\\): a 4-byte write of shared memory 0 "
                 "bytes past the end of the dynamic shared memory \\(252 bytes\\)");
}

TEST_F(EmuDeathTest, ReadsPastAStaticSharedArrayAreReported) {
    NEEDS_ACCESS_CHECKS();
    use(1);
    // buf has room for 32 four-byte elements. The read of thread 31 starts at byte 128, directly
    // behind the last one.
    EXPECT_DEATH(ek::shared_overrun(), "kernel k_shared_overrun, block \\(0,0,0\\), thread \\(31,0,0\\): a 4-byte read "
                                       "of shared memory 0 bytes past the end of buf \\(128 bytes\\)");
}

namespace {
// n floats that end against a page the process may not touch.
struct guarded_floats {
    explicit guarded_floats(size_t n) : page_((size_t) sysconf(_SC_PAGESIZE)) {
        // Rounds the size up to whole pages, since protection applies to whole pages. With
        // 4096-byte pages, 96 floats take 384 bytes and span_ becomes 4096; one further page is
        // mapped behind it as the guard.
        span_ = (n * sizeof(float) + page_ - 1) / page_ * page_;
        base_ = static_cast<char *>(mmap(nullptr, span_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + span_, page_, PROT_NONE);
        // Counting back n floats from the guard page puts data[n - 1] right against it, so data[n]
        // is already an invalid access. Placed at the start of the mapping, an overrun would land
        // in the unused rest of the page and go unnoticed.
        data = reinterpret_cast<float *>(base_ + span_) - n;
    }
    ~guarded_floats() { munmap(base_, span_ + page_); }
    float * data;

  private:
    size_t page_, span_;
    char * base_;
};
}  // namespace

TEST_F(EmuDeathTest, AFaultInsideAKernelNamesTheKernelBlockAndThread) {
    use(1);
    const int n = 96;
    guarded_floats in(n);
    // One slot more than n, so that in the failing launch only the read of the input can fault and
    // not the write of the output.
    std::vector<float> out(n + 1, 0.0f);
    for (int i = 0; i < n; ++i) {
        in.data[i] = (float) i;
    }
    ek::copy_rows(in.data, out.data(), n, 0);
    EXPECT_EQ(out[n - 1], (float) (n - 1));
    // Now element 96 is read as well, the first one on the guard page. At 32 elements to a block
    // it falls to thread 0 of block 3, the place that the message has to name.
    EXPECT_DEATH(ek::copy_rows(in.data, out.data(), n, 1),
                 "kernel k_copy_rows, block \\(3,0,0\\), thread \\(0,0,0\\): an invalid access to address");
}

TEST_F(EmuDeathTest, MisalignedWordLoadsAreRefused) {
    NEEDS_ACCESS_CHECKS();
    use(1);
    // The array is aligned to 16 bytes, so the offset passed to the kernel alone decides the
    // alignment of the loads: 4 is valid for 4-byte words, 2 is not.
    alignas(16) unsigned char bytes[32];
    for (int i = 0; i < 32; ++i) {
        bytes[i] = (unsigned char) i;
    }
    int out[4];
    ek::word_load(bytes, 4, out);
    // Bytes 4 to 7 read as one little-endian word, with the lowest address in the lowest byte.
    EXPECT_EQ(out[0], 0x07060504);
    EXPECT_DEATH(ek::word_load(bytes, 2, out), "kernel k_word_load, block \\(0,0,0\\), thread \\([0-3],0,0\\): a "
                                               "misaligned 4-byte read at 0x[0-9a-f]+: the device faults");
}

TEST_F(EmuTest, LaunchBoundsAreRecordedAndABlockAboveThemIsRefused) {
#if defined(__clang__)
    GTEST_SKIP() << "clang builds of the emulated kernels record no launch bounds";
#endif
    use(1);
    unsigned counter = 0;
    EXPECT_TRUE(ek::bounded(&counter, 128));
    EXPECT_EQ(counter, 128u);
    counter = 0;
    // The same kernel ran with 128 threads above, so it is the block size alone that gets this
    // launch refused, and no thread may have touched the counter.
    EXPECT_FALSE(ek::bounded(&counter, 160));  // the device has "too many resources requested for launch"
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(cuda_emu::launch_bound_of(reinterpret_cast<const void *>(&ek::bounded)), 0u);  // none declared
}

TEST_F(EmuTest, FastSineAndCosineCarryTheDevicesReductionErrorAtLargeArguments) {
    // Rotary angles of long positions: thousands of radians. The device's reduction rounds
    // x / (2 pi) to single precision, so its error grows with |x|; the library's does not.
    std::vector<float> in;
    for (float x = 1000.0f; x < 60000.0f; x *= 1.09f) {
        in.push_back(x);
    }
    const int n = (int) in.size();
    std::vector<float> out(8 * n);
    ek::fast_math(in.data(), out.data(), n);
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        const double x = in[i];
        const double err = std::max(std::fabs(out[8 * i + 2] - std::sin(x)), std::fabs(out[8 * i + 3] - std::cos(x)));
        // The bound grows with the angle: at x = 50000 it is about 0.012, far more than a float's
        // own rounding of a sine.
        EXPECT_LE(err, 1e-6 + x * 0x1p-22) << "at " << x;
        worst = std::max(worst, err / x);
    }
    // An exact reduction would leave only the rounding of a result of magnitude at most 1, about
    // 6e-8. Divided by x of 1000 or more that is far below 2^-27 (about 7.5e-9), so passing this
    // line takes a real reduction error.
    EXPECT_GT(worst, 0x1p-27);  // not the library's exact reduction
}
