// Integer dot products of weight blocks with activations in the device's q8_1 form, the per-thread
// maths of the quantized matrix-vector kernels (and, through the word-level bodies, of the tiled
// matrix-matrix kernels). Each vec_dot_*_q8_1 returns the contribution of one thread's part of a
// weight block: summed over the qi / vdr threads of the block it is the dot product of the
// dequantized block with d8 times the q8 values. The affine offsets of the formats are folded into
// one term per q8_1 block (its stored sum s8, or a byte dot against 0x01010101), not per value.
//
// Host-and-device functions, so the CPU can call exactly what a kernel runs.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/quants/block_records.h"
#include "ggml-cuda/dequantize.cuh"
#include "ggml-cuda/iq2_tables.cuh"
#include "ggml-cuda/portable.cuh"

// The activations on the device: 32 values quantized to int8 with d = amax / 127, and d and the
// sum of the 32 unquantized values as a pair of halves (36 bytes; the host's q8_1 record holds
// floats and is a different layout).
typedef struct {
    half2 ds;      // d, s
    int8_t qs[QK8_1];
} block_q8_1_cuda;
static_assert(sizeof(block_q8_1_cuda) == 36, "device q8_1 block of 36 bytes");

// Values per byte of the low bits (qr) and 32-bit words of low bits per block (qi).
#define QR8_1 1
#define QI8_1 (QK8_1 / (4 * QR8_1))
#define QR4_0 2
#define QI4_0 (QK4_0 / (4 * QR4_0))
#define QR4_1 2
#define QI4_1 (QK4_1 / (4 * QR4_1))
#define QR5_0 2
#define QI5_0 (QK5_0 / (4 * QR5_0))
#define QR5_1 2
#define QI5_1 (QK5_1 / (4 * QR5_1))
#define QR8_0 1
#define QI8_0 (QK8_0 / (4 * QR8_0))
#define QR2_K 4
#define QI2_K (QK_K / (4 * QR2_K))
#define QR3_K 4
#define QI3_K (QK_K / (4 * QR3_K))
#define QR4_K 2
#define QI4_K (QK_K / (4 * QR4_K))
#define QR5_K 2
#define QI5_K (QK_K / (4 * QR5_K))
#define QR6_K 2
#define QI6_K (QK_K / (4 * QR6_K))
#define QR2_XXS 8
#define QI2_XXS (QK_K / (4 * QR2_XXS))
#define QR2_XS 8
#define QI2_XS (QK_K / (4 * QR2_XS))

// Words one matrix-vector dot call handles.
#define VDR_Q4_0_Q8_1_MMVQ 2
#define VDR_Q4_1_Q8_1_MMVQ 2
#define VDR_Q5_0_Q8_1_MMVQ 2
#define VDR_Q5_1_Q8_1_MMVQ 2
#define VDR_Q8_0_Q8_1_MMVQ 2
#define VDR_Q2_K_Q8_1_MMVQ 1
#define VDR_Q3_K_Q8_1_MMVQ 1
#define VDR_Q4_K_Q8_1_MMVQ 2
#define VDR_Q5_K_Q8_1_MMVQ 2
#define VDR_Q6_K_Q8_1_MMVQ 1
#define VDR_IQ2_XXS_Q8_1_MMVQ 1
#define VDR_IQ2_XS_Q8_1_MMVQ 1

typedef float (*vec_dot_q_cuda_t)(const void * __restrict__ vbq, const block_q8_1_cuda * __restrict__ bq8_1,
                                  const int & iqs);

// ---- word access ---------------------------------------------------------------------------------

// Word i32 of data that is only 2-byte aligned (the weight records of odd half counts). The
// emulator runs the device's typed loads, so it sees the alignment they need.
static __host__ __device__ __forceinline__ int get_int_b2(const void * x, const int i32) {
#if defined(__CUDA_ARCH__) || GGML_CUDA_EMULATED
    const uint16_t * x16 = static_cast<const uint16_t *>(x);
    return (int) ((uint32_t) x16[2 * i32] | ((uint32_t) x16[2 * i32 + 1] << 16));
#else
    int v;
    memcpy(&v, static_cast<const uint8_t *>(x) + 4 * i32, 4);
    return v;
#endif
}

