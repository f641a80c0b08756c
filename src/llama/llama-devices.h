// The devices the model runtime can place tensors on and compute with, as the backend registry
// lists them (whatever device backend registered them). With none, "no device" is a normal state:
// every buffer type is host memory and every graph runs on the CPU backend.
#pragma once

#include <cstddef>

#include "ggml-backend.h"

// Number of usable devices (0 in a build or on a machine without one).
int llama_device_count(void);

// The host buffer type: the first device family's fast host memory, else the CPU buffer type.
ggml_backend_buffer_type_t llama_host_buffer_type(void);
// The buffer type of device `gpu`; the host buffer type for every index outside the devices,
// negative ones included.
ggml_backend_buffer_type_t llama_device_buffer_type(int gpu);
// Matrices split by rows over the devices in the given proportions when there are several and
// their family can split; otherwise the buffer type of device main_gpu.
ggml_backend_buffer_type_t llama_split_buffer_type(int main_gpu, const float * tensor_split);
// Free and total memory of a device (both 0 when its family cannot tell).
void llama_device_memory(int device, size_t * free, size_t * total);

// The registry name of a device ("CUDA0", ...).
const char * llama_device_name(int device);
// A new backend for a device, or null when it cannot be made.
ggml_backend_t llama_device_backend_init(int device);

// Lets the devices' matrix products use their quantized kernels, or not; process-wide.
void llama_devices_set_mul_mat_q(bool enable);
