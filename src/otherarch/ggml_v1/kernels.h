// The CPU kernels of the v1 library: one phase of one node for one task, as the dispatcher hands
// them out (ggml_v1_compute_forward). Each returns at once in the phases it has no work in, after
// the checks it makes in every phase.
#pragma once

#include "ggml_v1.h"

namespace lectern::v1 {

using kernel_fn = void (*)(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);

void forward_dup(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);  // DUP and CPY
void forward_add(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_sub(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_mul(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_div(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_sqr(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_sqrt(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_sum(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_mean(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_repeat(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_abs(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_sgn(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_neg(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_step(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_relu(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_gelu(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_norm(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_scale(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_get_rows(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_diag_mask_inf(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_soft_max(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_rope(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_mul_mat(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);         // matmul.cpp
void forward_conv_1d_1s(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);      // fused.cpp
void forward_conv_1d_2s(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_flash_attn(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);
void forward_flash_ff(const ggml_v1_compute_params * params, ggml_v1_tensor * dst);

}  // namespace lectern::v1