// Word i32 of 4-byte aligned data.
static __host__ __device__ __forceinline__ int get_int_b4(const void * x, const int i32) {
#if defined(__CUDA_ARCH__) || GGML_CUDA_EMULATED
    return static_cast<const int *>(x)[i32];
#else
    int v;
    memcpy(&v, static_cast<const uint8_t *>(x) + 4 * i32, 4);
    return v;
#endif
}

static __host__ __device__ __forceinline__ float ggml_cuda_low_half(const half2 h) { return __low2float(h); }
static __host__ __device__ __forceinline__ float ggml_cuda_high_half(const half2 h) { return __high2float(h); }

// The pair (d, m) or (d, dmin) of halves at the start of a record.
static __host__ __device__ __forceinline__ float2 ggml_cuda_half_pair(const uint16_t a, const uint16_t b) {
    return make_float2(ggml_cuda_half_bits_to_float(a), ggml_cuda_half_bits_to_float(b));
}

static __host__ __device__ __forceinline__ int ggml_cuda_vsubss4(const int a, const int b) {
#if defined(__CUDA_ARCH__)
    return __vsubss4(a, b);
#else
    uint32_t r = 0;
    for (int k = 0; k < 4; ++k) {
        const int d = (int8_t) (a >> (8 * k)) - (int8_t) (b >> (8 * k));
        const int s = d < -128 ? -128 : (d > 127 ? 127 : d);
        r |= (uint32_t) (s & 0xff) << (8 * k);
    }
    return (int) r;
#endif
}

// ---- word-level bodies, shared with the tiled kernels --------------------------------------------

// q4_0: sumi over vdr words of nibbles; the -8 offset as one s8 term per q8_1 block share.
template <int vdr>
static __host__ __device__ __forceinline__ float vec_dot_q4_0_q8_1_impl(const int * v, const int * u, const float d4,
                                                                        const float2 ds8) {
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < vdr; ++i) {
        const int vi0 = (v[i] >> 0) & 0x0F0F0F0F;
        const int vi1 = (v[i] >> 4) & 0x0F0F0F0F;
        sumi = ggml_cuda_dp4a(vi0, u[2 * i + 0], sumi);
        sumi = ggml_cuda_dp4a(vi1, u[2 * i + 1], sumi);
    }
    return d4 * (sumi * ds8.x - (8 * vdr / QI4_0) * ds8.y);
}

template <int vdr>
static __host__ __device__ __forceinline__ float vec_dot_q4_1_q8_1_impl(const int * v, const int * u, const float2 dm4,
                                                                        const float2 ds8) {
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < vdr; ++i) {
        const int vi0 = (v[i] >> 0) & 0x0F0F0F0F;
        const int vi1 = (v[i] >> 4) & 0x0F0F0F0F;
        sumi = ggml_cuda_dp4a(vi0, u[2 * i + 0], sumi);
        sumi = ggml_cuda_dp4a(vi1, u[2 * i + 1], sumi);
    }
    const float d4d8 = dm4.x * ds8.x;
    const float m4s8 = dm4.y * ds8.y;
    // The block's threads share the m x s8 term.
    return sumi * d4d8 + m4s8 / (QI8_1 / (vdr * QR4_1));
}

// The four low-nibble and four high-nibble values of word vl with their fifth bits from vh (bit b
// for byte b of the low nibbles, bit 16 + b for the high nibbles), as two words of 5-bit bytes.
static __host__ __device__ __forceinline__ void q5_expand(const int vl, const int vh, int & lo, int & hi) {
    const uint32_t l = (uint32_t) vl, h = (uint32_t) vh;
    uint32_t v0 = (l >> 0) & 0x0F0F0F0Fu;
    v0 |= (h << 4) & 0x00000010u;
    v0 |= (h << 11) & 0x00001000u;
    v0 |= (h << 18) & 0x00100000u;
    v0 |= (h << 25) & 0x10000000u;
    uint32_t v1 = (l >> 4) & 0x0F0F0F0Fu;
    v1 |= (h >> 12) & 0x00000010u;
    v1 |= (h >> 5) & 0x00001000u;
    v1 |= (h << 2) & 0x00100000u;
    v1 |= (h << 9) & 0x10000000u;
    lo = (int) v0;
    hi = (int) v1;
}

