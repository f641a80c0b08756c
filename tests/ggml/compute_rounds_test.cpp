// Rounds that end when their tasks end: the claim word, the worker back-off, and runs with a
// worker that keeps arriving late.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "compute_util.h"
#include "decoder_graph.h"
#include "core/exec/round_claims.h"
#include "core/exec/worker_backoff.h"

namespace {

using lectern::rounds::claim_word;
using lectern::rounds::worker_backoff;

// Claims in one open round, in order: (worker, expected task).
struct ClaimCase {
    const char * name;
    int n_tasks;
    bool mask;
    std::vector<std::pair<int, int>> claims;
};

TEST(RoundClaims, WhoGetsWhichTask) {
    const ClaimCase cases[] = {
        // Each worker its own task first, then the lowest one left; none past n_tasks.
        {"own first", 4, true, {{2, 2}, {0, 0}, {2, 1}, {9, 3}, {1, -1}, {3, -1}}},
        {"workers past the tasks take the lowest", 3, true, {{7, 0}, {40, 1}, {0, 2}, {0, -1}}},
        {"all 32 mask tasks", 32, true, {{31, 31}, {0, 0}, {31, 1}}},
        {"counted, in order", 40, false, {{5, 0}, {5, 1}, {39, 2}}},
        {"counted to the end", 2, false, {{0, 0}, {1, 1}, {0, -1}}},
    };
    for (const ClaimCase & c : cases) {
        claim_word w;
        w.open(7, c.n_tasks, c.mask);
        for (const auto & [ith, task] : c.claims) {
            EXPECT_EQ(w.claim(7, ith, c.mask, c.n_tasks), task) << c.name << ", worker " << ith;
        }
    }
}

TEST(RoundClaims, LateWorkersTakeNothing) {
    for (bool mask : {true, false}) {
        claim_word w;
        w.open(3, 4, mask);
        // A worker still at the round before, or already at the next, takes nothing.
        EXPECT_EQ(w.claim(2, 0, mask, 4), -1);
        EXPECT_EQ(w.claim(4, 0, mask, 4), -1);
        EXPECT_EQ(w.claim(3, 0, mask, 4), 0);
        // Once sealed, not even a worker that read a larger task count (the next round's) gets one.
        w.seal(3);
        EXPECT_EQ(w.claim(3, 1, mask, 4), -1);
        EXPECT_EQ(w.claim(3, 30, mask, 64), -1);
    }
    // A worker that must take its own task gets it or nothing.
    claim_word w;
    w.open(1, 3, true);
    EXPECT_EQ(w.claim(1, 1, true, 3, true), 1);
    EXPECT_EQ(w.claim(1, 1, true, 3, true), -1);
    EXPECT_EQ(w.claim(1, 5, true, 3, true), -1);
    EXPECT_EQ(w.claim(1, 0, true, 3, true), 0);
}

TEST(RoundClaims, EveryTaskOnceUnderContention) {
    for (bool mask : {true, false}) {
        const int n_tasks = mask ? 29 : 50;
        constexpr int kThreads = 6, kRounds = 300;
        claim_word w;
        std::atomic<int> round{0};
        std::vector<std::atomic<int>> taken(size_t(kRounds) * n_tasks);
        std::atomic<int> done{0};
        std::vector<std::thread> ts;
        for (int ith = 0; ith < kThreads; ++ith) {
            ts.emplace_back([&, ith] {
                int seen = 0;
                while (seen < kRounds) {
                    const int r = round.load();
                    if (r == seen) continue;
                    seen = r;
                    for (int t; (t = w.claim(uint32_t(r), ith, mask, n_tasks)) >= 0;) {
                        taken[size_t(r - 1) * n_tasks + t]++;
                        if (done.fetch_add(1) + 1 == n_tasks) {
                            w.seal(uint32_t(r));
                            if (r < kRounds) {
                                done.store(0);
                                w.open(uint32_t(r + 1), n_tasks, mask);
                            }
                            round.store(r + 1);
                            break;
                        }
                    }
                }
            });
        }
        w.open(1, n_tasks, mask);
        round.store(1);
        for (auto & t : ts) t.join();
        for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i].load(), 1) << "mask " << mask << " slot " << i;
    }
}

// One run of `ms` milliseconds on the back-off's workers, beside `others` threads of other
// programs that want a processor, on n_cpus processors shared out evenly.
void feed(worker_backoff & b, int n_cpus, int others, int ms = 2) {
    const int n = b.active();
    const double share = std::min(1.0, double(n_cpus) / double(n + others));
    const int64_t wanted = int64_t(n) * ms * 1000000;
    b.record(n, wanted, int64_t(double(wanted) * share), int64_t(ms) * 1000000);
}

