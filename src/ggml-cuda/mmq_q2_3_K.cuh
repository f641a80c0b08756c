// The x tiles of q2_K and q3_K for the tiled kernels: two super-blocks of 16 words of 2-bit values
// per tile row, their scale pairs and their 16 sub-block scales; q3_K adds the inverted high-bit
// masks. A tile dot takes two words of a row against the four q8_1 blocks of its four shifts.
#pragma once

#include "ggml-cuda/mmq_body.cuh"

namespace {

// Scale byte of sub-block (shift) l for words w, w + 1 of a super-block is byte 2 l of these.
static __device__ __forceinline__ int mmq_k2_scale_offset(const int w) { return w - w % 8 + (w % 8) / 4; }

struct mmq_q2_K {
    typedef block_q2_K block;
    static constexpr int qk = QK_K, qr = QR2_K, qi = QI2_K, vdr = 2;
    static constexpr bool need_sum = false;

    static constexpr __host__ __device__ mmq_shape shape(const int tile_class) {
        return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA ? mmq_shape{64, 128, 4} : mmq_shape{64, 64, 8};
    }
    static constexpr __host__ __device__ int x_tile_bytes(const int mmq_y) {
        return (mmq_y * (WARP_SIZE + 1) + mmq_y * 2 + mmq_y / 16 + mmq_y * 8 + mmq_y / 4) * 4;
    }

    template <int mmq_y>
    static __device__ __forceinline__ void allocate(int ** x_ql, half2 ** x_dm, int ** x_qh, int ** x_sc) {
        (void) x_qh;
        GGML_CUDA_SHARED(int, tile_x_ql, [mmq_y * (WARP_SIZE + 1)]);
        GGML_CUDA_SHARED(half2, tile_x_dm, [mmq_y * 2 + mmq_y / 16]);
        GGML_CUDA_SHARED(int, tile_x_sc, [mmq_y * 8 + mmq_y / 4]);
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
            const block * bxi = bx0 + i * blocks_per_row + k / QI2_K;
            x_ql[i * (WARP_SIZE + 1) + k] = get_int_b4(bxi->codes, k % QI2_K);
        }
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * QI2_K) {
            const int i_tile = i0 + i_offset * QI2_K + k / 2;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            const block * bxi = bx0 + i * blocks_per_row + k % 2;
            x_dm[i * 2 + i / 16 + k % 2] = __halves2half2(__ushort_as_half(bxi->scale), __ushort_as_half(bxi->min_scale));
        }
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * 4) {
            const int i_tile = i0 + i_offset * 4 + k / 8;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            const block * bxi = bx0 + i * blocks_per_row + (k % 8) / 4;
            x_sc[i * 8 + i / 4 + k % 8] = get_int_b4(bxi->sub_scales, k % 4);
        }
    }

    static __device__ __forceinline__ float dot(const int * __restrict__ x_ql, const half2 * __restrict__ x_dm,
                                                const int * __restrict__ x_qh, const int * __restrict__ x_sc,
                                                const int * __restrict__ y_qs, const half2 * __restrict__ y_ds,
                                                const int i, const int j, const int k) {
        (void) x_qh;
        const int kbx = k / QI2_K;
        const int w = k % QI2_K;
        const int * v = &x_ql[i * (WARP_SIZE + 1) + k];
        const uint8_t * scales =
            reinterpret_cast<const uint8_t *>(&x_sc[i * 8 + i / 4 + kbx * 4]) + mmq_k2_scale_offset(w);
        const float * y_df = reinterpret_cast<const float *>(y_ds);
        const float2 dm = __half22float2(x_dm[i * 2 + i / 16 + kbx]);
        float sumf_d = 0.0f;
        float sumf_m = 0.0f;
#pragma unroll
        for (int l = 0; l < QR2_K; ++l) {
            const int * u = &y_qs[j * WARP_SIZE + QI8_1 * l + w % QI8_1];
            const float d8 = y_df[j * (WARP_SIZE / QI8_1) + l];
            const int sc = scales[2 * l];
            int sumi_d = 0;
            sumi_d = ggml_cuda_dp4a((v[0] >> (2 * l)) & 0x03030303, u[0], sumi_d);
            sumi_d = ggml_cuda_dp4a((v[1] >> (2 * l)) & 0x03030303, u[1], sumi_d);
            const int m = sc >> 4;
            const int mi = m | (m << 8) | (m << 16) | (m << 24);
            const int sumi_m = ggml_cuda_dp4a(mi, u[1], ggml_cuda_dp4a(mi, u[0], 0));
            sumf_d += d8 * (sumi_d * (sc & 0xF));
            sumf_m += d8 * sumi_m;
        }
        return dm.x * sumf_d - dm.y * sumf_m;
    }
};

struct mmq_q3_K {
    typedef block_q3_K block;
    static constexpr int qk = QK_K, qr = QR3_K, qi = QI3_K, vdr = 2;
    static constexpr bool need_sum = false;

    static constexpr __host__ __device__ mmq_shape shape(const int tile_class) {
        return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA ? mmq_shape{128, 128, 4} : mmq_shape{64, 64, 8};
    }
    static constexpr __host__ __device__ int x_tile_bytes(const int mmq_y) {
        return (mmq_y * (WARP_SIZE + 1) + mmq_y * 2 + mmq_y / 16 + mmq_y * 16 + mmq_y / 2 + mmq_y * 8 + mmq_y / 4) *
               4;
    }

