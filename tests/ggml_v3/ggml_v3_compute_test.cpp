// The v3 planner, the phase protocol its executor follows as a device hook sees it, aborts, and
// the dispatcher's and kernels' refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "ggml_v3.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace {

// Owns a v3 context for the length of a scope. The conversion operator lets it stand wherever the
// API takes a context pointer.
struct Ctx {
    ggml_v3_context * ctx;
    // With `no_alloc` true, tensors get their shape and type but no data, which suits tests that
    // plan a graph and do not run it.
    explicit Ctx(size_t mem = 16 << 20, bool no_alloc = false) : ctx(ggml_v3_init({mem, nullptr, no_alloc})) {}
    ~Ctx() { ggml_v3_free(ctx); }
    operator ggml_v3_context *() const { return ctx; }
};

// Expanding an output also adds the nodes it depends on, so callers name just the final tensors.
// The graph lives in `ctx` and must not outlive it.
ggml_v3_cgraph * graph_of(ggml_v3_context * ctx, std::initializer_list<ggml_v3_tensor *> outs) {
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    for (ggml_v3_tensor * t : outs) ggml_v3_build_forward_expand(gf, t);
    return gf;
}

// Plans, lends the plan a local work buffer and returns the executor's status, so callers can tell
// an abort from success. Without a callback the plan's abort pointer stays null.
int compute(ggml_v3_cgraph * gf, int n_threads, bool (*abort_cb)(void *) = nullptr, void * data = nullptr) {
    ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
    // The buffer must stay alive until the compute call returns, since the plan stores just its
    // address.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    plan.abort_callback = abort_cb;
    plan.abort_callback_data = data;
    return ggml_v3_graph_compute(gf, &plan);
}

// Writes v, v + 0.01, v + 0.02 and so on in memory order. The tensor must be F32, contiguous and
// have data allocated.
void fill(ggml_v3_tensor * t, float v) {
    for (int64_t i = 0; i < ggml_v3_nelements(t); ++i) static_cast<float *>(t->data)[i] = v + 0.01f * (float)i;
}

// ---- the plan ----

TEST(V3Plan, ThreadCountsAndWorkSizes) {
    // No data is allocated here, so the 4096 by 4096 matrix costs just its header; these nodes may
    // be planned but not computed.
    Ctx ctx(64 << 20, true);
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q4_0, 4096, 4096);
    ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4096);
    ggml_v3_tensor * two = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 2);
    ggml_v3_tensor * hundred = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 100);
    ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 100);
    ggml_v3_tensor * q = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 64, 8, 100);
    ggml_v3_tensor * src48 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 3);
    // A copy needs equal element counts, and 64 * 3 and 32 * 6 are both 192. The rows differ in
    // length, which is what the copy row below measures.
    ggml_v3_tensor * dst32 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q8_0, 32, 6);
    struct Row {
        const char * what;
        ggml_v3_tensor * node;
        int n_threads;
        // What ggml_v3_get_n_tasks should answer for this node, which may be fewer than the
        // threads offered.
        int tasks;
        size_t work;  // the plan's work_size for a graph of this node alone
    };
    // The padding follows the plan's threads, not the node's tasks. A Q8_0 row of 4096 is 128
    // blocks of 34 bytes, or 4352, and 7 * 64 brings it to 4800. soft_max over 2 rows on 8 threads
    // needs 4 * 64 * 2 = 512 bytes plus the same 448. The copy takes 64, the longer row, for 4
    // tasks: 1024 + 192 = 1216. Nodes that need no work buffer give 0, without padding.
    const Row rows[] = {
        // ggml_v3_row_size(Q8_0, 4096) plus a cache line for each of the 7 extra threads.
        {"mul_mat q4_0 x f32 vector", ggml_v3_mul_mat(ctx, w, x), 8, 8, 4352 + 7 * 64},
        {"soft_max over 2 rows", ggml_v3_soft_max(ctx, two), 8, 2, 4 * 64 * 2 + 7 * 64},
        {"soft_max over 100 rows: at most 4 tasks", ggml_v3_soft_max(ctx, hundred), 8, 4, 4 * 64 * 4 + 7 * 64},
        {"soft_max on 2 threads", ggml_v3_soft_max(ctx, hundred), 2, 2, 4 * 64 * 2 + 64},
        {"rope reserves no work", ggml_v3_rope(ctx, q, pos, 64, 0, 0), 8, 8, 0},
        {"gelu on every thread", ggml_v3_gelu(ctx, hundred), 6, 6, 0},
        {"relu alone", ggml_v3_relu(ctx, hundred), 6, 1, 0},
        {"add on every thread", ggml_v3_add(ctx, hundred, hundred), 3, 3, 0},
        {"copy into q8_0 by the longer row", ggml_v3_cpy(ctx, src48, dst32), 4, 4, 4 * 64 * 4 + 3 * 64},
        {"views run alone", ggml_v3_transpose(ctx, hundred), 8, 1, 0},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ggml_v3_get_n_tasks(r.node, r.n_threads), r.tasks);
        // The node's sources are plain leaves or views, so the plan's work size is due to this
        // node alone.
        ggml_v3_cgraph * gf = graph_of(ctx, {r.node});
        const ggml_v3_cplan plan = ggml_v3_graph_plan(gf, r.n_threads);
        EXPECT_EQ(plan.work_size, r.work);
        EXPECT_EQ(plan.n_threads, r.n_threads);
        // The planner reports a size and leaves the buffer to the caller, who must set work_data
        // before computing whenever work_size is above zero.
        EXPECT_EQ(plan.work_data, nullptr);
        EXPECT_EQ(plan.abort_callback, nullptr);
    }
}

