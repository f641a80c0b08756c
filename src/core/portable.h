// Marks for functions that both the host compiler and the CUDA compiler build: the scalar maths
// the CPU kernels and the device kernels share, so the CPU stays the device's oracle. The CUDA
// backend builds its device units with --use_fast_math, which contracts multiply-adds and uses
// the fast transcendental functions: device results agree with the CPU within the tolerances the
// device tests state, not bit for bit. A fused multiply-add the maths needs is written out, so it
// is one on both sides.
#pragma once

#if defined(__CUDACC__)
#define LECTERN_HD __host__ __device__
#else
#define LECTERN_HD
#endif

// A header-only function that a device unit may also call. Device code that the host compiler
// builds (LECTERN_DEVICE_UNIT: the CUDA emulator's) evaluates the plain maths functions in the
// device's fast forms; the functions are inlined into its kernels, so the host's own copies, and
// with them the CPU's results, stay the exact forms.
#if defined(LECTERN_DEVICE_UNIT) && !defined(__CUDACC__)
#define LECTERN_HDI inline __attribute__((always_inline))
#else
#define LECTERN_HDI LECTERN_HD inline
#endif
