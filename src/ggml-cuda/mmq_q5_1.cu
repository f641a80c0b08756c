#include "ggml-cuda/mmq_q5.cuh"

GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q5_1_q8_1_cuda) {
    mul_mat_q_cuda<mmq_q5_tiles<block_q5_1, false>>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}
