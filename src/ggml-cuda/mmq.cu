#include "ggml-cuda/portable.cuh"

#include "core/quants/block_records.h"
#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/mmq.cuh"
#include "ggml-cuda/mul_mat_engine.h"

void ggml_cuda_op_mul_mat_q(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                            const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                            float * dst_dd_i, const int64_t row_low, const int64_t row_high, const int64_t src1_ncols,
                            const int64_t src1_padded_row_size, cudaStream_t stream) {
    (void) src1_ddf_i;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    MM_ASSERT(ne10 % QK8_1 == 0);
    const int64_t ne0 = dst->ne[0];
    const int64_t row_diff = row_high - row_low;

    int id;
    MM_CUDA_CHECK(cudaGetDevice(&id));
    // The main device writes straight into dst, whose columns are ne0 rows apart.
    const int64_t nrows_dst = dst->backend == GGML_BACKEND_GPU && id == lectern::cuda::engine_main_device() ? ne0 : row_diff;

    // The kernels index weights, activations and results in 32-bit arithmetic.
    MM_ASSERT(ggml_cuda_fits_i32(ne00, row_diff, src1_ncols, src1_padded_row_size, row_diff * (ne00 / 32),
                                   src1_ncols * (src1_padded_row_size / 32), src1_ncols * nrows_dst));
    const int ncols_x = (int) ne00, nrows_x = (int) row_diff, ncols_y = (int) src1_ncols;
    const int nrows_y = (int) src1_padded_row_size, ndst = (int) nrows_dst;

    typedef void (*launcher_t)(const void *, const void *, float *, int, int, int, int, int, cudaStream_t);
    launcher_t launcher = nullptr;
    switch (src0->type) {
        case GGML_TYPE_Q4_0: launcher = ggml_mul_mat_q4_0_q8_1_cuda; break;
        case GGML_TYPE_Q4_1: launcher = ggml_mul_mat_q4_1_q8_1_cuda; break;
        case GGML_TYPE_Q5_0: launcher = ggml_mul_mat_q5_0_q8_1_cuda; break;
        case GGML_TYPE_Q5_1: launcher = ggml_mul_mat_q5_1_q8_1_cuda; break;
        case GGML_TYPE_Q8_0: launcher = ggml_mul_mat_q8_0_q8_1_cuda; break;
        case GGML_TYPE_Q2_K: launcher = ggml_mul_mat_q2_K_q8_1_cuda; break;
        case GGML_TYPE_Q3_K: launcher = ggml_mul_mat_q3_K_q8_1_cuda; break;
        case GGML_TYPE_Q4_K: launcher = ggml_mul_mat_q4_K_q8_1_cuda; break;
        case GGML_TYPE_Q5_K: launcher = ggml_mul_mat_q5_K_q8_1_cuda; break;
        case GGML_TYPE_Q6_K: launcher = ggml_mul_mat_q6_K_q8_1_cuda; break;
        default: MM_ASSERT(false); break;
    }
    launcher(src0_dd_i, src1_ddq_i, dst_dd_i, ncols_x, nrows_x, ncols_y, nrows_y, ndst, stream);
}
