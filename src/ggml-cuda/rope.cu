#include "ggml-cuda/portable.cuh"

#include "core/alibi.h"
#include "core/rope.h"
#include "ggml-cuda/rope.cuh"
#include "ggml-cuda/unary.cuh"
#include "ggml/ggml-impl.h"

#define CUDA_ROPE_BLOCK_SIZE 256
#define CUDA_ALIBI_BLOCK_SIZE 32
// Grid dimensions y and z take at most this many blocks.
#define CUDA_MAX_GRID_YZ 65535

namespace {

// The YaRN correction range (low, high) in dimension-pair indices.
struct rope_corr_dims {
    float v[2];
};

// Elements are computed in float: halves are widened on load and rounded to nearest on store.
template <typename T>
static __device__ __forceinline__ float rope_load(const T * p) {
    return (float) *p;
}

template <typename T>
static __device__ __forceinline__ void rope_store(T * p, float v) {
    *p = (T) v;
}

// Both layouts rotate the pair of dimension index col by p x theta_scale^(col / 2), with the
// pair's own index as the YaRN ramp index: the CPU kernel's angles (core/rope.h).
static __device__ __forceinline__ float rope_theta_extrap(const int p, const float theta_scale, const int col) {
    return (float) p * powf(theta_scale, (float) (col / 2));
}

// Row r's position: entry (r / p_delta_rows) mod n_pos, one per index of dimension 2.
template <bool has_pos>
static __device__ __forceinline__ int rope_pos(const int32_t * pos, const int row, const int p_delta_rows,
                                               const int n_pos) {
    return has_pos ? pos[(row / p_delta_rows) % n_pos] : 0;
}

// xPos damping of f32 rows: both products of a rotated value scaled by zeta, as the CPU kernel
// rounds them.
struct rope_xpos {
    float base;
    bool down;
};

// Normal layout: columns col and col + 1 form a pair; has_xpos damps them by xPos.
template <typename T, bool has_pos, bool has_xpos>
static __global__ void rope(const T * x, T * dst, const int ncols, const int32_t * pos, const float freq_scale,
                            const int p_delta_rows, const float theta_scale, const float ext_factor,
                            const float attn_factor, const rope_corr_dims corr_dims, const int n_pos,
                            const rope_xpos xpos) {
    const int col = 2 * (blockDim.y * blockIdx.y + threadIdx.y);
    if (col >= ncols) {
        return;
    }
    const int row = blockDim.x * blockIdx.x + threadIdx.x;
    const int i = row * ncols + col;
    const int p = rope_pos<has_pos>(pos, row, p_delta_rows, n_pos);

    float cos_theta, sin_theta;
    lectern::core::rope_yarn(rope_theta_extrap(p, theta_scale, col), freq_scale, corr_dims.v, col, ext_factor,
                             attn_factor, &cos_theta, &sin_theta);

    const float x0 = rope_load(x + i);
    const float x1 = rope_load(x + i + 1);
    if (has_xpos) {
        const float zeta = lectern::core::rope_xpos_zeta(col, ncols, p, xpos.base, xpos.down);
        rope_store(dst + i, x0 * cos_theta * zeta - x1 * sin_theta * zeta);
        rope_store(dst + i + 1, x0 * sin_theta * zeta + x1 * cos_theta * zeta);
        return;
    }
    rope_store(dst + i, x0 * cos_theta - x1 * sin_theta);
    rope_store(dst + i + 1, x0 * sin_theta + x1 * cos_theta);
}

// Neox layout: column ic < n_dims / 2 pairs with ic + n_dims / 2; columns from n_dims on are
// copied unchanged.
template <typename T, bool has_pos>
static __global__ void rope_neox(const T * x, T * dst, const int ncols, const int n_dims, const int32_t * pos,
                                 const float freq_scale, const int p_delta_rows, const float ext_factor,
                                 const float attn_factor, const rope_corr_dims corr_dims, const float theta_scale,
                                 const int n_pos) {
    const int col = 2 * (blockDim.y * blockIdx.y + threadIdx.y);
    if (col >= ncols) {
        return;
    }
    const int row = blockDim.x * blockIdx.x + threadIdx.x;
    if (col >= n_dims) {
        const int i = row * ncols + col;
        dst[i] = x[i];
        dst[i + 1] = x[i + 1];
        return;
    }
    const int i = row * ncols + col / 2;
    const int p = rope_pos<has_pos>(pos, row, p_delta_rows, n_pos);

    float cos_theta, sin_theta;
    lectern::core::rope_yarn(rope_theta_extrap(p, theta_scale, col), freq_scale, corr_dims.v, col, ext_factor,
                             attn_factor, &cos_theta, &sin_theta);

    const float x0 = rope_load(x + i);
    const float x1 = rope_load(x + i + n_dims / 2);
    rope_store(dst + i, x0 * cos_theta - x1 * sin_theta);
    rope_store(dst + i + n_dims / 2, x0 * sin_theta + x1 * cos_theta);
}

// Rows beyond the grid's y extent are covered by striding over it.
static __global__ void alibi_f32(const float * x, float * dst, const int ncols, const int k_rows,
                                 const int n_heads_log2_floor, const float m0, const float m1, const int nrows) {
    const int col = blockDim.x * blockIdx.x + threadIdx.x;
    if (col >= ncols) {
        return;
    }
    for (int row = blockDim.y * blockIdx.y + threadIdx.y; row < nrows; row += gridDim.y) {
        const int k = row / k_rows;
        const float slope = lectern::core::alibi_slope(m0, m1, n_heads_log2_floor, k);
        const int i = row * ncols + col;
        dst[i] = fmaf((float) col, slope, x[i]);
    }
}

struct rope_node {
    int n_dims, mode, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
};

rope_node rope_node_of(const ggml_tensor * dst) {
    rope_node r;
    r.n_dims = ggml_get_op_params_i32(dst, 1);
    r.mode = ggml_get_op_params_i32(dst, 2);
    r.n_orig_ctx = ggml_get_op_params_i32(dst, 4);
    r.freq_base = ggml_get_op_params_f32(dst, 5);
    r.freq_scale = ggml_get_op_params_f32(dst, 6);
    r.ext_factor = ggml_get_op_params_f32(dst, 7);
    r.attn_factor = ggml_get_op_params_f32(dst, 8);
    r.beta_fast = ggml_get_op_params_f32(dst, 9);
    r.beta_slow = ggml_get_op_params_f32(dst, 10);
    r.xpos_base = ggml_get_op_params_f32(dst, 11);
    return r;
}

template <typename T, bool has_pos, bool has_xpos>
void queue_rope(const ggml_cuda_rope_args & a, const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    const T * x = static_cast<const T *>(a.x);
    T * dst = static_cast<T *>(a.dst);
    const rope_corr_dims corr_dims = {{a.corr_dims[0], a.corr_dims[1]}};
    if (a.neox) {
        GGML_CUDA_LAUNCH_DIMS(dims, stream, rope_neox<T, has_pos>)(
            x, dst, a.ncols, a.n_dims, a.pos, a.freq_scale, a.p_delta_rows, a.ext_factor, a.attn_factor, corr_dims,
            a.theta_scale, a.n_pos);
    } else {
        GGML_CUDA_LAUNCH_DIMS(dims, stream, rope<T, has_pos, has_xpos>)(
            x, dst, a.ncols, a.pos, a.freq_scale, a.p_delta_rows, a.theta_scale, a.ext_factor, a.attn_factor,
            corr_dims, a.n_pos, rope_xpos{a.xpos_base, a.xpos_down});
    }
}

}  // namespace

