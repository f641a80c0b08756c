// NORM, RMS_NORM, GROUP_NORM, SOFT_MAX and DIAG_MASK_INF on the device: dense f32 rows, one
// block per row (per group for GROUP_NORM).
#include <algorithm>

#include "ggml-cuda/norm.cuh"
#include "ggml-cuda/scale.cuh"
#include "otherarch/ggml_v3-cuda/ops.h"
#include "otherarch/ggml_v3-cuda/runtime.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

// Threads in a CUDA warp; the row lengths and block sizes below are built on multiples of it.
#define WARP_SIZE 32

namespace lectern::v3::cuda {

// Short rows get a single warp, rows of 1024 columns or more get 1024 threads, the most CUDA
// allows in a block. The threads share out the row: 768 columns over 32 threads is 24 each, 4096
// columns over 1024 threads is 4 each.
ggml_cuda_launch_dims row_norm_geometry(const int64_t ncols, const int64_t nrows) {
    ggml_cuda_launch_dims d;
    d.grid[0] = unsigned(nrows);
    d.block[0] = ncols < 1024 ? WARP_SIZE : 1024;
    return d;
}

// Divides by n_groups, so the caller must have ruled out zero.
group_norm_plan group_norm_geometry(const int64_t ne[4], const int n_groups) {
    group_norm_plan p;
    // Channels per group are rounded up, so the last group may be short. With 10 channels of 64
    // values and 4 groups, each group takes 3 channels, 192 values; the last starts at 576 and
    // would run to 768 if it were not cut off at ne_elements, 640. ne_elements counts one slice of
    // dimension 3, not the whole tensor.
    p.group_size = int(((ne[2] + n_groups - 1) / n_groups) * int(ne[0] * ne[1]));
    p.ne_elements = int(ne[0] * ne[1] * ne[2]);
    // Every slice of dimension 3 has its own groups, one block each.
    p.dims.grid[0] = unsigned(int64_t(n_groups) * ne[3]);
    p.dims.block[0] = p.group_size < 1024 ? WARP_SIZE : 1024;
    return p;
}

// Unlike its neighbours this returns a choice instead of launch dimensions, as it depends on the
// device's shared memory as well as on the row length. The row count is passed separately at
// launch.
ggml_cuda_soft_max_choice soft_max_geometry(const int ncols, const size_t shared_mem_per_block) {
    return ggml_cuda_soft_max_choose(ncols, shared_mem_per_block);
}

ggml_cuda_launch_dims diag_mask_geometry(const int64_t ncols, const int64_t nrows) {
    ggml_cuda_launch_dims d;
    d.grid[0] = unsigned(nrows);
    // The kernel strides over columns past the grid's y limit.
    d.grid[1] = unsigned(std::min<int64_t>((ncols + WARP_SIZE - 1) / WARP_SIZE, 65535));
    // Threads lie along y, to match the columns there, while x counts rows. 100 columns need 4
    // blocks of 32; the cap is reached only beyond 65535 * 32 = 2097120 columns.
    d.block[1] = WARP_SIZE;
    return d;
}

}  // namespace lectern::v3::cuda

namespace lvc = lectern::v3::cuda;

namespace {

// NORM and RMS_NORM differ only in the rms flag. No strides are passed on, so the rows of both
// tensors must follow one another without gaps.
void row_norm(bool rms, const ggml_v3_tensor * src0, const ggml_v3_tensor * dst, const float * src0_dd, float * dst_dd,
              cudaStream_t stream) {
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_v3_nrows(src0);
    // Each thread of a warp must have a column at every step across the row, so a row has to fill
    // whole warps. Zero columns pass this test and return on the next line.
    GGML_V3_CUDA_ASSERT(ncols % WARP_SIZE == 0);
    if (ncols == 0 || nrows == 0) return;
    // Parameter 0 of the node is the epsilon that keeps the division defined for a constant or
    // zero row.
    ggml_cuda_norm_f32_raw(rms, src0_dd, dst_dd, int(ncols), ggml_v3_cuda_param_f32(dst, 0), lvc::row_norm_geometry(ncols, nrows),
                           stream);
}

}  // namespace

void ggml_v3_cuda_op_norm(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                          const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    row_norm(false, src0, dst, src0_dd, dst_dd, main_stream);
}

void ggml_v3_cuda_op_rms_norm(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    row_norm(true, src0, dst, src0_dd, dst_dd, main_stream);
}

void ggml_v3_cuda_op_group_norm(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                                const float * src0_dd, const float * src1_dd, float * dst_dd,
                                cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int n_groups = dst->op_params[0];
    // Has to come before group_norm_geometry, which divides by this value.
    GGML_V3_CUDA_ASSERT(n_groups > 0);
    if (ggml_v3_nelements(dst) == 0) return;
    const lvc::group_norm_plan p = lvc::group_norm_geometry(src0->ne, n_groups);
    // The epsilon is fixed here, whereas NORM and RMS_NORM take theirs from the node.
    ggml_cuda_group_norm_f32_raw(src0_dd, dst_dd, p.group_size, p.ne_elements, n_groups, 1e-6f, p.dims, main_stream);
}

void ggml_v3_cuda_op_soft_max(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(!src1 || src1->type == GGML_V3_TYPE_F32);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows_x = ggml_v3_nrows(src0);
    if (ncols == 0 || nrows_x == 0) return;
    const float scale = ggml_v3_cuda_param_f32(dst, 0);
    // The mask is optional, and src1 decides whether there is one: without it src1_dd is ignored
    // and the kernel gets null. The row count is then 1, not 0, so it remains usable as a divisor.
    const float * y = src1 ? src1_dd : nullptr;
    const int nrows_y = src1 ? int(ggml_v3_nrows(src1)) : 1;
    // Shared memory is read from the capabilities of the main device, where the kernel runs.
    const ggml_cuda_soft_max_choice c =
        lvc::soft_max_geometry(int(ncols), g_device_caps_v3[g_main_device_v3].shared_mem_per_block);
    ggml_cuda_soft_max_f32_raw(c, src0_dd, y, dst_dd, int(ncols), nrows_y, scale, unsigned(nrows_x), main_stream);
}

void ggml_v3_cuda_op_diag_mask_inf(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                                   const float * src0_dd, const float * src1_dd, float * dst_dd,
                                   cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_CUDA_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_CUDA_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_v3_nrows(src0);
    if (ncols == 0 || nrows == 0) return;
    const int n_past = dst->op_params[0];
    // nrows counts through dimensions 2 and 3, so ne[1] is passed as well: row index modulo ne[1]
    // gives the row within its own matrix, from which, with n_past, the masked columns follow.
    ggml_cuda_diag_mask_inf_f32_raw(src0_dd, dst_dd, int(ncols), int(src0->ne[1]), n_past,
                                    lvc::diag_mask_geometry(ncols, nrows), main_stream);
}