    template <int mmq_y>
    static __device__ __forceinline__ void allocate(int ** x_ql, half2 ** x_dm, int ** x_qh, int ** x_sc) {
        GGML_CUDA_SHARED(int, tile_x_ql, [mmq_y * (WARP_SIZE + 1)]);
        GGML_CUDA_SHARED(float, tile_x_d, [mmq_y * 2 + mmq_y / 16]);
        GGML_CUDA_SHARED(int, tile_x_qh, [mmq_y * 16 + mmq_y / 2]);
        GGML_CUDA_SHARED(int, tile_x_sc, [mmq_y * 8 + mmq_y / 4]);
        *x_ql = tile_x_ql;
        *x_dm = reinterpret_cast<half2 *>(tile_x_d);
        *x_qh = tile_x_qh;
        *x_sc = tile_x_sc;
    }

    template <int mmq_y, int nwarps, bool need_check>
    static __device__ __forceinline__ void load(const block * __restrict__ bx0, int * __restrict__ x_ql,
                                                half2 * __restrict__ x_dm, int * __restrict__ x_qh,
                                                int * __restrict__ x_sc, const int i_offset, const int i_max,
                                                const int k, const int blocks_per_row) {
        float * x_dmf = reinterpret_cast<float *>(x_dm);
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps) {
            const int i = mmq_tile_row<need_check>(i0 + i_offset, i_max);
            const block * bxi = bx0 + i * blocks_per_row + k / QI3_K;
            x_ql[i * (WARP_SIZE + 1) + k] = get_int_b2(bxi->codes, k % QI3_K);
        }
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * QI3_K) {
            const int i_tile = i0 + i_offset * QI3_K + k / 2;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            const block * bxi = bx0 + i * blocks_per_row + k % 2;
            x_dmf[i * 2 + i / 16 + k % 2] = ggml_cuda_half_bits_to_float(bxi->scale);
        }
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * 2) {
            const int i_tile = i0 + i_offset * 2 + k / 16;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            const block * bxi = bx0 + i * blocks_per_row + (k % 16) / 8;
            // Inverted: a set bit means "subtract 4".
            x_qh[i * 16 + i / 2 + k % 16] = ~get_int_b2(bxi->high_mask, k % 8);
        }
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * 4) {
            const int i_tile = i0 + i_offset * 4 + k / 8;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            const block * bxi = bx0 + i * blocks_per_row + (k % 8) / 4;
            const int ksc = k % 4;
            // Scales 4 ksc ... 4 ksc + 3: low 4 bits from word ksc % 2, upper 2 bits from word 2.
            const uint32_t low = (uint32_t) get_int_b2(bxi->sub_scales, ksc % 2) >> (4 * (ksc / 2));
            const uint32_t high = (uint32_t) get_int_b2(bxi->sub_scales, 2) >> (2 * ksc);
            const int sc = (int) ((low & 0x0F0F0F0Fu) | ((high << 4) & 0x30303030u));
            x_sc[i * 8 + i / 4 + k % 8] = ggml_cuda_vsubss4(sc, 0x20202020);
        }
    }

    static __device__ __forceinline__ float dot(const int * __restrict__ x_ql, const half2 * __restrict__ x_dm,
                                                const int * __restrict__ x_qh, const int * __restrict__ x_sc,
                                                const int * __restrict__ y_qs, const half2 * __restrict__ y_ds,
                                                const int i, const int j, const int k) {
        const int kbx = k / QI3_K;
        const int w = k % QI3_K;
        const int * vl = &x_ql[i * (WARP_SIZE + 1) + k];
        const int * vhp = &x_qh[i * 16 + i / 2 + kbx * 8 + w % 8];
        const int vh[2] = {(int) ((uint32_t) vhp[0] >> (4 * (w / 8))), (int) ((uint32_t) vhp[1] >> (4 * (w / 8)))};
        // The four scales of words w, w + 1 (bytes o, o + 2, o + 4, o + 6 from the super-block's
        // first scale word, o = mmq_k2_scale_offset(w)) are bytes 0 and 2 of two scale words
        // shifted by o % 4 bytes. Two word loads rather than four byte loads: the bytes would
        // stay live per tile row across all the columns and push the 128 x 128 tile past the
        // register file.
        const int * scw = &x_sc[i * 8 + i / 4 + kbx * 4 + 2 * (w / 8)];
        const int sh = 8 * ((w % 8) / 4);
        const uint32_t sc01 = (uint32_t) scw[0] >> sh;
        const uint32_t sc23 = (uint32_t) scw[1] >> sh;
        const float * x_dmf = reinterpret_cast<const float *>(x_dm);
        const float * y_df = reinterpret_cast<const float *>(y_ds);
        float sumf = 0.0f;
#pragma unroll
        for (int l = 0; l < QR3_K; ++l) {
            const int scl = (int8_t) ((l < 2 ? sc01 : sc23) >> (16 * (l % 2)));
            const int * u = &y_qs[j * WARP_SIZE + QI8_1 * l + w % QI8_1];
            int sumi = 0;
#pragma unroll
            for (int t = 0; t < 2; ++t) {
                const int vil = (vl[t] >> (2 * l)) & 0x03030303;
                const int vih = (int) ((((uint32_t) vh[t] >> l) << 2) & 0x04040404u);
                sumi = ggml_cuda_dp4a(ggml_cuda_vsubss4(vil, vih), u[t], sumi);
            }
            sumf += y_df[j * (WARP_SIZE / QI8_1) + l] * (sumi * scl);
        }
        return x_dmf[i * 2 + i / 16 + kbx] * sumf;
    }
};

}  // namespace