void ggml_cuda_op_rope(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F32 || dst->type == GGML_TYPE_F16);
    GGML_ASSERT(src0->type == dst->type);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t nrows = ggml_nrows(src0);
    // Rows are read at r x ncols, and row r's position is entry r / ne01: one run of positions.
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(src0->ne[3] == 1);
    GGML_ASSERT(ggml_cuda_fits_i32(ggml_nelements(src0)));

    const rope_node r = rope_node_of(dst);
    // The xPos damping is a CPU-only form of the rotation.
    GGML_ASSERT(r.xpos_base == 0.0f);

    const int32_t * pos = nullptr;
    if ((r.mode & 1) == 0) {
        GGML_ASSERT(src1->type == GGML_TYPE_I32);
        GGML_ASSERT(src1->ne[0] == ne2);
        pos = reinterpret_cast<const int32_t *>(src1_dd);
    }

    rope_corr_dims corr_dims;
    ggml_rope_yarn_corr_dims(r.n_dims, r.n_orig_ctx, r.freq_base, r.beta_fast, r.beta_slow, corr_dims.v);

    // The GLM layout is not offered.
    if ((r.mode & 4) != 0) {
        GGML_ASSERT(false);
    }

    const int64_t ncols = ne00;
    GGML_ASSERT(ncols % 2 == 0);
    if ((r.mode & 2) != 0) {
        // Both columns of a rotated pair lie in the row.
        GGML_ASSERT(r.n_dims % 2 == 0 && r.n_dims <= ncols);
    }
    ggml_cuda_rope_args a;
    a.neox = (r.mode & 2) != 0;
    a.f16 = src0->type == GGML_TYPE_F16;
    a.x = src0_dd;
    a.dst = dst_dd;
    a.ncols = (int) ncols;
    a.n_dims = r.n_dims;
    a.pos = pos;
    a.n_pos = (int) ne2;
    a.p_delta_rows = (int) ne01;
    a.freq_scale = r.freq_scale;
    a.ext_factor = r.ext_factor;
    a.attn_factor = r.attn_factor;
    a.corr_dims[0] = corr_dims.v[0];
    a.corr_dims[1] = corr_dims.v[1];
    a.theta_scale = lectern::core::rope_theta_scale(r.freq_base, r.n_dims);
    ggml_cuda_launch_dims dims;
    dims.block[1] = CUDA_ROPE_BLOCK_SIZE;
    dims.grid[0] = (unsigned) nrows;
    dims.grid[1] = (unsigned) ((ncols + 2 * CUDA_ROPE_BLOCK_SIZE - 1) / (2 * CUDA_ROPE_BLOCK_SIZE));
    ggml_cuda_rope_raw(a, dims, main_stream);
}

