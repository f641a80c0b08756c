// What this build uses and this machine runs, for the build-feature queries of every
// tensor-library generation: 1 when the instructions were compiled in and the processor (and
// operating system) supports them, else 0. Beside them, the choice the kernels make at run time
// between their AVX2 and AVX-512 paths.
#pragma once

namespace lectern::core {

int cpu_has_avx();
int cpu_has_avx_vnni();
int cpu_has_avx2();
int cpu_has_avx512();
int cpu_has_avx512_vbmi();
int cpu_has_avx512_vnni();
int cpu_has_fma();
int cpu_has_f16c();
int cpu_has_sse3();
int cpu_has_ssse3();

namespace cpu {

// The AVX-512 kernels of the matrix products: the library is built for AVX2 with FMA and F16C,
// and the AVX-512 kernels sit in their own units, built for those instructions alone. They run
// where the processor has AVX-512 F, BW, DQ, VL, VBMI and VNNI and the operating system saves the
// upper vector state, unless LECTERN_CPU_AVX2 is set (to anything but "" or "0") in the
// environment when first asked, or force_avx2 turned them off. Every AVX-512 kernel gives the
// bits of its AVX2 counterpart.
bool use_avx512();

// Makes use_avx512() false from now on (on = true), or what the processor supports again (on =
// false): the seam through which tests and benchmarks compare the two paths. Not for use while
// products run on other threads.
void force_avx2(bool on);

}  // namespace cpu

}  // namespace lectern::core