template <int vdr>
static __host__ __device__ __forceinline__ float vec_dot_q5_0_q8_1_impl(const int * vl, const int * vh, const int * u,
                                                                        const float d5, const float2 ds8) {
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < vdr; ++i) {
        int v0, v1;
        q5_expand(vl[i], vh[i], v0, v1);
        sumi = ggml_cuda_dp4a(v0, u[2 * i + 0], sumi);
        sumi = ggml_cuda_dp4a(v1, u[2 * i + 1], sumi);
    }
    return d5 * (sumi * ds8.x - (16 * vdr / QI5_0) * ds8.y);
}

template <int vdr>
static __host__ __device__ __forceinline__ float vec_dot_q5_1_q8_1_impl(const int * vl, const int * vh, const int * u,
                                                                        const float2 dm5, const float2 ds8) {
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < vdr; ++i) {
        int v0, v1;
        q5_expand(vl[i], vh[i], v0, v1);
        sumi = ggml_cuda_dp4a(v0, u[2 * i + 0], sumi);
        sumi = ggml_cuda_dp4a(v1, u[2 * i + 1], sumi);
    }
    const float d5d8 = dm5.x * ds8.x;
    const float m5s8 = dm5.y * ds8.y;
    return sumi * d5d8 + m5s8 / (QI5_1 / vdr);
}

template <int vdr>
static __host__ __device__ __forceinline__ float vec_dot_q8_0_q8_1_impl(const int * v, const int * u, const float d8_0,
                                                                        const float d8_1) {
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < vdr; ++i) {
        sumi = ggml_cuda_dp4a(v[i], u[i], sumi);
    }
    return d8_0 * d8_1 * sumi;
}

// q2_K, one word of 2-bit values against the four q8_1 blocks its four shifts reach.
static __host__ __device__ __forceinline__ float vec_dot_q2_K_q8_1_impl_mmvq(const int v, const int * u,
                                                                             const uint8_t * scales, const float2 dm2,
                                                                             const float * d8) {
    float sumf_d = 0.0f;
    float sumf_m = 0.0f;
#pragma unroll
    for (int i = 0; i < QR2_K; ++i) {
        const int sc = scales[2 * i];
        const int vi = (v >> (2 * i)) & 0x03030303;
        sumf_d += d8[i] * (ggml_cuda_dp4a(vi, u[i], 0) * (sc & 0xF));
        const int m = sc >> 4;
        const int mi = m | (m << 8) | (m << 16) | (m << 24);
        sumf_m += d8[i] * ggml_cuda_dp4a(mi, u[i], 0);
    }
    return dm2.x * sumf_d - dm2.y * sumf_m;
}

// The 6-bit scale isc of a q3_K block, minus 32.
static __host__ __device__ __forceinline__ int q3_K_signed_scale(const uint8_t * scales, const int isc) {
    const int sc_low = (scales[isc % 8] >> (4 * (isc / 8))) & 0xF;
    const int sc_high = ((scales[8 + isc % 4] >> (2 * (isc / 4))) << 4) & 0x30;
    return (sc_low | sc_high) - 32;
}

static __host__ __device__ __forceinline__ float vec_dot_q3_K_q8_1_impl_mmvq(const int vl, const int vh, const int * u,
                                                                             const uint8_t * scales,
                                                                             const int scale_offset, const float d3,
                                                                             const float * d8) {
    float sumf = 0.0f;
#pragma unroll
    for (int i = 0; i < QR3_K; ++i) {
        const int sc = q3_K_signed_scale(scales, scale_offset + 2 * i);
        const int vil = (vl >> (2 * i)) & 0x03030303;
        const int vih = (int) ((((uint32_t) vh >> i) << 2) & 0x04040404u);
        const int vi = ggml_cuda_vsubss4(vil, vih);
        sumf += d8[i] * (ggml_cuda_dp4a(vi, u[i], 0) * sc);
    }
    return d3 * sumf;
}

static __host__ __device__ __forceinline__ float vec_dot_q4_K_q8_1_impl_vmmq(const int * v, const int * u,
                                                                             const uint8_t * sc, const uint8_t * m,
                                                                             const float2 dm4, const float * d8) {
    float sumf_d = 0.0f;
    float sumf_m = 0.0f;
#pragma unroll
    for (int i = 0; i < QR4_K; ++i) {
        const int v0i = (v[0] >> (4 * i)) & 0x0F0F0F0F;
        const int v1i = (v[1] >> (4 * i)) & 0x0F0F0F0F;
        const int dot1 = ggml_cuda_dp4a(v1i, u[2 * i + 1], ggml_cuda_dp4a(v0i, u[2 * i + 0], 0));
        const int dot2 = ggml_cuda_dp4a(0x01010101, u[2 * i + 1], ggml_cuda_dp4a(0x01010101, u[2 * i + 0], 0));
        sumf_d += d8[i] * (dot1 * sc[i]);
        sumf_m += d8[i] * (dot2 * m[i]);
    }
    return dm4.x * sumf_d - dm4.y * sumf_m;
}

