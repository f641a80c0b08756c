// ggml_quantize_chunk per type over a tensor larger than the caches, on one thread and on all
// threads in chunks of whole rows of at least 16384 values (as the model quantizer runs it).
// Throughput is in source values per second; the "copy" rows are a plain copy of the same source
// floats (type f32) measured in the same run, the floor any quantizer is compared against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "ggml.h"

namespace {

constexpr int kRowLen = 4096;

struct Case {
    ggml_type type;
    int rows;  // the lattice types search much harder, so they get a smaller tensor
};

const Case kCases[] = {
    {GGML_TYPE_F32, 2048},  {GGML_TYPE_F16, 2048},  {GGML_TYPE_Q4_0, 2048},    {GGML_TYPE_Q4_1, 2048},
    {GGML_TYPE_Q5_0, 2048}, {GGML_TYPE_Q5_1, 2048}, {GGML_TYPE_Q8_0, 2048},    {GGML_TYPE_Q2_K, 512},
    {GGML_TYPE_Q3_K, 512},  {GGML_TYPE_Q4_K, 512},  {GGML_TYPE_Q5_K, 512},     {GGML_TYPE_Q6_K, 512},
    {GGML_TYPE_IQ2_XXS, 32}, {GGML_TYPE_IQ2_XS, 32},
};

std::vector<float> g_src, g_imatrix;
std::vector<uint8_t> g_dst;

void prepare() {
    if (!g_src.empty()) return;
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    g_src.resize(size_t(2048) * kRowLen);
    for (auto & x : g_src) x = dist(rng);
    g_imatrix.resize(kRowLen);
    for (auto & x : g_imatrix) x = 0.1f + std::abs(dist(rng));
    g_dst.resize(g_src.size() * 4);
    ggml_quantize_init(GGML_TYPE_IQ2_XXS);
    ggml_quantize_init(GGML_TYPE_IQ2_XS);
}

void run(const Case & c, bool weighted, int nthreads) {
    const float * qw = weighted ? g_imatrix.data() : nullptr;
    if (nthreads == 1) {
        ggml_quantize_chunk(c.type, g_src.data(), g_dst.data(), 0, c.rows, kRowLen, nullptr, qw);
        return;
    }
    const int chunk_rows = 16384 / kRowLen;
    std::atomic<int> next{0};
    auto work = [&] {
        for (int first; (first = next.fetch_add(chunk_rows)) < c.rows;) {
            ggml_quantize_chunk(c.type, g_src.data(), g_dst.data(), first * kRowLen,
                                std::min(chunk_rows, c.rows - first), kRowLen, nullptr, qw);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < nthreads; ++t) threads.emplace_back(work);
    work();
    for (auto & t : threads) t.join();
}

void BM_quantize_chunk(benchmark::State & state) {
    prepare();
    const Case & c = kCases[state.range(0)];
    const bool weighted = state.range(1) != 0;
    const int nthreads = state.range(2) ? int(std::max(1u, std::thread::hardware_concurrency())) : 1;
    for (auto _ : state) run(c, weighted || ggml_quantize_requires_imatrix(c.type), nthreads);
    state.SetItemsProcessed(int64_t(state.iterations()) * c.rows * kRowLen);
    state.SetLabel(std::string(c.type == GGML_TYPE_F32 ? "copy" : ggml_type_name(c.type)) +
                   (weighted ? " weighted" : "") + (nthreads > 1 ? " all threads" : " 1 thread"));
}

void args(benchmark::internal::Benchmark * b) {
    for (int i = 0; i < int(sizeof kCases / sizeof kCases[0]); ++i) {
        const bool has_weighted = kCases[i].type != GGML_TYPE_F32 && kCases[i].type != GGML_TYPE_F16 &&
                                  kCases[i].type != GGML_TYPE_Q8_0;
        for (int threads : {0, 1}) {
            if (!ggml_quantize_requires_imatrix(kCases[i].type)) b->Args({i, 0, threads});
            if (has_weighted) b->Args({i, 1, threads});
        }
    }
}

}  // namespace

BENCHMARK(BM_quantize_chunk)->Apply(args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
