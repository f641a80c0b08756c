// The first generation's executor: a graph of many tiny nodes (the time is thread start-up, phase
// barriers and hand-over), and a graph of a few large rows (the time is the split work), each
// computed on 1 and 4 threads beside the same nodes run through the dispatcher in a plain loop on
// the calling thread, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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

// The mat-vec of the oldest runtimes: a 4096 x 4096 weight (q4_0, f16 or f32) times one column,
// on 1 and 4 threads, in bytes of weight per second beside a plain read of the same bytes (the
// memory bound the product cannot beat).
struct MatVec {
    ggml_v1_context * ctx;
    ggml_v1_tensor * w;
    std::unique_ptr<ggml_v1_cgraph> g = std::make_unique<ggml_v1_cgraph>();
    explicit MatVec(int type) : ctx(ggml_v1_init({size_t(160) << 20, nullptr})) {
        const int k = 4096;
        w = ggml_v1_new_tensor_2d(ctx, (ggml_v1_type)type, k, k);
        std::memset(w->data, 0x11, ggml_v1_nbytes(w));
        ggml_v1_tensor * x = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, k);
        ggml_v1_set_f32(x, 0.25f);
        *g = ggml_v1_build_forward(ggml_v1_mul_mat(ctx, w, x));
    }
    ~MatVec() { ggml_v1_free(ctx); }
};

void BM_v1_mat_vec(benchmark::State & state) {
    MatVec mv((int)state.range(0));
    mv.g->n_threads = (int)state.range(1);
    for (auto _ : state) {
        ggml_v1_graph_compute(mv.ctx, mv.g.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t)ggml_v1_nbytes(mv.w));
}

void BM_v1_mat_vec_plain_read_reference(benchmark::State & state) {
    MatVec mv((int)state.range(0));
    const uint64_t * p = static_cast<const uint64_t *>(mv.w->data);
    const size_t n = ggml_v1_nbytes(mv.w) / sizeof(uint64_t);
    for (auto _ : state) {
        uint64_t acc = 0;
        for (size_t i = 0; i < n; ++i) acc ^= p[i];
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t)ggml_v1_nbytes(mv.w));
}

BENCHMARK(BM_v1_mat_vec_plain_read_reference)->ArgNames({"type"})->Arg(GGML_V1_TYPE_Q4_0)->Arg(GGML_V1_TYPE_F16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_v1_mat_vec)
    ->ArgNames({"type", "threads"})
    ->Args({GGML_V1_TYPE_Q4_0, 1})
    ->Args({GGML_V1_TYPE_Q4_0, 4})
    ->Args({GGML_V1_TYPE_F16, 1})
    ->Args({GGML_V1_TYPE_F16, 4})
    ->Args({GGML_V1_TYPE_F32, 4})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
