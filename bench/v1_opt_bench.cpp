// The first generation's optimisers on an element-wise least-squares fit of 65,536 weights, beside
// the reference measured in the same run: one evaluation alone (gradient reset, seed, forward and
// backward graph on the same threads). Each optimiser figure is per evaluation it made, so the
// ratio to the reference is the optimiser's own cost: graph building, the dot products, the vector
// updates and the line search over the flat parameter vector.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "ggml_v1.h"

namespace {

constexpr int kN = 1 << 16, kThreads = 4;

struct Problem {
    ggml_v1_context * ctx = ggml_v1_init({size_t(64) << 20, nullptr});
    ggml_v1_tensor * w = nullptr;
    ggml_v1_tensor * f = nullptr;
    std::vector<float> w0;

    Problem() {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        w = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, kN);
        ggml_v1_set_param(ctx, w);
        ggml_v1_tensor * x = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, kN);
        ggml_v1_tensor * y = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, kN);
        for (int i = 0; i < kN; ++i) w0.push_back(u(rng) * 0.1f);
        for (int i = 0; i < kN; ++i) ((float *)x->data)[i] = 0.5f + 0.5f * u(rng);
        for (int i = 0; i < kN; ++i) ((float *)y->data)[i] = u(rng);
        reset_w();
        f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, ggml_v1_sub(ctx, ggml_v1_mul(ctx, w, x), y)));
    }
    void reset_w() {
        for (size_t i = 0; i < w0.size(); ++i) ((float *)w->data)[i] = w0[i];
    }
};

Problem & pb() {
    static Problem p;
    return p;
}

void BM_v1_evaluation_reference(benchmark::State & state) {
    Problem & p = pb();
    ggml_v1_context * ctx = ggml_v1_init({size_t(16) << 20, nullptr});
    auto gf = std::make_unique<ggml_v1_cgraph>();
    auto gb = std::make_unique<ggml_v1_cgraph>();
    *gf = ggml_v1_build_forward(p.f);
    *gb = ggml_v1_build_backward(ctx, gf.get(), false);
    gb->n_threads = kThreads;
    for (auto _ : state) {
        ggml_v1_graph_reset(gf.get());
        ggml_v1_set_f32(p.f->grad, 1.0f);
        ggml_v1_graph_compute(ctx, gb.get());
    }
    state.counters["evaluations"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    // The backward graph moved the grad fields onto its accumulation nodes in ctx: back to the
    // seeds before ctx goes.
    for (int i = 0; i < gf->n_nodes; ++i) gf->nodes[i]->grad = gf->grads[i];
    ggml_v1_free(ctx);
}

void run_opt(benchmark::State & state, ggml_v1_opt_type type) {
    Problem & p = pb();
    ggml_v1_opt_params params = ggml_v1_opt_default_params(type);
    params.print_forward_graph = false;
    params.print_backward_graph = false;
    params.n_threads = kThreads;
    params.adam.n_iter = 20;
    params.lbfgs.n_iter = 10;
    int64_t evals = 0;
    for (auto _ : state) {
        state.PauseTiming();
        p.reset_w();
        const int runs0 = p.f->perf_runs;
        state.ResumeTiming();
        // Its own context each call: the caller's pool is not consumed run after run.
        ggml_v1_opt(nullptr, params, p.f);
        evals += p.f->perf_runs - runs0;
    }
    state.counters["evaluations"] = benchmark::Counter((double)evals, benchmark::Counter::kIsRate);
}

void BM_v1_opt_adam(benchmark::State & state) { run_opt(state, GGML_V1_OPT_ADAM); }
void BM_v1_opt_lbfgs(benchmark::State & state) { run_opt(state, GGML_V1_OPT_LBFGS); }

BENCHMARK(BM_v1_evaluation_reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_v1_opt_adam)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_v1_opt_lbfgs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