TEST(WorkerBackoff, UsesTheProcessorsOthersLeaveFree) {
    struct Case {
        int n_threads, n_cpus, others, expect;
    };
    for (const Case & c : {
             Case{15, 15, 0, 15},  // a quiet machine: all of them
             Case{15, 15, 6, 9},   // six busy: the nine left
             Case{8, 15, 6, 8},    // as many as asked while they fit
             Case{12, 15, 6, 9},
             Case{15, 15, 26, 8},  // overloaded: half of those asked for
             Case{4, 4, 1, 3},
         }) {
        worker_backoff b(c.n_threads, c.n_cpus);
        for (int i = 0; i < 6; ++i) feed(b, c.n_cpus, c.others);
        EXPECT_EQ(b.active(), c.expect) << c.n_threads << " threads, " << c.others << " others";
    }
    // Short runs add up to a window before anything is decided.
    worker_backoff b(15, 15);
    for (int i = 0; i < 3; ++i) feed(b, 15, 6, 0), b.record(15, 15 * 500000, 15 * 500000 * 15 / 21, 500000);
    EXPECT_EQ(b.active(), 15);
    b.record(15, 15 * 500000, 15 * 500000 * 15 / 21, 500000);
    EXPECT_EQ(b.active(), 9);
}

TEST(WorkerBackoff, TriesOneMoreAfterQuietSpellsAndWaitsLongerAfterFailures) {
    worker_backoff b(15, 15);
    feed(b, 15, 6);
    ASSERT_EQ(b.active(), 9);
    auto windows_until = [](worker_backoff & bo, int others) {
        const int before = bo.active();
        int windows = 0;
        while (bo.active() == before && windows < 10000) {
            feed(bo, 15, others);
            ++windows;
        }
        return windows;
    };
    auto windows_until_try = [&](int others) { return windows_until(b, others); };
    // Quiet at nine (the six others still there): one more after the first wait; it fails (one
    // thread too many), back to nine, and the next try waits twice as long, and so on.
    EXPECT_EQ(windows_until_try(6), worker_backoff::kFirstWait);
    EXPECT_EQ(b.active(), 10);
    feed(b, 15, 6);
    EXPECT_EQ(b.active(), 9);
    EXPECT_EQ(windows_until_try(6), 2 * worker_backoff::kFirstWait);
    feed(b, 15, 6);
    EXPECT_EQ(windows_until_try(6), 4 * worker_backoff::kFirstWait);
    feed(b, 15, 6);
    // The others stop: the try holds, and the next ones come in the next window each, up to all
    // fifteen.
    EXPECT_EQ(windows_until_try(0), 8 * worker_backoff::kFirstWait);
    for (int n = 11; n <= 15; ++n) {
        EXPECT_EQ(windows_until_try(0), 1) << n;
        EXPECT_EQ(b.active(), n);
    }
    // The waits double up to a bound.
    worker_backoff c(15, 15);
    feed(c, 15, 6);
    for (int wait : {4, 8, 16, 32, 64, 64, 64}) {
        EXPECT_EQ(windows_until(c, 6), wait);
        feed(c, 15, 6);
        EXPECT_EQ(c.active(), 9);
    }
}

struct BackoffOff {
    bool prev = ggml_compute_set_backoff(false);
    ~BackoffOff() {
        ggml_compute_set_backoff(prev);
        ggml_compute_set_max_workers(0);
        ggml_compute_set_stall(-1, 0);
    }
};

std::vector<uint8_t> decoder_bytes(lectern_test::DecoderWeights & w, int n_threads) {
    ggml_init_params ip = {16 * 1024 * 1024, nullptr, false};
    ggml_context * gctx = ggml_init(ip);
    ggml_cgraph * gf = w.build(gctx);
    ggml_graph_compute_with_ctx(gctx, gf, n_threads);
    const std::vector<uint8_t> r = ct::bytes(gf->nodes[gf->n_nodes - 1]);
    ggml_free(gctx);
    return r;
}

// A worker that arrives late at every round (as one the system keeps descheduling would) does not
// change a byte, and the others do its tasks rather than wait for it.
TEST(ComputeRounds, StalledWorkerLeavesTheBytesAndItsTasksToOthers) {
    BackoffOff scope;
    lectern_test::DecoderWeights w(2, 91);
    const std::vector<uint8_t> one = decoder_bytes(w, 1);
    struct Case {
        int n_threads, stalled;
        int64_t stall_ns;
    };
    for (const Case & c : {Case{4, 2, 2000000}, Case{6, 5, 500000}, Case{3, 0, 1000000}, Case{8, 1, 20000}}) {
        ggml_compute_counters_reset();
        ggml_compute_set_stall(c.stalled, c.stall_ns);
        const std::vector<uint8_t> many = decoder_bytes(w, c.n_threads);
        ggml_compute_set_stall(-1, 0);
        ggml_compute_counters counters;
        ggml_compute_counters_get(&counters);
        EXPECT_EQ(many, one) << c.n_threads << " threads, worker " << c.stalled << " stalled";
        ASSERT_GT(counters.rounds, 4);
        // Had every round waited for it, it would have taken a task in each.
        if (c.stall_ns >= 500000) {
            EXPECT_LT(counters.stalled_tasks, counters.rounds) << c.n_threads << " threads";
        }
    }
}

