// Scheduler and graph-allocator overhead per graph: every batch's graph is split, placed and
// computed through the scheduler. Reported per node beside the same graph computed directly on
// the CPU backend (already placed) in the same run, so the ratio shows what scheduling costs.
#include <benchmark/benchmark.h>

#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

// Measures what the backend scheduler adds to computing a small layered graph. Both benchmarks
// build the same graph over a Model, which owns the backend, the weights and the input. The
// scheduler benchmark creates, builds, computes and frees a graph in each timed iteration, after
// one untimed measuring pass. The direct one builds and places its graph once and times only the
// compute calls.
constexpr int kLayers = 8;
constexpr int kEmbd = 256;

// Per layer: norm, two matrix-vector products, an activation and a residual add, one token.
struct Model {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_context * wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    std::vector<ggml_tensor *> w1, w2;
    ggml_tensor * x = nullptr;

    Model() {
        ggml_backend_cpu_set_n_threads(cpu, 4);
        // The final true leaves tensor data out of the context, so it needs room only for the
        // headers of 2 * 8 weights and one input, 17 in all. The data goes into wbuf.
        ggml_init_params ip = {ggml_tensor_overhead() * (2 * kLayers + 1), nullptr, true};
        wctx = ggml_init(ip);
        for (int l = 0; l < kLayers; ++l) {
            w1.push_back(ggml_new_tensor_2d(wctx, GGML_TYPE_F32, kEmbd, kEmbd));
            w2.push_back(ggml_new_tensor_2d(wctx, GGML_TYPE_F32, kEmbd, kEmbd));
        }
        x = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, kEmbd);
        wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
        ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        ggml_backend_buffer_clear(wbuf, 0);
    }
    ~Model() {
        ggml_backend_buffer_free(wbuf);
        ggml_free(wctx);
        ggml_backend_free(cpu);
    }
    // Adds five nodes per layer, 40 for the 8 layers. The nodes live in ctx, while the weights and
    // x belong to the model, so ctx can be freed after each graph.
    ggml_cgraph * build(ggml_context * ctx) const {
        ggml_cgraph * gf = ggml_new_graph_custom(ctx, 1024, false);
        ggml_tensor * cur = x;
        for (int l = 0; l < kLayers; ++l) {
            ggml_tensor * h = ggml_rms_norm(ctx, cur, 1e-5f);
            h = ggml_silu(ctx, ggml_mul_mat(ctx, w1[l], h));
            cur = ggml_add(ctx, ggml_mul_mat(ctx, w2[l], h), cur);
        }
        ggml_build_forward_expand(gf, cur);
        return gf;
    }
};

size_t graph_ctx_size() { return ggml_tensor_overhead() * 1024 + ggml_graph_overhead_custom(1024, false); }

void BM_sched_graph_compute(benchmark::State & state) {
    Model m;
    ggml_backend_sched_t sched = ggml_backend_sched_new(&m.cpu, nullptr, 1, 1024);
    {
        ggml_init_params ip = {graph_ctx_size(), nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        // A throwaway graph of the same shape lets the scheduler size its buffers before timing
        // starts.
        ggml_backend_sched_init_measure(sched, m.build(ctx));
        ggml_free(ctx);
    }
    int n_nodes = 0;
    for (auto _ : state) {
        ggml_init_params ip = {graph_ctx_size(), nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        ggml_cgraph * gf = m.build(ctx);
        n_nodes = gf->n_nodes;
        // The last graph's tensors went away with their context, so the scheduler must drop what
        // it recorded about them before it takes a new graph.
        ggml_backend_sched_reset(sched);
        ggml_backend_sched_graph_compute(sched, gf);
        ggml_free(ctx);
    }
    // Rate and invert together give seconds per node: 1000 iterations of 40 nodes in 0.08 s come
    // out as 2 microseconds.
    state.counters["per_node"] = benchmark::Counter(double(state.iterations()) * n_nodes,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    ggml_backend_sched_free(sched);
}

// Reference: the same graph placed once, computed directly on the CPU backend.
void BM_ref_direct_backend_compute(benchmark::State & state) {
    Model m;
    ggml_init_params ip = {graph_ctx_size(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_cgraph * gf = m.build(ctx);
    // Each node's result is 256 floats, or 1 KiB, so the 40 results fit well within this 1 MiB.
    ggml_tallocr_t talloc = ggml_tallocr_new_from_backend(m.cpu, 1 << 20);
    ggml_gallocr_t galloc = ggml_gallocr_new();
    ggml_gallocr_alloc_graph(galloc, talloc, gf);
    for (auto _ : state) ggml_backend_graph_compute(m.cpu, gf);
    state.counters["per_node"] = benchmark::Counter(double(state.iterations()) * gf->n_nodes,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    ggml_gallocr_free(galloc);
    ggml_tallocr_free(talloc);
    ggml_free(ctx);
}

}  // namespace

BENCHMARK(BM_sched_graph_compute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ref_direct_backend_compute)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