TEST(V3Plan, DefaultsAndEmptyGraphs) {
    Ctx ctx;
    ggml_v3_cgraph * empty = ggml_v3_new_graph(ctx);
    // Zero and negative thread counts both fall back to the default of 4.
    for (int n : {0, -3}) EXPECT_EQ(ggml_v3_graph_plan(empty, n).n_threads, 4);
    // Without a node that needs work, the per-thread padding is not added either, even for 8
    // threads.
    EXPECT_EQ(ggml_v3_graph_plan(empty, 8).work_size, 0u);
    for (int n : {1, 2, 7}) EXPECT_EQ(compute(empty, n), GGML_V3_EXIT_SUCCESS);
}

// Gives the custom nodes a valid function pointer; the test below asks for task counts and does
// not run them.
void custom_noop(ggml_v3_tensor *, const ggml_v3_tensor *, int, int, void *) {}

TEST(V3Plan, CustomTaskCounts) {
    Ctx ctx;
    ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 8);
    // A requested count is capped by the threads available: 3 stays 3 on 8 threads and becomes 2
    // on 2 threads.
    ggml_v3_tensor * three = ggml_v3_map_custom1(ctx, a, custom_noop, 3, nullptr);
    // GGML_V3_N_TASKS_MAX asks for as many tasks as there are threads.
    ggml_v3_tensor * all = ggml_v3_map_custom1(ctx, a, custom_noop, GGML_V3_N_TASKS_MAX, nullptr);
    EXPECT_EQ(ggml_v3_get_n_tasks(three, 8), 3);
    EXPECT_EQ(ggml_v3_get_n_tasks(three, 2), 2);
    EXPECT_EQ(ggml_v3_get_n_tasks(all, 8), 8);
}

TEST(V3PlanDeath, UnknownOperationsAndUnaryKinds) {
    Ctx ctx;
    ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 8);
    ggml_v3_tensor * u = ggml_v3_relu(ctx, a);
    // For a unary node op_params[0] holds the kind, so this turns a valid relu into an unknown one
    // without going through a constructor.
    u->op_params[0] = 10;
    EXPECT_DEATH(ggml_v3_get_n_tasks(u, 4), "GGML_V3_ASSERT: otherarch/ggml_v3.c:[0-9]+: false");
    // EXPECT_DEATH runs its statement in a child process, so the parent lives on and can alter the
    // same node for the next check.
    u->op = GGML_V3_OP_COUNT;
    EXPECT_DEATH(ggml_v3_get_n_tasks(u, 4), "GGML_V3_ASSERT: otherarch/ggml_v3.c:[0-9]+: false");
    // A number beyond the enum's end takes a different path from GGML_V3_OP_COUNT: the message
    // names the operation's number.
    u->op = static_cast<ggml_v3_op>(80);
    EXPECT_DEATH(ggml_v3_get_n_tasks(u, 4), "ggml_v3_get_n_tasks: op not implemented: 80");
}

