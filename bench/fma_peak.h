// The machine's fused multiply-add peak, measured in the run that quotes it: twelve independent
// chains per thread in named registers, so that the loop is bound by the FMA units and not by
// loads, stores or latency.
#pragma once

#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace lectern_bench {

// Times a fixed amount of register-only multiply-add work and turns it into a rate that other
// figures can be set against. Both chain functions run the same loop at their own register width
// and return a value folded from the chains, so the work cannot be dropped as unused.
// fma_peak_gflops starts one of them on each thread, joins them all and divides the known
// operation count by the wall time. That count assumes twelve chains of kPeakIters steps, as do
// callers that time fma_chains_256 directly, so these must change together.
constexpr int64_t kPeakIters = 1 << 22;

// Each chain starts from a different value, which keeps the compiler from merging twelve equal
// computations into one.
inline float fma_chains_256() {
    __m256 a0 = _mm256_set1_ps(0.000f), a1 = _mm256_set1_ps(0.001f), a2 = _mm256_set1_ps(0.002f);
    __m256 a3 = _mm256_set1_ps(0.003f), a4 = _mm256_set1_ps(0.004f), a5 = _mm256_set1_ps(0.005f);
    __m256 a6 = _mm256_set1_ps(0.006f), a7 = _mm256_set1_ps(0.007f), a8 = _mm256_set1_ps(0.008f);
    __m256 a9 = _mm256_set1_ps(0.009f), a10 = _mm256_set1_ps(0.010f), a11 = _mm256_set1_ps(0.011f);
    // With these constants x = x * m + c settles towards 1, so values neither overflow nor fade
    // into slow denormals. The twelve chains plus m and c take 14 of the 16 AVX registers, leaving
    // no need to spill.
    const __m256 m = _mm256_set1_ps(0.9999f), c = _mm256_set1_ps(0.0001f);
    for (int64_t i = 0; i < kPeakIters; ++i) {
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
        a10 = _mm256_fmadd_ps(a10, m, c);
        a11 = _mm256_fmadd_ps(a11, m, c);
    }
    __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                               _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
    sum = _mm256_add_ps(sum, _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
    return _mm256_cvtss_f32(sum);
}

// The target attribute lets this compile without AVX-512 enabled for the whole build; callers must
// check the processor before running it.
__attribute__((target("avx512f"))) inline float fma_chains_512() {
    __m512 a0 = _mm512_set1_ps(0.000f), a1 = _mm512_set1_ps(0.001f), a2 = _mm512_set1_ps(0.002f);
    __m512 a3 = _mm512_set1_ps(0.003f), a4 = _mm512_set1_ps(0.004f), a5 = _mm512_set1_ps(0.005f);
    __m512 a6 = _mm512_set1_ps(0.006f), a7 = _mm512_set1_ps(0.007f), a8 = _mm512_set1_ps(0.008f);
    __m512 a9 = _mm512_set1_ps(0.009f), a10 = _mm512_set1_ps(0.010f), a11 = _mm512_set1_ps(0.011f);
    const __m512 m = _mm512_set1_ps(0.9999f), c = _mm512_set1_ps(0.0001f);
    for (int64_t i = 0; i < kPeakIters; ++i) {
        a0 = _mm512_fmadd_ps(a0, m, c);
        a1 = _mm512_fmadd_ps(a1, m, c);
        a2 = _mm512_fmadd_ps(a2, m, c);
        a3 = _mm512_fmadd_ps(a3, m, c);
        a4 = _mm512_fmadd_ps(a4, m, c);
        a5 = _mm512_fmadd_ps(a5, m, c);
        a6 = _mm512_fmadd_ps(a6, m, c);
        a7 = _mm512_fmadd_ps(a7, m, c);
        a8 = _mm512_fmadd_ps(a8, m, c);
        a9 = _mm512_fmadd_ps(a9, m, c);
        a10 = _mm512_fmadd_ps(a10, m, c);
        a11 = _mm512_fmadd_ps(a11, m, c);
    }
    __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                               _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7)));
    sum = _mm512_add_ps(sum, _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11)));
    alignas(64) float v[16];
    _mm512_store_ps(v, sum);
    return v[0] + v[15];
}

// GFLOP/s of n_threads threads each running the chains of one register width (256 or 512) once,
// best of `repeats`.
inline double fma_peak_gflops(int width, int n_threads, int repeats = 3) {
    double best = 0;
    for (int r = 0; r < repeats; ++r) {
        volatile float sink = 0;
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> th;
        for (int t = 0; t < n_threads; ++t) {
            th.emplace_back([width, &sink] { sink = width == 512 ? fma_chains_512() : fma_chains_256(); });
        }
        // Joining comes before the clock is read, so thread start-up and the slowest thread count
        // in the time.
        for (auto & t : th) t.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // width / 32 is the float lanes and 2 counts the multiply and the add: 4 threads at 256
        // bits give 4 * 4194304 * 12 * 8 * 2, about 3.22 GFLOP.
        const double flops = double(n_threads) * double(kPeakIters) * 12 * (width / 32) * 2;
        if (flops / s / 1e9 > best) best = flops / s / 1e9;
    }
    return best;
}

}  // namespace lectern_bench
