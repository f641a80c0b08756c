// A test kernel that reads the device copies of the iq2 tables.
#pragma once

#include <cstdint>

#include "ggml-cuda/cuda_api.h"

// Copies iq2xxs_grid, iq2xs_grid, ksigns_iq2xs and kmask_iq2xs, in this order and back to back
// (6280 bytes), from device code into out.
void launch_copy_iq2_tables(uint8_t * out, cudaStream_t stream);