// ---- the phase protocol, as a device hook records it ----

struct Event {
    const ggml_v3_tensor * node;
    int phase, ith, nth;
    // Position in the order in which the hook was entered, across all threads. It orders the
    // starts of tasks, not their ends.
    long seq;
    std::thread::id worker;
};

// Workers call the hook concurrently; this lock guards the list and the counter, and makes their
// order agree.
std::mutex g_mu;
std::vector<Event> g_events;
long g_seq = 0;
std::set<const ggml_v3_tensor *> g_taken;  // nodes the hook takes in every phase

// Called in place of the kernel's first step: returning true tells the executor that the node is
// handled, so the CPU kernel is skipped for that phase. The event is recorded either way.
bool recording_hook(ggml_v3_compute_params * p, ggml_v3_tensor * t) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_events.push_back({t, p->type, p->ith, p->nth, g_seq++, std::this_thread::get_id()});
    return g_taken.count(t) > 0;
}

// Installs the hook for one scope and puts the previous one back at its end, so a test that leaves
// early does not affect later ones.
struct Recording {
    ggml_v3_forward_hook_t prev;
    Recording() {
        g_events.clear();
        // The set is emptied here, so a test has to insert its taken nodes after constructing the
        // Recording.
        g_taken.clear();
        g_seq = 0;
        prev = ggml_v3_set_forward_hook(recording_hook);
    }
    ~Recording() { ggml_v3_set_forward_hook(prev); }
    // Returns the events of one node in hook order. It takes no lock, so call it after the compute
    // call has returned.
    std::vector<Event> of(const ggml_v3_tensor * t) const {
        std::vector<Event> r;
        for (const Event & e : g_events)
            if (e.node == t) r.push_back(e);
        return r;
    }
};

