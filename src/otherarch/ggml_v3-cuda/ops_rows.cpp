// ROPE, ALIBI, ARGSORT, SUM_ROWS, IM2COL and GET_ROWS on the device.
#include <algorithm>
#include <cstdio>

#include "core/alibi.h"
#include "core/kernels/rope.h"
#include "core/rope.h"
#include "ggml-cuda/im2col.cuh"
#include "ggml-cuda/reduce.cuh"
#include "ggml-cuda/rope.cuh"
#include "otherarch/ggml_v3-cuda/ops.h"
#include "otherarch/ggml_v3-cuda/runtime.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace lectern::v3::cuda {

namespace {
// The grid's y and z extents; the kernels whose rows lie there stride past it.
constexpr int64_t kMaxGridYZ = 65535;
// 70000 rows yield a grid extent of 65535; the other 4465 are reached by the kernel stepping on by
// the grid size, for which it needs the true row count.
unsigned capped(int64_t n) { return unsigned(std::min(n, kMaxGridYZ)); }
}  // namespace

// Each thread rotates a pair of columns, so a block of 256 covers 512: 4096 columns need 8 blocks.
// Rows go on x, whose limit is far above that of y and z, and therefore need no cap.
ggml_cuda_launch_dims rope_geometry(const int64_t ncols, const int64_t nrows) {
    ggml_cuda_launch_dims d;
    d.grid[0] = unsigned(nrows);
    d.grid[1] = unsigned((ncols + 511) / 512);
    d.block[1] = 256;
    return d;
}

// One warp per 32 columns, rounded up, so 100 columns take 4 blocks. With columns on x, the rows
// move to y and have to be capped.
ggml_cuda_launch_dims alibi_geometry(const int64_t ncols, const int64_t nrows) {
    ggml_cuda_launch_dims d;
    d.grid[0] = unsigned((ncols + 31) / 32);
    d.grid[1] = capped(nrows);
    d.block[0] = 32;
    return d;
}

// The block is as wide as the row, because the threads sorting a row exchange values through their
// block. That ties ncols to the block limit the caller asserts.
ggml_cuda_launch_dims argsort_geometry(const int64_t ncols, const int64_t nrows) {
    ggml_cuda_launch_dims d;
    d.grid[1] = capped(nrows);
    d.block[0] = unsigned(ncols);
    return d;
}

// One warp per row; its 32 threads share the columns whatever their number, so only the row count
// shapes the launch.
ggml_cuda_launch_dims sum_rows_geometry(const int64_t nrows) {
    ggml_cuda_launch_dims d;
    d.grid[1] = capped(nrows);
    d.block[0] = 32;
    return d;
}

// x runs over output column and kernel position together, y over output rows and z over input
// channels.
ggml_cuda_launch_dims im2col_geometry(const int64_t pelements, const int64_t OH, const int64_t IC) {
    ggml_cuda_launch_dims d;
    d.grid[0] = unsigned((pelements + 255) / 256);
    d.grid[1] = unsigned(OH);
    d.grid[2] = unsigned(IC);
    d.block[0] = 256;
    return d;
}

// The grid covers the index tensor, not the source: one y step per index, with dimensions 1 and 2
// of the indices folded into z.
ggml_cuda_launch_dims get_rows_geometry(const int64_t ne00, const bool quantized, const int64_t ne10,
                                        const int64_t ne11, const int64_t ne12) {
    // Quantized rows are decoded two values per thread, so 256 threads cover 512 columns. A row of
    // 4096 takes 8 blocks when quantized and 16 as f32 or f16.
    const int64_t per_block = quantized ? 512 : 256;
    ggml_cuda_launch_dims d;
    d.grid[0] = unsigned((ne00 + per_block - 1) / per_block);
    d.grid[1] = capped(ne10);
    d.grid[2] = capped(ne11 * ne12);
    d.block[0] = 256;
    return d;
}

}  // namespace lectern::v3::cuda

namespace lvc = lectern::v3::cuda;

