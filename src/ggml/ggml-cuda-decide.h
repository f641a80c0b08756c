// Decisions of the CUDA hook that depend only on the tensors, kept free of device state so the
// CPU-only build and the CUDA backend make them the same way.
#pragma once

#include "ggml/ggml-impl.h"

namespace lectern::cuda {

// The operand rule of ggml_cuda_can_mul_mat, for a given "support loaded" state.
bool can_mul_mat(bool loaded, const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst);

}  // namespace lectern::cuda
