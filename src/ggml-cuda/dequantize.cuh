// Pair dequantizers: two values of a block at a time, in 32-bit float, shared by the generic
// conversion kernel, the dequantizing matrix-vector products and row gathering. Each comes with
// qk (values per block) and qr (values per quant byte): with qr 2 the second value lies qk / 2
// positions after the first, with qr 1 it is the next one.
//
// They are host-and-device functions over the block records of core/quants, so the CPU can call
// the very code a kernel runs.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "core/quants/block_records.h"
#include "ggml-cuda/portable.cuh"

// A half held as its bit pattern, widened exactly.
static __host__ __device__ __forceinline__ float ggml_cuda_half_bits_to_float(const uint16_t h) {
#if defined(__CUDA_ARCH__)
    return __half2float(__ushort_as_half(h));
#else
    return lectern::core::fp16_to_fp32(h);
#endif
}

// Four bytes of a record (which has byte alignment), little-endian.
static __host__ __device__ __forceinline__ uint32_t ggml_cuda_load_u32_le(const uint8_t * p) {
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

typedef void (*dequantize_kernel_t)(const void * vx, const int64_t ib, const int iqs, float2 & v);

static __host__ __device__ __forceinline__ void dequantize_q4_0(const void * vx, const int64_t ib, const int iqs,
                                                                 float2 & v) {
    const block_q4_0 * x = static_cast<const block_q4_0 *>(vx);
    const float d = ggml_cuda_half_bits_to_float(x[ib].scale);
    const int vui = x[ib].codes[iqs];
    v.x = d * (float) ((vui & 0xF) - 8);
    v.y = d * (float) ((vui >> 4) - 8);
}

static __host__ __device__ __forceinline__ void dequantize_q4_1(const void * vx, const int64_t ib, const int iqs,
                                                                 float2 & v) {
    const block_q4_1 * x = static_cast<const block_q4_1 *>(vx);
    const float d = ggml_cuda_half_bits_to_float(x[ib].scale);
    const float m = ggml_cuda_half_bits_to_float(x[ib].min);
    const int vui = x[ib].codes[iqs];
    v.x = d * (float) (vui & 0xF) + m;
    v.y = d * (float) (vui >> 4) + m;
}

static __host__ __device__ __forceinline__ void dequantize_q5_0(const void * vx, const int64_t ib, const int iqs,
                                                                 float2 & v) {
    const block_q5_0 * x = static_cast<const block_q5_0 *>(vx);
    const float d = ggml_cuda_half_bits_to_float(x[ib].scale);
    const uint32_t qh = ggml_cuda_load_u32_le(x[ib].high_bits);
    // The fifth bits of values iqs and iqs + 16, moved to bit 4.
    const int xh_0 = ((qh >> iqs) << 4) & 0x10;
    const int xh_1 = (qh >> (iqs + 12)) & 0x10;
    v.x = d * (float) (((x[ib].codes[iqs] & 0xF) | xh_0) - 16);
    v.y = d * (float) (((x[ib].codes[iqs] >> 4) | xh_1) - 16);
}

static __host__ __device__ __forceinline__ void dequantize_q5_1(const void * vx, const int64_t ib, const int iqs,
                                                                 float2 & v) {
    const block_q5_1 * x = static_cast<const block_q5_1 *>(vx);
    const float d = ggml_cuda_half_bits_to_float(x[ib].scale);
    const float m = ggml_cuda_half_bits_to_float(x[ib].min);
    const uint32_t qh = ggml_cuda_load_u32_le(x[ib].high_bits);
    const int xh_0 = ((qh >> iqs) << 4) & 0x10;
    const int xh_1 = (qh >> (iqs + 12)) & 0x10;
    v.x = d * (float) ((x[ib].codes[iqs] & 0xF) | xh_0) + m;
    v.y = d * (float) ((x[ib].codes[iqs] >> 4) | xh_1) + m;
}

static __host__ __device__ __forceinline__ void dequantize_q8_0(const void * vx, const int64_t ib, const int iqs,
                                                                 float2 & v) {
    const block_q8_0 * x = static_cast<const block_q8_0 *>(vx);
    const float d = ggml_cuda_half_bits_to_float(x[ib].scale);
    v.x = d * (float) x[ib].codes[iqs + 0];
    v.y = d * (float) x[ib].codes[iqs + 1];
}

// An F16 array read as blocks of one value.
static __host__ __device__ __forceinline__ void convert_f16(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const uint16_t * x = static_cast<const uint16_t *>(vx);
    v.x = ggml_cuda_half_bits_to_float(x[ib + iqs + 0]);
    v.y = ggml_cuda_half_bits_to_float(x[ib + iqs + 1]);
}
