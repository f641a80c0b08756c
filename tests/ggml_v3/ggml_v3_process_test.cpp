// v3 process services: NUMA discovery into v3's own record over a made-up sysfs tree and the
// pinning it drives, clocks, build-feature queries, and the no-device CUDA code with its test seam.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <string>
#include <vector>

#include "core/process/numa.h"
#include "generations/generations.h"
#include "ggml/compute.h"
#include "ggml_v3-cuda.h"
#include "support/sysfs_tree.h"

namespace {

using lectern_test::make_sysfs_tree;

struct NumaScope {
    cpu_set_t saved;
    NumaScope() {
        // The first context of each generation clears its layout, so discovery comes after it.
        ggml_free(ggml_init({16, nullptr, false}));
        ggml_v3_free(ggml_v3_init({16, nullptr, false}));
        ggml_numa_clear();
        ggml_v3_numa_clear();
        sched_getaffinity(0, sizeof saved, &saved);
    }
    ~NumaScope() {
        ggml_numa_clear();
        ggml_v3_numa_clear();
        sched_setaffinity(0, sizeof saved, &saved);
    }
};

const char * kWarning = "WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been observed to impair performance\n";

TEST(V3Numa, DiscoveryAndTheBalancingWarning) {
    NumaScope scope;
    const struct {
        const char * name;
        std::vector<std::vector<int>> nodes;
        int cpus;
        const char * balancing;
        uint32_t n_nodes;
        bool warns;
    } rows[] = {
        {"one-node", {{0, 1}}, 2, "1\n", 1, false},  // one node: the file is not read
        {"no-nodes", {}, 4, "1\n", 0, false},
        {"two-nodes-on", {{0, 2}, {1, 3}}, 4, "1\n", 2, true},
        {"two-nodes-no-newline", {{0}, {1}}, 2, "0", 2, true},
        {"two-nodes-off", {{0}, {1}}, 2, "0\n", 2, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ggml_v3_numa_clear();
        const std::string root = make_sysfs_tree(r.name, r.nodes, r.cpus, r.balancing);
        testing::internal::CaptureStdout();
        ggml_v3_numa_init_at(root.c_str(), (root + "/numa_balancing").c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.warns ? kWarning : "");
        EXPECT_EQ(g_v3_state.numa.n_nodes, r.n_nodes);
        EXPECT_EQ(ggml_v3_is_numa(), r.n_nodes > 1);
        if (r.n_nodes > 0) {
            EXPECT_EQ(g_v3_state.numa.total_cpus, (uint32_t)r.cpus);
            for (size_t n = 0; n < r.nodes.size(); ++n) {
                ASSERT_EQ(g_v3_state.numa.nodes[n].n_cpus, r.nodes[n].size());
                for (size_t k = 0; k < r.nodes[n].size(); ++k) EXPECT_EQ(g_v3_state.numa.nodes[n].cpus[k], (uint32_t)r.nodes[n][k]);
            }
        }
        // v3's record is its own: the current library's layout stays empty.
        EXPECT_EQ(g_state.numa.n_nodes, 0u);
    }
    testing::internal::CaptureStderr();
    ggml_v3_numa_init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ggml_v3_numa_init: NUMA already initialized\n");
    EXPECT_EQ(g_v3_state.numa.n_nodes, 2u);
}

TEST(V3Numa, WorkersArePinnedToTheirNodesAndTheCallerFreedAgain) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two CPUs";
    NumaScope scope;
    const std::string root = make_sysfs_tree("pin", {{0}, {1}}, 2, "0\n");
    ggml_v3_numa_init_at(root.c_str(), (root + "/numa_balancing").c_str());
    auto affinity = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        pthread_getaffinity_np(pthread_self(), sizeof set, &set);
        std::vector<int> cpus;
        for (int c = 0; c < 4; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        return cpus;
    };
    // Four workers over two nodes: two per node, in order.
    lectern::core::numa_pin_worker(g_v3_state.numa, 3, 4);
    EXPECT_EQ(affinity(), std::vector<int>({1}));
    lectern::core::numa_pin_worker(g_v3_state.numa, 1, 4);
    EXPECT_EQ(affinity(), std::vector<int>({0}));
    lectern::core::numa_unpin_caller(g_v3_state.numa);
    EXPECT_EQ(affinity(), std::vector<int>({0, 1}));
}

TEST(V3Clocks, MonotonicAndConsistent) {
    ggml_v3_time_init();
    const int64_t a = ggml_v3_time_us();
    const int64_t ms = ggml_v3_time_ms();
    const int64_t b = ggml_v3_time_us();
    EXPECT_LE(a, b);
    EXPECT_GE(ms, a / 1000);
    EXPECT_LE(ms, b / 1000);
    EXPECT_EQ(ggml_v3_cycles_per_ms(), 1000);
    EXPECT_GE(ggml_v3_cycles(), 0);
}

// What this build and machine have: the processor features as the current library reports
// them, and the BLAS answers only when the v3 CUDA code found a device.
TEST(V3BuildFeatures, ReportThisBuildAndMachine) {
    const struct {
        const char * name;
        int (*v3)(void);
        int (*current)(void);
    } same[] = {
        {"avx", ggml_v3_cpu_has_avx, ggml_cpu_has_avx},
        {"avx_vnni", ggml_v3_cpu_has_avx_vnni, ggml_cpu_has_avx_vnni},
        {"avx2", ggml_v3_cpu_has_avx2, ggml_cpu_has_avx2},
        {"avx512", ggml_v3_cpu_has_avx512, ggml_cpu_has_avx512},
        {"avx512_vbmi", ggml_v3_cpu_has_avx512_vbmi, ggml_cpu_has_avx512_vbmi},
        {"avx512_vnni", ggml_v3_cpu_has_avx512_vnni, ggml_cpu_has_avx512_vnni},
        {"fma", ggml_v3_cpu_has_fma, ggml_cpu_has_fma},
        {"neon", ggml_v3_cpu_has_neon, ggml_cpu_has_neon},
        {"arm_fma", ggml_v3_cpu_has_arm_fma, ggml_cpu_has_arm_fma},
        {"metal", ggml_v3_cpu_has_metal, ggml_cpu_has_metal},
        {"f16c", ggml_v3_cpu_has_f16c, ggml_cpu_has_f16c},
        {"fp16_va", ggml_v3_cpu_has_fp16_va, ggml_cpu_has_fp16_va},
        {"wasm_simd", ggml_v3_cpu_has_wasm_simd, ggml_cpu_has_wasm_simd},
        {"clblast", ggml_v3_cpu_has_clblast, ggml_cpu_has_clblast},
        {"sse3", ggml_v3_cpu_has_sse3, ggml_cpu_has_sse3},
        {"ssse3", ggml_v3_cpu_has_ssse3, ggml_cpu_has_ssse3},
        {"vsx", ggml_v3_cpu_has_vsx, ggml_cpu_has_vsx},
    };
    for (const auto & r : same) EXPECT_EQ(r.v3(), r.current()) << r.name;
    // The kernels are built for these, and the machine runs the tests, so they are there.
    EXPECT_EQ(ggml_v3_cpu_has_avx2(), 1);
    EXPECT_EQ(ggml_v3_cpu_has_fma(), 1);
    EXPECT_EQ(ggml_v3_cpu_has_f16c(), 1);

    ggml_v3_free(ggml_v3_init({16, nullptr, false}));
    const int device = ggml_v3_cublas_loaded() ? 1 : 0;
    EXPECT_EQ(device, 0);  // no device runtime in this build
    EXPECT_EQ(ggml_v3_cpu_has_blas(), device);
    EXPECT_EQ(ggml_v3_cpu_has_cublas(), device);
    EXPECT_EQ(ggml_v3_cpu_has_gpublas(), device);
}

// Without a device the first context's start-up prints nothing and every node is declined; a test
// hook takes the CUDA code's place while it is set.
void quiet_first_init() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ggml_v3_context * ctx = ggml_v3_init({16, nullptr, false});
    const bool quiet = testing::internal::GetCapturedStdout().empty() && testing::internal::GetCapturedStderr().empty();
    ggml_v3_free(ctx);
    exit(quiet && !ggml_v3_cublas_loaded() ? 0 : 1);
}

