#include "ggml-cuda/mmq_q4_5_K.cuh"

GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q5_K_q8_1_cuda) {
    mul_mat_q_cuda<mmq_q45_K<block_q5_K, true>>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}