static __host__ __device__ __forceinline__ float vec_dot_q5_K_q8_1_impl_vmmq(const int * vl, const int * vh,
                                                                             const int * u, const uint8_t * sc,
                                                                             const uint8_t * m, const float2 dm5,
                                                                             const float * d8) {
    float sumf_d = 0.0f;
    float sumf_m = 0.0f;
#pragma unroll
    for (int i = 0; i < QR5_K; ++i) {
        const int vl0i = (vl[0] >> (4 * i)) & 0x0F0F0F0F;
        const int vl1i = (vl[1] >> (4 * i)) & 0x0F0F0F0F;
        const int vh0i = (int) ((((uint32_t) vh[0] >> i) << 4) & 0x10101010u);
        const int vh1i = (int) ((((uint32_t) vh[1] >> i) << 4) & 0x10101010u);
        const int v0i = vl0i | vh0i;
        const int v1i = vl1i | vh1i;
        const int dot1 = ggml_cuda_dp4a(v0i, u[2 * i + 0], ggml_cuda_dp4a(v1i, u[2 * i + 1], 0));
        const int dot2 = ggml_cuda_dp4a(0x01010101, u[2 * i + 0], ggml_cuda_dp4a(0x01010101, u[2 * i + 1], 0));
        sumf_d += d8[i] * (dot1 * sc[i]);
        sumf_m += d8[i] * (dot2 * m[i]);
    }
    return dm5.x * sumf_d - dm5.y * sumf_m;
}

static __host__ __device__ __forceinline__ float vec_dot_q6_K_q8_1_impl_mmvq(const int vl, const int vh, const int * u,
                                                                             const int8_t * scales, const float d,
                                                                             const float * d8) {
    float sumf = 0.0f;
#pragma unroll
    for (int i = 0; i < QR6_K; ++i) {
        const int sc = scales[4 * i];
        const int vil = (vl >> (4 * i)) & 0x0F0F0F0F;
        const int vih = (int) ((((uint32_t) vh >> (4 * i)) << 4) & 0x30303030u);
        const int vi = ggml_cuda_vsubss4(vil | vih, 0x20202020);
        sumf += d8[i] * (ggml_cuda_dp4a(vi, u[i], 0) * sc);
    }
    return d * sumf;
}

// The two bytes of scales and the two of minimums of q4_K/q5_K sub-blocks 2j and 2j + 1, from the
// 12 packed scale bytes read as 16-bit words.
static __host__ __device__ __forceinline__ void q45_K_scale_pair(const uint8_t * packed, const int j, uint16_t aux[2]) {
#if defined(__CUDA_ARCH__) || GGML_CUDA_EMULATED
    const uint16_t * w = reinterpret_cast<const uint16_t *>(packed);  // 2-byte aligned in the record
#else
    uint16_t w[6];
    memcpy(w, packed, 12);
#endif
    if (j < 2) {
        aux[0] = w[j + 0] & 0x3f3f;
        aux[1] = w[j + 2] & 0x3f3f;
    } else {
        aux[0] = ((w[j + 2] >> 0) & 0x0f0f) | ((w[j - 2] & 0xc0c0) >> 2);
        aux[1] = ((w[j + 2] >> 4) & 0x0f0f) | ((w[j - 0] & 0xc0c0) >> 2);
    }
}

// ---- the matrix-vector dot functions -------------------------------------------------------------

