// The second generation's optimisers on a least-squares fit of a 256 x 64 weight matrix, beside
// the reference measured in the same run: one evaluation alone (gradient reset, seed, forward and
// backward graph on the same threads). Each optimiser figure is per evaluation it made, so the
// ratio to the reference is the optimiser's own cost: graph building, the vector updates and the
// line search.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "ggml_v2.h"

namespace {

constexpr int kIn = 256, kOut = 64, kCols = 32, kThreads = 4;

struct Problem {
    ggml_v2_context * ctx = ggml_v2_init({size_t(64) << 20, nullptr, false});
    ggml_v2_tensor * w = nullptr;
    ggml_v2_tensor * f = nullptr;
    std::vector<float> w0;

    Problem() {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, kIn, kOut);
        ggml_v2_set_param(ctx, w);
        ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, kIn, kCols);
        ggml_v2_tensor * y = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, kOut, kCols);
        for (int64_t i = 0; i < ggml_v2_nelements(w); ++i) w0.push_back(u(rng) * 0.1f);
        for (int64_t i = 0; i < ggml_v2_nelements(x); ++i) ((float *)x->data)[i] = u(rng);
        for (int64_t i = 0; i < ggml_v2_nelements(y); ++i) ((float *)y->data)[i] = u(rng);
        reset_w();
        f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sub(ctx, ggml_v2_mul_mat(ctx, w, x), y)));
    }
    void reset_w() {
        for (size_t i = 0; i < w0.size(); ++i) ((float *)w->data)[i] = w0[i];
    }
};

Problem & pb() {
    static Problem p;
    return p;
}

void BM_v2_evaluation_reference(benchmark::State & state) {
    Problem & p = pb();
    ggml_v2_context * ctx = ggml_v2_init({size_t(16) << 20, nullptr, false});
    auto gf = std::make_unique<ggml_v2_cgraph>();
    auto gb = std::make_unique<ggml_v2_cgraph>();
    *gf = ggml_v2_build_forward(p.f);
    *gb = ggml_v2_build_backward(ctx, gf.get(), true);
    gb->n_threads = kThreads;
    for (auto _ : state) {
        ggml_v2_graph_reset(gf.get());
        ggml_v2_set_f32(p.f->grad, 1.0f);
        ggml_v2_graph_compute(ctx, gb.get());
    }
    state.counters["evaluations"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    ggml_v2_free(ctx);
}

void run_opt(benchmark::State & state, ggml_v2_opt_type type) {
    Problem & p = pb();
    ggml_v2_opt_params params = ggml_v2_opt_default_params(type);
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
        ggml_v2_opt(nullptr, params, p.f);
        // Every evaluation computes f once.
        evals += p.f->perf_runs - runs0;
    }
    state.counters["evaluations"] = benchmark::Counter((double)evals, benchmark::Counter::kIsRate);
}

void BM_v2_opt_adam(benchmark::State & state) { run_opt(state, GGML_V2_OPT_ADAM); }
void BM_v2_opt_lbfgs(benchmark::State & state) { run_opt(state, GGML_V2_OPT_LBFGS); }

BENCHMARK(BM_v2_evaluation_reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_v2_opt_adam)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_v2_opt_lbfgs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
