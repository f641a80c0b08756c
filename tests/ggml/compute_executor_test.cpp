// The executor's phase protocol: who runs which phase of which node, the device hook, run
// counters, and the abort protocol.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "compute_util.h"
#include "core/exec/worker_pool.h"

namespace {

using ct::Ctx;
using ct::node;
using ct::t4;

// One call of the hook. seq comes from a counter shared by all workers, so comparing two values
// tells which call came first even when the calls ran on different threads.
struct Event {
    const ggml_tensor * node;
    int phase, ith, nth;
    long seq;
};

// Guards g_events, which workers append to concurrently during a run. The tests read the events
// without it once compute has returned.
std::mutex g_mu;
std::vector<Event> g_events;
// HookScope does not reset this, so its values are good for comparing order and not as absolute
// positions in a run.
std::atomic<long> g_seq{0};
// Nodes whose every phase the hook takes (standing in for a device).
std::set<const ggml_tensor *> g_taken;
// (node, phase, ith) the hook takes while the CPU runs the rest.
std::set<std::tuple<const ggml_tensor *, int, int>> g_taken_tasks;

// Records the call before answering, so a task the hook declines is still in the trace. Answering
// true means the hook took that phase of the task and the CPU must not run it. The sequence number
// is drawn under the same lock as the append, so g_events is already in seq order.
bool recording_hook(ggml_compute_params * p, ggml_tensor * t) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_events.push_back({t, p->type, p->ith, p->nth, g_seq++});
    return g_taken.count(t) > 0 || g_taken_tasks.count({t, p->type, p->ith}) > 0;
}

// Installs the recording hook for one test. The constructor empties g_taken and g_taken_tasks, so
// a test must declare its HookScope first and name the nodes to take afterwards. The destructor
// removes the hook, so that later tests run on the CPU path again.
struct HookScope {
    HookScope() {
        g_events.clear();
        g_taken.clear();
        g_taken_tasks.clear();
        ggml_set_forward_hook(recording_hook);
    }
    ~HookScope() { ggml_set_forward_hook(nullptr); }
};

struct Call {
    int ith, nth;
    pthread_t thread;
};
std::mutex g_calls_mu;
std::map<const ggml_tensor *, std::vector<Call>> g_calls;

// The CPU function of the custom nodes. It logs which task ran on which thread and writes nothing
// to dst, so tests count calls and never look at the node's data. Indexing g_calls may insert a
// key, hence the lock around the whole map.
void record_call(ggml_tensor * dst, const ggml_tensor *, int ith, int nth, void *) {
    std::lock_guard<std::mutex> lk(g_calls_mu);
    g_calls[dst].push_back({ith, nth, pthread_self()});
}

// Builds the custom node by hand: the function pointer goes in parameter slot 0, the task count in
// slot 2 and the null user data in slot 4. An n_tasks of -1 asks for one task per thread of the
// run; a positive count is an upper limit, so 3 becomes 1 on a single thread.
ggml_tensor * custom1(ggml_context * ctx, ggml_tensor * a, int n_tasks) {
    ggml_tensor * n = node(ctx, GGML_OP_MAP_CUSTOM1, t4(ctx, GGML_TYPE_F32, 4), a);
    ct::set_param_ptr(n, 0, reinterpret_cast<const void *>(&record_call));
    n->op_params[2] = n_tasks;
    ct::set_param_ptr(n, 4, nullptr);
    return n;
}

TEST(ComputeExecutor, OneThreadRunsEverythingOnTheCaller) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4);
    g_calls.clear();
    ct::Graph g{custom1(ctx, a, -1), custom1(ctx, a, 3)};
    EXPECT_EQ(ct::compute(g, 1), GGML_EXIT_SUCCESS);
    for (ggml_tensor * n : g.nodes) {
        ASSERT_EQ(g_calls[n].size(), 1u);
        EXPECT_EQ(g_calls[n][0].nth, 1);
        EXPECT_TRUE(pthread_equal(g_calls[n][0].thread, pthread_self()));
    }
}

