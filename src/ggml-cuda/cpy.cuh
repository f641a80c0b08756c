// Tensor copies on the device: element copies between any 3-D strides (F32 to F32 or F16, F16
// to F16) and quantizing copies of runs of 32 floats into q8_0, q4_0 or q4_1 blocks.
#pragma once

#include "ggml-cuda/cuda_api.h"
#include "ggml.h"

// Copies src0 into src1 (dst, the CPY node, is a view of src1 and is not read). Both on the
// main device; enqueued on its stream 0.
void ggml_cuda_cpy(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
// The copy kernels of a type pair between two device buffers laid out as src0 and src1, enqueued on
// the stream (for drivers that keep their own device state).
void ggml_cuda_cpy_launch(const ggml_tensor * src0, const ggml_tensor * src1, const char * src0_ddc, char * src1_ddc,
                          cudaStream_t stream);
// DUP and CONT: src0 into the node itself.
void ggml_cuda_dup(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
// The dispatch's entries for CPY (src0 into src1) and for DUP and CONT (src0 into the node):
// device to device through ggml_cuda_cpy; with one side in host memory (a mixed placement the
// scheduler's copies can produce) the host side is staged in a pool block of the main device.
void ggml_cuda_copy_entry_cpy(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_copy_entry_dup(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
// Whether ggml_cuda_cpy takes a copy of src into dst: a supported type pair, both within the
// kernels' 32-bit arithmetic, three dimensions, and for a quantized destination a source of
// packed rows whole blocks long.
bool ggml_cuda_cpy_supported(const ggml_tensor * src, const ggml_tensor * dst);
