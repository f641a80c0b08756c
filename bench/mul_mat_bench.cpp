// Matrix products on all threads. Matrix-vector (token generation, memory-bound): weight bytes
// streamed per second beside a plain multi-threaded streaming read of a buffer as large.
// Matrix-matrix with 512 columns (prompt processing, compute-bound): GFLOP/s beside the
// machine's FMA peak and a straightforward scalar loop, all measured in the same run.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ggml.h"
#include "ggml/compute.h"
#include "stream_reference.h"

namespace {

// All hardware threads, or LECTERN_BENCH_THREADS when set.
int n_threads() {
    if (const char * e = getenv("LECTERN_BENCH_THREADS")) return atoi(e) > 0 ? atoi(e) : 1;
    const unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 4;
}

ggml_context * bench_ctx() {
    static ggml_context * ctx = [] {
        ggml_init_params p = {size_t(1) << 31, nullptr, false};
        return ggml_init(p);
    }();
    return ctx;
}

void fill_random(ggml_tensor * t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const int64_t k = t->ne[0];
    std::vector<float> row(k);
    const ggml_type_traits_t tr = ggml_internal_get_type_traits(t->type);
    for (int64_t r = 0; r < ggml_nrows(t); ++r) {
        for (float & f : row) f = d(rng);
        char * dst = static_cast<char *>(t->data) + r * t->nb[1];
        if (t->type == GGML_TYPE_F32) {
            memcpy(dst, row.data(), k * sizeof(float));
        } else {
            tr.from_float(row.data(), dst, static_cast<int>(k));
        }
    }
}

bool type_usable(ggml_type type) {
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) return true;
    const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
    return tr.vec_dot && tr.from_float && ggml_internal_get_type_traits(tr.vec_dot_type).from_float;
}

struct MulMat {
    ggml_tensor * w = nullptr;
    ggml_tensor * x = nullptr;
    ggml_tensor * d = nullptr;
    ggml_cgraph g{};
    ggml_tensor * nodes[1];
    ggml_cplan plan{};
    std::vector<uint8_t> work;

    MulMat(ggml_type type, int64_t k, int64_t m, int64_t n) {
        ggml_context * ctx = bench_ctx();
        w = ggml_new_tensor_2d(ctx, type, k, m);
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
        d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m, n);
        fill_random(w, 1);
        fill_random(x, 2);
        d->op = GGML_OP_MUL_MAT;
        d->src[0] = w;
        d->src[1] = x;
        nodes[0] = d;
        g.size = g.n_nodes = 1;
        g.nodes = nodes;
        plan = ggml_graph_plan(&g, n_threads());
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    void run() { ggml_graph_compute(&g, &plan); }
};

constexpr int64_t kK = 4096;
constexpr size_t kWeightBytes = size_t(192) << 20;  // far beyond the caches

// ---- references ----

std::vector<float> & stream_buffer() {
    static std::vector<float> buf(kWeightBytes / sizeof(float), 1.0f);
    return buf;
}

void BM_ref_stream_read(benchmark::State & state) {
    std::vector<float> & buf = stream_buffer();
    lectern_bench::stream_reader reader(n_threads());
    for (auto _ : state) state.SetIterationTime(reader.read(buf.data(), buf.size() * sizeof(float)));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size() * sizeof(float)));
}

