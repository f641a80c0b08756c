// The q4_0 x q8_0 products of the matrix kernels on one thread, with the weights in the L2 cache
// so the kernels' own arithmetic rate shows: the single dot product (the reference, measured in the
// same run) beside tiles of R weight rows by C activation columns, each result bit-identical to it.
// Throughput counter: multiply-adds per second (items) over the whole tile, beside the 256-bit
// FMA peak of one thread in the same unit (eight multiply-adds per FMA), measured in the same run.
// The q8_0 x q8_0 products likewise: the single dot product, the 4 x 4 tile and the panel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/process/cpu_features.h"
#include "core/quants/dot_avx512.h"
#include "core/quants/dot_tiles.h"
#include "core/quants/quants.h"
#include "fma_peak.h"

namespace {

constexpr int kK = 2048;
constexpr int kRows = 64;  // 64 rows of 2048: 72 KiB of q4_0
constexpr int kCols = 16;

template <typename W>
struct Data {
    std::vector<W> w;
    std::vector<block_q8_0> a;
    Data() : w(size_t(kRows) * kK / 32), a(size_t(kCols) * kK / 32) {
        std::mt19937 rng(1);
        std::normal_distribution<float> d(0.0f, 1.0f);
        std::vector<float> row(kK);
        for (int r = 0; r < kRows; ++r) {
            for (float & f : row) f = d(rng);
            if constexpr (sizeof(W) == sizeof(block_q4_0)) {
                lectern::core::quantize_row_q4_0_reference(row.data(), &w[size_t(r) * kK / 32], kK);
            } else {
                lectern::core::quantize_row_q8_0(row.data(), &w[size_t(r) * kK / 32], kK);
            }
        }
        for (int c = 0; c < kCols; ++c) {
            for (float & f : row) f = d(rng);
            lectern::core::quantize_row_q8_0(row.data(), &a[size_t(c) * kK / 32], kK);
        }
    }
};

const Data<block_q4_0> & data() {
    static Data<block_q4_0> d;
    return d;
}

const Data<block_q8_0> & data8() {
    static Data<block_q8_0> d;
    return d;
}

void BM_ref_fma_peak(benchmark::State & state) {
    for (auto _ : state) benchmark::DoNotOptimize(lectern_bench::fma_chains_256());
    state.SetItemsProcessed(state.iterations() * lectern_bench::kPeakIters * 12 * 8);
}

// Every row against every column by the single dot product of the weights' type.
template <typename Weights, typename Dot>
void run_single(benchmark::State & state, const Weights & d, Dot dot) {
    float out[kRows * kCols];
    for (auto _ : state) {
        for (int c = 0; c < kCols; ++c) {
            for (int r = 0; r < kRows; ++r) dot(kK, &out[c * kRows + r], &d.w[size_t(r) * kK / 32], &d.a[size_t(c) * kK / 32]);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kRows) * kCols * kK);
}

// Every row against every column by tiles of R rows and C columns.
template <int R, int C, typename Weights, typename Tile>
void run_tiles(benchmark::State & state, const Weights & d, Tile tile) {
    float out[kRows * kCols];
    const size_t bx = sizeof(d.w[0]) * kK / 32;
    for (auto _ : state) {
        for (int c = 0; c < kCols; c += C) {
            const void * cols[C];
            for (int j = 0; j < C; ++j) cols[j] = &d.a[size_t(c + j) * kK / 32];
            for (int r = 0; r < kRows; r += R) tile(kK, &out[c * kRows + r], kRows, &d.w[size_t(r) * kK / 32], bx, cols);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kRows) * kCols * kK);
}

void BM_ref_single_dot(benchmark::State & state) { run_single(state, data(), lectern::core::vec_dot_q4_0_q8_0); }

template <int R, int C>
void BM_tile(benchmark::State & state) {
    run_tiles<R, C>(state, data(), lectern::core::vec_dot_q4_0_q8_0_tile<R, C>);
}

// The AVX-512 tiles, 8 x 1 (matrix-vector) and 4 x 4, where the processor has them.
template <int C>
void BM_tile_avx512(benchmark::State & state) {
    if (!lectern::core::cpu::use_avx512()) {
        state.SkipWithError("no AVX-512 with VNNI");
        return;
    }
    if constexpr (C == 1) {
        run_tiles<8, 1>(state, data(), lectern::core::vec_dot_q4_0_q8_0_tile_8x1_avx512);
    } else {
        run_tiles<4, C>(state, data(), lectern::core::vec_dot_q4_0_q8_0_tile_4x4_avx512);
    }
}

void BM_q8_0_single_dot(benchmark::State & state) { run_single(state, data8(), lectern::core::vec_dot_q8_0_q8_0); }

void BM_q8_0_tile_4x4(benchmark::State & state) {
    run_tiles<4, 4>(state, data8(), lectern::core::vec_dot_q8_0_q8_0_tile<4, 4>);
}

// A panel over all 64 rows and 16 columns, its rows' scales widened on every call (range 0) or
// kept from the call before (range 1, as the panels after the first of a share).
template <typename Weights, typename Panel>
void run_panel(benchmark::State & state, const Weights & d, size_t bx, Panel panel) {
    float out[kRows * kCols];
    const void * cols[kCols];
    float * outs[kCols];
    for (int j = 0; j < kCols; ++j) {
        cols[j] = &d.a[size_t(j) * kK / 32];
        outs[j] = &out[j * kRows];
    }
    for (auto _ : state) {
        panel(kK, kRows, kCols, d.w.data(), bx, cols, outs, state.range(0) == 1);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kRows) * kCols * kK);
}

void BM_q8_0_panel(benchmark::State & state) {
    run_panel(state, data8(), sizeof(block_q8_0) * kK / 32, lectern::core::vec_dot_q8_0_q8_0_panel);
}

void BM_panel(benchmark::State & state) {
    run_panel(state, data(), sizeof(block_q4_0) * kK / 32, lectern::core::vec_dot_q4_0_q8_0_panel);
}

}  // namespace

BENCHMARK(BM_ref_fma_peak);
BENCHMARK(BM_panel)->Arg(0)->Arg(1);
BENCHMARK(BM_q8_0_single_dot);
BENCHMARK(BM_q8_0_tile_4x4);
BENCHMARK(BM_q8_0_panel)->Arg(0)->Arg(1);
BENCHMARK(BM_ref_single_dot);
BENCHMARK_TEMPLATE(BM_tile_avx512, 1);
BENCHMARK_TEMPLATE(BM_tile_avx512, 4);
BENCHMARK_TEMPLATE(BM_tile, 2, 1);
BENCHMARK_TEMPLATE(BM_tile, 4, 1);
BENCHMARK_TEMPLATE(BM_tile, 8, 1);
BENCHMARK_TEMPLATE(BM_tile, 2, 2);
BENCHMARK_TEMPLATE(BM_tile, 2, 4);
BENCHMARK_TEMPLATE(BM_tile, 4, 2);
BENCHMARK_TEMPLATE(BM_tile, 4, 4);
BENCHMARK_TEMPLATE(BM_tile, 1, 4);
BENCHMARK_MAIN();
