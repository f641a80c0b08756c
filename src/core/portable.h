// Marks for functions that both the host compiler and the CUDA compiler build: the scalar maths
// the CPU kernels and the device kernels share, so the CPU stays the device's oracle. Device
// units are compiled with -fmad=false, the device side of the host's -ffp-contract=off: every
// operation rounds on its own on both sides, and a fused multiply-add is written out where one is
// meant.
#pragma once

#if defined(__CUDACC__)
#define LECTERN_HD __host__ __device__
#else
#define LECTERN_HD
#endif

// A header-only function that a device unit may also call.
#define LECTERN_HDI LECTERN_HD inline