void ggml_cuda_rope_raw(const ggml_cuda_rope_args & a, const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    const bool xpos = a.xpos_base != 0.0f && !a.neox;
    if (a.f16) {
        if (a.pos != nullptr) {
            queue_rope<half, true, false>(a, dims, stream);
        } else {
            queue_rope<half, false, false>(a, dims, stream);
        }
    } else if (a.pos != nullptr) {
        if (xpos) {
            queue_rope<float, true, true>(a, dims, stream);
        } else {
            queue_rope<float, true, false>(a, dims, stream);
        }
    } else if (xpos) {
        queue_rope<float, false, true>(a, dims, stream);
    } else {
        queue_rope<float, false, false>(a, dims, stream);
    }
}

void ggml_cuda_alibi_f32_raw(const float * x, float * dst, const int ncols, const int k_rows,
                             const int n_heads_log2_floor, const float m0, const float m1, const int nrows,
                             const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    GGML_CUDA_LAUNCH_DIMS(dims, stream, alibi_f32)(x, dst, ncols, k_rows,
                                                                               n_heads_log2_floor, m0, m1, nrows);
}

void ggml_cuda_op_alibi(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                        const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t nrows = ggml_nrows(src0);

    const int n_head = ggml_get_op_params_i32(dst, 1);
    const float max_bias = ggml_get_op_params_f32(dst, 2);
    GGML_ASSERT(n_head == ne02);
    // Scores are read at row x ncols + col.
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_cuda_fits_i32(ggml_nelements(src0)));

    const lectern::core::alibi_bases b = lectern::core::alibi_bases_of(n_head, max_bias);

    const dim3 block(CUDA_ALIBI_BLOCK_SIZE, 1, 1);
    const int num_blocks_x = (int) ((ne00 + CUDA_ALIBI_BLOCK_SIZE - 1) / CUDA_ALIBI_BLOCK_SIZE);
    const dim3 grid(num_blocks_x, (unsigned) std::min<int64_t>(nrows, CUDA_MAX_GRID_YZ), 1);
    GGML_CUDA_LAUNCH(grid, block, 0, main_stream, alibi_f32)(src0_dd, dst_dd, (int) ne00, (int) ne01,
                                                              b.n_heads_log2_floor, b.m0, b.m1, (int) nrows);
}

void ggml_cuda_rope(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_contiguous(src0));
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_rope);
}

void ggml_cuda_alibi(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_alibi);
}

bool ggml_cuda_rope_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    if ((src0->type != GGML_TYPE_F32 && src0->type != GGML_TYPE_F16) || node->type != src0->type ||
        !ggml_is_contiguous(src0) || src0->ne[3] != 1 || src0->ne[0] % 2 != 0 ||
        !ggml_cuda_fits_i32(ggml_nelements(src0))) {
        return false;
    }
    const rope_node r = rope_node_of(node);
    if ((r.mode & 4) != 0 || r.xpos_base != 0.0f) {
        return false;
    }
    if ((r.mode & 2) != 0 && (r.n_dims % 2 != 0 || r.n_dims > src0->ne[0])) {
        return false;
    }
    return (r.mode & 1) != 0 || (src1 != nullptr && src1->type == GGML_TYPE_I32 && src1->ne[0] == node->ne[2]);
}

bool ggml_cuda_alibi_supported(const ggml_tensor * node) {
    return ggml_cuda_dense_f32_supported(node) && ggml_get_op_params_i32(node, 1) == node->src[0]->ne[2];
}