// What a q4_K or q5_K lane takes besides its weight words: the scales and minimums of its two
// sub-blocks, and q8 words (iqs / 2) % 4 and that + 4 with d8 of q8_1 blocks bq8_offset, + 1.
static __host__ __device__ __forceinline__ void q45_K_lane_inputs(const uint8_t * packed, const block_q8_1_cuda * bq8_1,
                                                                  const int iqs, const int bq8_offset, uint8_t sc[2],
                                                                  uint8_t m[2], int u[4], float d8[2]) {
    uint16_t aux[2];
    q45_K_scale_pair(packed, bq8_offset / 2, aux);
    sc[0] = (uint8_t) (aux[0] & 0xff);
    sc[1] = (uint8_t) (aux[0] >> 8);
    m[0] = (uint8_t) (aux[1] & 0xff);
    m[1] = (uint8_t) (aux[1] >> 8);
#pragma unroll
    for (int i = 0; i < 2; ++i) {
        const block_q8_1_cuda * bq8i = bq8_1 + bq8_offset + i;
        d8[i] = ggml_cuda_low_half(bq8i->ds);
        u[2 * i + 0] = get_int_b4(bq8i->qs, (iqs / 2) % 4);
        u[2 * i + 1] = get_int_b4(bq8i->qs, (iqs / 2) % 4 + 4);
    }
}

static __host__ __device__ __forceinline__ float vec_dot_q4_0_q8_1(const void * __restrict__ vbq,
                                                                   const block_q8_1_cuda * __restrict__ bq8_1,
                                                                   const int & iqs) {
    const block_q4_0 * bq4_0 = static_cast<const block_q4_0 *>(vbq);
    int v[VDR_Q4_0_Q8_1_MMVQ];
    int u[2 * VDR_Q4_0_Q8_1_MMVQ];
#pragma unroll
    for (int i = 0; i < VDR_Q4_0_Q8_1_MMVQ; ++i) {
        v[i] = get_int_b2(bq4_0->codes, iqs + i);
        u[2 * i + 0] = get_int_b4(bq8_1->qs, iqs + i);
        u[2 * i + 1] = get_int_b4(bq8_1->qs, iqs + i + QI4_0);
    }
    return vec_dot_q4_0_q8_1_impl<VDR_Q4_0_Q8_1_MMVQ>(v, u, ggml_cuda_half_bits_to_float(bq4_0->scale),
                                                      __half22float2(bq8_1->ds));
}

static __host__ __device__ __forceinline__ float vec_dot_q4_1_q8_1(const void * __restrict__ vbq,
                                                                   const block_q8_1_cuda * __restrict__ bq8_1,
                                                                   const int & iqs) {
    const block_q4_1 * bq4_1 = static_cast<const block_q4_1 *>(vbq);
    int v[VDR_Q4_1_Q8_1_MMVQ];
    int u[2 * VDR_Q4_1_Q8_1_MMVQ];
#pragma unroll
    for (int i = 0; i < VDR_Q4_1_Q8_1_MMVQ; ++i) {
        v[i] = get_int_b4(bq4_1->codes, iqs + i);
        u[2 * i + 0] = get_int_b4(bq8_1->qs, iqs + i);
        u[2 * i + 1] = get_int_b4(bq8_1->qs, iqs + i + QI4_1);
    }
    return vec_dot_q4_1_q8_1_impl<VDR_Q4_1_Q8_1_MMVQ>(v, u, ggml_cuda_half_pair(bq4_1->scale, bq4_1->min),
                                                      __half22float2(bq8_1->ds));
}

static __host__ __device__ __forceinline__ float vec_dot_q5_0_q8_1(const void * __restrict__ vbq,
                                                                   const block_q8_1_cuda * __restrict__ bq8_1,
                                                                   const int & iqs) {
    const block_q5_0 * bq5_0 = static_cast<const block_q5_0 *>(vbq);
    int vl[VDR_Q5_0_Q8_1_MMVQ];
    int vh[VDR_Q5_0_Q8_1_MMVQ];
    int u[2 * VDR_Q5_0_Q8_1_MMVQ];
    const int qh = get_int_b2(bq5_0->high_bits, 0);
#pragma unroll
    for (int i = 0; i < VDR_Q5_0_Q8_1_MMVQ; ++i) {
        vl[i] = get_int_b2(bq5_0->codes, iqs + i);
        vh[i] = (int) ((uint32_t) qh >> (4 * (iqs + i)));
        u[2 * i + 0] = get_int_b4(bq8_1->qs, iqs + i);
        u[2 * i + 1] = get_int_b4(bq8_1->qs, iqs + i + QI5_0);
    }
    return vec_dot_q5_0_q8_1_impl<VDR_Q5_0_Q8_1_MMVQ>(vl, vh, u, ggml_cuda_half_bits_to_float(bq5_0->scale),
                                                      __half22float2(bq8_1->ds));
}