TEST(V3CudaDeathTest, StartUpWithoutADeviceIsSilent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quiet_first_init(), testing::ExitedWithCode(0), "");
}

std::vector<std::pair<int, int>> g_offers;  // (phase, task)

bool record_offer(ggml_v3_compute_params * params, ggml_v3_tensor * node) {
    g_offers.push_back({(int)params->type, params->ith});
    return node->op == GGML_V3_OP_MUL_MAT;
}

TEST(V3Cuda, EveryNodeIsDeclinedAndTheSeamRecordsOffers) {
    ggml_v3_init_cublas();  // a second start-up returns at once
    EXPECT_FALSE(ggml_v3_cublas_loaded());
    ggml_v3_tensor node{};
    node.op = GGML_V3_OP_MUL_MAT;
    for (int phase = GGML_V3_TASK_INIT; phase <= GGML_V3_TASK_FINALIZE; ++phase) {
        for (int backend : {GGML_V3_BACKEND_CPU, GGML_V3_BACKEND_GPU, GGML_V3_BACKEND_GPU_SPLIT}) {
            node.backend = (ggml_v3_backend_type)backend;
            ggml_v3_compute_params p{(ggml_v3_task_type)phase, 0, 1, 0, nullptr};
            EXPECT_FALSE(ggml_v3_cuda_compute_forward(&p, &node));
            EXPECT_FALSE(ggml_v3_offer_to_device(&p, &node));
        }
    }
    EXPECT_EQ(ggml_v3_set_forward_hook(record_offer), nullptr);
    ggml_v3_compute_params p0{GGML_V3_TASK_COMPUTE, 0, 2, 0, nullptr}, p1{GGML_V3_TASK_COMPUTE, 1, 2, 0, nullptr};
    EXPECT_TRUE(ggml_v3_offer_to_device(&p0, &node));
    node.op = GGML_V3_OP_ADD;
    EXPECT_FALSE(ggml_v3_offer_to_device(&p1, &node));
    EXPECT_EQ(g_offers, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}}));
    EXPECT_EQ(ggml_v3_set_forward_hook(nullptr), &record_offer);
    node.op = GGML_V3_OP_MUL_MAT;
    EXPECT_FALSE(ggml_v3_offer_to_device(&p0, &node));
    EXPECT_EQ(g_offers.size(), 2u);
}

}  // namespace
