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
