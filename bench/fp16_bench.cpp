// Half-precision row conversions, the inner loops of F16 copies and of the matrix product's
// operand conversion. Each runs beside a plain reference measured in the same run: a scalar
// element-by-element loop for narrowing, and a memcpy of the same bytes for widening (which is
// a table lookup and should run near the memory rate).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ggml.h"

namespace {

constexpr int kN = 1 << 16;  // fits in L2: compares the loops, not the memory

struct Data {
    std::vector<float> f32;
    std::vector<ggml_fp16_t> f16;
    Data() : f32(kN), f16(kN) {
        ggml_free(ggml_init({16, nullptr, true}));  // fills the widening table
        std::mt19937 rng(7);
        std::normal_distribution<float> d(0.0f, 10.0f);
        for (auto & x : f32) x = d(rng);
        ggml_fp32_to_fp16_row(f32.data(), f16.data(), kN);
    }
};

Data & data() {
    static Data d;
    return d;
}

void BM_fp32_to_fp16_row(benchmark::State & state) {
    Data & d = data();
    std::vector<ggml_fp16_t> out(kN);
    for (auto _ : state) {
        ggml_fp32_to_fp16_row(d.f32.data(), out.data(), kN);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_fp32_to_fp16_scalar_reference(benchmark::State & state) {
    Data & d = data();
    std::vector<ggml_fp16_t> out(kN);
    for (auto _ : state) {
        for (int i = 0; i < kN; ++i) {
            out[i] = ggml_fp32_to_fp16(d.f32[i]);
            benchmark::DoNotOptimize(out[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_fp16_to_fp32_row(benchmark::State & state) {
    Data & d = data();
    std::vector<float> out(kN);
    for (auto _ : state) {
        ggml_fp16_to_fp32_row(d.f16.data(), out.data(), kN);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_fp16_to_fp32_memcpy_reference(benchmark::State & state) {
    Data & d = data();
    std::vector<float> out(kN);
    for (auto _ : state) {
        // the same bytes read and written as the widening moves
        memcpy(out.data(), d.f16.data(), kN * sizeof(ggml_fp16_t));
        memcpy(reinterpret_cast<char *>(out.data()) + kN * sizeof(ggml_fp16_t), d.f16.data(),
               kN * sizeof(ggml_fp16_t));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

}  // namespace

BENCHMARK(BM_fp32_to_fp16_row);
BENCHMARK(BM_fp32_to_fp16_scalar_reference);
BENCHMARK(BM_fp16_to_fp32_row);
BENCHMARK(BM_fp16_to_fp32_memcpy_reference);
BENCHMARK_MAIN();
