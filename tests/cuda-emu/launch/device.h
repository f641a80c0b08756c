// The device language for code that the host compiler builds against the emulator: the thread
// coordinates, block barriers, warp collectives, block-shared memory, atomics, halves and the
// fast-math intrinsics, with the device's rounding where the host's would differ. Every GPU
// thread of a launch runs as a fiber on one of the emulator's OS threads; the block of a fiber
// never leaves its OS thread, so "the current thread" is a per-OS-thread pointer that the
// scheduler sets at each switch.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/fp16.h"
#include "cuda-emu/launch/vector_types.h"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
// The declared bound (its first argument) is kept as that many one-byte no-ops at the kernel's
// entry, where the launch reads it back (template-dependent bounds included). clang takes only a
// literal count there, so its builds record no bound and launch as if none were declared.
#if defined(__clang__)
#define LECTERN_EMU_RECORDS_LAUNCH_BOUNDS 0
#define __launch_bounds__(...)
#else
#define LECTERN_EMU_RECORDS_LAUNCH_BOUNDS 1
#define __launch_bounds__(...) __attribute__((patchable_function_entry(::cuda_emu::launch_bound_nops(__VA_ARGS__), 0)))
#endif
#define __align__(n) alignas(n)
// Block-shared memory is declared with GGML_CUDA_SHARED (static) or ggml_cuda_dynamic_shared
// (dynamic), so the emulator can give each block its own poisoned copy.
#define __shared__ __shared___is_declared_through_GGML_CUDA_SHARED

namespace cuda_emu {

constexpr int launch_bound_nops(int max_threads, int = 0, int = 0) { return max_threads; }

struct block_state;
struct fiber;

// One GPU thread of a running block.
struct thread_ctx {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
    // Scheduler-private.
    block_state * block;
    int linear;  // x + y * Dx + z * Dx * Dy: the thread's place in its warp and block
    int state;
    fiber * carrier;
};

extern __thread thread_ctx * t_here;

[[noreturn]] void fail_outside_kernel(const char * what);

inline const thread_ctx & here(const char * what) {
    if (__builtin_expect(t_here == nullptr, 0)) {
        fail_outside_kernel(what);
    }
    return *t_here;
}

void syncthreads();
// Stops the launch as the device's trap does, with the kernel, block and thread named.
[[noreturn]] void trap(const char * why);
void * block_shared(const void * tag, size_t size, size_t align, const char * name = nullptr);
void * dynamic_shared();

enum class warp_op : int { shfl_idx, shfl_up, shfl_down, shfl_xor, sync, ballot, any, all };
uint64_t warp_collective(warp_op op, unsigned mask, uint64_t value, int param, int width);

template <typename T>
inline uint64_t to_lane_word(T v) {
    static_assert(sizeof(T) <= 8 && std::is_trivially_copyable<T>::value, "a warp shuffle moves at most 8 bytes");
    uint64_t w = 0;
    memcpy(&w, &v, sizeof v);
    return w;
}

template <typename T>
inline T from_lane_word(uint64_t w) {
    T v;
    memcpy(&v, &w, sizeof v);
    return v;
}

}  // namespace cuda_emu

#define threadIdx (::cuda_emu::here("threadIdx").thread_idx)
#define blockIdx (::cuda_emu::here("blockIdx").block_idx)
#define blockDim (::cuda_emu::here("blockDim").block_dim)
#define gridDim (::cuda_emu::here("gridDim").grid_dim)
constexpr int warpSize = 32;

inline void __syncthreads() { ::cuda_emu::syncthreads(); }

inline void __syncwarp(unsigned mask = 0xffffffffu) {
    ::cuda_emu::warp_collective(::cuda_emu::warp_op::sync, mask, 0, 0, 32);
}

template <typename T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = 32) {
    using namespace ::cuda_emu;
    return from_lane_word<T>(warp_collective(warp_op::shfl_idx, mask, to_lane_word(var), src_lane, width));
}

template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32) {
    using namespace ::cuda_emu;
    return from_lane_word<T>(warp_collective(warp_op::shfl_up, mask, to_lane_word(var), (int) delta, width));
}

template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32) {
    using namespace ::cuda_emu;
    return from_lane_word<T>(warp_collective(warp_op::shfl_down, mask, to_lane_word(var), (int) delta, width));
}

template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = 32) {
    using namespace ::cuda_emu;
    return from_lane_word<T>(warp_collective(warp_op::shfl_xor, mask, to_lane_word(var), lane_mask, width));
}

inline unsigned __ballot_sync(unsigned mask, int predicate) {
    return (unsigned) ::cuda_emu::warp_collective(::cuda_emu::warp_op::ballot, mask, predicate != 0, 0, 32);
}

inline int __any_sync(unsigned mask, int predicate) {
    return (int) ::cuda_emu::warp_collective(::cuda_emu::warp_op::any, mask, predicate != 0, 0, 32);
}

inline int __all_sync(unsigned mask, int predicate) {
    return (int) ::cuda_emu::warp_collective(::cuda_emu::warp_op::all, mask, predicate != 0, 0, 32);
}

