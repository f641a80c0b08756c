// Single-column products of F16 weights whose operands are permuted (p021) or whose rows and
// planes have arbitrary strides (nc): one warp per dst value, every operand on the main device.
#pragma once

#include "ggml.h"

void ggml_cuda_mul_mat_vec_p021(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_mul_mat_vec_nc(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
