// Row reductions and sorting on the device: SUM_ROWS (one warp per row) and ARGSORT (a bitonic
// network over a row in one block, rows of a power of two up to 1024 columns). Rows beyond the
// grid's y limit are reached by striding over the grid.
#pragma once

#include "ggml-cuda/flatten.h"
#include "ggml.h"

void ggml_cuda_op_sum_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
// The order is word 0 of the destination's parameters (0 ascending, 1 descending).
void ggml_cuda_op_argsort(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

// The dispatch's entries: a contiguous src0 is required first.
void ggml_cuda_sum_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_argsort(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);

bool ggml_cuda_sum_rows_supported(const ggml_tensor * node);
// f32 rows of a power of two up to 1024 columns into i32, ascending or descending.
bool ggml_cuda_argsort_supported(const ggml_tensor * node);