TEST(V3Protocol, PhasesAsTheHookSeesThem) {
    Ctx ctx;
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 32, 16);
    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 32, 3);
    fill(w, 0.5f);
    fill(x, -0.25f);
    ggml_v3_tensor * mm = ggml_v3_mul_mat(ctx, w, x);     // INIT + n tasks
    ggml_v3_tensor * sc = ggml_v3_scale(ctx, mm, 2.0f);     // one task, no INIT
    ggml_v3_tensor * ad = ggml_v3_add(ctx, sc, sc);         // n tasks, no INIT
    ggml_v3_tensor * vw = ggml_v3_transpose(ctx, ad);       // a view
    ggml_v3_tensor * ct = ggml_v3_cont(ctx, vw);            // one task
    // Naming just the last node is enough: the chain from mm through sc, ad and vw is pulled in
    // through its sources.
    ggml_v3_cgraph * gf = graph_of(ctx, {ct});
    const int n = 4;
    Recording rec;
    g_taken.insert(sc);  // the "device" takes the scale: the CPU must not run it
    // Snapshot of the result's memory before the run. Its values do not matter; they just have to
    // be the same afterwards.
    std::vector<float> before(static_cast<float *>(sc->data), static_cast<float *>(sc->data) + ggml_v3_nelements(sc));
    ASSERT_EQ(compute(gf, n), GGML_V3_EXIT_SUCCESS);

    // MUL_MAT: INIT once as task 0 of n, before every COMPUTE task; COMPUTE once per task.
    const auto m = rec.of(mm);
    // One INIT and 4 COMPUTE events make 5. The size is asserted first because m[0] is read next.
    ASSERT_EQ(m.size(), 1u + n);
    EXPECT_EQ(std::make_tuple(m[0].phase, m[0].ith, m[0].nth), std::make_tuple(GGML_V3_TASK_INIT, 0, n));
    std::set<int> tasks;
    for (size_t k = 1; k < m.size(); ++k) {
        EXPECT_EQ(m[k].phase, GGML_V3_TASK_COMPUTE);
        EXPECT_EQ(m[k].nth, n);
        EXPECT_GT(m[k].seq, m[0].seq);
        tasks.insert(m[k].ith);
    }
    // Four COMPUTE events with four distinct indexes mean that no task ran twice and none was left
    // out.
    EXPECT_EQ(tasks, (std::set<int>{0, 1, 2, 3}));
    // SCALE: one task, COMPUTE only, after every MUL_MAT task; taken, so untouched by the CPU.
    const auto s = rec.of(sc);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(std::make_tuple(s[0].phase, s[0].ith, s[0].nth), std::make_tuple(GGML_V3_TASK_COMPUTE, 0, 1));
    // The scale must wait until the whole product is finished, so its event comes after the last
    // product task began.
    for (const Event & e : m) EXPECT_LT(e.seq, s[0].seq);
    // A CPU run of the scale would have written doubled products here, so unchanged bytes show
    // that the kernel was skipped.
    EXPECT_TRUE(std::memcmp(before.data(), sc->data, before.size() * sizeof(float)) == 0);
    // ADD: n COMPUTE tasks and nothing else, even though it is small (a device is watching).
    const auto a = rec.of(ad);
    ASSERT_EQ(a.size(), static_cast<size_t>(n));
    for (const Event & e : a) EXPECT_EQ(e.phase, GGML_V3_TASK_COMPUTE);
    // The view is offered like every node; CONT runs as one task.
    EXPECT_EQ(rec.of(vw).size(), 1u);
    EXPECT_EQ(rec.of(ct).size(), 1u);
    // Run counters: one per completed node, one per call for the graph.
    for (ggml_v3_tensor * t : {mm, sc, ad, vw, ct}) EXPECT_EQ(t->perf_runs, 1);
    // The taken scale counts as completed in the loop above, just like the nodes the CPU ran.
    EXPECT_EQ(gf->perf_runs, 1);
}

TEST(V3Protocol, FinalizeOnceAfterEveryComputeTask) {
    Ctx ctx;
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 16, 4);
    ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 16, 4);
    ggml_v3_tensor * loss = ggml_v3_cross_entropy_loss(ctx, a, b);
    ggml_v3_cgraph * gf = graph_of(ctx, {loss});
    Recording rec;
    g_taken.insert(loss);  // no CPU kernel needed: the protocol alone is under test
    ASSERT_EQ(compute(gf, 3), GGML_V3_EXIT_SUCCESS);
    const auto e = rec.of(loss);
    // One INIT, 3 COMPUTE tasks and one FINALIZE make 5.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(std::make_tuple(e.front().phase, e.front().ith), std::make_tuple(GGML_V3_TASK_INIT, 0));
    EXPECT_EQ(std::make_tuple(e.back().phase, e.back().ith, e.back().nth), std::make_tuple(GGML_V3_TASK_FINALIZE, 0, 3));
    // The bound k + 1 < e.size() leaves out the last event, so this covers indexes 1 to 3, between
    // INIT and FINALIZE.
    for (size_t k = 1; k + 1 < e.size(); ++k) EXPECT_EQ(e[k].phase, GGML_V3_TASK_COMPUTE);
}