// ---- halves ---------------------------------------------------------------------------------

struct __half {
    unsigned short x;
    __half() = default;
    __half(float f) : x(lectern::core::fp32_to_fp16_portable(f)) {}
    operator float() const { return lectern::core::fp16_to_fp32_portable(x); }
};
typedef __half half;

struct alignas(4) __half2 {
    __half x, y;
};
typedef __half2 half2;

inline __half __ushort_as_half(unsigned short u) {
    __half h;
    h.x = u;
    return h;
}
inline unsigned short __half_as_ushort(__half h) { return h.x; }
inline __half __float2half(float f) { return __half(f); }
inline __half __float2half_rn(float f) { return __half(f); }
inline float __half2float(__half h) { return (float) h; }
inline __half2 __halves2half2(__half a, __half b) { return __half2{a, b}; }
inline __half2 __floats2half2_rn(float a, float b) { return __half2{__half(a), __half(b)}; }
inline __half2 __float2half2_rn(float a) { return __half2{__half(a), __half(a)}; }
inline float2 __half22float2(__half2 h) { return float2{(float) h.x, (float) h.y}; }
inline float __low2float(__half2 h) { return (float) h.x; }
inline float __high2float(__half2 h) { return (float) h.y; }
inline __half __int2half_rn(int i) { return __half((float) i); }  // exact below 2^24, then one rounding
// The product of two halves is exact in single precision, so one rounding to half gives the
// device's correctly rounded half multiplication.
inline __half __hmul(__half a, __half b) { return __half((float) a * (float) b); }
inline __half2 __hmul2(__half2 a, __half2 b) { return __half2{__hmul(a.x, b.x), __hmul(a.y, b.y)}; }
inline __half2 __half2half2(__half a) { return __half2{a, a}; }

// ---- bit casts, integer intrinsics ------------------------------------------------------------

inline int __float_as_int(float f) { return (int) lectern::core::fp32_to_bits(f); }
inline unsigned __float_as_uint(float f) { return lectern::core::fp32_to_bits(f); }
inline float __int_as_float(int i) { return lectern::core::fp32_from_bits((uint32_t) i); }
inline float __uint_as_float(unsigned u) { return lectern::core::fp32_from_bits(u); }

inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz((unsigned) x); }
inline int __ffs(int x) { return __builtin_ffs(x); }

// Four-way signed byte dot product with 32-bit accumulation.
inline int __dp4a(int a, int b, int c) {
    const int8_t * a8 = reinterpret_cast<const int8_t *>(&a);
    const int8_t * b8 = reinterpret_cast<const int8_t *>(&b);
    // The accumulation wraps around as the device's does.
    return (int) ((unsigned) c + (unsigned) (a8[0] * b8[0] + a8[1] * b8[1] + a8[2] * b8[2] + a8[3] * b8[3]));
}

// Byte-wise signed subtraction, each byte saturated to [-128, 127].
inline int __vsubss4(int a, int b) {
    int r = 0;
    for (int k = 0; k < 4; ++k) {
        const int d = (int8_t) (a >> (8 * k)) - (int8_t) (b >> (8 * k));
        const int s = d < -128 ? -128 : (d > 127 ? 127 : d);
        r |= (s & 0xff) << (8 * k);
    }
    return r;
}

template <typename T>
inline T __ldg(const T * p) {
    return *p;
}

inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline int64_t min(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t max(int64_t a, int64_t b) { return a > b ? a : b; }
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }

// ---- fast-math intrinsics ---------------------------------------------------------------------
// The device's approximate instructions work in base 2 (ex2, lg2) on flushed operands; the
// emulator computes the same base-2 forms in single precision, so results differ from the
// device's by a few units in the last place, never in kind (infinities, zeros, NaNs agree).
// Kernels run with subnormals flushed to zero (MXCSR FTZ and DAZ), as device code built for
// fast single-precision arithmetic does.

