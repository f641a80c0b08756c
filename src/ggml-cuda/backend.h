// The CUDA backend object of one device, and the registry entries of the devices.
#pragma once

#include "ggml-backend.h"

// Quantized rows are padded to a multiple of this many values in device memory.
#define MATRIX_ROW_PADDING 512

namespace lectern::cuda {

// The device number of a CUDA backend.
int backend_device(ggml_backend_t backend);
// Registers one backend per device in the backend registry, once per process; the device count.
int register_devices();

}  // namespace lectern::cuda
