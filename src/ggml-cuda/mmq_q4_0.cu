#include "ggml-cuda/mmq_body.cuh"

namespace {

// Rows of 32 words of nibbles (8 blocks) and a float scale per block.
struct mmq_q4_0 {
    typedef block_q4_0 block;
    static constexpr int qk = QK4_0, qr = QR4_0, qi = QI4_0, vdr = 4;
    static constexpr bool need_sum = true;

    static constexpr __host__ __device__ mmq_shape shape(const int tile_class) {
        return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA ? mmq_shape{64, 128, 4} : mmq_shape{64, 64, 8};
    }
    static constexpr __host__ __device__ int x_tile_bytes(const int mmq_y) {
        return (mmq_y * (WARP_SIZE + 1) + mmq_y * (WARP_SIZE / QI4_0) + mmq_y / QI4_0) * 4;
    }

    template <int mmq_y>
    static __device__ __forceinline__ void allocate(int ** x_ql, half2 ** x_dm, int ** x_qh, int ** x_sc) {
        (void) x_qh;
        (void) x_sc;
        GGML_CUDA_SHARED(int, tile_x_qs, [mmq_y * (WARP_SIZE + 1)]);
        GGML_CUDA_SHARED(float, tile_x_d, [mmq_y * (WARP_SIZE / QI4_0) + mmq_y / QI4_0]);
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
        const int kbx = k / QI4_0;
        const int kqsx = k % QI4_0;
        float * x_dmf = reinterpret_cast<float *>(x_dm);
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps) {
            const int i = mmq_tile_row<need_check>(i0 + i_offset, i_max);
            const block * bxi = bx0 + i * blocks_per_row + kbx;
            x_ql[i * (WARP_SIZE + 1) + k] = get_int_b2(bxi->codes, kqsx);
        }
        constexpr int blocks_per_tile_x_row = WARP_SIZE / QI4_0;
        const int kbxd = k % blocks_per_tile_x_row;
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * QI4_0) {
            const int i_tile = i0 + i_offset * QI4_0 + k / blocks_per_tile_x_row;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            const block * bxi = bx0 + i * blocks_per_row + kbxd;
            x_dmf[i * (WARP_SIZE / QI4_0) + i / QI4_0 + kbxd] = ggml_cuda_half_bits_to_float(bxi->scale);
        }
    }

    // Word k starts block k / 4; its low nibbles meet q8 words k % 4 ..., the high ones 4 further.
    static __device__ __forceinline__ float dot(const int * __restrict__ x_ql, const half2 * __restrict__ x_dm,
                                                const int * __restrict__ x_qh, const int * __restrict__ x_sc,
                                                const int * __restrict__ y_qs, const half2 * __restrict__ y_ds,
                                                const int i, const int j, const int k) {
        (void) x_qh;
        (void) x_sc;
        const int kyqs = k % (QI8_1 / 2) + QI8_1 * (k / (QI8_1 / 2));
        const float * x_dmf = reinterpret_cast<const float *>(x_dm);
        int u[2 * vdr];
#pragma unroll
        for (int l = 0; l < vdr; ++l) {
            u[2 * l + 0] = y_qs[j * WARP_SIZE + (kyqs + l) % WARP_SIZE];
            u[2 * l + 1] = y_qs[j * WARP_SIZE + (kyqs + l + QI4_0) % WARP_SIZE];
        }
        return vec_dot_q4_0_q8_1_impl<vdr>(&x_ql[i * (WARP_SIZE + 1) + k], u,
                                           x_dmf[i * (WARP_SIZE / QI4_0) + i / QI4_0 + k / QI4_0],
                                           __half22float2(y_ds[j * (WARP_SIZE / QI8_1) + (2 * k / QI8_1) % (WARP_SIZE / QI8_1)]));
    }
};

}  // namespace

GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q4_0_q8_1_cuda) {
    mul_mat_q_cuda<mmq_q4_0>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}
