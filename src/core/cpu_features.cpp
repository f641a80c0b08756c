/*
 * Decides at first use whether the AVX-512 kernels may run, and keeps the answer in one
 * process-wide state. Detection and the environment set it once; afterwards use_avx512 only loads
 * an atomic flag, which force_avx2 can change.
 */
#include "core/cpu_features.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace lectern::core::cpu {

namespace {

bool detect_avx512() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = (c >> 27) & 1;
    // Must precede xgetbv, which faults when OSXSAVE is off.
    if (!osxsave) return false;
    // The operating system saves the opmask and the upper halves of all 32 vector registers.
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    if ((lo & 0xE6) != 0xE6) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool f = (b >> 16) & 1, dq = (b >> 17) & 1, bw = (b >> 30) & 1, vl = (b >> 31) & 1;
    const bool vnni = (c >> 11) & 1;
    return f && dq && bw && vl && vnni;
}

bool env_forces_avx2() {
    const char * e = std::getenv("LECTERN_CPU_AVX2");
    // Unset, empty and "0" all leave AVX-512 allowed.
    return e != nullptr && std::strcmp(e, "") != 0 && std::strcmp(e, "0") != 0;
}

struct state {
    // Declared before enabled, whose initializer reads it.
    bool supported = detect_avx512();
    std::atomic<bool> enabled{supported && !env_forces_avx2()};
};

state & features() {
    static state s;
    return s;
}

}  // namespace

bool use_avx512() { return features().enabled.load(std::memory_order_relaxed); }

void force_avx2(bool on) { features().enabled.store(!on && features().supported, std::memory_order_relaxed); }

}  // namespace lectern::core::cpu
