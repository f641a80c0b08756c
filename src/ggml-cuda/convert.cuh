// Converters from the storage types to plain halves or floats on the device: a host function per
// type that enqueues one kernel turning k consecutive values (whole blocks, rows back to back) of
// the source into k halves or floats. They neither synchronise nor test for errors; the callers do.
#pragma once

#include "ggml-cuda/portable.cuh"
#include "ggml-cuda/cuda_api.h"

typedef void (*to_fp16_cuda_t)(const void * x, half * y, int k, cudaStream_t stream);
typedef void (*to_fp32_cuda_t)(const void * x, float * y, int k, cudaStream_t stream);

// Null for a type without a converter. For q8_0 the half converter is chosen for the device
// current at the call: the staged kernel from compute capability 6.0 on, else the generic one.
to_fp16_cuda_t ggml_get_to_fp16_cuda(ggml_type type);
to_fp32_cuda_t ggml_get_to_fp32_cuda(ggml_type type);