// While a device may take nodes, COMPUTE task ith of every node runs on one worker of its own, as
// if the workers took their tasks by index.
TEST(V3Protocol, ComputeTaskIthKeepsItsWorkerWhileADeviceWatches) {
    Ctx ctx;
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 64);
    fill(a, 1.0f);
    ggml_v3_tensor * y = a;
    // Builds 24 chained nodes, two per round. Each depends on the one before, so the workers must
    // meet again at every step, with many chances to swap tasks.
    for (int k = 0; k < 12; ++k) y = ggml_v3_add(ctx, ggml_v3_mul(ctx, y, a), a);
    ggml_v3_cgraph * gf = graph_of(ctx, {y});
    const int n = 5;
    Recording rec;
    ASSERT_EQ(compute(gf, n), GGML_V3_EXIT_SUCCESS);
    std::map<int, std::thread::id> worker_of;
    for (const Event & e : g_events) {
        // INIT phases and nodes run with another task count say nothing about the pairing, so they
        // are left out.
        if (e.phase != GGML_V3_TASK_COMPUTE || e.nth != n) continue;
        // emplace keeps the worker stored first for a task index; later events with that index are
        // compared with it.
        const auto it = worker_of.emplace(e.ith, e.worker).first;
        EXPECT_EQ(it->second, e.worker) << "task " << e.ith;
    }
    std::set<std::thread::id> workers;
    for (const auto & w : worker_of) workers.insert(w.second);
    EXPECT_EQ(worker_of.size(), static_cast<size_t>(n));
    // Five task indexes and five distinct workers, together with the check in the loop, make the
    // pairing one to one.
    EXPECT_EQ(workers.size(), static_cast<size_t>(n));
}

bool abort_now(void *) { return true; }

// Aborts after the callback has been asked `limit` times.
bool abort_after(void * data) { return static_cast<std::atomic<int> *>(data)->fetch_sub(1) <= 0; }

TEST(V3Protocol, ImmediateAbortRunsNoNode) {
    // Covers both the single-threaded run and one where several workers must agree to stop.
    for (int n : {1, 4}) {
        Ctx ctx;
        ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 8);
        fill(a, 1.0f);
        ggml_v3_tensor * y = ggml_v3_add(ctx, ggml_v3_scale(ctx, a, 3.0f), a);
        ggml_v3_cgraph * gf = graph_of(ctx, {y});
        Recording rec;
        EXPECT_EQ(compute(gf, n, abort_now), GGML_V3_EXIT_ABORTED);
        // The callback is asked before the first node is started, so the hook is not reached even
        // once.
        EXPECT_TRUE(g_events.empty()) << n << " threads";
        // The graph's run counter goes up for an aborted call as well.
        EXPECT_EQ(gf->perf_runs, 1);
    }
}

TEST(V3Protocol, AbortAnsweredDifferentlyPerWorkerStopsEveryone) {
    Ctx ctx;
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 64);
    fill(a, 1.0f);
    ggml_v3_tensor * y = a;
    for (int k = 0; k < 40; ++k) y = ggml_v3_add(ctx, ggml_v3_mul(ctx, y, a), a);
    ggml_v3_cgraph * gf = graph_of(ctx, {y});
    for (int limit : {1, 3, 10}) {
        // The workers share this counter. With limit 1 the first question reads 1 and is answered
        // no, the second reads 0 and is answered yes, as are those after it. Two workers asking at
        // the same step can thus get different answers, and the run must still end for all of
        // them.
        std::atomic<int> left{limit};
        Recording rec;
        EXPECT_EQ(compute(gf, 6, abort_after, &left), GGML_V3_EXIT_ABORTED);
        // No node started after the abort was seen: its later nodes were never offered.
        EXPECT_TRUE(rec.of(y).empty());
    }
}

// ---- the dispatcher ----

