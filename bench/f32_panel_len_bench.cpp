// The AVX2 f32 panel's own arithmetic rate by row length, on one thread: 256 weight rows already
// rearranged (kept from the call before, as every panel after a share's first) against 64 columns
// rearranged once for the product, so that only the register blocks' chains and their reductions
// are timed. A prompt's products have rows of a model's width (768 in a 110 M llama): each
// lane's chain is then 24 steps, and what a chain costs beyond its multiply-adds shows as the
// gap to the long rows. Throughput counter: multiply-adds per second (items), beside the 256-bit
// FMA peak of one thread in the same unit (eight multiply-adds per FMA), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/vec_panel.h"
#include "fma_peak.h"

namespace {

constexpr int kRows = lectern::vec::kPanelRowsAvx2;
constexpr int kCols = lectern::vec::kPanelColsAvx2;

void BM_ref_fma_peak(benchmark::State & state) {
    for (auto _ : state) benchmark::DoNotOptimize(lectern_bench::fma_chains_256());
    state.SetItemsProcessed(state.iterations() * lectern_bench::kPeakIters * 12 * 8);
}

// Range 0: the row length.
void BM_f32_panel(benchmark::State & state) {
    const int n = int(state.range(0));
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> x(size_t(kRows) * n), y(size_t(kCols) * n), out(size_t(kRows) * kCols);
    for (float & f : x) f = dist(rng);
    for (float & f : y) f = dist(rng);
    const void * ys[kCols];
    float * outs[kCols];
    for (int c = 0; c < kCols; ++c) {
        ys[c] = &y[size_t(c) * n];
        outs[c] = &out[size_t(c) * kRows];
    }
    std::vector<float> cols(lectern::vec::ready_cols_floats_avx2(n, kCols) + 16);
    float * at = reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(cols.data()) + 63) & ~uintptr_t(63));
    lectern::vec::ready_cols_avx2(false, n, kCols, 0, kCols, ys, at);
    const size_t bx = sizeof(float) * size_t(n);
    lectern::vec::dot_panel_f32_avx2_ready(n, kRows, kCols, x.data(), bx, ys, outs, false, at, kCols, 0);
    for (auto _ : state) {
        lectern::vec::dot_panel_f32_avx2_ready(n, kRows, kCols, x.data(), bx, ys, outs, true, at, kCols, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kRows) * kCols * n);
}

}  // namespace

BENCHMARK(BM_ref_fma_peak);
BENCHMARK(BM_f32_panel)->Arg(384)->Arg(768)->Arg(1536)->Arg(3072);
BENCHMARK(BM_ref_fma_peak);
BENCHMARK_MAIN();
