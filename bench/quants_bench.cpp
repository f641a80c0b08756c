// Quantized dot products over a weight matrix larger than the caches, one activation row: the
// token-generation inner loop. Throughput is in bytes of weights read per second, beside a plain
// streaming read of the same buffer measured in the same run with the same thread counts. The
// "_cached" runs keep the weights in the L2 cache and show the kernels' own compute rate.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ggml-quants.h"

namespace {

constexpr int kRowLen = 4096;
constexpr size_t kLargeBytes = size_t(512) << 20;  // far beyond the last-level cache
constexpr size_t kCachedBytes = size_t(256) << 10;

using dot_fn = void (*)(int, float *, const void *, const void *);
using quantize_fn = void (*)(const float *, void *, int);

struct TypeInfo {
    quantize_fn quantize;
    size_t block_bytes;
    int block;
    quantize_fn quantize_act;
    size_t act_block_bytes;
    dot_fn dot;
};

const TypeInfo kTypes[] = {
    {quantize_row_q4_0, sizeof(block_q4_0), 32, quantize_row_q8_0, sizeof(block_q8_0), ggml_vec_dot_q4_0_q8_0},
    {quantize_row_q8_0, sizeof(block_q8_0), 32, quantize_row_q8_0, sizeof(block_q8_0), ggml_vec_dot_q8_0_q8_0},
    {quantize_row_q4_K, sizeof(block_q4_K), 256, quantize_row_q8_K, sizeof(block_q8_K), ggml_vec_dot_q4_K_q8_K},
    {quantize_row_q6_K, sizeof(block_q6_K), 256, quantize_row_q8_K, sizeof(block_q8_K), ggml_vec_dot_q6_K_q8_K},
};

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto & x : v) x = dist(rng);
    return v;
}

// One buffer shared by every benchmark, refilled when the weight type or size changes.
struct Shared {
    std::vector<uint8_t> weights;
    std::vector<uint8_t> act;
    int type = -1;
    size_t bytes = 0;
    size_t row_bytes = 0;
    int rows = 0;
} g;

void prepare(int type, size_t bytes) {
    if (g.type == type && g.bytes == bytes) return;
    const TypeInfo & t = kTypes[type];
    g.row_bytes = kRowLen / t.block * t.block_bytes;
    g.rows = int(bytes / g.row_bytes);
    g.weights.resize(bytes);
    const std::vector<float> w = random_floats(size_t(kRowLen) * 16, 1);
    std::vector<uint8_t> q(g.row_bytes * 16);
    t.quantize(w.data(), q.data(), kRowLen * 16);
    for (int r = 0; r < g.rows; ++r) std::memcpy(g.weights.data() + size_t(r) * g.row_bytes, q.data() + (r % 16) * g.row_bytes, g.row_bytes);
    const std::vector<float> a = random_floats(kRowLen, 2);
    g.act.resize(kRowLen / (t.block == 32 ? 32 : 256) * t.act_block_bytes);
    t.quantize_act(a.data(), g.act.data(), kRowLen);
    g.type = type;
    g.bytes = bytes;
}

// Each thread takes a contiguous share of the rows, as the matrix product splits them.
template <int Type, size_t Bytes>
void BM_vec_dot(benchmark::State & state) {
    if (state.thread_index() == 0) prepare(Type, Bytes);
    const dot_fn dot = kTypes[Type].dot;
    for (auto _ : state) {
        const int nth = state.threads(), ith = state.thread_index();
        const int dr = (g.rows + nth - 1) / nth;
        const int r0 = dr * ith, r1 = std::min(g.rows, r0 + dr);
        float sum = 0.0f;
        for (int r = r0; r < r1; ++r) {
            float s;
            dot(kRowLen, &s, g.weights.data() + size_t(r) * g.row_bytes, g.act.data());
            sum += s;
        }
        benchmark::DoNotOptimize(sum);
        state.SetBytesProcessed(state.bytes_processed() + int64_t(r1 - r0) * int64_t(g.row_bytes));
    }
}

// Plain streaming read of the large buffer: the bandwidth ceiling.
void BM_stream_read(benchmark::State & state) {
    if (state.thread_index() == 0 && g.weights.size() < kLargeBytes) prepare(0, kLargeBytes);
    for (auto _ : state) {
        const int nth = state.threads(), ith = state.thread_index();
        const size_t chunk = (kLargeBytes / nth) & ~size_t(127);
        const uint8_t * p = g.weights.data() + chunk * ith;
        __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
        for (size_t i = 0; i < chunk; i += 64) {
            acc0 = _mm256_add_epi8(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i)));
            acc1 = _mm256_add_epi8(acc1, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 32)));
        }
        benchmark::DoNotOptimize(acc0);
        benchmark::DoNotOptimize(acc1);
        state.SetBytesProcessed(state.bytes_processed() + int64_t(chunk));
    }
}

// Activation-row quantizers (run once per activation row of every quantized product), in bytes of
// f32 input per second, beside the plain reference quantizer of the same format.
template <int Which>
void BM_quantize_act(benchmark::State & state) {
    static const std::vector<float> x = random_floats(kRowLen * 64, 3);
    static std::vector<uint8_t> out(size_t(kRowLen) * 64 * 2);
    for (auto _ : state) {
        switch (Which) {
            case 0: quantize_row_q8_0(x.data(), out.data(), int(x.size())); break;
            case 1: quantize_row_q8_0_reference(x.data(), reinterpret_cast<block_q8_0 *>(out.data()), int(x.size())); break;
            case 2: quantize_row_q8_1(x.data(), out.data(), int(x.size())); break;
            case 3: quantize_row_q8_K(x.data(), out.data(), int(x.size())); break;
            default: quantize_row_q8_K_reference(x.data(), reinterpret_cast<block_q8_K *>(out.data()), int(x.size())); break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(x.size() * sizeof(float)));
}

const int kAllThreads = int(std::max(1u, std::thread::hardware_concurrency()));

}  // namespace

BENCHMARK(BM_stream_read)->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_vec_dot<0, kLargeBytes>)->Name("BM_vec_dot_q4_0_q8_0")->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_vec_dot<1, kLargeBytes>)->Name("BM_vec_dot_q8_0_q8_0")->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_vec_dot<2, kLargeBytes>)->Name("BM_vec_dot_q4_K_q8_K")->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_vec_dot<3, kLargeBytes>)->Name("BM_vec_dot_q6_K_q8_K")->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_vec_dot<0, kCachedBytes>)->Name("BM_vec_dot_q4_0_q8_0_cached");
BENCHMARK(BM_vec_dot<1, kCachedBytes>)->Name("BM_vec_dot_q8_0_q8_0_cached");
BENCHMARK(BM_vec_dot<2, kCachedBytes>)->Name("BM_vec_dot_q4_K_q8_K_cached");
BENCHMARK(BM_vec_dot<3, kCachedBytes>)->Name("BM_vec_dot_q6_K_q8_K_cached");
BENCHMARK(BM_quantize_act<0>)->Name("BM_quantize_row_q8_0");
BENCHMARK(BM_quantize_act<1>)->Name("BM_quantize_row_q8_0_reference");
BENCHMARK(BM_quantize_act<2>)->Name("BM_quantize_row_q8_1");
BENCHMARK(BM_quantize_act<3>)->Name("BM_quantize_row_q8_K");
BENCHMARK(BM_quantize_act<4>)->Name("BM_quantize_row_q8_K_reference");

BENCHMARK_MAIN();
