// Weights whose rows are split over the devices: the split fractions, the rows each device holds
// (one routine for the buffer that stores the slices and for the product that reads them), and
// the "CUDA_Split" buffer type.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml-cuda/device.h"

// The 16 fractions of a split: entry i is where device i's rows begin; device i ends where the
// next device begins, the last device at the end.
struct ggml_backend_cuda_split_type_context {
    float tensor_split[GGML_CUDA_MAX_DEVICES];
};

namespace lectern::cuda {

// Whether device id has a share under the split: its start lies below its end.
bool split_has_rows(const float * tensor_split, int id);
// The granularity slices of the type are rounded to: 1 for F32 and F16, 64 for the q5, q8_0 and
// q6_K types, 64 or 128 for the others by the largest compute capability among the devices with
// a share. Any other type stops.
int64_t split_row_rounding(ggml_type type, const float * tensor_split);
// The rows [*row_low, *row_high) of nrows that device id holds and computes: bounds inside the
// matrix rounded down to the granularity, a bound that reaches the end kept there.
void split_rows(int64_t nrows, ggml_type type, const float * tensor_split, int id, int64_t * row_low,
                int64_t * row_high);
// The same three over another generation's device table (count and capabilities), so that code
// with devices of its own divides rows by the one rule.
bool split_has_rows(const float * tensor_split, int device_count, int id);
int64_t split_row_rounding(ggml_type type, const float * tensor_split, int device_count,
                           const ggml_cuda_device_caps * caps);
void split_rows(int64_t nrows, ggml_type type, const float * tensor_split, int device_count,
                const ggml_cuda_device_caps * caps, int id, int64_t * row_low, int64_t * row_high);
// The split of a buffer type made by ggml_backend_cuda_split_buffer_type, or null for any other.
const float * split_of(ggml_backend_buffer_type_t buft);
// Bytes of device id's slice of the tensor (rows plus the zeroed tail); 0 without rows.
size_t split_slice_size(const ggml_tensor * tensor, const float * tensor_split, int id);

}  // namespace lectern::cuda

inline int64_t ggml_cuda_split_row_rounding(ggml_type type, const float * tensor_split) {
    return lectern::cuda::split_row_rounding(type, tensor_split);
}

// ggml_backend_cuda_split_buffer_type, the type itself, is public (ggml-cuda.h).
