// Decisions of the CUDA hook that depend only on the tensors, kept free of device state so the
// CPU-only build and the CUDA backend make them the same way, and the one question about device
// state the rest of the library asks.
#pragma once

#include "ggml/ggml-impl.h"

namespace lectern::cuda {

// The operand rule of ggml_cuda_can_mul_mat, for a given "support loaded" state.
bool can_mul_mat(bool loaded, const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst);

// Whether a device backend may take work: its start-up found at least one device it can run on.
// False before the first ggml_init, and always in a build without the CUDA backend.
bool usable();

}  // namespace lectern::cuda
