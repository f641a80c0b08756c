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

// The kernels for callers with pointers and a geometry of their own: rows over the grid's y
// extent (striding past it); ARGSORT one block of ncols threads a row, order 0 ascending, 1
// descending (false for any other, nothing queued).
void ggml_cuda_sum_rows_f32_raw(const float * x, float * dst, int ncols, int nrows, const ggml_cuda_launch_dims & dims,
                                cudaStream_t stream);
bool ggml_cuda_argsort_f32_i32_raw(int order, const float * x, int * dst, int ncols, int nrows,
                                   const ggml_cuda_launch_dims & dims, cudaStream_t stream);

// The dispatch's entries: a contiguous src0 is required first.
void ggml_cuda_sum_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_argsort(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);

bool ggml_cuda_sum_rows_supported(const ggml_tensor * node);
// f32 rows of a power of two up to 1024 columns into i32, ascending or descending.
bool ggml_cuda_argsort_supported(const ggml_tensor * node);
