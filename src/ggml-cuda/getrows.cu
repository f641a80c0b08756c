#include "ggml-cuda/portable.cuh"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "ggml-cuda/dequantize.cuh"
#include "ggml-cuda/flatten.h"
#include "ggml-cuda/getrows.cuh"

#define CUDA_GET_ROWS_BLOCK_SIZE 256
// The second and third grid dimensions of a device.
#define CUDA_GET_ROWS_MAX_GRID_YZ 65535

namespace {

using get_rows_layout = ggml_cuda_get_rows_layout;

// The gathered rows of this thread block: row i10 of the ids over the grid's second dimension,
// the pair (i11, i12) over its third, each stepping by the grid's extent when there are more
// than the device's grid holds. body(source row or null, destination row) writes this thread's
// values; a row number outside 0 ... ne01 - 1 comes as a null source row, and the row is zeros.
template <typename dst_t, typename Body>
static __device__ __forceinline__ void for_each_gathered_row(const void * src0, const int32_t * src1, dst_t * dst,
                                                             const get_rows_layout & g, Body body) {
    const int64_t n_batches = g.ne11 * g.ne12;
    for (int64_t i10 = blockIdx.y; i10 < g.ne10; i10 += gridDim.y) {
        for (int64_t z = blockIdx.z; z < n_batches; z += gridDim.z) {
            const int64_t i11 = z / g.ne12;
            const int64_t i12 = z - i11 * g.ne12;
            const int64_t r = src1[i10 * g.s10 + i11 * g.s11 + i12 * g.s12];
            dst_t * dst_row = dst + i10 * g.s1 + i11 * g.s2 + i12 * g.s3;
            const void * src0_row = r >= 0 && r < g.ne01
                                        ? static_cast<const char *>(src0) + r * g.nb01 + i11 * g.nb02 + i12 * g.nb03
                                        : nullptr;
            body(src0_row, dst_row);
        }
    }
}

// Two values per thread: value j and j + qk/2 of a block when qr is 2, neighbours when it is 1.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
static __global__ void k_get_rows(const void * __restrict__ src0, const int32_t * __restrict__ src1,
                                  dst_t * __restrict__ dst, const get_rows_layout g) {
    const int64_t i00 = 2 * ((int64_t) blockIdx.x * blockDim.x + threadIdx.x);
    if (i00 >= g.ne00) {
        return;
    }
    const int ib = (int) (i00 / qk);
    const int iqs = (int) (i00 % qk) / qr;
    const int64_t iybs = i00 - i00 % qk;
    const int y_offset = qr == 1 ? 1 : qk / 2;
    for_each_gathered_row(src0, src1, dst, g, [&](const void * src0_row, dst_t * dst_row) {
        float2 v = make_float2(0.0f, 0.0f);
        if (src0_row != nullptr) {
            dequantize_kernel(src0_row, ib, iqs, v);
        }
        dst_row[iybs + iqs + 0] = v.x;
        dst_row[iybs + iqs + y_offset] = v.y;
    });
}

template <typename src0_t, typename dst_t>
static __global__ void k_get_rows_float(const src0_t * __restrict__ src0, const int32_t * __restrict__ src1,
                                        dst_t * __restrict__ dst, const get_rows_layout g) {
    const int64_t i00 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i00 >= g.ne00) {
        return;
    }
    for_each_gathered_row(src0, src1, dst, g, [&](const void * src0_row, dst_t * dst_row) {
        dst_row[i00] = src0_row != nullptr ? (float) static_cast<const src0_t *>(src0_row)[i00] : 0.0f;
    });
}

get_rows_layout layout_of(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    const int64_t ts_dst = (int64_t) ggml_type_size(dst->type);
    const int64_t ts_src1 = (int64_t) ggml_type_size(src1->type);
    get_rows_layout g;
    g.ne00 = src0->ne[0];
    g.ne01 = src0->ne[1];
    g.ne10 = src1->ne[0];
    g.ne11 = src1->ne[1];
    g.ne12 = src1->ne[2];
    g.s1 = (int64_t) dst->nb[1] / ts_dst;
    g.s2 = (int64_t) dst->nb[2] / ts_dst;
    g.s3 = (int64_t) dst->nb[3] / ts_dst;
    g.nb01 = (int64_t) src0->nb[1];
    g.nb02 = (int64_t) src0->nb[2];
    g.nb03 = (int64_t) src0->nb[3];
    g.s10 = (int64_t) src1->nb[0] / ts_src1;
    g.s11 = (int64_t) src1->nb[1] / ts_src1;
    g.s12 = (int64_t) src1->nb[2] / ts_src1;
    return g;
}

// Grid (gx, ne10, ne11 * ne12), the last two capped at what a device takes; the kernels step
// over the rest.
dim3 grid_of(int64_t gx, const get_rows_layout & g) {
    return dim3((unsigned) gx, (unsigned) std::min<int64_t>(g.ne10, CUDA_GET_ROWS_MAX_GRID_YZ),
                (unsigned) std::min<int64_t>(g.ne11 * g.ne12, CUDA_GET_ROWS_MAX_GRID_YZ));
}

bool empty(const get_rows_layout & g) { return g.ne00 == 0 || g.ne10 == 0 || g.ne11 * g.ne12 == 0; }

template <typename src0_t>
void get_rows_cuda_float(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const src0_t * src0_dd,
                         const int32_t * src1_dd, float * dst_dd, cudaStream_t stream) {
    const get_rows_layout g = layout_of(src0, src1, dst);
    if (empty(g)) {
        return;
    }
    const int64_t gx = (g.ne00 + CUDA_GET_ROWS_BLOCK_SIZE - 1) / CUDA_GET_ROWS_BLOCK_SIZE;
    GGML_CUDA_LAUNCH(grid_of(gx, g), dim3(CUDA_GET_ROWS_BLOCK_SIZE, 1, 1), 0, stream,
                     k_get_rows_float<src0_t, float>)(src0_dd, src1_dd, dst_dd, g);
}

