// Where a v3 tensor's data lives: the residency tag in `backend` and, for device data, the record
// in `extra`. The record is the current backend's per-tensor record under v3's name, so the
// shared launchers and row copies read it unchanged.
#pragma once

#include "ggml-cuda/extra.h"
#include "otherarch/ggml_v3-cuda/runtime.h"

struct ggml_v3_tensor_extra_gpu : ggml_tensor_extra_gpu {};

static_assert(sizeof(ggml_v3_tensor_extra_gpu) == 1152, "16 device pointers and 16 x 8 events");

// The record of a tensor with device data, and its data on the main device.
inline ggml_v3_tensor_extra_gpu * ggml_v3_cuda_extra(const ggml_v3_tensor * t) {
    return static_cast<ggml_v3_tensor_extra_gpu *>(t->extra);
}
inline void * ggml_v3_cuda_main_data(const ggml_v3_tensor * t) {
    return ggml_v3_cuda_extra(t)->data_device[g_main_device_v3];
}

inline bool ggml_v3_cuda_on_device(const ggml_v3_tensor * t) {
    return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
}

// The row granularity of split weights of the type under the v3 split and devices.
int64_t ggml_v3_cuda_split_row_rounding(ggml_v3_type type);
// The rows [*row_low, *row_high) of nrows that device id holds under the v3 split: the one range
// for the upload of a split weight and for the product over it (the current backend's rule:
// bounds inside the matrix rounded down, a bound reaching the end kept there).
void ggml_v3_cuda_split_rows(int64_t nrows, ggml_v3_type type, int id, int64_t * row_low, int64_t * row_high);
