#include "ggml-cuda/mmq_body.cuh"

namespace {

// Rows of 32 words of int8 values (4 blocks) and a float scale per block.
struct mmq_q8_0 {
    typedef block_q8_0 block;
    static constexpr int qk = QK8_0, qr = QR8_0, qi = QI8_0, vdr = 8;
    static constexpr bool need_sum = false;

    static constexpr __host__ __device__ mmq_shape shape(const int tile_class) {
        return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA ? mmq_shape{128, 64, 4} : mmq_shape{64, 64, 8};
    }
    static constexpr __host__ __device__ int x_tile_bytes(const int mmq_y) {
        return (mmq_y * (WARP_SIZE + 1) + mmq_y * (WARP_SIZE / QI8_0) + mmq_y / QI8_0) * 4;
    }

    template <int mmq_y>
    static __device__ __forceinline__ void allocate(int ** x_ql, half2 ** x_dm, int ** x_qh, int ** x_sc) {
        (void) x_qh;
        (void) x_sc;
        GGML_CUDA_SHARED(int, tile_x_qs, [mmq_y * (WARP_SIZE + 1)]);
        GGML_CUDA_SHARED(float, tile_x_d, [mmq_y * (WARP_SIZE / QI8_0) + mmq_y / QI8_0]);
        *x_ql = tile_x_qs;
        *x_dm = reinterpret_cast<half2 *>(tile_x_d);
    }

    template <int mmq_y, int nwarps, bool need_check>
    static __device__ __forceinline__ void load(const block * __restrict__ bx0, int * __restrict__ x_ql,
                                                half2 * __restrict__ x_dm, int * __restrict__ x_qh,
                                                int * __restrict__ x_sc, const int i_offset, const int i_max,
                                                const int k, const int blocks_per_row) {
        (void) x_qh;
        (void) x_sc;
        const int kbx = k / QI8_0;
        const int kqsx = k % QI8_0;
        float * x_dmf = reinterpret_cast<float *>(x_dm);
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps) {
            const int i = mmq_tile_row<need_check>(i0 + i_offset, i_max);
            const block * bxi = bx0 + i * blocks_per_row + kbx;
            x_ql[i * (WARP_SIZE + 1) + k] = get_int_b2(bxi->codes, kqsx);
        }
        constexpr int blocks_per_tile_x_row = WARP_SIZE / QI8_0;
        const int kbxd = k % blocks_per_tile_x_row;
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * QI8_0) {
            const int i_tile = i0 + i_offset * QI8_0 + k / blocks_per_tile_x_row;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            const block * bxi = bx0 + i * blocks_per_row + kbxd;
            x_dmf[i * (WARP_SIZE / QI8_0) + i / QI8_0 + kbxd] = ggml_cuda_half_bits_to_float(bxi->scale);
        }
    }

    static __device__ __forceinline__ float dot(const int * __restrict__ x_ql, const half2 * __restrict__ x_dm,
                                                const int * __restrict__ x_qh, const int * __restrict__ x_sc,
                                                const int * __restrict__ y_qs, const half2 * __restrict__ y_ds,
                                                const int i, const int j, const int k) {
        (void) x_qh;
        (void) x_sc;
        const float * x_dmf = reinterpret_cast<const float *>(x_dm);
        const float * y_df = reinterpret_cast<const float *>(y_ds);
        return vec_dot_q8_0_q8_1_impl<vdr>(&x_ql[i * (WARP_SIZE + 1) + k], &y_qs[j * WARP_SIZE + k],
                                           x_dmf[i * (WARP_SIZE / QI8_0) + i / QI8_0 + k / QI8_0],
                                           y_df[j * (WARP_SIZE / QI8_1) + k / QI8_1]);
    }
};

}  // namespace

GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q8_0_q8_1_cuda) {
    mul_mat_q_cuda<mmq_q8_0>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}