TEST(ComputeExecutor, CustomTaskCounts) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4);
    g_calls.clear();
    ggml_tensor * two = custom1(ctx, a, 2);
    ggml_tensor * all = custom1(ctx, a, -1);
    ct::Graph g{two, all};
    EXPECT_EQ(ct::compute(g, 4), GGML_EXIT_SUCCESS);
    auto iths = [](const std::vector<Call> & v) {
        std::vector<int> r;
        for (const Call & c : v) r.push_back(c.ith);
        // Tasks log themselves in whatever order the workers reach them, so the indices are sorted
        // before they are compared.
        std::sort(r.begin(), r.end());
        return r;
    };
    EXPECT_EQ(iths(g_calls[two]), (std::vector<int>{0, 1}));
    EXPECT_EQ(iths(g_calls[all]), (std::vector<int>{0, 1, 2, 3}));
    for (const Call & c : g_calls[two]) EXPECT_EQ(c.nth, 2);
    for (const Call & c : g_calls[all]) EXPECT_EQ(c.nth, 4);
}

TEST(ComputeExecutor, EmptyGraphAndRunCounters) {
    Ctx ctx;
    ct::Graph empty;
    EXPECT_EQ(ct::compute(empty, 4), GGML_EXIT_SUCCESS);
    // A graph without nodes still counts as a run.
    EXPECT_EQ(empty.g.perf_runs, 1);

    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4);
    ct::Graph g{custom1(ctx, a, 1), custom1(ctx, a, -1), custom1(ctx, a, 1)};
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(ct::compute(g, 3), GGML_EXIT_SUCCESS);
    }
    // The counter goes up once per run and not once per task: the middle node has three tasks in
    // each of the three runs, and its count is still 3.
    for (ggml_tensor * n : g.nodes) EXPECT_EQ(n->perf_runs, 3);
    EXPECT_EQ(g.g.perf_runs, 3);
}

TEST(ComputeExecutor, PhaseTraceThroughTheHook) {
    Ctx ctx;
    HookScope hook;
    // A loss node (INIT, COMPUTE and FINALIZE) taken wholly by the hook, between custom nodes
    // that the CPU runs except for one task the hook takes.
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 6, 2);
    ggml_tensor * loss = node(ctx, GGML_OP_CROSS_ENTROPY_LOSS, t4(ctx, GGML_TYPE_F32, 1), a, a);
    ggml_tensor * c1 = custom1(ctx, a, -1);
    ggml_tensor * c2 = custom1(ctx, a, 1);
    g_taken.insert(loss);
    g_taken_tasks.insert({c1, GGML_TASK_COMPUTE, 2});
    g_calls.clear();
    ct::Graph g{c1, loss, c2};
    EXPECT_EQ(ct::compute(g, 3), GGML_EXIT_SUCCESS);

    std::map<std::pair<const ggml_tensor *, int>, std::vector<Event>> ev;
    for (const Event & e : g_events) ev[{e.node, e.phase}].push_back(e);
    // Indexing the map gives an empty vector for a phase that was never seen, which is what the
    // checks for size 0 rely on. Such insertions leave references into a std::map valid, so init,
    // comp and fin below stay usable.
    auto by = [&ev](const ggml_tensor * n, int phase) -> const std::vector<Event> & { return ev[{n, phase}]; };

    // Custom nodes have no INIT or FINALIZE: the hook sees COMPUTE only, once per task.
    EXPECT_EQ(by(c1, GGML_TASK_INIT).size(), 0u);
    EXPECT_EQ(by(c1, GGML_TASK_COMPUTE).size(), 3u);
    EXPECT_EQ(by(c1, GGML_TASK_FINALIZE).size(), 0u);
    // The task the hook took did not reach the CPU function.
    ASSERT_EQ(g_calls[c1].size(), 2u);
    for (const Call & c : g_calls[c1]) EXPECT_NE(c.ith, 2);
    // Single-task node: one COMPUTE call with nth 1.
    ASSERT_EQ(by(c2, GGML_TASK_COMPUTE).size(), 1u);
    EXPECT_EQ(by(c2, GGML_TASK_COMPUTE)[0].nth, 1);

    // The loss: INIT on every task, then COMPUTE on every task, then one FINALIZE as task 0 of 3.
    const auto & init = by(loss, GGML_TASK_INIT);
    const auto & comp = by(loss, GGML_TASK_COMPUTE);
    const auto & fin = by(loss, GGML_TASK_FINALIZE);
    ASSERT_EQ(init.size(), 3u);
    ASSERT_EQ(comp.size(), 3u);
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].ith, 0);
    EXPECT_EQ(fin[0].nth, 3);
    // Starting values for the searches: 1L << 40 lies above any sequence number reached here, so
    // the first COMPUTE event replaces it.
    long last_init = 0, first_comp = 1L << 40, last_comp = 0;
    for (const Event & e : init) last_init = std::max(last_init, e.seq);
    for (const Event & e : comp) {
        first_comp = std::min(first_comp, e.seq);
        last_comp = std::max(last_comp, e.seq);
    }
    // The latest call of one phase is compared with the earliest of the next. That shows that all
    // tasks finished asking for INIT before any began COMPUTE, whichever threads they ran on.
    EXPECT_LT(last_init, first_comp);
    EXPECT_LT(last_comp, fin[0].seq);
    // Nodes run in list order.
    for (const Event & e : by(c2, GGML_TASK_COMPUTE)) EXPECT_GT(e.seq, fin[0].seq);
}

