// The x tiles of q4_0, q4_1 and q8_0 for the tiled kernels: rows of 32 words of quantized values
// as stored (8 blocks of nibbles, or 4 of bytes) plus a spare word, and one scale entry per block
// (d as a float, or the (d, m) pair of q4_1).
#pragma once

#include "ggml-cuda/mmq_body.cuh"

namespace {

// The per-format part: constants, a word of values, the block's scale entry, and the dot of vdr
// tile words with the y tile.
struct mmq_format_q4_0 {
    typedef block_q4_0 block;
    static constexpr int qk = QK4_0, qr = QR4_0, qi = QI4_0, vdr = 4;
    static constexpr bool need_sum = true;
    static constexpr __host__ __device__ mmq_shape volta() { return mmq_shape{64, 128, 4}; }
    static __device__ __forceinline__ int word(const block * b, const int i) { return get_int_b2(b->codes, i); }
    static __device__ __forceinline__ void scale(const block * b, half2 & out) {
        reinterpret_cast<float *>(&out)[0] = ggml_cuda_half_bits_to_float(b->scale);
    }
    static __device__ __forceinline__ float dot(const int * v, const int * u, const half2 * x_dm, const half2 * y_ds) {
        return vec_dot_q4_0_q8_1_impl<vdr>(v, u, reinterpret_cast<const float *>(x_dm)[0], __half22float2(*y_ds));
    }
};

struct mmq_format_q4_1 {
    typedef block_q4_1 block;
    static constexpr int qk = QK4_1, qr = QR4_1, qi = QI4_1, vdr = 4;
    static constexpr bool need_sum = true;
    static constexpr __host__ __device__ mmq_shape volta() { return mmq_shape{64, 128, 4}; }
    static __device__ __forceinline__ int word(const block * b, const int i) { return get_int_b4(b->codes, i); }
    static __device__ __forceinline__ void scale(const block * b, half2 & out) {
        out = __halves2half2(__ushort_as_half(b->scale), __ushort_as_half(b->min));
    }
    static __device__ __forceinline__ float dot(const int * v, const int * u, const half2 * x_dm, const half2 * y_ds) {
        return vec_dot_q4_1_q8_1_impl<vdr>(v, u, __half22float2(*x_dm), __half22float2(*y_ds));
    }
};

struct mmq_format_q8_0 {
    typedef block_q8_0 block;
    static constexpr int qk = QK8_0, qr = QR8_0, qi = QI8_0, vdr = 8;
    static constexpr bool need_sum = false;
    static constexpr __host__ __device__ mmq_shape volta() { return mmq_shape{128, 64, 4}; }
    static __device__ __forceinline__ int word(const block * b, const int i) { return get_int_b2(b->codes, i); }
    static __device__ __forceinline__ void scale(const block * b, half2 & out) {
        reinterpret_cast<float *>(&out)[0] = ggml_cuda_half_bits_to_float(b->scale);
    }
    static __device__ __forceinline__ float dot(const int * v, const int * u, const half2 * x_dm, const half2 * y_ds) {
        return vec_dot_q8_0_q8_1_impl<vdr>(v, u, reinterpret_cast<const float *>(x_dm)[0],
                                           reinterpret_cast<const float *>(y_ds)[0]);
    }
};

template <typename F>
struct mmq_word_tiles {
    typedef typename F::block block;
    static constexpr int qk = F::qk, qr = F::qr, qi = F::qi, vdr = F::vdr;
    static constexpr bool need_sum = F::need_sum;

    static constexpr __host__ __device__ mmq_shape shape(const int tile_class) {
        return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA ? F::volta() : mmq_shape{64, 64, 8};
    }
    static constexpr __host__ __device__ int x_tile_bytes(const int mmq_y) {
        return (mmq_y * (WARP_SIZE + 1) + mmq_y * (WARP_SIZE / qi) + mmq_y / qi) * 4;
    }

    template <int mmq_y>
    static __device__ __forceinline__ void allocate(int ** x_ql, half2 ** x_dm, int ** x_qh, int ** x_sc) {
        (void) x_qh;
        (void) x_sc;
        GGML_CUDA_SHARED(int, tile_x_qs, [mmq_y * (WARP_SIZE + 1)]);
        GGML_CUDA_SHARED(half2, tile_x_dm, [mmq_y * (WARP_SIZE / qi) + mmq_y / qi]);
        *x_ql = tile_x_qs;
        *x_dm = tile_x_dm;
    }

    template <int mmq_y, int nwarps, bool need_check>
    static __device__ __forceinline__ void load(const block * __restrict__ bx0, int * __restrict__ x_ql,
                                                half2 * __restrict__ x_dm, int * __restrict__ x_qh,
                                                int * __restrict__ x_sc, const int i_offset, const int i_max,
                                                const int k, const int blocks_per_row) {
        (void) x_qh;
        (void) x_sc;
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps) {
            const int i = mmq_tile_row<need_check>(i0 + i_offset, i_max);
            x_ql[i * (WARP_SIZE + 1) + k] = F::word(bx0 + i * blocks_per_row + k / qi, k % qi);
        }
        constexpr int blocks_per_tile_x_row = WARP_SIZE / qi;
        const int kbxd = k % blocks_per_tile_x_row;
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * qi) {
            const int i_tile = i0 + i_offset * qi + k / blocks_per_tile_x_row;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            F::scale(bx0 + i * blocks_per_row + kbxd, x_dm[i * blocks_per_tile_x_row + i / qi + kbxd]);
        }
    }

    // Word k is word k % qi of block k / qi. With nibbles (qr 2), its low halves meet q8 words k % 4 ...
    // of q8_1 block k / 4 and its high halves the words 4 further; bytes (qr 1) meet q8 word k.
    static __device__ __forceinline__ float dot(const int * __restrict__ x_ql, const half2 * __restrict__ x_dm,
                                                const int * __restrict__ x_qh, const int * __restrict__ x_sc,
                                                const int * __restrict__ y_qs, const half2 * __restrict__ y_ds,
                                                const int i, const int j, const int k) {
        (void) x_qh;
        (void) x_sc;
        int u[qr * vdr];
        if (qr == 2) {
            const int kyqs = k % (QI8_1 / 2) + QI8_1 * (k / (QI8_1 / 2));
#pragma unroll
            for (int l = 0; l < vdr; ++l) {
                u[2 * l + 0] = y_qs[j * WARP_SIZE + (kyqs + l) % WARP_SIZE];
                u[2 * l + 1] = y_qs[j * WARP_SIZE + (kyqs + l + qi) % WARP_SIZE];
            }
        } else {
#pragma unroll
            for (int l = 0; l < vdr; ++l) {
                u[l] = y_qs[j * WARP_SIZE + k + l];
            }
        }
        return F::dot(&x_ql[i * (WARP_SIZE + 1) + k], u, &x_dm[i * (WARP_SIZE / qi) + i / qi + k / qi],
                      &y_ds[j * (WARP_SIZE / QI8_1) + (qr * k / QI8_1) % (WARP_SIZE / QI8_1)]);
    }
};

}  // namespace
