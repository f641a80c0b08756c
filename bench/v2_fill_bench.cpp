// Whole-tensor fills of the second generation (ggml_v2_set_f32 / _i32) beside memset of the same
// bytes, the fastest store loop the C library has, measured in the same run: the ratio shows how
// close the fills come to plain stores. The tensor fits in L2, so the figure compares the loops.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ggml_v2.h"

namespace {

constexpr int64_t kRow = 1000;  // a tail after the vector stores in every row
constexpr int64_t kRows = 64;

struct Fixture {
    ggml_v2_context * ctx = ggml_v2_init({size_t(8) << 20, nullptr, false});
    ggml_v2_tensor * f32 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, kRow, kRows);
    ggml_v2_tensor * f16 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, kRow, kRows);
    ggml_v2_tensor * i8 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I8, kRow, kRows);
};

Fixture & fx() {
    static Fixture f;
    return f;
}

void report(benchmark::State & state, const ggml_v2_tensor * t) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ggml_v2_nbytes(t)));
}

void BM_memset_reference(benchmark::State & state) {
    ggml_v2_tensor * t = fx().f32;
    for (auto _ : state) {
        memset(t->data, 0x3f, ggml_v2_nbytes(t));
        benchmark::ClobberMemory();
    }
    report(state, t);
}

void BM_v2_set_f32_f32(benchmark::State & state) {
    ggml_v2_tensor * t = fx().f32;
    for (auto _ : state) {
        ggml_v2_set_f32(t, 1.5f);
        benchmark::ClobberMemory();
    }
    report(state, t);
}

void BM_v2_set_f32_f16(benchmark::State & state) {
    ggml_v2_tensor * t = fx().f16;
    for (auto _ : state) {
        ggml_v2_set_f32(t, 1.5f);
        benchmark::ClobberMemory();
    }
    report(state, t);
}

void BM_v2_set_i32_i8(benchmark::State & state) {
    ggml_v2_tensor * t = fx().i8;
    for (auto _ : state) {
        ggml_v2_set_i32(t, 7);
        benchmark::ClobberMemory();
    }
    report(state, t);
}

BENCHMARK(BM_memset_reference);
BENCHMARK(BM_v2_set_f32_f32);
BENCHMARK(BM_v2_set_f32_f16);
BENCHMARK(BM_v2_set_i32_i8);

}  // namespace

BENCHMARK_MAIN();
