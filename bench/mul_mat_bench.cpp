// Matrix products on all threads. Matrix-vector (token generation, memory-bound): weight bytes
// streamed per second beside a plain multi-threaded streaming read of a buffer as large.
// Matrix-matrix of 4096 x 4096 weights by 512 columns (prompt processing, compute-bound):
// GFLOP/s beside the machine's 256-bit and 512-bit FMA peaks and a straightforward scalar loop,
// all measured in the same run; a summary at the end prints each product's share of the peaks.
// Each product runs on the kernels the processor gets (path 0) and on the AVX2 kernels alone
// (path 1, core::cpu::force_avx2), whose results the former equal bit for bit. The products
// marked "mat*" take activations already in the dot-product type: the kernels alone, without
// the conversion of the input that precedes every product.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/process/cpu_features.h"
#include "ggml.h"
#include "ggml/compute.h"
#include "fma_peak.h"
#include "stream_reference.h"

namespace {

// All hardware threads, or LECTERN_BENCH_THREADS when set.
int n_threads() {
    if (const char * e = getenv("LECTERN_BENCH_THREADS")) return atoi(e) > 0 ? atoi(e) : 1;
    const unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 4;
}

// The figures of the run by name, for the summary.
std::map<std::string, double> & figures() {
    static std::map<std::string, double> f;
    return f;
}

// Seconds of wall time since an arbitrary start.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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
    ggml_context * ctx = nullptr;
    ggml_tensor * w = nullptr;
    ggml_tensor * x = nullptr;
    ggml_tensor * d = nullptr;
    ggml_cgraph g{};
    ggml_tensor * nodes[1];
    ggml_cplan plan{};
    std::vector<uint8_t> work;

    // src1 of type xtype (f32, or the weight type's dot-product type, which leaves nothing to
    // convert before the product).
    MulMat(ggml_type type, int64_t k, int64_t m, int64_t n, ggml_type xtype = GGML_TYPE_F32) {
        const size_t bytes = ggml_row_size(type, k) * size_t(m) + sizeof(float) * size_t(k * n + m * n) + (size_t(1) << 20);
        ggml_init_params p = {bytes, nullptr, false};
        ctx = ggml_init(p);
        w = ggml_new_tensor_2d(ctx, type, k, m);
        x = ggml_new_tensor_2d(ctx, xtype, k, n);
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
    ~MulMat() { ggml_free(ctx); }
    MulMat(const MulMat &) = delete;
    MulMat & operator=(const MulMat &) = delete;
    void run() { ggml_graph_compute(&g, &plan); }
};

// Path 1 forces the AVX2 kernels for the duration of a benchmark.
struct path_scope {
    explicit path_scope(int64_t path) { lectern::core::cpu::force_avx2(path == 1); }
    ~path_scope() { lectern::core::cpu::force_avx2(false); }
};
const char * path_name(int64_t path) {
    return path == 1 ? "avx2" : lectern::core::cpu::use_avx512() ? "avx512" : "avx2";
}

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
    double seconds = 0;
    for (auto _ : state) {
        const double t = reader.read(buf.data(), buf.size() * sizeof(float));
        state.SetIterationTime(t);
        seconds += t;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size() * sizeof(float)));
    figures()["read"] = double(state.iterations()) * double(buf.size() * sizeof(float)) / seconds / 1e9;
}

