// The CUDA buffer types of the backend layer: one device buffer type per device ("CUDA0" to
// "CUDA15"), whose buffers are one device allocation each, and the pinned host type "CUDA_Host".
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ggml-backend.h"
#include "ggml-cuda/extra.h"

struct ggml_backend_cuda_device_buffer_type_context {
    int device;
    std::string name;
};

// The per-tensor records of a device buffer: one per tensor address, kept until the buffer is
// freed, so a record is never handed to another tensor while its own is in use (a tensor placed
// again at the same address gets the same record, rewritten).
struct ggml_backend_cuda_device_buffer_context {
    int device;
    void * dev_ptr;
    std::string name;
    std::unordered_map<const void *, ggml_tensor_extra_gpu> extras;
};

namespace lectern::cuda {

// Whether the buffer is a CUDA device buffer (of any device).
bool is_device_buffer(ggml_backend_buffer_t buffer);
// The allocation size of a tensor in a device buffer: its bytes, plus for a quantized type whose
// rows are not a multiple of 512 values the bytes of the rest of the last 512-value run, which the
// quantized kernels read.
size_t device_alloc_size(const ggml_tensor * tensor);

}  // namespace lectern::cuda
