// The record a CUDA buffer hangs on each of its tensors (tensor->extra): the tensor's address on
// every device that holds it, and the events that order a row-split product's streams.
#pragma once

#include "ggml-cuda/device.h"

struct ggml_tensor_extra_gpu {
    void * data_device[GGML_CUDA_MAX_DEVICES];  // null where the device holds nothing
    cudaEvent_t events[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS];  // null except for row-split tensors
};

// The tensor's data on `device`; the tensor lies in device memory (its extra is set).
inline void * ggml_cuda_data_on(const ggml_tensor * t, int device) {
    return static_cast<const ggml_tensor_extra_gpu *>(t->extra)->data_device[device];
}
