#include "ggml-cuda/mmq_body.cuh"

namespace {

// One super-block per tile row: its 6-bit values less 32 as signed bytes in 64 words (word t holds
// values 4 t ... 4 t + 3), d as a float and the 16 signed sub-block scales as 4 words.
struct mmq_q6_K {
    typedef block_q6_K block;
    static constexpr int qk = QK_K, qr = QR6_K, qi = QI6_K, vdr = 8;
    static constexpr bool need_sum = false;

    static constexpr __host__ __device__ mmq_shape shape(const int tile_class) {
        return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA ? mmq_shape{64, 64, 4} : mmq_shape{64, 64, 8};
    }
    static constexpr __host__ __device__ int x_tile_bytes(const int mmq_y) {
        return (mmq_y * (2 * WARP_SIZE + 1) + mmq_y + mmq_y / 32 + mmq_y * 4 + mmq_y / 8) * 4;
    }

    template <int mmq_y>
    static __device__ __forceinline__ void allocate(int ** x_ql, half2 ** x_dm, int ** x_qh, int ** x_sc) {
        (void) x_qh;
        GGML_CUDA_SHARED(int, tile_x_ql, [mmq_y * (2 * WARP_SIZE + 1)]);
        GGML_CUDA_SHARED(float, tile_x_d, [mmq_y + mmq_y / 32]);
        GGML_CUDA_SHARED(int, tile_x_sc, [mmq_y * 4 + mmq_y / 8]);
        *x_ql = tile_x_ql;
        *x_dm = reinterpret_cast<half2 *>(tile_x_d);
        *x_sc = tile_x_sc;
    }

    template <int mmq_y, int nwarps, bool need_check>
    static __device__ __forceinline__ void load(const block * __restrict__ bx0, int * __restrict__ x_ql,
                                                half2 * __restrict__ x_dm, int * __restrict__ x_qh,
                                                int * __restrict__ x_sc, const int i_offset, const int i_max,
                                                const int k, const int blocks_per_row) {
        (void) x_qh;
        float * x_dmf = reinterpret_cast<float *>(x_dm);
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps) {
            const int i = mmq_tile_row<need_check>(i0 + i_offset, i_max);
            const block * bxi = bx0 + i * blocks_per_row;
            const int ql = get_int_b2(bxi->low_bits, k);
            const uint32_t qh = (uint32_t) get_int_b2(bxi->high_bits, 8 * (k / 16) + k % 8) >> (2 * ((k % 16) / 8));
            const int ql0 = ql & 0x0F0F0F0F;
            const int ql1 = (ql >> 4) & 0x0F0F0F0F;
            const int qh0 = (int) ((qh << 4) & 0x30303030u);
            const int qh1 = (int) (qh & 0x30303030u);
            const int kq0 = 32 * (k / 16) + k % 16;
            x_ql[i * (2 * WARP_SIZE + 1) + kq0 + 0] = ggml_cuda_vsubss4(ql0 | qh0, 0x20202020);
            x_ql[i * (2 * WARP_SIZE + 1) + kq0 + 16] = ggml_cuda_vsubss4(ql1 | qh1, 0x20202020);
        }
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * WARP_SIZE) {
            const int i_tile = i0 + i_offset * WARP_SIZE + k;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            x_dmf[i + i / 32] = ggml_cuda_half_bits_to_float((bx0 + i * blocks_per_row)->scale);
        }
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * 8) {
            const int i_tile = i0 + i_offset * 8 + k / 4;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            x_sc[i * 4 + i / 8 + k % 4] = get_int_b2((bx0 + i * blocks_per_row)->sub_scales, k % 4);
        }
    }

    // Words 2k ... 2k + 15: two q8_1 blocks of 32 values, each with two sub-block scales.
    static __device__ __forceinline__ float dot(const int * __restrict__ x_ql, const half2 * __restrict__ x_dm,
                                                const int * __restrict__ x_qh, const int * __restrict__ x_sc,
                                                const int * __restrict__ y_qs, const half2 * __restrict__ y_ds,
                                                const int i, const int j, const int k) {
        (void) x_qh;
        const float * x_dmf = reinterpret_cast<const float *>(x_dm);
        const float * y_df = reinterpret_cast<const float *>(y_ds);
        const int8_t * sc = reinterpret_cast<const int8_t *>(&x_sc[i * 4 + i / 8]) + k / 2;
        const int * v = &x_ql[i * (2 * WARP_SIZE + 1) + 2 * k];
        const int * u = &y_qs[j * WARP_SIZE + (2 * k) % WARP_SIZE];
        float sumf = 0.0f;
#pragma unroll
        for (int b = 0; b < 2; ++b) {
            int sumi_lo = 0, sumi_hi = 0;
#pragma unroll
            for (int t = 0; t < 4; ++t) {
                sumi_lo = ggml_cuda_dp4a(v[8 * b + t], u[8 * b + t], sumi_lo);
                sumi_hi = ggml_cuda_dp4a(v[8 * b + 4 + t], u[8 * b + 4 + t], sumi_hi);
            }
            sumf += y_df[j * (WARP_SIZE / QI8_1) + (k % 16) / 4 + b] * (sc[2 * b] * sumi_lo + sc[2 * b + 1] * sumi_hi);
        }
        return x_dmf[i + i / 32] * sumf;
    }
};

}  // namespace

GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q6_K_q8_1_cuda) {
    mul_mat_q_cuda<mmq_q6_K>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}
