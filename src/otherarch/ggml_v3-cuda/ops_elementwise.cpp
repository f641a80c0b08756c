// ACC, SCALE, CLAMP, SQR, LEAKY_RELU, the unary kinds, PAD, UPSCALE and CONCAT on the device:
// f32 operands read and written as dense arrays, one thread per element (per column of a row and
// plane for the layout nodes), 256 threads a block.

#include "ggml-cuda/scale.cuh"
#include "ggml-cuda/shape_ops.cuh"
#include "ggml-cuda/unary.cuh"
#include "otherarch/ggml_v3-cuda/ops.h"
#include "otherarch/ggml_v3-cuda/runtime.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace lectern::v3::cuda {

namespace {
// Both geometry helpers below divide by this and also use it as the block width, so the group
// count and the group size cannot drift apart.
constexpr int64_t kBlock = 256;
// Rounds up, so a partly filled last block still gets launched: 1000 elements give (1000 + 255) /
// 256 = 4 blocks, 1024 threads, 24 of them past the end. Zero elements give zero blocks, an extent
// CUDA refuses to launch, so the entries below return first when dst is empty.
unsigned blocks_of(int64_t n) { return unsigned((n + kBlock - 1) / kBlock); }
}  // namespace

// Elements are numbered straight through all four dimensions along x, which only works for tensors
// without gaps between rows. The kernels also get the element count itself, because the rounded-up
// grid has more threads than elements.
ggml_cuda_launch_dims elementwise_geometry(const int64_t n) {
    ggml_cuda_launch_dims d;
    d.grid[0] = blocks_of(n);
    d.block[0] = unsigned(kBlock);
    return d;
}

// Only x is cut into blocks; y and z give one block per row and per plane. A 300 x 20 x 3 result
// launches a grid of 2 x 20 x 3. Dimension 3 has no place in the grid, so callers either require
// it to be 1 or launch once per slice.
ggml_cuda_launch_dims planes_geometry(const int64_t ne0, const int64_t ne1, const int64_t ne2) {
    ggml_cuda_launch_dims d;
    d.grid[0] = blocks_of(ne0);
    d.grid[1] = unsigned(ne1);
    d.grid[2] = unsigned(ne2);
    d.block[0] = unsigned(kBlock);
    return d;
}

}  // namespace lectern::v3::cuda

namespace lvc = lectern::v3::cuda;

namespace {

// The checks every element-wise entry runs, in order: the types, then the dense layout its kernel
// assumes of a device-resident operand (a host operand arrives packed). False: nothing to do.
bool elementwise_checks(const ggml_v3_tensor * src0, const ggml_v3_tensor * dst) {
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(src0));
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(dst));
    // The asserts run even for an empty tensor, so a wrong type is caught whatever the size.
    return ggml_v3_nelements(dst) > 0;
}

// PAD and UPSCALE: the element-wise checks, with three dimensions at most on either side.
bool planar_checks(const ggml_v3_tensor * src0, const ggml_v3_tensor * dst) {
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    // The grid covers x, y and z only, so a fourth dimension above 1 would leave its further
    // slices unwritten.
    GGML_V3_CUDA_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1);
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(src0));
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(dst));
    return ggml_v3_nelements(dst) > 0;
}

// Shared body of the functions the macro below generates. The element count k serves twice, as the
// kernel's bound and as the source of the grid, so the two agree.
void unary(ggml_cuda_unary_kind kind, float param, const ggml_v3_tensor * src0, const ggml_v3_tensor * dst,
           const float * src0_dd, float * dst_dd, cudaStream_t stream) {
    if (!elementwise_checks(src0, dst)) return;
    const int k = int(ggml_v3_nelements(src0));
    ggml_cuda_unary_f32_raw(kind, param, src0_dd, dst_dd, k, lvc::elementwise_geometry(k), stream);
}

}  // namespace

