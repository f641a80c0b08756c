// A hint from the model runtime to the CPU matrix product (an interface of the tensor library for
// the runtime, not part of the public headers).
#pragma once

#include "ggml.h"

// Marks kq, the product K x Q of an attention's scores whose only reader is the soft-max
// ggml_soft_max_ext(kq, mask, scale) right after it, for a run in which nobody reads the scores
// themselves: the CPU product may then leave at 0 the blocks of scores the mask hides
// entirely (every mask entry -inf) where the operands are half-precision numbers. The soft-max's
// result is the same bytes either way: a hidden score is -inf after the mask whatever its value
// (a product of finite half-precision values is finite, and so is its scaled value).
void ggml_mul_mat_skip_masked(struct ggml_tensor * kq, struct ggml_tensor * mask, float scale);
