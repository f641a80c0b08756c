// The first generation's executor: a graph of many tiny nodes (the time is thread start-up, phase
// barriers and hand-over), and a graph of a few large rows (the time is the split work), each
// computed on 1 and 4 threads beside the same nodes run through the dispatcher in a plain loop on
// the calling thread, measured in the same run.
#include <benchmark/benchmark.h>

#include <memory>

#include "ggml_v1.h"

namespace {

struct Graph {
    ggml_v1_context * ctx;
    std::unique_ptr<ggml_v1_cgraph> g = std::make_unique<ggml_v1_cgraph>();

    // Tiny: 256 nodes over 64 floats, multi-task ADD alternating with single-task SQR.
    // Large: GELU, NORM and SOFT_MAX over 256 rows of 4096.
    explicit Graph(bool tiny) : ctx(ggml_v1_init({size_t(64) << 20, nullptr})) {
        const int ne0 = tiny ? 64 : 4096;
        const int ne1 = tiny ? 1 : 256;
        ggml_v1_tensor * cur = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, ne0, ne1);
        ggml_v1_tensor * one = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, ne0, ne1);
        ggml_v1_set_f32(cur, 0.5f);
        ggml_v1_set_f32(one, 1e-3f);
        if (tiny) {
            for (int i = 0; i < 128; ++i) cur = ggml_v1_sqr(ctx, ggml_v1_add(ctx, cur, one));
        } else {
            cur = ggml_v1_soft_max(ctx, ggml_v1_norm(ctx, ggml_v1_gelu(ctx, ggml_v1_add(ctx, cur, one))));
        }
        *g = ggml_v1_build_forward(cur);
    }
    ~Graph() { ggml_v1_free(ctx); }
};

void BM_v1_graph_compute(benchmark::State & state) {
    Graph graph(state.range(0) != 0);
    graph.g->n_threads = (int)state.range(1);
    for (auto _ : state) {
        ggml_v1_graph_compute(graph.ctx, graph.g.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * graph.g->n_nodes);
}

// Every node's phases on task 0 of 1, in order: the work alone, with no threads and no barriers.
void BM_v1_plain_loop_reference(benchmark::State & state) {
    Graph graph(state.range(0) != 0);
    for (auto _ : state) {
        for (int i = 0; i < graph.g->n_nodes; ++i) {
            for (ggml_v1_task_type phase : {GGML_V1_TASK_INIT, GGML_V1_TASK_COMPUTE, GGML_V1_TASK_FINALIZE}) {
                ggml_v1_compute_params p = {phase, 0, 1, 0, nullptr};
                ggml_v1_compute_forward(&p, graph.g->nodes[i]);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * graph.g->n_nodes);
}

BENCHMARK(BM_v1_plain_loop_reference)->ArgNames({"tiny"})->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_v1_graph_compute)
    ->ArgNames({"tiny", "threads"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