// The ops share one signature, so src1 is accepted and ignored here. The param argument is pasted
// into the body as text, which is why an expression naming dst can be given to it; it is evaluated
// on each call, before the checks in unary.
#define V3_UNARY_OP(name, kind, param)                                                                          \
    void name(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,                   \
              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {         \
        (void) src1;                                                                                            \
        (void) src1_dd;                                                                                         \
        unary(kind, param, src0, dst, src0_dd, dst_dd, main_stream);                                            \
    }

// Kinds without a parameter pass 0.0f. LEAKY_RELU instead reads float parameter 0 of the node
// being run.
V3_UNARY_OP(ggml_v3_cuda_op_sqr, GGML_CUDA_UNARY_SQR, 0.0f)
V3_UNARY_OP(ggml_v3_cuda_op_relu, GGML_CUDA_UNARY_RELU, 0.0f)
V3_UNARY_OP(ggml_v3_cuda_op_tanh, GGML_CUDA_UNARY_TANH, 0.0f)
V3_UNARY_OP(ggml_v3_cuda_op_gelu, GGML_CUDA_UNARY_GELU, 0.0f)
V3_UNARY_OP(ggml_v3_cuda_op_gelu_quick, GGML_CUDA_UNARY_GELU_QUICK, 0.0f)
V3_UNARY_OP(ggml_v3_cuda_op_silu, GGML_CUDA_UNARY_SILU, 0.0f)
V3_UNARY_OP(ggml_v3_cuda_op_leaky_relu, GGML_CUDA_UNARY_LEAKY_RELU, ggml_v3_cuda_param_f32(dst, 0))

#undef V3_UNARY_OP

void ggml_v3_cuda_op_scale(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    if (!elementwise_checks(src0, dst)) return;
    const int k = int(ggml_v3_nelements(src0));
    // The factor comes from the node's own parameters as a host value, so no second operand has to
    // be on the device.
    ggml_cuda_scale_f32_raw(src0_dd, dst_dd, ggml_v3_cuda_param_f32(dst, 0), k, lvc::elementwise_geometry(k), main_stream);
    // A kernel launch returns no status of its own; cudaGetLastError reports a failed launch and
    // clears the error, so it is not blamed on a later call. Faults while the kernel runs surface
    // only at a later call, since the launch is asynchronous.
    CUDA_V3_CHECK(cudaGetLastError());
}

void ggml_v3_cuda_op_clamp(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    if (!elementwise_checks(src0, dst)) return;
    const int k = int(ggml_v3_nelements(src0));
    // Parameters 0 and 1 of the node are the two bounds, handed on in that order.
    ggml_cuda_clamp_f32_raw(src0_dd, dst_dd, ggml_v3_cuda_param_f32(dst, 0), ggml_v3_cuda_param_f32(dst, 1), k, lvc::elementwise_geometry(k),
                            main_stream);
    CUDA_V3_CHECK(cudaGetLastError());
}

void ggml_v3_cuda_op_acc(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    // Only three extents and two strides reach the kernel, so the result may not have a fourth
    // dimension.
    GGML_V3_CUDA_ASSERT(dst->ne[3] == 1);
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(src0));
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(src1));
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(dst));
    // Counted over dst, not src1: the whole result is written, including the elements src1 does
    // not cover.
    const int64_t n = ggml_v3_nelements(dst);
    if (n == 0) return;
    // The node stores byte strides and a byte offset, while the kernel counts in floats, hence the
    // division by 4. With rows of 128 floats, nb1 is 512 / 4 = 128, and a byte offset of 520
    // becomes 130, which is row 1, column 2. Entry 2 of op_params is not used.
    const int nb1 = dst->op_params[0] / 4;
    const int nb2 = dst->op_params[1] / 4;
    const int offset = dst->op_params[3] / 4;
    ggml_cuda_acc_f32_raw(src0_dd, src1_dd, dst_dd, int(n), int(src1->ne[0]), int(src1->ne[1]), int(src1->ne[2]), nb1,
                          nb2, offset, lvc::elementwise_geometry(n), main_stream);
}

void ggml_v3_cuda_op_pad(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    if (!planar_checks(src0, dst)) return;
    // The grid follows dst while the extents of src0 are passed beside it, so that the kernel can
    // tell copied positions from padding. The row length of dst goes along too, because the grid
    // holds it only rounded up to whole blocks.
    ggml_cuda_pad_f32_raw(src0_dd, dst_dd, int(dst->ne[0]), int(src0->ne[0]), int(src0->ne[1]), int(src0->ne[2]),
                          lvc::planes_geometry(dst->ne[0], dst->ne[1], dst->ne[2]), main_stream);
}

void ggml_v3_cuda_op_upscale(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    if (!planar_checks(src0, dst)) return;
    // One integer factor serves both width and height; dimension 2 keeps its size.
    const int sf = dst->op_params[0];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    // The grid is the enlarged plane: a 64 x 64 x 4 source with sf = 2 gives 128 x 128 x 4, a grid
    // of 1 x 128 x 4. The source row length and plane size are passed as strides for finding the
    // source element.
    ggml_cuda_upscale_f32_raw(src0_dd, dst_dd, int(ne00), int(ne00 * ne01), sf,
                              lvc::planes_geometry(ne00 * sf, ne01 * sf, ne02), main_stream);
}

void ggml_v3_cuda_op_concat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                            const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(src0));
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(src1));
    GGML_V3_CUDA_ASSERT(ggml_v3_is_contiguous(dst));
    if (ggml_v3_nelements(dst) == 0) return;
    // The slices of dimension 3 have equal shape, so one geometry serves each launch of the loop.
    const ggml_cuda_launch_dims dims = lvc::planes_geometry(dst->ne[0], dst->ne[1], dst->ne[2]);
    for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
        // The byte stride nb[3] over 4 moves each pointer by whole floats to slice i3. src0->ne[2]
        // marks the join along dimension 2: with 3 planes in src0 and 5 in src1, planes 0 to 2 of
        // dst come from src0 and 3 to 7 from src1.
        ggml_cuda_concat_f32_raw(src0_dd + i3 * (src0->nb[3] / 4), src1_dd + i3 * (src1->nb[3] / 4),
                                 dst_dd + i3 * (dst->nb[3] / 4), int(dst->ne[0]), int(src0->ne[2]), dims, main_stream);
    }
}