static __host__ __device__ __forceinline__ float vec_dot_q5_1_q8_1(const void * __restrict__ vbq,
                                                                   const block_q8_1_cuda * __restrict__ bq8_1,
                                                                   const int & iqs) {
    const block_q5_1 * bq5_1 = static_cast<const block_q5_1 *>(vbq);
    int vl[VDR_Q5_1_Q8_1_MMVQ];
    int vh[VDR_Q5_1_Q8_1_MMVQ];
    int u[2 * VDR_Q5_1_Q8_1_MMVQ];
    const int qh = get_int_b4(bq5_1->high_bits, 0);
#pragma unroll
    for (int i = 0; i < VDR_Q5_1_Q8_1_MMVQ; ++i) {
        vl[i] = get_int_b4(bq5_1->codes, iqs + i);
        vh[i] = (int) ((uint32_t) qh >> (4 * (iqs + i)));
        u[2 * i + 0] = get_int_b4(bq8_1->qs, iqs + i);
        u[2 * i + 1] = get_int_b4(bq8_1->qs, iqs + i + QI5_1);
    }
    return vec_dot_q5_1_q8_1_impl<VDR_Q5_1_Q8_1_MMVQ>(vl, vh, u, ggml_cuda_half_pair(bq5_1->scale, bq5_1->min),
                                                      __half22float2(bq8_1->ds));
}

static __host__ __device__ __forceinline__ float vec_dot_q8_0_q8_1(const void * __restrict__ vbq,
                                                                   const block_q8_1_cuda * __restrict__ bq8_1,
                                                                   const int & iqs) {
    const block_q8_0 * bq8_0 = static_cast<const block_q8_0 *>(vbq);
    int v[VDR_Q8_0_Q8_1_MMVQ];
    int u[VDR_Q8_0_Q8_1_MMVQ];
#pragma unroll
    for (int i = 0; i < VDR_Q8_0_Q8_1_MMVQ; ++i) {
        v[i] = get_int_b2(bq8_0->codes, iqs + i);
        u[i] = get_int_b4(bq8_1->qs, iqs + i);
    }
    return vec_dot_q8_0_q8_1_impl<VDR_Q8_0_Q8_1_MMVQ>(v, u, ggml_cuda_half_bits_to_float(bq8_0->scale),
                                                      ggml_cuda_low_half(bq8_1->ds));
}

static __host__ __device__ __forceinline__ float vec_dot_q2_K_q8_1(const void * __restrict__ vbq,
                                                                   const block_q8_1_cuda * __restrict__ bq8_1,
                                                                   const int & iqs) {
    const block_q2_K * bq2_K = static_cast<const block_q2_K *>(vbq);
    const int bq8_offset = QR2_K * (iqs / QI8_1);
    const int scale_offset = iqs - iqs % QI8_1 + (iqs % QI8_1) / (QI8_1 / 2);
    const uint8_t * scales = bq2_K->sub_scales + scale_offset;
    const int v = get_int_b4(bq2_K->codes, iqs);
    int u[QR2_K];
    float d8[QR2_K];
#pragma unroll
    for (int i = 0; i < QR2_K; ++i) {
        u[i] = get_int_b4(bq8_1[bq8_offset + i].qs, iqs % QI8_1);
        d8[i] = ggml_cuda_low_half(bq8_1[bq8_offset + i].ds);
    }
    return vec_dot_q2_K_q8_1_impl_mmvq(v, u, scales, ggml_cuda_half_pair(bq2_K->scale, bq2_K->min_scale), d8);
}

static __host__ __device__ __forceinline__ float vec_dot_q3_K_q8_1(const void * __restrict__ vbq,
                                                                   const block_q8_1_cuda * __restrict__ bq8_1,
                                                                   const int & iqs) {
    const block_q3_K * bq3_K = static_cast<const block_q3_K *>(vbq);
    const int bq8_offset = QR3_K * (iqs / (QI3_K / 2));
    const int scale_offset = iqs - iqs % QI8_1 + (iqs % QI8_1) / (QI8_1 / 2);
    const float d = ggml_cuda_half_bits_to_float(bq3_K->scale);
    const int vl = get_int_b2(bq3_K->codes, iqs);
    // The high-bit mask inverted: a set bit means "subtract 4".
    const int vh = (int) (~(uint32_t) get_int_b2(bq3_K->high_mask, iqs % (QI3_K / 2)) >> bq8_offset);
    int u[QR3_K];
    float d8[QR3_K];
#pragma unroll
    for (int i = 0; i < QR3_K; ++i) {
        u[i] = get_int_b4(bq8_1[bq8_offset + i].qs, iqs % QI8_1);
        d8[i] = ggml_cuda_low_half(bq8_1[bq8_offset + i].ds);
    }
    return vec_dot_q3_K_q8_1_impl_mmvq(vl, vh, u, bq3_K->sub_scales, scale_offset, d, d8);
}