bool always_abort(void *) { return true; }

TEST(ComputeExecutor, AbortBeforeTheFirstNode) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4);
    g_calls.clear();
    ct::Graph g{custom1(ctx, a, -1), custom1(ctx, a, 1)};
    for (int nt : {1, 4}) {
        EXPECT_EQ(ct::compute(g, nt, always_abort), GGML_EXIT_ABORTED);
    }
    // g_calls was emptied before the loop and record_call adds a key on its first call, so an
    // empty map means no task of either node ran at either thread count.
    EXPECT_TRUE(g_calls.empty());
    for (ggml_tensor * n : g.nodes) EXPECT_EQ(n->perf_runs, 0);
}

// Answers true from the k-th question on; questions come from every worker concurrently.
struct AbortAfter {
    std::atomic<int> asked{0};
    int k;
};
bool abort_after(void * p) {
    AbortAfter * a = static_cast<AbortAfter *>(p);
    // fetch_add returns the count before this question, so k = 0 aborts at the first one and k = 2
    // answers false, false, then true. The count only grows, so once the answer is true it stays
    // true for every worker.
    return a->asked.fetch_add(1) >= a->k;
}

// Runs one graph of 24 nodes 300 times, with 1 to 8 threads and an abort after 0 to 59 questions.
// Eight nodes each are OUT_PROD, single-task and one task per thread. The fixed seed repeats the
// same thread counts and limits, though the workers' timing still varies.
TEST(ComputeExecutor, AbortStressNeverHangsRepeatsOrSkipsInit) {
    Ctx ctx;
    HookScope hook;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4);
    // Mixed single- and multi-task nodes; the OUT_PROD nodes (INIT phase) are taken by the hook.
    ct::Graph g;
    std::vector<ggml_tensor *> with_init;
    for (int i = 0; i < 24; ++i) {
        if (i % 3 == 0) {
            ggml_tensor * n = node(ctx, GGML_OP_OUT_PROD, t4(ctx, GGML_TYPE_F32, 4, 4), a, a);
            g_taken.insert(n);
            with_init.push_back(n);
            g.add(n);
        } else {
            g.add(custom1(ctx, a, i % 3 == 1 ? 1 : -1));
        }
    }
    std::mt19937 rng(7);
    for (int iter = 0; iter < 300; ++iter) {
        const int nt = 1 + static_cast<int>(rng() % 8);
        AbortAfter ab;
        ab.k = static_cast<int>(rng() % 60);
        {
            // Only the events are dropped between runs; g_taken must survive, or the CPU would
            // start computing the OUT_PROD nodes.
            std::lock_guard<std::mutex> lk(g_mu);
            g_events.clear();
        }
        g_calls.clear();
        // The counters add up over runs, and the checks below expect exactly 0 or 1 for this run.
        for (ggml_tensor * n : g.nodes) n->perf_runs = 0;
        const int rc = ct::compute(g, nt, abort_after, &ab);
        EXPECT_TRUE(rc == GGML_EXIT_SUCCESS || rc == GGML_EXIT_ABORTED);

        // Every node ran completely once or not at all, and the ones that ran form a prefix.
        bool stopped = false;
        for (ggml_tensor * n : g.nodes) {
            const int tasks = ggml_get_n_tasks(n, nt);
            int init = 0, comp = 0;
            long last_init = -1, first_comp = 1L << 40;
            for (const Event & e : g_events) {
                if (e.node != n) continue;
                if (e.phase == GGML_TASK_INIT) ++init, last_init = std::max(last_init, e.seq);
                if (e.phase == GGML_TASK_COMPUTE) ++comp, first_comp = std::min(first_comp, e.seq);
            }
            // The hook takes the OUT_PROD nodes, so their work shows up as COMPUTE events. Custom
            // nodes are declined by the hook, so their work is counted by the calls that reached
            // record_call.
            const bool is_init_node = std::count(with_init.begin(), with_init.end(), n) > 0;
            int ran = comp;
            if (!is_init_node) ran = static_cast<int>(g_calls[n].size());
            // A skipped node must not have had its INIT either: an abort may fall between nodes
            // but not between the phases of one node. Once stopped is set, any later node that ran
            // breaks the prefix rule.
            if (ran == 0) {
                EXPECT_EQ(init, 0);
                EXPECT_EQ(n->perf_runs, 0);
                stopped = true;
                continue;
            }
            EXPECT_FALSE(stopped) << "a node ran after one that was skipped";
            EXPECT_EQ(ran, tasks);
            EXPECT_EQ(n->perf_runs, 1);
            if (is_init_node) {
                EXPECT_EQ(init, tasks);
                EXPECT_LT(last_init, first_comp);
            }
        }
        // Success must mean the whole graph ran. The reverse is not required: an aborted run is
        // not asked to show a skipped node.
        if (rc == GGML_EXIT_SUCCESS) {
            EXPECT_FALSE(stopped);
        }
    }
}

