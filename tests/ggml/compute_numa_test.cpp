// NUMA discovery over a made-up sysfs tree, and pinning of the workers to their node's CPUs.
#include <pthread.h>
#include <sched.h>

#include <map>
#include <mutex>

#include "compute_util.h"
#include "support/sysfs_tree.h"

namespace {

using ct::node;
using ct::t4;

using lectern_test::make_sysfs_tree;

// The NUMA layout and the thread's CPU mask outlive a test, so this scope starts from a cleared
// layout and puts both back on exit, even when an assertion returns early.
struct NumaScope {
    cpu_set_t saved;
    NumaScope() {
        // The first ggml_init of the process clears the layout, so discovery comes after it.
        { ct::Ctx first(1024); }
        ggml_numa_clear();
        // Saved before any pinning, so it also tells a test which CPUs it may really use.
        sched_getaffinity(0, sizeof saved, &saved);
    }
    ~NumaScope() {
        ggml_numa_clear();
        sched_setaffinity(0, sizeof saved, &saved);
    }
};

TEST(ComputeNuma, SingleNode) {
    NumaScope scope;
    // One node with CPUs 0 and 1. Balancing is switched on deliberately, so that the silence
    // checked below comes from the node count and not from the setting.
    const std::string root = make_sysfs_tree("sys", {{0, 1}}, 2, "1\n");
    testing::internal::CaptureStdout();
    ggml_numa_init_at(root.c_str(), (root + "/numa_balancing").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no balancing warning for one node
    EXPECT_EQ(g_state.numa.n_nodes, 1u);
    EXPECT_EQ(g_state.numa.total_cpus, 2u);
    EXPECT_EQ(g_state.numa.nodes[0].n_cpus, 2u);
    // A single node is recorded but does not count as NUMA.
    EXPECT_FALSE(ggml_is_numa());

    testing::internal::CaptureStderr();
    // Without a clear in between, the second call only reports that a layout exists.
    ggml_numa_init_at(root.c_str(), (root + "/numa_balancing").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ggml_numa_init: NUMA already initialized\n");
}

TEST(ComputeNuma, NoNodesLeavesNumaOff) {
    NumaScope scope;
    const std::string root = make_sysfs_tree("sys", {}, 4, "0\n");
    ggml_numa_init_at(root.c_str(), (root + "/numa_balancing").c_str());
    EXPECT_EQ(g_state.numa.n_nodes, 0u);
    EXPECT_FALSE(ggml_is_numa());
}

std::mutex g_mu;
// Keyed by task number; g_mu guards it because the workers record concurrently.
std::map<int, std::vector<int>> g_affinity;

// Runs as the custom operation's callback, so the mask it reads is that of the worker executing
// the task.
void record_affinity(ggml_tensor *, const ggml_tensor *, int ith, int, void *) {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    std::lock_guard<std::mutex> lk(g_mu);
    g_affinity[ith] = cpus;
}

TEST(ComputeNuma, TwoNodesPinWorkersNodeByNode) {
    NumaScope scope;
    std::vector<int> allowed;
    // Pinning acts on the real machine, so the made-up nodes must use CPUs this process is
    // allowed. With CPUs 2 and 5 allowed, node 0 gets 2, node 1 gets 5, and the tree lists 5 + 1 =
    // 6 CPUs.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &scope.saved)) allowed.push_back(c);
    if (allowed.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
    const int a = allowed[0], b = allowed[1];

    const std::string root = make_sysfs_tree("sys", {{a}, {b}}, b + 1, "1\n");
    testing::internal::CaptureStdout();
    ggml_numa_init_at(root.c_str(), (root + "/numa_balancing").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been observed to impair performance\n");
    ASSERT_TRUE(ggml_is_numa());
    EXPECT_EQ(g_state.numa.n_nodes, 2u);
    EXPECT_EQ(g_state.numa.total_cpus, static_cast<uint32_t>(b + 1));
    ASSERT_EQ(g_state.numa.nodes[1].n_cpus, 1u);
    EXPECT_EQ(g_state.numa.nodes[1].cpus[0], static_cast<uint32_t>(b));

    ct::Ctx ctx;
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 4);
    ggml_tensor * n = node(ctx, GGML_OP_MAP_CUSTOM1, t4(ctx, GGML_TYPE_F32, 4), x);
    ct::set_param_ptr(n, 0, reinterpret_cast<const void *>(&record_affinity));
    // The callback pointer fills the first two 32-bit slots, so the task count sits in slot 2.
    // With -1 there are as many tasks as threads, here four, one record for each worker.
    n->op_params[2] = -1;
    ct::Graph g{n};
    g_affinity.clear();
    ASSERT_EQ(ct::compute(g, 4), GGML_EXIT_SUCCESS);
    // Four workers over two nodes: workers 0 and 1 on the first, 2 and 3 on the second.
    EXPECT_EQ(g_affinity[0], std::vector<int>{a});
    EXPECT_EQ(g_affinity[1], std::vector<int>{a});
    EXPECT_EQ(g_affinity[2], std::vector<int>{b});
    EXPECT_EQ(g_affinity[3], std::vector<int>{b});

    // The calling thread gets every CPU back.
    cpu_set_t after;
    // The caller works as one of the four workers and is pinned during the run, so a mask left
    // narrowed would confine whatever it does next.
    pthread_getaffinity_np(pthread_self(), sizeof after, &after);
    EXPECT_GE(CPU_COUNT(&after), 2);
    EXPECT_TRUE(CPU_ISSET(a, &after));
    EXPECT_TRUE(CPU_ISSET(b, &after));
}

}  // namespace