namespace cuda_emu {
inline float fast_exp(float x) { return exp2f(x * 1.44269504088896341f); }
inline float fast_exp10(float x) { return exp2f(x * 3.32192809488736235f); }
inline float fast_log(float x) { return log2f(x) * 0.693147180559945309f; }
inline float fast_log10(float x) { return log2f(x) * 0.301029995663981195f; }
// The device's sine and cosine take the fraction of a turn of x / (2 pi) with the quotient rounded
// to single precision, then evaluate that fraction almost exactly: the error grows with |x|, by
// about |x| 2^-24 radians, which shows at long rotary positions (thousands of radians).
inline double fast_turn(float x) {
    const float r = x * 0.159154943091895336f;
    return 6.28318530717958648 * (double) (r - rintf(r));
}
inline float fast_sin(float x) { return (float) std::sin(fast_turn(x)); }
inline float fast_cos(float x) { return (float) std::cos(fast_turn(x)); }
inline void fast_sincos(float x, float * s, float * c) {
    *s = fast_sin(x);
    *c = fast_cos(x);
}
// Approximate division: a times the rounded reciprocal of b (two roundings), 0 for divisors of
// magnitude in (2^126, 2^128).
inline float fast_div(float a, float b) {
    if (std::fabs(b) > 8.50705917302346159e37f && std::isfinite(b)) {
        return 0.0f * a;
    }
    const float r = 1.0f / b;
    return a * r;
}
inline float fast_pow(float x, float y) { return exp2f(y * log2f(x)); }

// Device code built with fast maths (--use_fast_math, as every build of the backend is) has the
// plain single-precision functions replaced by the intrinsics above; so has the emulator's, inside
// a kernel while the fast-maths setting is on (LECTERN_CUDA_EMU_FAST_MATH, on unless "0"). Host
// code of a device unit, outside any kernel, keeps the C library's forms, as nvcc's host pass
// does. Plain single-precision division is the one replacement the emulator cannot make: it
// stays correctly rounded, within 2 units in the last place of the device's approximate one
// except for divisors above 2^126 (write __fdividef where those can occur).
extern bool g_fast_math;
inline bool fast_math_here() { return t_here != nullptr && g_fast_math; }
inline float plain_sinf(float x) { return fast_math_here() ? fast_sin(x) : (sinf)(x); }
inline float plain_cosf(float x) { return fast_math_here() ? fast_cos(x) : (cosf)(x); }
inline float plain_tanf(float x) { return fast_math_here() ? fast_div(fast_sin(x), fast_cos(x)) : (tanf)(x); }
inline void plain_sincosf(float x, float * s, float * c) {
    if (fast_math_here()) {
        fast_sincos(x, s, c);
    } else {
        *s = (sinf)(x);
        *c = (cosf)(x);
    }
}
inline float plain_expf(float x) { return fast_math_here() ? fast_exp(x) : (expf)(x); }
inline float plain_exp10f(float x) { return fast_math_here() ? fast_exp10(x) : (exp10f)(x); }
inline float plain_logf(float x) { return fast_math_here() ? fast_log(x) : (logf)(x); }
inline float plain_log10f(float x) { return fast_math_here() ? fast_log10(x) : (log10f)(x); }
inline float plain_powf(float x, float y) { return fast_math_here() ? fast_pow(x, y) : (powf)(x, y); }
}  // namespace cuda_emu

// The C library declares functions of these names, so they are macros here, defined after
// <cmath> has been read.
#define __expf(x) ::cuda_emu::fast_exp(x)
#define __exp10f(x) ::cuda_emu::fast_exp10(x)
#define __logf(x) ::cuda_emu::fast_log(x)
#define __log2f(x) log2f(x)
#define __log10f(x) ::cuda_emu::fast_log10(x)
#define __sinf(x) ::cuda_emu::fast_sin(x)
#define __cosf(x) ::cuda_emu::fast_cos(x)
#define __sincosf(x, s, c) ::cuda_emu::fast_sincos((x), (s), (c))
#define __tanf(x) ::cuda_emu::fast_div(::cuda_emu::fast_sin(x), ::cuda_emu::fast_cos(x))
#define __powf(x, y) ::cuda_emu::fast_pow((x), (y))
inline float __fdividef(float a, float b) { return ::cuda_emu::fast_div(a, b); }
#define sinf(x) ::cuda_emu::plain_sinf(x)
#define cosf(x) ::cuda_emu::plain_cosf(x)
#define tanf(x) ::cuda_emu::plain_tanf(x)
#define sincosf(x, s, c) ::cuda_emu::plain_sincosf((x), (s), (c))
#define expf(x) ::cuda_emu::plain_expf(x)
#define exp10f(x) ::cuda_emu::plain_exp10f(x)
#define logf(x) ::cuda_emu::plain_logf(x)
#define log10f(x) ::cuda_emu::plain_log10f(x)
#define powf(x, y) ::cuda_emu::plain_powf((x), (y))
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline float __frsqrt_rn(float x) { return 1.0f / sqrtf(x); }
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }  // NaN gives 0
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fadd_rn(float a, float b) { return a + b; }
inline int __float2int_rn(float x) { return (int) nearbyintf(x); }
inline int __float2int_rz(float x) { return (int) x; }
inline float __int2float_rn(int x) { return (float) x; }

// ---- atomics and fences -----------------------------------------------------------------------
// Blocks run on several OS threads at once, so these are real atomics.

inline int atomicAdd(int * p, int v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }
inline unsigned atomicAdd(unsigned * p, unsigned v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }
inline unsigned long long atomicAdd(unsigned long long * p, unsigned long long v) {
    return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
inline float atomicAdd(float * p, float v) {
    unsigned * u = reinterpret_cast<unsigned *>(p);
    unsigned old = __atomic_load_n(u, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(u, &old, __float_as_uint(__uint_as_float(old) + v), true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
    return __uint_as_float(old);
}
inline int atomicMax(int * p, int v) {
    int old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (old < v && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}
inline int atomicMin(int * p, int v) {
    int old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (old > v && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}
inline int atomicCAS(int * p, int expected, int desired) {
    __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return expected;
}
inline unsigned atomicCAS(unsigned * p, unsigned expected, unsigned desired) {
    __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return expected;
}
inline int atomicExch(int * p, int v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