TEST(ComputeExecutorDeath, PlanChecks) {
    Ctx ctx;
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 8, 2);
    ct::Graph g{node(ctx, GGML_OP_SOFT_MAX, t4(ctx, GGML_TYPE_F32, 8, 2), x)};
    EXPECT_DEATH(ggml_graph_compute(g.get(), nullptr), "GGML_ASSERT: ggml:[0-9]+: cplan\n");
    ggml_cplan p = ggml_graph_plan(g.get(), 2);
    // The soft-max needs work memory and the plan does not supply it: the caller has to set
    // work_data before computing.
    EXPECT_DEATH(ggml_graph_compute(g.get(), &p), "cplan->work_data");
    p.n_threads = 0;
    // work_data is still unset here, yet the thread count is what the message names, so that check
    // must come before the one on the work buffer.
    EXPECT_DEATH(ggml_graph_compute(g.get(), &p), "cplan->n_threads > 0");
}

TEST(ComputeExecutor, ComputeWithContext) {
    ggml_init_params ip = {1u << 20, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4);
    g_calls.clear();
    ct::Graph g{custom1(ctx, a, -1)};
    // Taken after the tensors exist, so any growth seen later comes from the compute call itself.
    const size_t before = ggml_used_mem(ctx);
    ggml_graph_compute_with_ctx(ctx, g.get(), 2);
    EXPECT_EQ(g_calls[g.nodes[0]].size(), 2u);
    // A work-buffer object is placed even when no bytes are needed.
    EXPECT_GT(ggml_used_mem(ctx), before);
    ggml_free(ctx);
}

