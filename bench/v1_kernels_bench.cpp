// The first generation's row kernels (SOFT_MAX, NORM, GELU, ADD, on one task through the forward
// dispatcher) beside a plain scalar loop of the same precision rules, measured in the same run:
// the ratio is what the vector row loops buy over the element-by-element definition.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/fp16.h"
#include "ggml_v1.h"
#include "otherarch/ggml_v1/ggml_v1-impl.h"

namespace {

// Compares four tensor row kernels with scalar loops that compute the same functions. One Fixture,
// built on first use and shared by the benchmarks, holds the inputs, one prepared node per kernel
// and an output buffer for the scalar loops. The kernel benchmarks run their node again and again
// through compute, while the references work from the source array into out. Both kinds report
// bytes by the same formula, so their rates can be set side by side.
constexpr int kRow = 1024;
constexpr int kRows = 64;

struct Fixture {
    // Comes first because members are initialised in declaration order and the tensors below are
    // created in this context. A tensor of 1024 x 64 floats takes 256 KiB, so 16 MiB leaves ample
    // room.
    ggml_v1_context * ctx = ggml_v1_init({size_t(16) << 20, nullptr});
    ggml_v1_tensor * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, kRow, kRows);
    ggml_v1_tensor * y = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, kRow, kRows);
    // Takes y rather than x because its benchmark rewrites the input before each pass; x keeps the
    // values the constructor gave it for the other nodes.
    ggml_v1_tensor * soft_max = ggml_v1_soft_max(ctx, y);
    ggml_v1_tensor * norm = ggml_v1_norm(ctx, x);
    ggml_v1_tensor * gelu = ggml_v1_gelu(ctx, x);
    ggml_v1_tensor * add = ggml_v1_add(ctx, x, y);
    std::vector<float> source;
    std::vector<float> out = std::vector<float>((size_t)kRow * kRows);
    Fixture() {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> d(-4, 4);
        source.resize((size_t)kRow * kRows);
        for (float & v : source) v = d(rng);
        memcpy(x->data, source.data(), source.size() * sizeof(float));
    }
};

Fixture & fx() {
    static Fixture f;
    return f;
}

// Runs only the compute phase, as task 0 of 1 and with no work buffer. A node that relies on the
// init or finalize phase, or on scratch memory, would need more than this.
void compute(ggml_v1_tensor * node) {
    ggml_v1_compute_params p = {GGML_V1_TASK_COMPUTE, 0, 1, 0, nullptr};
    ggml_v1_compute_forward(&p, node);
}

// Counts 1024 * 64 * 4 = 262144 bytes per iteration, the size of one operand, also for the
// addition, which reads two.
void bytes(benchmark::State & state) { state.SetBytesProcessed(int64_t(state.iterations()) * kRow * kRows * 4); }

using lectern::core::fp16_to_fp32;
using lectern::core::fp32_to_fp16;

void BM_v1_soft_max(benchmark::State & state) {
    Fixture & f = fx();
    for (auto _ : state) {
        // Each pass starts from the same input. The reference makes an equal copy into out, so
        // both times include it.
        memcpy(f.y->data, f.source.data(), f.source.size() * sizeof(float));
        compute(f.soft_max);
        benchmark::ClobberMemory();
    }
    bytes(state);
}

void BM_scalar_soft_max_reference(benchmark::State & state) {
    Fixture & f = fx();
    for (auto _ : state) {
        memcpy(f.out.data(), f.source.data(), f.source.size() * sizeof(float));
        for (int r = 0; r < kRows; ++r) {
            float * p = &f.out[(size_t)r * kRow];
            double max = -INFINITY;
            for (int i = 0; i < kRow; ++i) max = std::fmax(max, (double)p[i]);
            double sum = 0;
            for (int i = 0; i < kRow; ++i) {
                // Subtracting the maximum keeps the argument at or below 0, so the exponential is
                // at most 1: a value of 1 in a row whose maximum is 3 looks up -2 and gets about
                // 0.135. The table is indexed by the bits of the half-precision argument, and
                // minus infinity bypasses it.
                p[i] = p[i] == -INFINITY ? 0.0f
                                         : fp16_to_fp32(lectern::v1::table_exp_f16[fp32_to_fp16(p[i] - (float)max)]);
                sum += p[i];
            }
            const float scale = (float)(1.0 / sum);
            for (int i = 0; i < kRow; ++i) p[i] *= scale;
        }
        benchmark::ClobberMemory();
    }
    bytes(state);
}

void BM_v1_norm(benchmark::State & state) {
    for (auto _ : state) {
        compute(fx().norm);
        benchmark::ClobberMemory();
    }
    bytes(state);
}

void BM_scalar_norm_reference(benchmark::State & state) {
    Fixture & f = fx();
    for (auto _ : state) {
        for (int r = 0; r < kRows; ++r) {
            const float * x = &f.source[(size_t)r * kRow];
            float * y = &f.out[(size_t)r * kRow];
            double sum = 0;
            for (int i = 0; i < kRow; ++i) sum += x[i];
            const double mean = sum / kRow;
            double sum2 = 0;
            for (int i = 0; i < kRow; ++i) {
                const double v = x[i] - mean;
                y[i] = (float)v;
                sum2 += v * v;
            }
            // The small term keeps the scale finite for a constant row: sum2 is 0, the scale is
            // about 316, and the centred values stay 0.
            const float scale = (float)(1.0 / std::sqrt(sum2 / kRow + (double)1e-5f));
            for (int i = 0; i < kRow; ++i) y[i] *= scale;
        }
        benchmark::ClobberMemory();
    }
    bytes(state);
}

void BM_v1_gelu(benchmark::State & state) {
    for (auto _ : state) {
        compute(fx().gelu);
        benchmark::ClobberMemory();
    }
    bytes(state);
}

void BM_scalar_gelu_reference(benchmark::State & state) {
    Fixture & f = fx();
    for (auto _ : state) {
        for (size_t i = 0; i < f.source.size(); ++i) {
            // Two lookups: the input's half-precision bits select a GELU result, itself a half,
            // and those bits select its float value.
            f.out[i] = lectern::v1::table_f32_f16[lectern::v1::table_gelu_f16[fp32_to_fp16(f.source[i])]];
        }
        benchmark::ClobberMemory();
    }
    bytes(state);
}

void BM_v1_add(benchmark::State & state) {
    for (auto _ : state) {
        compute(fx().add);
        benchmark::ClobberMemory();
    }
    bytes(state);
}

void BM_scalar_add_reference(benchmark::State & state) {
    Fixture & f = fx();
    const float * y = static_cast<const float *>(f.y->data);
    for (auto _ : state) {
        for (size_t i = 0; i < f.source.size(); ++i) f.out[i] = f.source[i] + y[i];
        benchmark::ClobberMemory();
    }
    bytes(state);
}

// Each reference is registered just ahead of its kernel, so the two appear together in the report.
BENCHMARK(BM_scalar_soft_max_reference);
BENCHMARK(BM_v1_soft_max);
BENCHMARK(BM_scalar_norm_reference);
BENCHMARK(BM_v1_norm);
BENCHMARK(BM_scalar_gelu_reference);
BENCHMARK(BM_v1_gelu);
BENCHMARK(BM_scalar_add_reference);
BENCHMARK(BM_v1_add);

}  // namespace

BENCHMARK_MAIN();