void BM_ref_fma_peak(benchmark::State & state) {
    const int nt = n_threads();
    constexpr int64_t kIters = 1 << 22;
    for (auto _ : state) {
        std::vector<std::thread> th;
        for (int t = 0; t < nt; ++t) {
            th.emplace_back([] {
                // Ten independent chains in named registers, so the loop is bound by the FMA
                // units and not by loads, stores or latency.
                __m256 a0 = _mm256_set1_ps(0.000f), a1 = _mm256_set1_ps(0.001f), a2 = _mm256_set1_ps(0.002f);
                __m256 a3 = _mm256_set1_ps(0.003f), a4 = _mm256_set1_ps(0.004f), a5 = _mm256_set1_ps(0.005f);
                __m256 a6 = _mm256_set1_ps(0.006f), a7 = _mm256_set1_ps(0.007f), a8 = _mm256_set1_ps(0.008f);
                __m256 a9 = _mm256_set1_ps(0.009f);
                const __m256 m = _mm256_set1_ps(0.9999f), c = _mm256_set1_ps(0.0001f);
                for (int64_t i = 0; i < kIters; ++i) {
                    a0 = _mm256_fmadd_ps(a0, m, c);
                    a1 = _mm256_fmadd_ps(a1, m, c);
                    a2 = _mm256_fmadd_ps(a2, m, c);
                    a3 = _mm256_fmadd_ps(a3, m, c);
                    a4 = _mm256_fmadd_ps(a4, m, c);
                    a5 = _mm256_fmadd_ps(a5, m, c);
                    a6 = _mm256_fmadd_ps(a6, m, c);
                    a7 = _mm256_fmadd_ps(a7, m, c);
                    a8 = _mm256_fmadd_ps(a8, m, c);
                    a9 = _mm256_fmadd_ps(a9, m, c);
                }
                __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                           _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
                sum = _mm256_add_ps(sum, _mm256_add_ps(a8, a9));
                benchmark::DoNotOptimize(sum);
            });
        }
        for (auto & t : th) t.join();
    }
    state.counters["GFLOP/s"] = benchmark::Counter(double(state.iterations()) * nt * kIters * 10 * 16 / 1e9,
                                                   benchmark::Counter::kIsRate);
}

// A plain triple loop over f32 on all threads (the straightforward implementation).
void BM_ref_scalar_matmul(benchmark::State & state) {
    const int64_t K = 1024, M = 256, N = 512;
    std::vector<float> w(K * M, 0.5f), x(K * N, 0.25f), d(M * N);
    const int nt = n_threads();
    for (auto _ : state) {
        std::vector<std::thread> th;
        for (int t = 0; t < nt; ++t) {
            th.emplace_back([&, t] {
                for (int64_t j = t; j < N; j += nt)
                    for (int64_t i = 0; i < M; ++i) {
                        float s = 0;
                        for (int64_t k = 0; k < K; ++k) s += w[i * K + k] * x[j * K + k];
                        d[j * M + i] = s;
                    }
            });
        }
        for (auto & t : th) t.join();
        benchmark::DoNotOptimize(d.data());
    }
    state.counters["GFLOP/s"] = benchmark::Counter(double(state.iterations()) * 2.0 * K * M * N / 1e9,
                                                   benchmark::Counter::kIsRate);
}

// ---- the kernel ----

void BM_mul_mat_vec(benchmark::State & state) {
    const ggml_type type = static_cast<ggml_type>(state.range(0));
    if (!type_usable(type)) {
        state.SkipWithError("type has no registered dot product");
        return;
    }
    const int64_t m = static_cast<int64_t>(kWeightBytes / ggml_row_size(type, kK));
    MulMat mm(type, kK, m, 1);
    for (auto _ : state) mm.run();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ggml_nbytes(mm.w)));
    state.SetLabel(ggml_type_name(type));
}

void BM_mul_mat_512(benchmark::State & state) {
    const ggml_type type = static_cast<ggml_type>(state.range(0));
    if (!type_usable(type)) {
        state.SkipWithError("type has no registered dot product");
        return;
    }
    const int64_t m = 1024, n = 512;
    MulMat mm(type, kK, m, n);
    for (auto _ : state) mm.run();
    state.counters["GFLOP/s"] = benchmark::Counter(double(state.iterations()) * 2.0 * kK * m * n / 1e9,
                                                   benchmark::Counter::kIsRate);
    state.SetLabel(ggml_type_name(type));
}

const int kTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K};

void types(benchmark::internal::Benchmark * b) {
    for (int t : kTypes) b->Arg(t);
}

BENCHMARK(BM_ref_stream_read)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_mul_mat_vec)->Apply(types)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ref_fma_peak)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ref_scalar_matmul)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mul_mat_512)->Apply(types)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
