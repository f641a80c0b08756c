#include "ggml-cuda/mmq_q4_q8.cuh"

GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q4_0_q8_1_cuda) {
    mul_mat_q_cuda<mmq_word_tiles<mmq_format_q4_0>>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}
