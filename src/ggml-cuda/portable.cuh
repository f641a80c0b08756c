// What every device unit of the CUDA backend includes first. The same source builds two ways:
// with nvcc for the device, and with the host compiler against the CPU emulator of the test
// suites (tests/cuda-emu), which runs each GPU thread as a fiber. Device code therefore keeps to
// the forms below:
//
// - launches through GGML_CUDA_LAUNCH(grid, block, shared bytes, stream, kernel)(arguments);
// - block-shared memory through GGML_CUDA_SHARED(type, name, [extents]) and
//   ggml_cuda_dynamic_shared<T>() (the emulator poisons each block's copy with NaN bytes);
// - per-thread maths as __host__ __device__ functions (LECTERN_HD from core/portable.h), so the
//   CPU kernels and the device kernels share one definition;
// - choices by device generation through GGML_CUDA_ARCH (100 x major + 10 x minor of the
//   architecture being compiled; 0 in nvcc's host pass, where run-time choices use the device's
//   own compute capability). In an emulated build it is the architecture of the code the running
//   kernel's device takes from the shipped architecture list (0 outside kernels), a run-time value:
//   device code branches on it with if (if constexpr where the body must not be compiled at all
//   for other generations), never with #if.
//
// Kernel index arithmetic is 32-bit signed, so every launcher checks with ggml_cuda_fits_i32 that
// the counts and byte offsets it hands a kernel stay below 2^31 before it launches.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "core/portable.h"
#include "ggml.h"

#if defined(__CUDACC__)

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#define GGML_CUDA_EMULATED 0
#if defined(__CUDA_ARCH__)
#define GGML_CUDA_ARCH __CUDA_ARCH__
#else
#define GGML_CUDA_ARCH 0
#endif

#define GGML_CUDA_LAUNCH(grid, block, shared, stream, ...) __VA_ARGS__<<<(grid), (block), (shared), (stream)>>>
#define GGML_CUDA_SHARED(type, name, ...) __shared__ type name __VA_ARGS__

template <typename T>
static __device__ __forceinline__ T * ggml_cuda_dynamic_shared() {
    extern __shared__ __align__(16) unsigned char ggml_cuda_dynamic_shared_bytes[];
    return reinterpret_cast<T *>(ggml_cuda_dynamic_shared_bytes);
}

#elif defined(LECTERN_CUDA_EMU)

#include "cuda-emu/launch/launch.h"

#define GGML_CUDA_EMULATED 1
#define GGML_CUDA_ARCH (::cuda_emu::running_arch())

#define GGML_CUDA_LAUNCH(grid, block, shared, stream, ...) \
    ::cuda_emu::make_launcher(#__VA_ARGS__, __VA_ARGS__, (grid), (block), (shared), (stream))

// Each declaration site (and each instantiation of a template around it) has its own tag; the
// emulator places the array in the running block's shared memory on the first reach.
#define GGML_CUDA_SHARED(type, name, ...)                                                          \
    using name##_ggml_cuda_shared_t = type __VA_ARGS__;                                            \
    static char name##_ggml_cuda_shared_tag;                                                       \
    name##_ggml_cuda_shared_t & name = *static_cast<name##_ggml_cuda_shared_t *>(::cuda_emu::block_shared( \
        &name##_ggml_cuda_shared_tag, sizeof(name##_ggml_cuda_shared_t), alignof(name##_ggml_cuda_shared_t), #name))

template <typename T>
static inline T * ggml_cuda_dynamic_shared() {
    return static_cast<T *>(::cuda_emu::dynamic_shared());
}

#else
#error "device code builds with nvcc, or with the host compiler against the emulator (LECTERN_CUDA_EMU)"
#endif

#define WARP_SIZE 32

// Four-way signed byte dot product with 32-bit accumulation: c plus the products of the four
// byte pairs of a and b.
static __host__ __device__ __forceinline__ int ggml_cuda_dp4a(const int a, const int b, int c) {
#if (defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 610) || GGML_CUDA_EMULATED
    return __dp4a(a, b, c);
#else
    const int8_t * a8 = reinterpret_cast<const int8_t *>(&a);
    const int8_t * b8 = reinterpret_cast<const int8_t *>(&b);
    return (int) ((unsigned) c + (unsigned) (a8[0] * b8[0] + a8[1] * b8[1] + a8[2] * b8[2] + a8[3] * b8[3]));
#endif
}

// Butterfly reductions over the 32 lanes of a warp (distances 16, 8, 4, 2, 1): every lane ends
// with the warp's total or maximum.
static __device__ __forceinline__ float warp_reduce_sum(float x) {
#pragma unroll
    for (int mask = 16; mask > 0; mask >>= 1) {
        x += __shfl_xor_sync(0xffffffff, x, mask, 32);
    }
    return x;
}

static __device__ __forceinline__ float2 warp_reduce_sum(float2 a) {
#pragma unroll
    for (int mask = 16; mask > 0; mask >>= 1) {
        a.x += __shfl_xor_sync(0xffffffff, a.x, mask, 32);
        a.y += __shfl_xor_sync(0xffffffff, a.y, mask, 32);
    }
    return a;
}

static __device__ __forceinline__ float warp_reduce_max(float x) {
#pragma unroll
    for (int mask = 16; mask > 0; mask >>= 1) {
        x = fmaxf(x, __shfl_xor_sync(0xffffffff, x, mask, 32));
    }
    return x;
}

// Host side of a launcher: whether every value lies in [0, INT_MAX], the range of the kernels'
// 32-bit signed index arithmetic.
static inline bool ggml_cuda_fits_i32(int64_t v) { return v >= 0 && v <= INT_MAX; }

template <typename... V>
static inline bool ggml_cuda_fits_i32(int64_t v, V... rest) {
    return ggml_cuda_fits_i32(v) && ggml_cuda_fits_i32(rest...);
}

// A launch whose geometry a caller chose (ggml_cuda_launch_dims of flatten.h).
#define GGML_CUDA_LAUNCH_DIMS(dims, stream, ...)                                                              \
    GGML_CUDA_LAUNCH(dim3((dims).grid[0], (dims).grid[1], (dims).grid[2]),                                  \
                     dim3((dims).block[0], (dims).block[1], (dims).block[2]), (dims).shared_bytes, stream,  \
                     __VA_ARGS__)