void ggml_v3_cuda_op_rope(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                          const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32 || dst->type == GGML_V3_TYPE_F16);
    GGML_V3_CUDA_ASSERT(src0->type == dst->type);

    const int64_t ne2 = dst->ne[2];
    const lectern::kernels::rope_params r = lectern::kernels::rope_params_of(dst);
    const int n_dims = r.n_dims;

    // One position per index of dimension 2. A node that says it has none but carries positions
    // takes them, as the CPU kernel does.
    const int32_t * pos = nullptr;
    // Bit 0 of the mode means the node needs no positions. When it is clear, src1 is required and
    // must have exactly one i32 per index of dimension 2; when it is set, src1 may be absent and
    // pos can stay null. The device pointer is typed float only because of the shared signature,
    // so it is cast back here.
    if ((r.mode & 1) == 0) {
        GGML_V3_CUDA_ASSERT(src1->type == GGML_V3_TYPE_I32);
        GGML_V3_CUDA_ASSERT(src1->ne[0] == ne2);
        pos = reinterpret_cast<const int32_t *>(src1_dd);
    } else if (src1 != nullptr && src1->type == GGML_V3_TYPE_I32 && src1->ne[0] >= ne2) {
        pos = reinterpret_cast<const int32_t *>(src1_dd);
    }

    // The two bounds depend only on the node's parameters, so they are computed once on the host
    // and not in every thread.
    float corr_dims[2];
    ggml_v3_rope_yarn_corr_dims(n_dims, r.n_orig_ctx, r.freq_base, r.beta_fast, r.beta_slow, corr_dims);

    // The GLM layout is not offered on the device.
    if ((r.mode & 4) != 0) {
        GGML_V3_CUDA_ASSERT(false);
    }

    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_v3_nrows(src0);
    // The kernel works on column pairs, and an odd last column would have no partner.
    GGML_V3_CUDA_ASSERT(ncols % 2 == 0);
    const bool neox = (r.mode & 2) != 0;
    if (neox) {
        // Both columns of a rotated pair lie in the row.
        GGML_V3_CUDA_ASSERT(n_dims % 2 == 0 && n_dims <= ncols);
    }
    if (ncols == 0 || nrows == 0) return;

    ggml_cuda_rope_args a;
    a.neox = neox;
    // x and dst are float pointers even for half-precision data; this flag tells the kernel how to
    // read them. One flag is enough since both types were asserted equal.
    a.f16 = src0->type == GGML_V3_TYPE_F16;
    a.x = src0_dd;
    a.dst = dst_dd;
    a.ncols = int(ncols);
    a.n_dims = n_dims;
    a.pos = pos;
    // At least 1, so that it can be used as a divisor.
    a.n_pos = int(std::max<int64_t>(ne2, 1));
    // Rows per position. With ne[1] = 32, row 75 belongs to index 75 / 32 = 2 of dimension 2 and
    // so takes the third position.
    a.p_delta_rows = int(src0->ne[1]);
    a.freq_scale = r.freq_scale;
    a.ext_factor = r.ext_factor;
    a.attn_factor = r.attn_factor;
    a.corr_dims[0] = corr_dims[0];
    a.corr_dims[1] = corr_dims[1];
    a.theta_scale = lectern::core::rope_theta_scale(r.freq_base, n_dims);
    // xPos damps f32 rows of the normal layout, as the CPU kernel does.
    a.xpos_base = neox ? 0.0f : r.xpos_base;
    a.xpos_down = r.xpos_down;
    ggml_cuda_rope_raw(a, lvc::rope_geometry(ncols, nrows), main_stream);
}

