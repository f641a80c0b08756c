/*
 * Reports instruction-set support in two independent ways. The cpu_has_ queries combine a
 * compile-time macro with a processor check on each call and share no state. The kernel choice
 * below them ignores those macros: it probes the processor and reads the environment once, on
 * first use, then keeps the result in one process-wide state that force_avx2 can change and
 * use_avx512 reads.
 */
#include "core/process/cpu_features.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    // xgetbv raises an invalid-opcode fault unless OSXSAVE is set, so this test must come first.
    if (!f16c || !osxsave) return 0;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Bits 1 and 2 are the SSE and AVX register state; both must be on.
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

namespace cpu {

namespace {

bool detect_avx512() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = (c >> 27) & 1;
    if (!osxsave) return false;
    // The operating system saves the opmask and the upper halves of all 32 vector registers.
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    // Bits 1 and 2 (SSE, AVX) and 5 to 7 (AVX-512) must all be set: with lo = 0x07 the mask leaves
    // 0x06, so the answer is false.
    if ((lo & 0xE6) != 0xE6) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool f = (b >> 16) & 1, dq = (b >> 17) & 1, bw = (b >> 30) & 1, vl = (b >> 31) & 1;
    const bool vbmi = (c >> 1) & 1, vnni = (c >> 11) & 1;
    return f && dq && bw && vl && vbmi && vnni;
}

bool env_forces_avx2() {
    const char * e = std::getenv("LECTERN_CPU_AVX2");
    return e != nullptr && std::strcmp(e, "") != 0 && std::strcmp(e, "0") != 0;
}

// Members initialise in declaration order, so supported must stay ahead of enabled, which reads
// it.
struct state {
    bool supported = detect_avx512();
    std::atomic<bool> enabled{supported && !env_forces_avx2()};
};

state & features() {
    static state s;
    return s;
}

}  // namespace

bool use_avx512() { return features().enabled.load(std::memory_order_relaxed); }

// The test of supported keeps force_avx2(false) from enabling AVX-512 where detection failed. The
// environment is not consulted again, so that call also overrides LECTERN_CPU_AVX2.
void force_avx2(bool on) { features().enabled.store(!on && features().supported, std::memory_order_relaxed); }

}  // namespace cpu

}  // namespace lectern::core
