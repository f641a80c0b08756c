// The x tiles of q5_0 and q5_1 for the tiled kernels: each word of nibbles widened with its fifth
// bits into two words of 5-bit bytes, rows of 64 words (8 blocks) plus a spare; a scale (q5_0, as
// a float) or a (d, m) pair (q5_1) per block.
#pragma once

#include "ggml-cuda/mmq_body.cuh"

namespace {

// signed_bytes: q5_0 takes 16 from every byte at load time, so its dot needs no sum term.
template <typename block_t, bool signed_bytes>
struct mmq_q5_tiles {
    typedef block_t block;
    static constexpr int qk = 32, qr = 2, qi = 4, vdr = 4;
    static constexpr bool need_sum = !signed_bytes;

    static constexpr __host__ __device__ mmq_shape shape(const int tile_class) {
        return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA ? mmq_shape{128, 64, 4} : mmq_shape{64, 64, 8};
    }
    static constexpr __host__ __device__ int x_tile_bytes(const int mmq_y) {
        return (mmq_y * (2 * WARP_SIZE + 1) + mmq_y * (WARP_SIZE / qi) + mmq_y / qi) * 4;
    }

    template <int mmq_y>
    static __device__ __forceinline__ void allocate(int ** x_ql, half2 ** x_dm, int ** x_qh, int ** x_sc) {
        (void) x_qh;
        (void) x_sc;
        GGML_CUDA_SHARED(int, tile_x_ql, [mmq_y * (2 * WARP_SIZE + 1)]);
        GGML_CUDA_SHARED(half2, tile_x_dm, [mmq_y * (WARP_SIZE / qi) + mmq_y / qi]);
        *x_ql = tile_x_ql;
        *x_dm = tile_x_dm;
    }

    template <int mmq_y, int nwarps, bool need_check>
    static __device__ __forceinline__ void load(const block * __restrict__ bx0, int * __restrict__ x_ql,
                                                half2 * __restrict__ x_dm, int * __restrict__ x_qh,
                                                int * __restrict__ x_sc, const int i_offset, const int i_max,
                                                const int k, const int blocks_per_row) {
        (void) x_qh;
        (void) x_sc;
        const int kbx = k / qi;
        const int kqsx = k % qi;
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps) {
            const int i = mmq_tile_row<need_check>(i0 + i_offset, i_max);
            const block * bxi = bx0 + i * blocks_per_row + kbx;
            const int ql = signed_bytes ? get_int_b2(bxi->codes, kqsx) : get_int_b4(bxi->codes, kqsx);
            const int qh = signed_bytes ? get_int_b2(bxi->high_bits, 0) : get_int_b4(bxi->high_bits, 0);
            int lo, hi;
            q5_expand(ql, (int) ((uint32_t) qh >> (4 * kqsx)), lo, hi);
            if (signed_bytes) {
                lo = ggml_cuda_vsubss4(lo, 0x10101010);
                hi = ggml_cuda_vsubss4(hi, 0x10101010);
            }
            x_ql[i * (2 * WARP_SIZE + 1) + 2 * k + 0] = lo;
            x_ql[i * (2 * WARP_SIZE + 1) + 2 * k + 1] = hi;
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
            const block * bxi = bx0 + i * blocks_per_row + kbxd;
            scales(bxi, x_dm[i * (WARP_SIZE / qi) + i / qi + kbxd]);
        }
    }

    static __device__ __forceinline__ void scales(const block_q5_0 * b, half2 & out) {
        reinterpret_cast<float *>(&out)[0] = ggml_cuda_half_bits_to_float(b->scale);
    }
    static __device__ __forceinline__ void scales(const block_q5_1 * b, half2 & out) {
        out = __halves2half2(__ushort_as_half(b->scale), __ushort_as_half(b->min));
    }

    // Words 2k ... 2k + 7 of the widened row are the low and high halves of block k / 4's words.
    static __device__ __forceinline__ float dot(const int * __restrict__ x_ql, const half2 * __restrict__ x_dm,
                                                const int * __restrict__ x_qh, const int * __restrict__ x_sc,
                                                const int * __restrict__ y_qs, const half2 * __restrict__ y_ds,
                                                const int i, const int j, const int k) {
        (void) x_qh;
        (void) x_sc;
        const int kyqs = k % (QI8_1 / 2) + QI8_1 * (k / (QI8_1 / 2));
        const int index_bx = i * (WARP_SIZE / qi) + i / qi + k / qi;
        int u[2 * vdr];
#pragma unroll
        for (int l = 0; l < vdr; ++l) {
            u[2 * l + 0] = y_qs[j * WARP_SIZE + (kyqs + l) % WARP_SIZE];
            u[2 * l + 1] = y_qs[j * WARP_SIZE + (kyqs + l + qi) % WARP_SIZE];
        }
        const int * v = &x_ql[i * (2 * WARP_SIZE + 1) + 2 * k];
        const int index_by = j * (WARP_SIZE / QI8_1) + (2 * k / QI8_1) % (WARP_SIZE / QI8_1);
        if (signed_bytes) {
            // The tiles hold floats in these slots (d5, and d8 without the sum).
            return vec_dot_q8_0_q8_1_impl<qr * vdr>(v, u, reinterpret_cast<const float *>(x_dm)[index_bx],
                                                    reinterpret_cast<const float *>(y_ds)[index_by]);
        }
        int sumi = 0;
#pragma unroll
        for (int l = 0; l < qr * vdr; ++l) {
            sumi = ggml_cuda_dp4a(v[l], u[l], sumi);
        }
        const float2 dm5 = __half22float2(x_dm[index_bx]);
        const float2 ds8 = __half22float2(y_ds[index_by]);
        // One call covers the whole block, so the m x s8 term is taken once.
        return sumi * (dm5.x * ds8.x) + dm5.y * ds8.y;
    }
};

}  // namespace
