// Broadcast binary operations on the device: ADD, MUL, DIV and REPEAT. A first operand `a` with
// the destination's shape and layout (f32 or f16), a second operand `b` in f32 broadcast over the
// destination, one combining function per element in single precision. REPEAT is the same scheme
// with a function that ignores `a`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-cuda/flatten.h"
#include "ggml.h"

// How one broadcast operation is launched, worked out from the shapes and byte strides of the
// destination and `b` alone. Leading dimensions that `b` does not broadcast are merged into one
// (only across boundaries where both tensors are packed), so a same-shape operation becomes one
// long row; the 128 threads of a block are spread over x, then y, then z.
struct ggml_cuda_bin_bcast_shape {
    bool empty = false;    // the destination has no element: nothing is launched
    bool unravel = false;  // the grid would pass the device's y or z limit: one element per thread
    int ne[4] = {};        // destination extents after merging
    int ne1[4] = {};       // b's extents after merging
    int s[4] = {};         // destination element strides (s[0] must be 1)
    int s1[4] = {};        // b's element strides, in floats (s1[0] must be 1)
    unsigned block[3] = {1, 1, 1};
    unsigned grid[3] = {1, 1, 1};
};

// may_merge false keeps every dimension as it is, whatever the layouts.
ggml_cuda_bin_bcast_shape ggml_cuda_bin_bcast_shape_of(const int64_t dst_ne[4], const size_t dst_nb[4],
                                                       size_t dst_type_size, const int64_t b_ne[4],
                                                       const size_t b_nb[4], bool may_merge = true);

// The element functions of the broadcast kernels.
enum ggml_cuda_bin_op_kind { GGML_CUDA_BIN_ADD, GGML_CUDA_BIN_MUL, GGML_CUDA_BIN_DIV, GGML_CUDA_BIN_REPEAT };
// Queues the broadcast kernel of the shape (the one-dimensional one when sh.unravel) for an accepted
// type triple (a f32 or f16, b f32, dst f32 or f16; a may be null); false for any other pair of
// a and dst types, with nothing queued.
bool ggml_cuda_bin_bcast_raw(ggml_cuda_bin_op_kind op, ggml_type a_type, ggml_type dst_type,
                             const ggml_cuda_bin_bcast_shape & sh, const void * a, const float * b, void * dst,
                             cudaStream_t stream);

// Launchers of the flatten driver: a = src0, b = src1 for ADD, MUL and DIV; REPEAT passes the
// destination in the role of `a` (with no data) and the node's src0 as `b`.
void ggml_cuda_op_add(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_cuda_op_mul(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_cuda_op_div(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_cuda_op_repeat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

// The dispatch's entries: the launcher through the flatten driver.
void ggml_cuda_add(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_mul(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_div(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_repeat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);

// Whether the launchers take the node: an accepted type triple, b broadcastable over the
// destination with packed elements in dimension 0, an `a` laid out like the destination, and
// offsets within the kernels' 32-bit arithmetic.
bool ggml_cuda_bin_bcast_supported(const ggml_tensor * node);
bool ggml_cuda_repeat_supported(const ggml_tensor * node);