void ggml_v3_cuda_op_alibi(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int64_t ne02 = src0->ne[2];
    const int n_head = dst->op_params[1];
    const float max_bias = ggml_v3_cuda_param_f32(dst, 2);
    // The heads lie along dimension 2 and each has its own slope, so the node's head count must
    // match the tensor.
    GGML_V3_CUDA_ASSERT(n_head == ne02);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_v3_nrows(src0);
    if (ncols == 0 || nrows == 0) return;
    const lectern::core::alibi_bases b = lectern::core::alibi_bases_of(n_head, max_bias);
    // The slope bases are worked out on the host from the head count and max_bias. ne[1], the rows
    // per head, lets the kernel recover the head from a running row number.
    ggml_cuda_alibi_f32_raw(src0_dd, dst_dd, int(ncols), int(src0->ne[1]), b.n_heads_log2_floor, b.m0, b.m1,
                            int(nrows), lvc::alibi_geometry(ncols, nrows), main_stream);
}

void ggml_v3_cuda_op_argsort(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_I32);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_v3_nrows(src0);
    // The sorting network needs a power of two, which has a single bit set: 1024 & 1023 is 0,
    // while 1000 & 999 is 992. Zero passes as well and is dealt with by the early return.
    GGML_V3_CUDA_ASSERT((ncols & (ncols - 1)) == 0);
    // A row is sorted by one block of ncols threads.
    GGML_V3_CUDA_ASSERT(ncols <= 1024);
    const int order = dst->op_params[0];
    if (order != GGML_V3_SORT_ASC && order != GGML_V3_SORT_DESC) {
        GGML_V3_CUDA_ASSERT(false);
    }
    if (ncols == 0 || nrows == 0) return;
    // The result is the i32 column indices in sorted order, not the values, so dst is written as
    // int.
    ggml_cuda_argsort_f32_i32_raw(order, src0_dd, reinterpret_cast<int *>(dst_dd), int(ncols), int(nrows),
                                  lvc::argsort_geometry(ncols, nrows), main_stream);
}

void ggml_v3_cuda_op_sum_rows(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int64_t nrows = ggml_v3_nrows(src0);
    // Tests dst, not the column count: a row without columns still has one sum to be written.
    if (ggml_v3_nelements(dst) == 0) return;
    ggml_cuda_sum_rows_f32_raw(src0_dd, dst_dd, int(src0->ne[0]), int(nrows), lvc::sum_rows_geometry(nrows),
                               main_stream);
}

// src0, the convolution kernel, is used for its shape only, so its data pointer is ignored.
void ggml_v3_cuda_op_im2col(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                            const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src0_dd;
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F16);
    GGML_V3_CUDA_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F16);
    // Three pairs, each with the x value first: stride, padding and dilation, followed by the flag
    // for the two-dimensional form.
    const int32_t * p = dst->op_params;
    const int s0 = p[0], s1 = p[1], p0 = p[2], p1 = p[3], d0 = p[4], d1 = p[5];
    const bool is_2D = p[6] == 1;

    // In 2D, src1 is width, height, channels, images; in 1D the height is missing and the later
    // dimensions move down by one. The heights are then 1, so the same formulas serve both.
    const int64_t IC = src1->ne[is_2D ? 2 : 1];
    const int64_t IH = is_2D ? src1->ne[1] : 1;
    const int64_t IW = src1->ne[0];
    const int64_t KH = is_2D ? src0->ne[1] : 1;
    const int64_t KW = src0->ne[0];
    const int64_t OH = is_2D ? dst->ne[2] : 1;
    const int64_t OW = dst->ne[1];
    // Every image of the batch, each with its own launch.
    const int64_t N = src1->ne[is_2D ? 3 : 2];
    // Byte strides turned into float counts: from one channel to the next, and from one image to
    // the next.
    const int64_t offset_delta = int64_t(src1->nb[is_2D ? 2 : 1]) / 4;
    const int64_t image_delta = int64_t(src1->nb[is_2D ? 3 : 2]) / 4;
    // Work items for one output row and one channel. A 3 x 3 kernel with OW = 64 gives 576, hence
    // 3 blocks of 256.
    const int64_t pelements = OW * KW * KH;
    const int64_t CHW = IC * KH * KW;
    if (ggml_v3_nelements(dst) == 0 || pelements == 0) return;

    const ggml_cuda_launch_dims dims = lvc::im2col_geometry(pelements, OH, IC);
    // Counted in 16-bit units so that the offset below is in f16 elements.
    uint16_t * out = reinterpret_cast<uint16_t *>(dst_dd);
    for (int64_t n = 0; n < N; ++n) {
        // One image fills OH * OW * CHW elements. With OH = OW = 64, 4 channels and a 3 x 3 kernel
        // that is 64 * 64 * 36 = 147456, the same as pelements * OH * IC, so each output element
        // has its own thread.
        ggml_cuda_im2col_f32_f16_raw(src1_dd + n * image_delta, out + n * OH * OW * CHW, int(offset_delta), int(IW),
                                     int(IH), int(OW), int(KW), int(KH), int(pelements), int(CHW), s0, s1, p0, p1, d0,
                                     d1, dims, main_stream);
    }
}