// Runs on fewer workers than their plan's threads (as the back-off chooses) keep the plan's tasks,
// and with them the bytes; the workers still run each task once.
TEST(ComputeRounds, RunsOnFewerWorkersKeepTheBytes) {
    BackoffOff scope;
    lectern_test::DecoderWeights w(2, 17);
    const std::vector<uint8_t> one = decoder_bytes(w, 1);
    for (int workers : {1, 2, 3, 5, 7}) {
        ggml_compute_set_max_workers(workers);
        ggml_compute_counters_reset();
        EXPECT_EQ(decoder_bytes(w, 7), one) << workers << " workers";
        ggml_compute_counters counters;
        ggml_compute_counters_get(&counters);
        EXPECT_EQ(counters.max_workers, workers);
    }
}

// Products whose input has many rows convert it in a round of its own shared out among the tasks
// (a run over one input converts it once): the bytes stay those of one thread, which converts
// alone.
TEST(ComputeRounds, InputsConvertedByAllTasksKeepTheBytes) {
    BackoffOff scope;
    const int64_t K = 256, M = 192, N = 160;  // 40960 input elements; more weight rows than columns
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
        ct::Ctx ctx;
        const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
        auto weight = [&](uint32_t seed) {
            ggml_tensor * f = ct::t4(ctx, GGML_TYPE_F32, K, M);
            ct::fill_uniform(f, seed);
            ggml_tensor * w = ct::t4(ctx, type, K, M);
            for (int64_t r = 0; r < M; ++r) {
                tr.from_float(static_cast<const float *>(f->data) + r * K, static_cast<char *>(w->data) + r * w->nb[1],
                              static_cast<int>(K));
            }
            return w;
        };
        ggml_tensor * x = ct::t4(ctx, GGML_TYPE_F32, K, N);
        ct::fill_uniform(x, 5);
        ggml_tensor * wa = weight(1);
        ggml_tensor * wb = weight(2);
        ggml_tensor * wc = ct::t4(ctx, type, M, M);
        {
            ggml_tensor * f = ct::t4(ctx, GGML_TYPE_F32, M, M);
            ct::fill_uniform(f, 3);
            for (int64_t r = 0; r < M; ++r) {
                tr.from_float(static_cast<const float *>(f->data) + r * M, static_cast<char *>(wc->data) + r * wc->nb[1],
                              static_cast<int>(M));
            }
        }
        // Two products over x (a run), then one over their sum (192 x 160: too small to share).
        ggml_tensor * a = ggml_mul_mat(ctx, wa, x);
        ggml_tensor * b = ggml_mul_mat(ctx, wb, x);
        ggml_tensor * c = ggml_mul_mat(ctx, weight(4), x);
        ggml_tensor * out = ggml_mul_mat(ctx, wc, ggml_add(ctx, ggml_add(ctx, a, b), c));
        ct::Graph g{a, b, c, out->src[1]->src[0], out->src[1], out};
        ASSERT_EQ(ct::compute(g, 1), GGML_EXIT_SUCCESS);
        std::vector<std::vector<uint8_t>> one;
        for (ggml_tensor * n : {a, b, c, out}) one.push_back(ct::bytes(n));
        for (int nt : {2, 5, 8}) {
            for (ggml_tensor * n : {a, b, c, out}) memset(n->data, 0, ggml_nbytes(n));
            ggml_compute_counters_reset();
            ASSERT_EQ(ct::compute(g, nt), GGML_EXIT_SUCCESS);
            ggml_compute_counters counters;
            ggml_compute_counters_get(&counters);
            size_t i = 0;
            for (ggml_tensor * n : {a, b, c, out}) {
                EXPECT_EQ(ct::bytes(n), one[i++]) << ggml_type_name(type) << ", " << nt << " threads";
            }
            // The run of three and its conversion, the two sums, the last product.
            EXPECT_EQ(counters.product_rounds, 2) << ggml_type_name(type);
            EXPECT_EQ(counters.rounds, 5) << ggml_type_name(type) << ", " << nt << " threads";
        }
    }
}

}  // namespace
