// Executor overhead: a graph of many tiny nodes, so the time is thread start-up, phase barriers
// and hand-over rather than arithmetic. Reported per node beside the same kernels called in a
// plain loop on one thread (the work itself) in the same run.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "ggml.h"
#include "ggml/compute.h"

namespace {

constexpr int kNodes = 512;

struct TinyGraph {
    ggml_context * ctx;
    std::vector<ggml_tensor *> nodes;
    ggml_cgraph g{};

    // Alternates multi-task ADD nodes with single-task SCALE nodes over 64 floats.
    TinyGraph() {
        ggml_init_params p = {size_t(8) << 20, nullptr, false};
        ctx = ggml_init(p);
        ggml_tensor * cur = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
        ggml_tensor * one = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
        ggml_set_f32(cur, 1.0f);
        ggml_set_f32(one, 1e-3f);
        for (int i = 0; i < kNodes; ++i) {
            ggml_tensor * n = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
            n->src[0] = cur;
            if (i % 2 == 0) {
                n->op = GGML_OP_ADD;
                n->src[1] = one;
            } else {
                n->op = GGML_OP_SCALE;
                const float v = 0.999f;
                memcpy(n->op_params, &v, sizeof v);
            }
            nodes.push_back(n);
            cur = n;
        }
        g.size = g.n_nodes = kNodes;
        g.nodes = nodes.data();
    }
    ~TinyGraph() { ggml_free(ctx); }
};

void BM_graph_compute_tiny_nodes(benchmark::State & state) {
    TinyGraph tg;
    const int nt = static_cast<int>(state.range(0));
    ggml_cplan plan = ggml_graph_plan(&tg.g, nt);
    for (auto _ : state) ggml_graph_compute(&tg.g, &plan);
    state.counters["per_node"] = benchmark::Counter(double(state.iterations()) * kNodes,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The kernels alone, one task each, in a loop.
void BM_ref_kernels_in_a_loop(benchmark::State & state) {
    TinyGraph tg;
    for (auto _ : state) {
        for (ggml_tensor * n : tg.nodes) {
            ggml_compute_params p = {GGML_TASK_COMPUTE, 0, 1, 0, nullptr};
            ggml_compute_node_cpu(&p, n);
        }
    }
    state.counters["per_node"] = benchmark::Counter(double(state.iterations()) * kNodes,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ref_kernels_in_a_loop)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_graph_compute_tiny_nodes)
    ->Arg(1)
    ->Arg(4)
    ->Arg(static_cast<int>(std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 8))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
