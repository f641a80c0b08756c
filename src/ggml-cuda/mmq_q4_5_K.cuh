// The x tiles of q4_K and q5_K for the tiled kernels: one super-block per tile row, its (d, dmin)
// pair and its packed 6-bit scales and minimums decoded at load time into 4 words (scales 0-3,
// scales 4-7, minimums 0-3, minimums 4-7). q4_K keeps its 32 words of nibbles; q5_K widens them
// with the fifth bits into 64 words of 5-bit bytes, sub-block s at words 8 s ... 8 s + 7.
#pragma once

#include "ggml-cuda/mmq_body.cuh"

namespace {

template <typename block_t, bool five_bits>
struct mmq_q45_K {
    typedef block_t block;
    static constexpr int qk = QK_K, qr = 2, qi = 32, vdr = 8;
    static constexpr bool need_sum = true;
    static constexpr int row_words = five_bits ? 2 * WARP_SIZE + 1 : WARP_SIZE + 1;

    static constexpr __host__ __device__ mmq_shape shape(const int tile_class) {
        return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA ? mmq_shape{64, 128, 4} : mmq_shape{64, 64, 8};
    }
    static constexpr __host__ __device__ int x_tile_bytes(const int mmq_y) {
        return (mmq_y * row_words + mmq_y + mmq_y / 32 + mmq_y * 4 + mmq_y / 8) * 4;
    }

    template <int mmq_y>
    static __device__ __forceinline__ void allocate(int ** x_ql, half2 ** x_dm, int ** x_qh, int ** x_sc) {
        (void) x_qh;
        GGML_CUDA_SHARED(int, tile_x_ql, [mmq_y * row_words]);
        GGML_CUDA_SHARED(half2, tile_x_dm, [mmq_y + mmq_y / 32]);
        GGML_CUDA_SHARED(int, tile_x_sc, [mmq_y * 4 + mmq_y / 8]);
        *x_ql = tile_x_ql;
        *x_dm = tile_x_dm;
        *x_sc = tile_x_sc;
    }

    template <int mmq_y, int nwarps, bool need_check>
    static __device__ __forceinline__ void load(const block * __restrict__ bx0, int * __restrict__ x_ql,
                                                half2 * __restrict__ x_dm, int * __restrict__ x_qh,
                                                int * __restrict__ x_sc, const int i_offset, const int i_max,
                                                const int k, const int blocks_per_row) {
        (void) x_qh;
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps) {
            const int i = mmq_tile_row<need_check>(i0 + i_offset, i_max);
            const block * bxi = bx0 + i * blocks_per_row;
            const int ql = get_int_b4(bxi->codes, k);
            if (five_bits) {
                const uint32_t qh = (uint32_t) get_int_b4(high_bits(bxi), k % 8) >> (2 * (k / 8));
                const int lo = (ql & 0x0F0F0F0F) | (int) ((qh << 4) & 0x10101010u);
                const int hi = ((ql >> 4) & 0x0F0F0F0F) | (int) ((qh << 3) & 0x10101010u);
                const int kq0 = 16 * (k / 8) + k % 8;
                x_ql[i * row_words + kq0 + 0] = lo;
                x_ql[i * row_words + kq0 + 8] = hi;
            } else {
                x_ql[i * row_words + k] = ql;
            }
        }
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * WARP_SIZE) {
            const int i_tile = i0 + i_offset * WARP_SIZE + k;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            const block * bxi = bx0 + i * blocks_per_row;
            x_dm[i + i / 32] = __halves2half2(__ushort_as_half(bxi->scale), __ushort_as_half(bxi->min_scale));
        }
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * 8) {
            const int i_tile = i0 + i_offset * 8 + k / 4;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            const block * bxi = bx0 + i * blocks_per_row;
            const int ksc = k % 4;
            const uint32_t low = (uint32_t) get_int_b4(bxi->sub_scales, ksc % 2 + (ksc != 0)) >> (4 * (ksc & (ksc / 2)));
            const uint32_t high = (uint32_t) get_int_b4(bxi->sub_scales, ksc / 2) >> (2 * (ksc % 2));
            x_sc[i * 4 + i / 8 + ksc] = (int) ((low & 0x0F0F0F0Fu) | (high & 0x30303030u));
        }
    }

    static __device__ __forceinline__ const uint8_t * high_bits(const block_q4_K * b) { return b->codes; }
    static __device__ __forceinline__ const uint8_t * high_bits(const block_q5_K * b) { return b->high_bits; }

    // Words k ... k + 7 (q4_K) or 2k ... 2k + 15 (q5_K) hold sub-blocks k / 4 and k / 4 + 1, which
    // meet q8_1 blocks (k / 4) % 4 and the next of the y tile.
    static __device__ __forceinline__ float dot(const int * __restrict__ x_ql, const half2 * __restrict__ x_dm,
                                                const int * __restrict__ x_qh, const int * __restrict__ x_sc,
                                                const int * __restrict__ y_qs, const half2 * __restrict__ y_ds,
                                                const int i, const int j, const int k) {
        (void) x_qh;
        const uint8_t * sc = reinterpret_cast<const uint8_t *>(&x_sc[i * 4 + i / 8]);
        const int sub = k / 4;  // the first of the two sub-blocks
        const float2 dm = __half22float2(x_dm[i + i / 32]);
        float sumf_d = 0.0f;
        float sumf_m = 0.0f;
#pragma unroll
        for (int l = 0; l < 2; ++l) {
            const int * u = &y_qs[j * WARP_SIZE + (2 * k) % WARP_SIZE + 8 * l];
            int sumi = 0;
#pragma unroll
            for (int w = 0; w < 8; ++w) {
                const int v = five_bits ? x_ql[i * row_words + 2 * k + 8 * l + w]
                                        : (x_ql[i * row_words + k + w] >> (4 * l)) & 0x0F0F0F0F;
                sumi = ggml_cuda_dp4a(v, u[w], sumi);
            }
            const float2 ds8 = __half22float2(y_ds[j * (WARP_SIZE / QI8_1) + (sub % 4) + l]);
            sumf_d += ds8.x * (sumi * sc[sub + l]);
            sumf_m += ds8.y * sc[8 + sub + l];
        }
        return dm.x * sumf_d - dm.y * sumf_m;
    }
};

}  // namespace