TEST(ComputeExecutor, ComputeWithFullContextDoesNotCompute) {
    // Room for one tensor header and 64 bytes: the four floats of a fit, but the work buffer does
    // not. The graph's own tensors live in big, so the work buffer is what runs out of room.
    ggml_init_params ip = {ggml_tensor_overhead() + 64, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4);
    ASSERT_NE(a, nullptr);
    Ctx big;
    ggml_tensor * x = t4(big, GGML_TYPE_F32, 1000, 2);
    ggml_tensor * sm = node(big, GGML_OP_SOFT_MAX, t4(big, GGML_TYPE_F32, 1000, 2), x);
    ct::Graph g{sm};
    testing::internal::CaptureStdout();
    ggml_graph_compute_with_ctx(ctx, g.get(), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ggml_new_object: not enough space in the context's memory pool"), std::string::npos);
    // A count of 0 shows the call returned before running the node, rather than computing without
    // its buffer.
    EXPECT_EQ(sm->perf_runs, 0);
    ggml_free(ctx);
}

TEST(ComputeExecutor, ClocksAndFeatures) {
    const int64_t t0 = ggml_time_us();
    const int64_t m0 = ggml_time_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_GE(ggml_time_us() - t0, 3000);
    // The sleep lasts at least 3 ms, so the limit of 2 leaves one millisecond of slack.
    EXPECT_GE(ggml_time_ms() - m0, 2);
    EXPECT_EQ(ggml_cycles_per_ms(), 1000);
    // This build needs AVX2, FMA and F16C and links neither BLAS nor a GPU backend.
    EXPECT_EQ(ggml_cpu_has_avx2(), 1);
    EXPECT_EQ(ggml_cpu_has_fma(), 1);
    EXPECT_EQ(ggml_cpu_has_f16c(), 1);
    EXPECT_EQ(ggml_cpu_has_neon(), 0);
    EXPECT_EQ(ggml_cpu_has_blas(), 0);
    EXPECT_EQ(ggml_cpu_has_gpublas(), ggml_cpu_has_cublas());
}

}  // namespace

// Workers are kept between runs; a forked child has none of them and must still finish runs
// on several threads.
TEST(ComputeExecutor, ForkedChildRunsOnWorkersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker stops a child of a threaded fork that starts threads";
#endif
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4);
    ct::Graph g{custom1(ctx, a, -1), custom1(ctx, a, 1), custom1(ctx, a, -1)};
    ASSERT_EQ(ct::compute(g, 4), GGML_EXIT_SUCCESS);
    // The caller works as one of the four threads, which leaves three workers to park. Earlier
    // tests in the same process may have left more, hence "at least".
    EXPECT_GE(lectern::pool::parked_workers(), 3);
    // The child inherits a copy of g_calls that already holds the parent's run, so it clears the
    // map before counting. Its verdict travels back as the exit code, since the child's memory is
    // not shared with the parent.
    EXPECT_EXIT(
        {
            g_calls.clear();
            const int rc = ct::compute(g, 4);
            const bool all_tasks = g_calls[g.nodes[0]].size() == 4 && g_calls[g.nodes[2]].size() == 4;
            exit(rc == GGML_EXIT_SUCCESS && all_tasks ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs from several threads at once get workers of their own: every task of every run is
// called exactly once, with the run's own thread count.
TEST(ComputeExecutor, ConcurrentRunsKeepTheirOwnWorkers) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 4);
    constexpr int kCallers = 4;
    std::vector<ct::Graph> graphs(kCallers);
    for (int c = 0; c < kCallers; ++c) {
        // All nodes are made before the threads start, so the callers share the context without
        // allocating from it concurrently.
        for (int i = 0; i < 6; ++i) graphs[size_t(c)].add(custom1(ctx, a, i % 2 ? 1 : -1));
    }
    g_calls.clear();
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int r = 0; r < 25; ++r) {
                // Each caller uses a different thread count, 2 to 5, so a worker that strayed into
                // another run would show up as a wrong nth or a wrong number of calls.
                if (ct::compute(graphs[size_t(c)], 2 + c) != GGML_EXIT_SUCCESS) failures++;
            }
        });
    }
    for (auto & t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int c = 0; c < kCallers; ++c) {
        for (int i = 0; i < 6; ++i) {
            ggml_tensor * n = graphs[size_t(c)].nodes[size_t(i)];
            const int tasks = i % 2 ? 1 : 2 + c;
            // For example, caller 3 runs on 5 threads: its even nodes get 25 * 5 = 125 calls and
            // its odd ones 25.
            ASSERT_EQ(g_calls[n].size(), size_t(25 * tasks));
            std::map<int, int> per_ith;
            for (const Call & call : g_calls[n]) {
                EXPECT_EQ(call.nth, tasks);
                per_ith[call.ith]++;
            }
            // The total alone would not notice one task called twice and another missed, so each
            // index must account for exactly one call per run.
            for (int t = 0; t < tasks; ++t) EXPECT_EQ(per_ith[t], 25);
        }
    }
}