TEST(V3Dispatch, ViewsAndOutOfRangeOpsComputeNothing) {
    Ctx ctx;
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 4, 4);
    fill(a, 2.0f);
    std::vector<float> before(static_cast<float *>(a->data), static_cast<float *>(a->data) + 16);
    // These all share a's memory, so a write through any of them would show up in the comparison
    // at the end. view_1d starts at byte 4, the second float.
    ggml_v3_tensor * views[] = {ggml_v3_reshape_1d(ctx, a, 16), ggml_v3_view_1d(ctx, a, 8, 4),
                                ggml_v3_permute(ctx, a, 1, 0, 2, 3), ggml_v3_transpose(ctx, a)};
    for (ggml_v3_tensor * v : views) {
        for (int phase : {GGML_V3_TASK_INIT, GGML_V3_TASK_COMPUTE, GGML_V3_TASK_FINALIZE}) {
            // Task 0 of 1, with no work buffer: a view must return without needing one in any
            // phase.
            ggml_v3_compute_params p = {(ggml_v3_task_type)phase, 0, 1, 0, nullptr};
            ggml_v3_compute_forward(&p, v);
        }
    }
    ggml_v3_tensor * odd = ggml_v3_scale(ctx, a, 5.0f);
    // This number must return quietly from the dispatcher, whereas GGML_V3_OP_COUNT is refused in
    // the test below.
    odd->op = static_cast<ggml_v3_op>(73);
    ggml_v3_compute_params p = {GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr};
    ggml_v3_compute_forward(&p, odd);
    EXPECT_TRUE(std::memcmp(before.data(), a->data, sizeof(float) * 16) == 0);
}

