// v3's matrix products on the device: the entry points over the shared engine (path rules, driver,
// slice operations, cuBLAS calls, expert routing), run over v3's devices, streams, handles, pools,
// split and voice.
#pragma once

#include "ggml-cuda/dmmv.cuh"
#include "ggml-cuda/mmq.cuh"
#include "ggml-cuda/mmvq.cuh"
#include "ggml-cuda/mul_mat.h"
#include "ggml-cuda/mul_mat_cublas.cuh"
#include "ggml-cuda/mul_mat_engine.h"
#include "otherarch/ggml_v3-cuda/placement.h"

// v3's record for the engine.
const lectern::cuda::mul_mat_engine & ggml_v3_cuda_mul_mat_engine();

// The slice operations of the driver, by their v3 names.
inline constexpr ggml_cuda_mul_mat_slice_op ggml_v3_cuda_op_mul_mat_cublas = ggml_cuda_op_mul_mat_cublas;
inline constexpr ggml_cuda_mul_mat_slice_op ggml_v3_cuda_op_dmmv = ggml_cuda_op_dmmv;
inline constexpr ggml_cuda_mul_mat_slice_op ggml_v3_cuda_op_mmvq = ggml_cuda_op_mul_mat_vec_q;
inline constexpr ggml_cuda_mul_mat_slice_op ggml_v3_cuda_op_mul_mat_q = ggml_cuda_op_mul_mat_q;

// What the path choice reads of a product under v3's device state: min_cc is the lowest compute
// capability among the devices with a share of the v3 split, whatever src0's residency.
lectern::cuda::mul_mat_desc ggml_v3_cuda_describe_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                                          const ggml_v3_tensor * dst);

// MUL_MAT: computes dst = src0 x src1 on the path chosen for it.
void ggml_v3_cuda_mul_mat_dispatch(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);
// The row-split driver with a slice operation, src1 quantized to q8_1 when asked.
void ggml_v3_cuda_op_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_cuda_mul_mat_slice_op op, bool convert_src1_to_q8_1);
// The batched half-precision product of F16 weights, every operand on the main device.
void ggml_v3_cuda_mul_mat_mat_batched_cublas(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                             ggml_v3_tensor * dst);
// MUL_MAT_ID: ids, activations, and the experts as dst's sources 2 and up.
void ggml_v3_cuda_mul_mat_id(const ggml_v3_tensor * ids, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);
