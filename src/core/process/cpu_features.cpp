#include "core/process/cpu_features.h"

#if defined(__clang__)
#include <cpuid.h>
#endif

namespace lectern::core {

int cpu_has_avx() {
#if defined(__AVX__)
    return __builtin_cpu_supports("avx") ? 1 : 0;
#else
    return 0;
#endif
}

int cpu_has_avx_vnni() {
#if defined(__AVXVNNI__)
    return __builtin_cpu_supports("avxvnni") ? 1 : 0;
#else
    return 0;
#endif
}

int cpu_has_avx2() {
#if defined(__AVX2__)
    return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    return 0;
#endif
}

int cpu_has_avx512() {
#if defined(__AVX512F__)
    return __builtin_cpu_supports("avx512f") ? 1 : 0;
#else
    return 0;
#endif
}

int cpu_has_avx512_vbmi() {
#if defined(__AVX512VBMI__)
    return __builtin_cpu_supports("avx512vbmi") ? 1 : 0;
#else
    return 0;
#endif
}

int cpu_has_avx512_vnni() {
#if defined(__AVX512VNNI__)
    return __builtin_cpu_supports("avx512vnni") ? 1 : 0;
#else
    return 0;
#endif
}

int cpu_has_fma() {
#if defined(__FMA__)
    return __builtin_cpu_supports("fma") ? 1 : 0;
#else
    return 0;
#endif
}

#if defined(__F16C__) && defined(__clang__)
// Clang's __builtin_cpu_supports does not know "f16c": the same answer from CPUID, with the
// operating system saving the AVX registers as the instructions need.
static int cpu_has_f16c_cpuid() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const bool f16c = (c & bit_F16C) != 0, osxsave = (c & bit_OSXSAVE) != 0;
    if (!f16c || !osxsave) return 0;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6u) == 6u ? 1 : 0;
}
#endif

int cpu_has_f16c() {
#if defined(__F16C__) && defined(__clang__)
    return cpu_has_f16c_cpuid();
#elif defined(__F16C__)
    return __builtin_cpu_supports("f16c") ? 1 : 0;
#else
    return 0;
#endif
}

int cpu_has_sse3() {
#if defined(__SSE3__)
    return __builtin_cpu_supports("sse3") ? 1 : 0;
#else
    return 0;
#endif
}

int cpu_has_ssse3() {
#if defined(__SSSE3__)
    return __builtin_cpu_supports("ssse3") ? 1 : 0;
#else
    return 0;
#endif
}

}  // namespace lectern::core