static __host__ __device__ __forceinline__ float vec_dot_q4_K_q8_1(const void * __restrict__ vbq,
                                                                   const block_q8_1_cuda * __restrict__ bq8_1,
                                                                   const int & iqs) {
    const block_q4_K * bq4_K = static_cast<const block_q4_K *>(vbq);
    // iqs is even, 0 ... 30: the thread reads words (iqs / 2) % 4 and that + 4 of a 64-value chunk.
    const int bq8_offset = QR4_K * ((iqs / 2) / (QI8_1 / 2));
    const uint8_t * q4 = bq4_K->codes + 16 * bq8_offset + 4 * ((iqs / 2) % 4);
    int v[2];
    v[0] = get_int_b4(q4, 0);
    v[1] = get_int_b4(q4, 4);
    uint8_t sc[2], m[2];
    int u[4];
    float d8[2];
    q45_K_lane_inputs(bq4_K->sub_scales, bq8_1, iqs, bq8_offset, sc, m, u, d8);
    return vec_dot_q4_K_q8_1_impl_vmmq(v, u, sc, m, ggml_cuda_half_pair(bq4_K->scale, bq4_K->min_scale), d8);
}

static __host__ __device__ __forceinline__ float vec_dot_q5_K_q8_1(const void * __restrict__ vbq,
                                                                   const block_q8_1_cuda * __restrict__ bq8_1,
                                                                   const int & iqs) {
    const block_q5_K * bq5_K = static_cast<const block_q5_K *>(vbq);
    const int bq8_offset = QR5_K * ((iqs / 2) / (QI8_1 / 2));
    const uint8_t * ql = bq5_K->codes + 16 * bq8_offset + 4 * ((iqs / 2) % 4);
    const uint8_t * qh = bq5_K->high_bits + 4 * ((iqs / 2) % 4);
    int vl[2], vh[2];
    vl[0] = get_int_b4(ql, 0);
    vl[1] = get_int_b4(ql, 4);
    vh[0] = (int) ((uint32_t) get_int_b4(qh, 0) >> bq8_offset);
    vh[1] = (int) ((uint32_t) get_int_b4(qh, 4) >> bq8_offset);
    uint8_t sc[2], m[2];
    int u[4];
    float d8[2];
    q45_K_lane_inputs(bq5_K->sub_scales, bq8_1, iqs, bq8_offset, sc, m, u, d8);
    return vec_dot_q5_K_q8_1_impl_vmmq(vl, vh, u, sc, m, ggml_cuda_half_pair(bq5_K->scale, bq5_K->min_scale), d8);
}

static __host__ __device__ __forceinline__ float vec_dot_q6_K_q8_1(const void * __restrict__ vbq,
                                                                   const block_q8_1_cuda * __restrict__ bq8_1,
                                                                   const int & iqs) {
    const block_q6_K * bq6_K = static_cast<const block_q6_K *>(vbq);
    const int bq8_offset = 2 * QR6_K * (iqs / (QI6_K / 2)) + (iqs % (QI6_K / 2)) / (QI6_K / 4);
    const int scale_offset = (QI6_K / 4) * (iqs / (QI6_K / 2)) + (iqs % (QI6_K / 2)) / (QI6_K / 8);
    const int vh_shift = 2 * ((iqs % (QI6_K / 2)) / (QI6_K / 4));
    const int vl = get_int_b2(bq6_K->low_bits, iqs);
    const int vh = (int) ((uint32_t) get_int_b2(bq6_K->high_bits, (QI6_K / 4) * (iqs / (QI6_K / 2)) + iqs % (QI6_K / 4)) >>
                          vh_shift);
    const int8_t * scales = bq6_K->sub_scales + scale_offset;
    int u[QR6_K];
    float d8[QR6_K];
#pragma unroll
    for (int i = 0; i < QR6_K; ++i) {
        u[i] = get_int_b4(bq8_1[bq8_offset + 2 * i].qs, iqs % QI8_1);
        d8[i] = ggml_cuda_low_half(bq8_1[bq8_offset + 2 * i].ds);
    }
    return vec_dot_q6_K_q8_1_impl_mmvq(vl, vh, u, scales, ggml_cuda_half_bits_to_float(bq6_K->scale), d8);
}