// Each row: a node the dispatcher or its kernel refuses, and the message's tail.
TEST(V3DispatchDeath, Refusals) {
    Ctx ctx;
    ggml_v3_tensor * f32 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 256, 4);
    ggml_v3_tensor * f16 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F16, 256, 4);
    ggml_v3_tensor * q8_1 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q8_1, 256, 4);
    ggml_v3_tensor * iq2 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_IQ2_XXS, 256, 4);
    ggml_v3_tensor * iq2s = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_IQ2_XS, 256, 4);
    ggml_v3_tensor * q4 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q4_0, 256, 4);
    ggml_v3_tensor * one = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 1);
    ggml_v3_tensor * ids = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 2);
    // f32 has rows 0 to 3, so index 1 is valid and index 4, set next, is the one refused.
    ggml_v3_set_i32_1d(ids, 0, 1);
    ggml_v3_set_i32_1d(ids, 1, 4);  // one past the last row
    ggml_v3_tensor * on_gpu = ggml_v3_scale(ctx, f32, 1.0f);
    ggml_v3_tensor * gpu_src = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 4, 4);
    gpu_src->backend = GGML_V3_BACKEND_GPU;
    // The source is replaced after construction, so the dispatcher's own check on the backend is
    // what stops this node.
    on_gpu->src[0] = gpu_src;
    ggml_v3_tensor * op72 = ggml_v3_scale(ctx, f32, 1.0f);
    op72->op = GGML_V3_OP_COUNT;
    ggml_v3_tensor * add_f16_src1 = ggml_v3_add(ctx, f32, f32);
    // The node is built from matching operands and its source swapped afterwards, so the
    // combination reaches the kernel whatever the constructor accepts.
    add_f16_src1->src[1] = f16;
    ggml_v3_tensor * div_f16_src1 = ggml_v3_div(ctx, f32, f32);
    div_f16_src1->src[1] = f16;
    ggml_v3_tensor * pool_kind = ggml_v3_pool_1d(ctx, f32, GGML_V3_OP_POOL_MAX, 2, 2, 0);
    // op_params[0] holds the pooling kind; this overwrites the valid one.
    pool_kind->op_params[0] = 2;
    ggml_v3_tensor * pool_type = ggml_v3_pool_2d(ctx, f32, GGML_V3_OP_POOL_AVG, 2, 2, 2, 2, 0, 0);
    pool_type->src[0] = f16;
    // Transposing swaps the strides, so neighbouring elements of a row are no longer adjacent in
    // memory, which the pooling kernel requires.
    ggml_v3_tensor * pool_layout = ggml_v3_pool_1d(ctx, ggml_v3_transpose(ctx, f32), GGML_V3_OP_POOL_AVG, 2, 2, 0);
    ggml_v3_tensor * rope_q8 = ggml_v3_rope(ctx, ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 32, 2, 2),
                                            ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 2), 32, 0, 0);
    // Same shape as the tensor it replaces, so the type is the sole reason for the refusal.
    rope_q8->src[0] = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_Q8_0, 32, 2, 2);
    struct Row {
        const char * what;
        ggml_v3_tensor * node;
        // The phase in which the refusal must already happen; the rope row uses INIT to show that
        // the type is checked before the phase.
        int phase;
        const char * message;
    };
    // The messages are regular expressions, hence the escaped brackets and bars, and [0-9]+ keeps
    // them independent of where the assertion sits in its source.
    const Row rows[] = {
        {"src0 on the device", on_gpu, GGML_V3_TASK_INIT,
         "tensor->src\\[0\\] == NULL \\|\\| tensor->src\\[0\\]->backend == GGML_V3_BACKEND_CPU"},
        {"op 72", op72, GGML_V3_TASK_COMPUTE, "otherarch/ggml_v3.c:[0-9]+: false"},
        {"copy into iq2_xxs", ggml_v3_cpy(ctx, f32, iq2), GGML_V3_TASK_COMPUTE, "type iq2_xxs"},
        {"copy into iq2_xs", ggml_v3_cpy(ctx, f16, iq2s), GGML_V3_TASK_COMPUTE, "type iq2_xs"},
        {"add into iq2_xxs", ggml_v3_add(ctx, iq2, f32), GGML_V3_TASK_COMPUTE, "type iq2_xxs"},
        {"add1 into iq2_xs", ggml_v3_add1(ctx, iq2s, one), GGML_V3_TASK_COMPUTE, "type iq2_xs"},
        {"copy out of q4_0 into f32", ggml_v3_cpy(ctx, q4, f32), GGML_V3_TASK_COMPUTE, "ggml_v3.c:[0-9]+: false"},
        {"add1 on q8_1", ggml_v3_add1(ctx, q8_1, one), GGML_V3_TASK_COMPUTE, "ggml_v3.c:[0-9]+: false"},
        {"add with an f16 src1", add_f16_src1, GGML_V3_TASK_COMPUTE, "ggml_v3.c:[0-9]+: false"},
        {"div with an f16 src1", div_f16_src1, GGML_V3_TASK_COMPUTE, "ggml_v3.c:[0-9]+: false"},
        {"mul with an f16 src1", ggml_v3_mul(ctx, f32, f16), GGML_V3_TASK_INIT, "only f32 src1 supported for now"},
        {"get_rows index past the rows", ggml_v3_get_rows(ctx, f32, ids), GGML_V3_TASK_COMPUTE,
         "i01 >= 0 && i01 < ne01"},
        {"pool kind 2", pool_kind, GGML_V3_TASK_COMPUTE, "ggml_v3.c:[0-9]+: false"},
        {"pool over f16", pool_type, GGML_V3_TASK_COMPUTE, "ggml_v3.c:[0-9]+: false"},
        {"pool over a transposed source", pool_layout, GGML_V3_TASK_COMPUTE, "ggml_v3_is_contiguous_except_dim_1"},
        {"rope of q8_0, in every phase", rope_q8, GGML_V3_TASK_INIT, "ggml_v3.c:[0-9]+: false"},
        {"unary kind 10", [&] { auto * t = ggml_v3_relu(ctx, f32); t->op_params[0] = 10; return t; }(),
         GGML_V3_TASK_COMPUTE, "ggml_v3.c:[0-9]+: false"},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        // Room for 4096 floats, far more than a single task needs for rows of 256, so a kernel
        // that uses the buffer gets as far as the check under test.
        std::vector<float> work(4096);
        ggml_v3_compute_params p = {(ggml_v3_task_type)r.phase, 0, 1, work.size() * sizeof(float), work.data()};
        // The abort happens in a child process, so one row cannot disturb the nodes of the next.
        EXPECT_DEATH(ggml_v3_compute_forward(&p, r.node), r.message);
    }
}