template <int qk, int qr, dequantize_kernel_t dq>
void get_rows_cuda(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const void * src0_dd,
                   const int32_t * src1_dd, float * dst_dd, cudaStream_t stream) {
    const get_rows_layout g = layout_of(src0, src1, dst);
    const int64_t ne00 = g.ne00;
    GGML_ASSERT(ne00 % 2 == 0);
    if (empty(g)) {
        return;
    }
    const int64_t gx = (ne00 + 2 * CUDA_GET_ROWS_BLOCK_SIZE - 1) / (2 * CUDA_GET_ROWS_BLOCK_SIZE);
    GGML_CUDA_LAUNCH(grid_of(gx, g), dim3(CUDA_GET_ROWS_BLOCK_SIZE, 1, 1), 0, stream, k_get_rows<qk, qr, dq, float>)(
        src0_dd, src1_dd, dst_dd, g);
}

bool gathered_type(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0: return true;
        default: return false;
    }
}

}  // namespace

void ggml_cuda_op_get_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_d,
                           const float * src1_d, float * dst_d, cudaStream_t stream) {
    GGML_ASSERT(src1->type == GGML_TYPE_I32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->nb[0] == ggml_type_size(src0->type));
    GGML_ASSERT(src1->nb[0] == ggml_type_size(src1->type));
    GGML_ASSERT(dst->nb[0] == ggml_type_size(dst->type));

    const int32_t * src1_i32 = reinterpret_cast<const int32_t *>(src1_d);
    switch (src0->type) {
        case GGML_TYPE_F32:
            get_rows_cuda_float(src0, src1, dst, src0_d, src1_i32, dst_d, stream);
            break;
        case GGML_TYPE_F16:
            get_rows_cuda_float(src0, src1, dst, reinterpret_cast<const half *>(src0_d), src1_i32, dst_d, stream);
            break;
        case GGML_TYPE_Q4_0:
            get_rows_cuda<QK4_0, 2, dequantize_q4_0>(src0, src1, dst, src0_d, src1_i32, dst_d, stream);
            break;
        case GGML_TYPE_Q4_1:
            get_rows_cuda<QK4_1, 2, dequantize_q4_1>(src0, src1, dst, src0_d, src1_i32, dst_d, stream);
            break;
        case GGML_TYPE_Q5_0:
            get_rows_cuda<QK5_0, 2, dequantize_q5_0>(src0, src1, dst, src0_d, src1_i32, dst_d, stream);
            break;
        case GGML_TYPE_Q5_1:
            get_rows_cuda<QK5_1, 2, dequantize_q5_1>(src0, src1, dst, src0_d, src1_i32, dst_d, stream);
            break;
        case GGML_TYPE_Q8_0:
            get_rows_cuda<QK8_0, 1, dequantize_q8_0>(src0, src1, dst, src0_d, src1_i32, dst_d, stream);
            break;
        default:
            fprintf(stderr, "%s: unsupported type: %s\n", "ggml_cuda_op_get_rows", ggml_type_name(src0->type));
            GGML_ASSERT(false);
            break;
    }
}

void ggml_cuda_get_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_get_rows);
}

bool ggml_cuda_get_rows_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    if (src0 == nullptr || src1 == nullptr || !gathered_type(src0->type)) {
        return false;
    }
    if (src1->type != GGML_TYPE_I32 || node->type != GGML_TYPE_F32) {
        return false;
    }
    if (src0->nb[0] != ggml_type_size(src0->type) || src1->nb[0] != ggml_type_size(src1->type) ||
        node->nb[0] != ggml_type_size(node->type)) {
        return false;
    }
    // The quantized kernels write two values per thread.
    return ggml_is_quantized(src0->type) ? src0->ne[0] % 2 == 0 : true;
}

bool ggml_cuda_get_rows_raw(const ggml_type src0_type, const void * src0, const int32_t * src1, float * dst,
                            const ggml_cuda_get_rows_layout & g, const ggml_cuda_launch_dims & dims,
                            cudaStream_t stream) {
#define GET_ROWS_RAW(...) GGML_CUDA_LAUNCH_DIMS(dims, stream, __VA_ARGS__)
    switch (src0_type) {
        case GGML_TYPE_F32:
            GET_ROWS_RAW(k_get_rows_float<float, float>)(static_cast<const float *>(src0), src1, dst, g);
            break;
        case GGML_TYPE_F16:
            GET_ROWS_RAW(k_get_rows_float<half, float>)(static_cast<const half *>(src0), src1, dst, g);
            break;
        case GGML_TYPE_Q4_0: GET_ROWS_RAW(k_get_rows<QK4_0, 2, dequantize_q4_0, float>)(src0, src1, dst, g); break;
        case GGML_TYPE_Q4_1: GET_ROWS_RAW(k_get_rows<QK4_1, 2, dequantize_q4_1, float>)(src0, src1, dst, g); break;
        case GGML_TYPE_Q5_0: GET_ROWS_RAW(k_get_rows<QK5_0, 2, dequantize_q5_0, float>)(src0, src1, dst, g); break;
        case GGML_TYPE_Q5_1: GET_ROWS_RAW(k_get_rows<QK5_1, 2, dequantize_q5_1, float>)(src0, src1, dst, g); break;
        case GGML_TYPE_Q8_0: GET_ROWS_RAW(k_get_rows<QK8_0, 1, dequantize_q8_0, float>)(src0, src1, dst, g); break;
        default: return false;
    }
#undef GET_ROWS_RAW
    return true;
}