void ggml_v3_cuda_op_get_rows(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd,
                              cudaStream_t main_stream) {
    GGML_V3_CUDA_ASSERT(src1->type == GGML_V3_TYPE_I32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    // Values within a row must be adjacent in all three tensors. Gaps between rows or planes are
    // allowed, since the layout below carries those strides.
    GGML_V3_CUDA_ASSERT(src0->nb[0] == ggml_v3_type_size(src0->type));
    GGML_V3_CUDA_ASSERT(src1->nb[0] == ggml_v3_type_size(src1->type));
    GGML_V3_CUDA_ASSERT(dst->nb[0] == ggml_v3_type_size(dst->type));

    bool quantized = false;
    switch (src0->type) {
        case GGML_V3_TYPE_F32:
        case GGML_V3_TYPE_F16: break;
        case GGML_V3_TYPE_Q4_0:
        case GGML_V3_TYPE_Q4_1:
        case GGML_V3_TYPE_Q5_0:
        case GGML_V3_TYPE_Q5_1:
        case GGML_V3_TYPE_Q8_0: quantized = true; break;
        default:
            fprintf(stderr, "%s: unsupported type: %s\n", "ggml_v3_cuda_op_get_rows", ggml_v3_type_name(src0->type));
            GGML_V3_CUDA_ASSERT(false);
    }
    const int64_t ne00 = src0->ne[0];
    if (quantized) {
        // Two values are decoded per thread, so an odd row would leave half a pair.
        GGML_V3_CUDA_ASSERT(ne00 % 2 == 0);
    }

    const int64_t ts_dst = int64_t(ggml_v3_element_size(dst));
    const int64_t ts_src1 = int64_t(ggml_v3_element_size(src1));
    ggml_cuda_get_rows_layout g;
    g.ne00 = ne00;
    g.ne01 = src0->ne[1];
    g.ne10 = src1->ne[0];
    g.ne11 = src1->ne[1];
    g.ne12 = src1->ne[2];
    // Strides of dst and src1 are in elements, those of src0 stay in bytes, because a quantized
    // value has no whole number of bytes to itself. A packed f32 row of 4096 gives s1 = 16384 / 4
    // = 4096.
    g.s1 = int64_t(dst->nb[1]) / ts_dst;
    g.s2 = int64_t(dst->nb[2]) / ts_dst;
    g.s3 = int64_t(dst->nb[3]) / ts_dst;
    g.nb01 = int64_t(src0->nb[1]);
    g.nb02 = int64_t(src0->nb[2]);
    g.nb03 = int64_t(src0->nb[3]);
    g.s10 = int64_t(src1->nb[0]) / ts_src1;
    g.s11 = int64_t(src1->nb[1]) / ts_src1;
    g.s12 = int64_t(src1->nb[2]) / ts_src1;
    if (g.ne00 == 0 || g.ne10 == 0 || g.ne11 * g.ne12 == 0) return;
    // The cast relies on both enums using the same numbers for the types accepted above.
    ggml_cuda_get_rows_raw(static_cast<ggml_type>(src0->type), src0_dd, reinterpret_cast<const int32_t *>(src1_dd),
                           dst_dd, g, lvc::get_rows_geometry(ne00, quantized, g.ne10, g.ne11, g.ne12), main_stream);
}