// ARGMAX: ties give the last index; a NaN never becomes or resets the maximum.
TEST(V3Kernels, ArgmaxIgnoresNaN) {
    Ctx ctx;
    struct Row {
        std::vector<float> x;
        int32_t want;
    };
    // In the first row the later 3 replaces the earlier one, giving 2. In the second the NaN
    // leaves 5 in place, giving 0. In the third the maximum moves to -2 and then -1, giving 2.
    // With nothing but NaN the index stays at its starting value, 0.
    const Row rows[] = {{{1, 3, 3, 2}, 2}, {{5, NAN, 1}, 0}, {{NAN, -2, -1}, 2}, {{NAN, NAN}, 0}};
    for (const Row & r : rows) {
        ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, (int64_t)r.x.size());
        std::memcpy(a->data, r.x.data(), r.x.size() * sizeof(float));
        ggml_v3_tensor * m = ggml_v3_argmax(ctx, a);
        ASSERT_EQ(compute(graph_of(ctx, {m}), 2), GGML_V3_EXIT_SUCCESS);
        EXPECT_EQ(ggml_v3_get_i32_1d(m, 0), r.want);
    }
}

// A copy into a quantized type whose source rows are longer than the destination's: the plan
// reserves by the longer row, and the f16 rows widened into the work buffer stay inside it.
TEST(V3Kernels, CopyWorkBufferCoversLongerSourceRows) {
    Ctx ctx;
    // 256 * 2 and 32 * 16 are both 512 elements, so one source row fills eight destination rows.
    ggml_v3_tensor * src = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F16, 256, 2);
    ggml_v3_tensor * dst = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q8_0, 32, 16);
    for (int i = 0; i < 512; ++i) static_cast<ggml_v3_fp16_t *>(src->data)[i] = ggml_v3_fp32_to_fp16(0.01f * i);
    ggml_v3_cgraph * gf = graph_of(ctx, {ggml_v3_cpy(ctx, src, dst)});
    const ggml_v3_cplan plan = ggml_v3_graph_plan(gf, 4);
    // The last of 4 tasks starts after three strips of 256 floats plus 16 floats of cache-line
    // padding, and then needs 256 more: 3264 + 1024 = 4288 bytes.
    EXPECT_GE(plan.work_size, (256 + 16) * 3 * sizeof(float) + 256 * sizeof(float));
    EXPECT_EQ(compute(gf, 4), GGML_V3_EXIT_SUCCESS);
    float back[32];
    // A Q8_0 row of 32 is one block of 34 bytes, so this reads destination row 8. It begins with
    // element 256, the first of the second source row.
    ggml_v3_internal_get_type_traits(GGML_V3_TYPE_Q8_0).to_float(static_cast<char *>(dst->data) + 34 * 8, back, 32);
    // The largest value in the block is 2.87, so one quantization step is about 2.87 / 127 =
    // 0.023; rounding errs by about half of that, within the tolerance.
    EXPECT_NEAR(back[0], 0.01f * 256, 0.02f);
}

TEST(V3Compute, WithContextTakesTheWorkBuffer) {
    Ctx ctx;
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 8);
    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F16, 64, 1);
    fill(w, 1.0f);
    for (int i = 0; i < 64; ++i) static_cast<ggml_v3_fp16_t *>(x->data)[i] = ggml_v3_fp32_to_fp16(1.0f);
    // The f16 vector is widened to f32 by its own copy node first, so the graph has two nodes that
    // depend on each other.
    ggml_v3_tensor * y = ggml_v3_mul_mat(ctx, w, ggml_v3_cpy(ctx, x, ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 1)));
    ggml_v3_cgraph * gf = graph_of(ctx, {y});
    // Read after the graph is built, so that growth seen later is due to the compute call.
    const size_t used = ggml_v3_used_mem(ctx);
    ggml_v3_graph_compute_with_ctx(ctx, gf, 3);
    // The work buffer comes out of the context and stays there, so a context used this way needs
    // spare room for it.
    EXPECT_GT(ggml_v3_used_mem(ctx), used);
    float want = 0;
    // Row 0 of w holds 1.00, 1.01 up to 1.63 and x is all ones, so the product is their sum, 64 +
    // 0.01 * 2016 = 84.16.
    for (int i = 0; i < 64; ++i) want += 1.0f + 0.01f * i;
    EXPECT_NEAR(ggml_v3_get_f32_1d(y, 0), want, 1e-3f);
}

}  // namespace
