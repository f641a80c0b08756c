// Build-feature queries: what this build uses and this machine runs.
#include "ggml.h"

#if defined(__clang__)
#include <cpuid.h>
#endif

namespace {

inline int cpu_supports_avx() { return __builtin_cpu_supports("avx") ? 1 : 0; }

}  // namespace

int ggml_cpu_has_avx(void) {
#if defined(__AVX__)
    return cpu_supports_avx();
#else
    return 0;
#endif
}

int ggml_cpu_has_avx_vnni(void) {
#if defined(__AVXVNNI__)
    return __builtin_cpu_supports("avxvnni") ? 1 : 0;
#else
    return 0;
#endif
}

int ggml_cpu_has_avx2(void) {
#if defined(__AVX2__)
    return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    return 0;
#endif
}

int ggml_cpu_has_avx512(void) {
#if defined(__AVX512F__)
    return __builtin_cpu_supports("avx512f") ? 1 : 0;
#else
    return 0;
#endif
}

int ggml_cpu_has_avx512_vbmi(void) {
#if defined(__AVX512VBMI__)
    return __builtin_cpu_supports("avx512vbmi") ? 1 : 0;
#else
    return 0;
#endif
}

int ggml_cpu_has_avx512_vnni(void) {
#if defined(__AVX512VNNI__)
    return __builtin_cpu_supports("avx512vnni") ? 1 : 0;
#else
    return 0;
#endif
}

int ggml_cpu_has_fma(void) {
#if defined(__FMA__)
    return __builtin_cpu_supports("fma") ? 1 : 0;
#else
    return 0;
#endif
}

int ggml_cpu_has_neon(void) { return 0; }
int ggml_cpu_has_arm_fma(void) { return 0; }
int ggml_cpu_has_metal(void) { return 0; }

#if defined(__F16C__) && defined(__clang__)
// Clang's __builtin_cpu_supports does not know "f16c": the same answer from CPUID, with the
// operating system saving the AVX registers as the instructions need.
static int cpu_has_f16c_cpuid(void) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const bool f16c = (c & bit_F16C) != 0, osxsave = (c & bit_OSXSAVE) != 0;
    if (!f16c || !osxsave) return 0;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6u) == 6u ? 1 : 0;
}
#endif

int ggml_cpu_has_f16c(void) {
#if defined(__F16C__) && defined(__clang__)
    return cpu_has_f16c_cpuid();
#elif defined(__F16C__)
    return __builtin_cpu_supports("f16c") ? 1 : 0;
#else
    return 0;
#endif
}

int ggml_cpu_has_fp16_va(void) { return 0; }
int ggml_cpu_has_wasm_simd(void) { return 0; }

// No BLAS library is linked into this build.
int ggml_cpu_has_blas(void) { return 0; }

int ggml_cpu_has_cublas(void) {
#if defined(GGML_USE_CUBLAS)
    return 1;
#else
    return 0;
#endif
}

int ggml_cpu_has_clblast(void) { return 0; }
int ggml_cpu_has_vulkan(void) { return 0; }

int ggml_cpu_has_gpublas(void) {
    return ggml_cpu_has_cublas() || ggml_cpu_has_clblast() || ggml_cpu_has_vulkan();
}

int ggml_cpu_has_sse3(void) {
#if defined(__SSE3__)
    return __builtin_cpu_supports("sse3") ? 1 : 0;
#else
    return 0;
#endif
}

int ggml_cpu_has_ssse3(void) {
#if defined(__SSSE3__)
    return __builtin_cpu_supports("ssse3") ? 1 : 0;
#else
    return 0;
#endif
}

int ggml_cpu_has_vsx(void) { return 0; }