// range(0): the register width, 256 or 512 (skipped where the processor lacks AVX-512).
void BM_ref_fma_peak(benchmark::State & state) {
    const int width = static_cast<int>(state.range(0));
    if (width == 512 && !__builtin_cpu_supports("avx512f")) {
        state.SkipWithError("no AVX-512 on this processor");
        return;
    }
    const int nt = n_threads();
    double seconds = 0;
    for (auto _ : state) {
        const double t0 = now();
        std::vector<std::thread> th;
        for (int t = 0; t < nt; ++t) {
            th.emplace_back([width] {
                benchmark::DoNotOptimize(width == 512 ? lectern_bench::fma_chains_512() : lectern_bench::fma_chains_256());
            });
        }
        for (auto & t : th) t.join();
        seconds += now() - t0;
    }
    const double flops = double(state.iterations()) * nt * lectern_bench::kPeakIters * 12 * (width / 32) * 2;
    state.counters["GFLOP/s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
    figures()["peak" + std::to_string(width)] = flops / seconds / 1e9;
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

// range(0): the weight type, range(1): the path.
void BM_mul_mat_vec(benchmark::State & state) {
    const ggml_type type = static_cast<ggml_type>(state.range(0));
    if (!type_usable(type)) {
        state.SkipWithError("type has no registered dot product");
        return;
    }
    const path_scope path(state.range(1));
    const int64_t m = static_cast<int64_t>(kWeightBytes / ggml_row_size(type, kK));
    MulMat mm(type, kK, m, 1);
    double seconds = 0;
    for (auto _ : state) {
        const double t0 = now();
        mm.run();
        seconds += now() - t0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ggml_nbytes(mm.w)));
    state.SetLabel(std::string(ggml_type_name(type)) + " " + path_name(state.range(1)));
    figures()[std::string("vec ") + ggml_type_name(type) + " " + path_name(state.range(1))] =
        double(state.iterations()) * double(ggml_nbytes(mm.w)) / seconds / 1e9;
}

constexpr int64_t kRows512 = 4096, kCols512 = 512;

void BM_mul_mat_512(benchmark::State & state) {
    const ggml_type type = static_cast<ggml_type>(state.range(0));
    if (!type_usable(type)) {
        state.SkipWithError("type has no registered dot product");
        return;
    }
    const path_scope path(state.range(1));
    // range(2) = 1: the activations already in the dot-product type, so the figure is the
    // kernels' alone, without the conversion before the product.
    const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
    const ggml_type xtype = state.range(2) == 1 && type != GGML_TYPE_F32 ? tr.vec_dot_type : GGML_TYPE_F32;
    MulMat mm(type, kK, kRows512, kCols512, xtype);
    double seconds = 0;
    for (auto _ : state) {
        const double t0 = now();
        mm.run();
        seconds += now() - t0;
    }
    const double flops = double(state.iterations()) * 2.0 * kK * kRows512 * kCols512;
    state.counters["GFLOP/s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
    state.SetLabel(std::string(ggml_type_name(type)) + " " + path_name(state.range(1)));
    figures()[std::string(state.range(2) == 1 ? "mat* " : "mat ") + ggml_type_name(type) + " " + path_name(state.range(1))] =
        flops / seconds / 1e9;
}

const int kTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K};

void types(benchmark::internal::Benchmark * b) {
    for (int t : kTypes) {
        b->Args({t, 0, 0});
        b->Args({t, 1, 0});
    }
}

BENCHMARK(BM_ref_stream_read)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_mul_mat_vec)->Apply(types)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ref_fma_peak)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ref_scalar_matmul)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mul_mat_512)->Apply(types)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mul_mat_512)
    ->Name("BM_mul_mat_512_converted")
    ->Apply([](benchmark::internal::Benchmark * b) {
        for (int t : kTypes) {
            if (t == GGML_TYPE_F32) continue;
            b->Args({t, 0, 1});
            b->Args({t, 1, 1});
        }
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Each figure beside its reference of the same run: matrix-vector products against the plain
// read, matrix-matrix products against the FMA peaks.
void print_summary() {
    const auto & f = figures();
    auto get = [&f](const std::string & k) { auto it = f.find(k); return it == f.end() ? 0.0 : it->second; };
    const double read = get("read"), p256 = get("peak256"), p512 = get("peak512");
    printf("\nthreads %d; plain read %.1f GB/s; FMA peak 256-bit %.0f GFLOP/s, 512-bit %.0f GFLOP/s\n", n_threads(),
           read, p256, p512);
    for (const auto & [name, v] : f) {
        if (name.rfind("vec ", 0) == 0) {
            printf("%-22s %8.1f GB/s   %.2f of the read\n", name.c_str(), v, read > 0 ? v / read : 0.0);
        } else if (name.rfind("mat", 0) == 0) {
            // The share of the peak each product should reach (at four threads and up); q4_0's
            // integer products count their multiply-adds as f32 ones.
            const bool q4 = name.find("q4_0") != std::string::npos;
            const bool dense = q4 || name.find("f32") != std::string::npos || name.find("f16") != std::string::npos ||
                               name.find("q8_0") != std::string::npos;
            char target[48] = "";
            if (dense) std::snprintf(target, sizeof target, "   [target %.2f of the 256-bit]", q4 ? 0.80 : 0.70);
            printf("%-22s %8.0f GFLOP/s %.2f of the 512-bit peak, %.2f of the 256-bit%s\n", name.c_str(), v,
                   p512 > 0 ? v / p512 : 0.0, p256 > 0 ? v / p256 : 0.0, target);
        }
    }
}

}  // namespace

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
