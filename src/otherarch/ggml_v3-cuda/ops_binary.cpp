// ADD, MUL, DIV and REPEAT on the device: one broadcast launch over the destination, src1
// repeated over it, src0 read at the destination's element offsets.
#include <cstdio>

#include "otherarch/ggml_v3-cuda/ops.h"
#include "otherarch/ggml_v3-cuda/runtime.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace lectern::v3::cuda {

ggml_cuda_bin_bcast_shape bin_bcast_geometry(const int64_t dst_ne[4], const size_t dst_nb[4],
                                             const size_t dst_type_size, const int64_t src1_ne[4],
                                             const size_t src1_nb[4], const bool all_contiguous) {
    return ggml_cuda_bin_bcast_shape_of(dst_ne, dst_nb, dst_type_size, src1_ne, src1_nb, all_contiguous);
}

}  // namespace lectern::v3::cuda

namespace {

// Allows F32 to F32, F16 to F16 and F16 to F32; an F32 left operand with an F16 result is refused.
bool accepted(ggml_v3_type src0, ggml_v3_type dst) {
    return (src0 == GGML_V3_TYPE_F32 && dst == GGML_V3_TYPE_F32) ||
           (src0 == GGML_V3_TYPE_F16 && (dst == GGML_V3_TYPE_F16 || dst == GGML_V3_TYPE_F32));
}

// src0_dd null: the left operand is not read (REPEAT).
void ggml_v3_cuda_bin_bcast_launch(ggml_cuda_bin_op_kind op, const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                   const ggml_v3_tensor * dst, const void * src0_dd, const float * src1_dd,
                                   void * dst_dd, cudaStream_t stream) {
    // Merging dimensions walks several rows as one run, which is right only if no operand read has
    // gaps: 3 rows of 4 become 12 consecutive elements. An unread src0 has no say, so its layout
    // cannot prevent the merge.
    const bool all_contiguous = ggml_v3_is_contiguous(dst) && ggml_v3_is_contiguous(src1) &&
                                (src0_dd == nullptr || ggml_v3_is_contiguous(src0));
    const ggml_cuda_bin_bcast_shape sh = lectern::v3::cuda::bin_bcast_geometry(
        dst->ne, dst->nb, ggml_v3_type_size(dst->type), src1->ne, src1->nb, all_contiguous);
    // An empty shape queues nothing and leaves before the stride and shape checks below.
    if (sh.empty) return;
    const int s0 = sh.s[0];
    const int s10 = sh.s1[0];
    // Strides here count elements, not bytes: neighbours within a row of dst and of src1 must be
    // adjacent.
    GGML_V3_CUDA_ASSERT(s0 == 1);
    GGML_V3_CUDA_ASSERT(s10 == 1);
    if (src0_dd != nullptr) {
        // The left operand is addressed with the destination's element strides.
        const size_t ts0 = ggml_v3_type_size(src0->type), tsd = ggml_v3_type_size(dst->type);
        // Byte strides are divided by each type's size before comparing, since the types may
        // differ. An F16 src0 with nb[1] = 2048 and an F32 dst with nb[1] = 4096 both step 1024
        // elements, so they match. Without this agreement the shared offsets would read the wrong
        // elements of src0.
        for (int i = 1; i < GGML_V3_MAX_DIMS; ++i) {
            GGML_V3_CUDA_ASSERT(src0->ne[i] == dst->ne[i] && src0->nb[i] / ts0 == dst->nb[i] / tsd);
        }
    }
    ggml_cuda_bin_bcast_raw(op, static_cast<ggml_type>(src0->type), static_cast<ggml_type>(dst->type), sh, src0_dd,
                            src1_dd, dst_dd, stream);
}

// Checks the types, then launches. src1 is tested first because its data is passed on as float
// whatever the operation; the left operand and result travel as untyped pointers, with their types
// given alongside.
void ggml_v3_cuda_op_bin_bcast(ggml_cuda_bin_op_kind op, const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                               const ggml_v3_tensor * dst, const void * src0_dd, const float * src1_dd, void * dst_dd,
                               cudaStream_t stream) {
    GGML_V3_CUDA_ASSERT(src1->type == GGML_V3_TYPE_F32);
    if (!accepted(src0->type, dst->type)) {
        // Printed before the assertion, which by itself would not tell which types were met.
        fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "ggml_v3_cuda_op_bin_bcast",
                ggml_v3_type_name(dst->type), ggml_v3_type_name(src0->type), ggml_v3_type_name(src1->type));
        GGML_V3_CUDA_ASSERT(false);
    }
    ggml_v3_cuda_bin_bcast_launch(op, src0, src1, dst, src0_dd, src1_dd, dst_dd, stream);
}

}  // namespace

// The float pointers are only the common driver signature: src0_dd and dst_dd may address F16
// data, and the tensors' types decide how it is read.
void ggml_v3_cuda_op_add(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    ggml_v3_cuda_op_bin_bcast(GGML_CUDA_BIN_ADD, src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

void ggml_v3_cuda_op_mul(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    ggml_v3_cuda_op_bin_bcast(GGML_CUDA_BIN_MUL, src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

void ggml_v3_cuda_op_div(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    ggml_v3_cuda_op_bin_bcast(GGML_CUDA_BIN_DIV, src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

// The destination stands in as the left operand (not read), the REPEAT's source is broadcast.
void ggml_v3_cuda_op_repeat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                            const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    // Passing dst twice makes the type check compare dst with itself, so it may be F32 or F16,
    // while the repeated source takes the src1 role and must be F32. The null pointer keeps dst's
    // old contents from being read and drops the left operand's layout checks. A 4x1 source over a
    // 4x3 dst supplies its single row three times.
    ggml_v3_cuda_op_bin_bcast(GGML_CUDA_BIN_REPEAT, dst, src0, dst, nullptr, src0_dd, dst_dd, main_stream);
}