// The lattice tables: the device copies in device code and in the emulator, the host's own tables in
// nvcc's host pass (which cannot read device variables).
#if defined(__CUDA_ARCH__) || GGML_CUDA_EMULATED
#define GGML_CUDA_IQ2_TABLE(name) name
#else
#define GGML_CUDA_IQ2_TABLE(name) ::lectern::core::name
#endif

// Eight q8 values against one lattice point of eight magnitude bytes with its sign byte.
static __host__ __device__ __forceinline__ int iq2_point_dot(const int8_t * q8, const uint64_t point,
                                                             const uint8_t signs) {
    int sumi = 0;
#pragma unroll
    for (int j = 0; j < 8; ++j) {
        const int g = (int) ((point >> (8 * j)) & 0xff);
        sumi += q8[j] * g * (signs & GGML_CUDA_IQ2_TABLE(kmask_iq2xs)[j] ? -1 : 1);
    }
    return sumi;
}

// iq2: iqs is the group of 32 values (0 ... 7), paired with q8_1 block iqs of the super-block.
static __host__ __device__ __forceinline__ float vec_dot_iq2_xxs_q8_1(const void * __restrict__ vbq,
                                                                      const block_q8_1_cuda * __restrict__ bq8_1,
                                                                      const int & iqs) {
    const block_iq2_xxs * bq2 = static_cast<const block_iq2_xxs *>(vbq);
    const int ib32 = iqs;
    const uint16_t * q2 = bq2->codes + 4 * ib32;
    uint8_t idx[4];
    memcpy(idx, q2, 4);
    const uint32_t aux32 = (uint32_t) q2[2] | ((uint32_t) q2[3] << 16);
    const int8_t * q8 = bq8_1[ib32].qs;
    int sumi = 0;
#pragma unroll
    for (int l = 0; l < 4; ++l) {
        sumi += iq2_point_dot(q8 + 8 * l, GGML_CUDA_IQ2_TABLE(iq2xxs_grid)[idx[l]], GGML_CUDA_IQ2_TABLE(ksigns_iq2xs)[(aux32 >> (7 * l)) & 127]);
    }
    const float d = ggml_cuda_half_bits_to_float(bq2->scale) * (0.5f + (float) (aux32 >> 28)) *
                    ggml_cuda_low_half(bq8_1[ib32].ds) * 0.25f;
    return d * sumi;
}

static __host__ __device__ __forceinline__ float vec_dot_iq2_xs_q8_1(const void * __restrict__ vbq,
                                                                     const block_q8_1_cuda * __restrict__ bq8_1,
                                                                     const int & iqs) {
    const block_iq2_xs * bq2 = static_cast<const block_iq2_xs *>(vbq);
    const int ib32 = iqs;
    const uint16_t * q2 = bq2->codes + 4 * ib32;
    const int8_t * q8 = bq8_1[ib32].qs;
    const uint8_t ls1 = bq2->sub_scales[ib32] & 0xf;
    const uint8_t ls2 = bq2->sub_scales[ib32] >> 4;
    int sumi1 = 0;
    int sumi2 = 0;
#pragma unroll
    for (int l = 0; l < 2; ++l) {
        sumi1 += iq2_point_dot(q8 + 8 * l, GGML_CUDA_IQ2_TABLE(iq2xs_grid)[q2[l] & 511], GGML_CUDA_IQ2_TABLE(ksigns_iq2xs)[q2[l] >> 9]);
    }
#pragma unroll
    for (int l = 2; l < 4; ++l) {
        sumi2 += iq2_point_dot(q8 + 8 * l, GGML_CUDA_IQ2_TABLE(iq2xs_grid)[q2[l] & 511], GGML_CUDA_IQ2_TABLE(ksigns_iq2xs)[q2[l] >> 9]);
    }
    const float d = ggml_cuda_half_bits_to_float(bq2->scale) * ggml_cuda_low_half(bq8_1[ib32].ds) * 0.25f;
    return d * ((0.5f + ls1) * sumi1 + (0.5f + ls2) * sumi2);
}
