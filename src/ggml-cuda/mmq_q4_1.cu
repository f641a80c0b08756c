#include "ggml-cuda/mmq_body.cuh"

namespace {

// Rows of 32 words of nibbles (8 blocks) and a (d, m) pair per block.
struct mmq_q4_1 {
    typedef block_q4_1 block;
    static constexpr int qk = QK4_1, qr = QR4_1, qi = QI4_1, vdr = 4;
    static constexpr bool need_sum = true;

    static constexpr __host__ __device__ mmq_shape shape(const int tile_class) {
        return tile_class == GGML_CUDA_MMQ_CLASS_VOLTA ? mmq_shape{64, 128, 4} : mmq_shape{64, 64, 8};
    }
    static constexpr __host__ __device__ int x_tile_bytes(const int mmq_y) {
        return (mmq_y * (WARP_SIZE + 1) + mmq_y * (WARP_SIZE / QI4_1) + mmq_y / QI4_1) * 4;
    }

    template <int mmq_y>
    static __device__ __forceinline__ void allocate(int ** x_ql, half2 ** x_dm, int ** x_qh, int ** x_sc) {
        (void) x_qh;
        (void) x_sc;
        GGML_CUDA_SHARED(int, tile_x_qs, [mmq_y * (WARP_SIZE + 1)]);
        GGML_CUDA_SHARED(half2, tile_x_dm, [mmq_y * (WARP_SIZE / QI4_1) + mmq_y / QI4_1]);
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
        const int kbx = k / QI4_1;
        const int kqsx = k % QI4_1;
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps) {
            const int i = mmq_tile_row<need_check>(i0 + i_offset, i_max);
            const block * bxi = bx0 + i * blocks_per_row + kbx;
            x_ql[i * (WARP_SIZE + 1) + k] = get_int_b4(bxi->codes, kqsx);
        }
        constexpr int blocks_per_tile_x_row = WARP_SIZE / QI4_1;
        const int kbxd = k % blocks_per_tile_x_row;
#pragma unroll
        for (int i0 = 0; i0 < mmq_y; i0 += nwarps * QI4_1) {
            const int i_tile = i0 + i_offset * QI4_1 + k / blocks_per_tile_x_row;
            if (i_tile >= mmq_y) {
                break;  // a pass of the block's threads may cover more rows than the tile has
            }
            const int i = mmq_tile_row<need_check>(i_tile, i_max);
            const block * bxi = bx0 + i * blocks_per_row + kbxd;
            x_dm[i * (WARP_SIZE / QI4_1) + i / QI4_1 + kbxd] =
                __halves2half2(__ushort_as_half(bxi->scale), __ushort_as_half(bxi->min));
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
        int u[2 * vdr];
#pragma unroll
        for (int l = 0; l < vdr; ++l) {
            u[2 * l + 0] = y_qs[j * WARP_SIZE + (kyqs + l) % WARP_SIZE];
            u[2 * l + 1] = y_qs[j * WARP_SIZE + (kyqs + l + QI4_1) % WARP_SIZE];
        }
        return vec_dot_q4_1_q8_1_impl<vdr>(&x_ql[i * (WARP_SIZE + 1) + k], u,
                                           __half22float2(x_dm[i * (WARP_SIZE / QI4_1) + i / QI4_1 + k / QI4_1]),
                                           __half22float2(y_ds[j * (WARP_SIZE / QI8_1) + (2 * k / QI8_1) % (WARP_SIZE / QI8_1)]));
    }
};

}  // namespace

GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q4_1_q8_1_cuda) {
    mul_mat_q_cuda<mmq_q4_1>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}
