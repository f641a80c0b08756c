// The matrix products MUL_MAT and MUL_MAT_ID on the device: the choice of a path from the
// operands, the driver that stages the operands of a product on the device and runs a per-slice
// operation over its planes and column blocks, and the expert-routed product.
#pragma once

#include <cstdint>
#include <functional>

#include "ggml-cuda/cuda_api.h"
#include "ggml-cuda/mul_mat_slice.h"
#include "ggml.h"

namespace lectern::cuda {

// The ways a product can run.
enum class mul_mat_path {
    p021,           // one column, both operands permuted (F16 weights)
    nc,             // one column, weights with arbitrary row and plane strides (F16)
    batched_cublas, // several planes of F16 weights in one batched cuBLAS call
    cublas,         // the driver with the cuBLAS slice operation
    dmmv,           // the driver with the dequantizing matrix-vector product
    mmvq,           // the driver with the quantized matrix-vector product (src1 as q8_1)
    mmq,            // the driver with the quantized matrix-matrix product (src1 as q8_1)
    unsupported,
};

const char * mul_mat_path_name(mul_mat_path path);

// What the choice looks at, read from the operands once.
struct mul_mat_desc {
    ggml_type type0;       // src0's type
    ggml_type type1;       // src1's type
    int64_t ne00;          // src0's row length
    int64_t ne11;          // src1's columns
    int64_t nrows1;        // src1's rows over all planes
    int64_t planes1;       // src1's ne[2] * ne[3]
    bool split;            // src0 is split by rows over devices
    bool all_on_device;    // src0 on a device and src1 and dst on the main device
    int min_cc;            // the smallest compute capability among the devices that compute
    bool use_mul_mat_q;    // the switch that sends wide batches to mmq
    bool src0_contiguous;
    bool src0_permuted, src1_permuted;
    bool src0_transposed, src1_transposed;
    bool src1_packed;      // src1 is contiguous or a permutation of a packed block
    // Whether the batched call also takes F16 products of one src1 plane (the v3 rule); the
    // current backend sends those to the driver.
    bool batched_one_plane;
};

// The path of a product: a pure function of the descriptor.
mul_mat_path choose_mul_mat_path(const mul_mat_desc & d);
// The descriptor's fields read from the operands alone: everything but min_cc (INT_MAX here) and
// the switch (off), which come from a generation's device state.
mul_mat_desc describe_mul_mat_operands(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst);
// The descriptor of a MUL_MAT node's operands under the current device state.
mul_mat_desc describe_mul_mat(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst);

// Runs the product on the path, over the devices of the engine in force.
void run_mul_mat_path(mul_mat_path path, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);

// MUL_MAT_ID over ids (one row of expert numbers per src1 row, column dst->op_params[0]) and
// op_params[1] experts: a single src1 row is multiplied in place, more rows are gathered per expert
// into one product and scattered back. product(expert, src1 rows, dst rows) runs one product; the
// row records it receives are marked GPU with their data on the main device. An expert number
// outside [0, n_as) stops the process, on either route.
typedef std::function<void(int expert, const ggml_tensor * src1_rows, ggml_tensor * dst_rows)> mul_mat_expert_product;
void mul_mat_id(const ggml_tensor * ids, const ggml_tensor * src1, ggml_tensor * dst,
                const mul_mat_expert_product & product);

// Whether the device code for the node's path is built (the scheduler's question).
bool mul_mat_supported(const ggml_tensor * node);
bool mul_mat_id_supported(const ggml_tensor * node);

}  // namespace lectern::cuda

// Runs dst = src0 x src1 on the path chosen for it.
void ggml_cuda_mul_mat_dispatch(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
// The driver: stages src0's rows, src1's columns (as q8_1 when convert_src1_to_q8_1) and room for
// dst on the main device, runs op per plane and gathers the results into dst.
void ggml_cuda_op_mul_mat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          ggml_cuda_mul_mat_slice_op op, bool convert_src1_to_q8_1);
// MUL_MAT_ID: ids are src0; the expert matrices are dst's sources 2 and up.
void ggml_cuda_mul_mat_id(const ggml_tensor * ids, const ggml_tensor * src1, ggml_tensor * dst);
// The entries of the operation table.
void ggml_cuda_mul_mat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
