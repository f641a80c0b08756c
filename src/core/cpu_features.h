// The processor's vector extensions, as the kernels choose between their paths at run time. The
// library is built for AVX2 with FMA and F16C; the AVX-512 kernels sit in their own units, built
// for those instructions alone, and run only where the processor and the operating system
// support them. Every AVX-512 kernel gives the same bits as its AVX2 counterpart.
#pragma once

namespace lectern::core::cpu {

// AVX-512 F, BW, DQ, VL and VNNI, with the upper vector state enabled by the operating system,
// and not turned off (LECTERN_CPU_AVX2=1 in the environment, read once, or force_avx2).
bool use_avx512();

// Makes use_avx512() false from now on (on = true) or what the processor supports (on = false):
// the seam through which tests and benchmarks compare the two paths. Not for use while products
// run on other threads.
void force_avx2(bool on);

}  // namespace lectern::core::cpu
