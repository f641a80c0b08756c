#include "ggml-cuda/mmq_q2_3_K.cuh"

GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q2_K_q8_1_cuda) {
    mul_mat_q_cuda<mmq_q2_K>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}
