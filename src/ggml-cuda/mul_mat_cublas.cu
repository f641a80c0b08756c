#include "ggml-cuda/portable.cuh"

#include <cstdint>

#include "ggml-cuda/convert.cuh"
#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/extra.h"
#include "ggml-cuda/mul_mat_cublas.cuh"
#include "ggml-cuda/pool.h"
#include "ggml-cuda/mul_mat_engine.h"

namespace {

// One thread per (i13, i12) plane of src1: the addresses of the src0 plane it is multiplied by
// (broadcast by r2 and r3), of the src1 plane and of the dst plane.
static __global__ void k_compute_batched_ptrs(const half * src0_as_f16, const half * src1_as_f16, char * dst,
                                              const void ** ptrs_src, void ** ptrs_dst, int64_t ne12, int64_t ne13,
                                              int64_t ne23, size_t nb02, size_t nb03, size_t nb12, size_t nb13,
                                              size_t nbd2, size_t nbd3, int64_t r2, int64_t r3) {
    const int64_t i13 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    const int64_t i12 = (int64_t) blockIdx.y * blockDim.y + threadIdx.y;
    if (i13 >= ne13 || i12 >= ne12) {
        return;
    }
    const int64_t i03 = i13 / r3;
    const int64_t i02 = i12 / r2;
    const int64_t slot = i13 * ne12 + i12;
    ptrs_src[slot] = (const char *) src0_as_f16 + i02 * nb02 + i03 * nb03;
    ptrs_src[ne23 + slot] = (const char *) src1_as_f16 + i12 * nb12 + i13 * nb13;
    ptrs_dst[slot] = dst + i12 * nbd2 + i13 * nbd3;
}

// The q8_0 half converter reads 32-bit words: a slice that starts off a 4-byte boundary (a plane
// of an odd number of blocks) is dequantized to floats instead.
bool f16_convertible_at(const ggml_tensor * src0, const char * src0_dd_i) {
    return src0->type != GGML_TYPE_Q8_0 || reinterpret_cast<uintptr_t>(src0_dd_i) % 4 == 0;
}

constexpr size_t kScratchAlign = 256;

// A conversion buffer: carved from the driver's scratch when it lends one, else a pool block.
template <typename T>
struct conversion_block {
    lectern::cuda::engine_block<T> pool;
    T * ptr = nullptr;
    T * alloc(size_t count) {
        if (g_cuda_slice_scratch == nullptr) {
            return ptr = pool.alloc(count);
        }
        const size_t bytes = (count * sizeof(T) + kScratchAlign - 1) / kScratchAlign * kScratchAlign;
        MM_ASSERT(bytes <= g_cuda_slice_scratch->size);
        ptr = reinterpret_cast<T *>(g_cuda_slice_scratch->ptr);
        g_cuda_slice_scratch->ptr += bytes;
        g_cuda_slice_scratch->size -= bytes;
        return ptr;
    }
    T * get() const { return ptr; }
};

}  // namespace

ggml_cuda_slice_scratch * g_cuda_slice_scratch = nullptr;

size_t ggml_cuda_op_mul_mat_cublas_scratch(const ggml_tensor * src0, const ggml_tensor * src1, int64_t row_diff,
                                           int64_t src1_ncols) {
    // Either path's conversions: the F32 copies of both operands cover the F16 ones, plus the
    // F16 result.
    return (size_t) row_diff * src0->ne[0] * sizeof(float) + (size_t) src1_ncols * src1->ne[0] * sizeof(float) +
           (size_t) row_diff * src1_ncols * sizeof(half) + 3 * kScratchAlign;
}

void ggml_cuda_op_mul_mat_cublas(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                                 const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                                 float * dst_dd_i, const int64_t row_low, const int64_t row_high,
                                 const int64_t src1_ncols, const int64_t src1_padded_row_size, cudaStream_t stream) {
    (void) src1_ddq_i;
    (void) src1_padded_row_size;
    MM_ASSERT(src0_dd_i != nullptr);
    MM_ASSERT(src1_ddf_i != nullptr);
    MM_ASSERT(dst_dd_i != nullptr);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t row_diff = row_high - row_low;

    int id;
    MM_CUDA_CHECK(cudaGetDevice(&id));
    // The main device writes its rows of a device-resident dst in place.
    const int ldc = dst->backend == GGML_BACKEND_GPU && id == lectern::cuda::engine_main_device() ? (int) ne0 : (int) row_diff;
    const int compute_capability = lectern::cuda::engine_cc(id);

    if (compute_capability >= 700 && (src0->type == GGML_TYPE_F16 || ggml_is_quantized(src0->type)) &&
        ggml_is_contiguous(src0) && row_diff == src0->ne[1] && dst->op_params[0] == GGML_PREC_DEFAULT &&
        f16_convertible_at(src0, src0_dd_i)) {
        conversion_block<half> src0_as_f16;
        if (src0->type != GGML_TYPE_F16) {
            const to_fp16_cuda_t to_fp16_cuda = ggml_get_to_fp16_cuda(src0->type);
            MM_ASSERT(to_fp16_cuda != nullptr);
            const int64_t ne = row_diff * ne00;
            src0_as_f16.alloc(ne);
            to_fp16_cuda(src0_dd_i, src0_as_f16.get(), (int) ne, stream);
        }
        const half * src0_ptr =
            src0->type == GGML_TYPE_F16 ? reinterpret_cast<const half *>(src0_dd_i) : src0_as_f16.get();

        conversion_block<half> src1_as_f16;
        if (src1->type != GGML_TYPE_F16) {
            const to_fp16_cuda_t to_fp16_cuda = ggml_get_to_fp16_cuda(src1->type);
            MM_ASSERT(to_fp16_cuda != nullptr);
            const int64_t ne = src1_ncols * ne10;
            src1_as_f16.alloc(ne);
            to_fp16_cuda(src1_ddf_i, src1_as_f16.get(), (int) ne, stream);
        }
        const half * src1_ptr =
            src1->type == GGML_TYPE_F16 ? reinterpret_cast<const half *>(src1_ddf_i) : src1_as_f16.get();

        conversion_block<half> dst_f16;
        dst_f16.alloc(row_diff * src1_ncols);

        const half alpha_f16 = __float2half(1.0f);
        const half beta_f16 = __float2half(0.0f);

        MM_CUBLAS_CHECK(cublasSetStream_v2(lectern::cuda::engine().handles[id], stream));
        MM_CUBLAS_CHECK(cublasGemmEx(lectern::cuda::engine().handles[id], CUBLAS_OP_T, CUBLAS_OP_N, row_diff, src1_ncols, ne10,
                                  &alpha_f16, src0_ptr, CUDA_R_16F, ne00, src1_ptr, CUDA_R_16F, ne10, &beta_f16,
                                  dst_f16.get(), CUDA_R_16F, ldc, CUBLAS_COMPUTE_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));

        const to_fp32_cuda_t to_fp32_cuda = ggml_get_to_fp32_cuda(GGML_TYPE_F16);
        to_fp32_cuda(dst_f16.get(), dst_dd_i, (int) (row_diff * src1_ncols), stream);
    } else {
        conversion_block<float> src0_ddq_as_f32;
        if (src0->type != GGML_TYPE_F32) {
            const to_fp32_cuda_t to_fp32_cuda = ggml_get_to_fp32_cuda(src0->type);
            MM_ASSERT(to_fp32_cuda != nullptr);
            const int64_t ne = row_diff * ne00;
            src0_ddq_as_f32.alloc(ne);
            to_fp32_cuda(src0_dd_i, src0_ddq_as_f32.get(), (int) ne, stream);
        }
        const float * src0_ddf_i =
            src0->type == GGML_TYPE_F32 ? reinterpret_cast<const float *>(src0_dd_i) : src0_ddq_as_f32.get();

        conversion_block<float> src1_ddf_as_f32;
        if (src1->type != GGML_TYPE_F32) {
            const to_fp32_cuda_t to_fp32_cuda = ggml_get_to_fp32_cuda(src1->type);
            MM_ASSERT(to_fp32_cuda != nullptr);
            const int64_t ne = src1_ncols * ne10;
            src1_ddf_as_f32.alloc(ne);
            to_fp32_cuda(src1_ddf_i, src1_ddf_as_f32.get(), (int) ne, stream);
        }
        const float * src1_ddf1_i = src1->type == GGML_TYPE_F32 ? src1_ddf_i : src1_ddf_as_f32.get();

        const float alpha = 1.0f;
        const float beta = 0.0f;

        MM_CUBLAS_CHECK(cublasSetStream_v2(lectern::cuda::engine().handles[id], stream));
        MM_CUBLAS_CHECK(cublasSgemm_v2(lectern::cuda::engine().handles[id], CUBLAS_OP_T, CUBLAS_OP_N, row_diff, src1_ncols, ne10,
                                    &alpha, src0_ddf_i, ne00, src1_ddf1_i, ne10, &beta, dst_dd_i, ldc));
    }
}

void ggml_cuda_mul_mat_mat_batched_cublas(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    MM_ASSERT(!ggml_is_transposed(src0));
    MM_ASSERT(!ggml_is_transposed(src1));
    MM_ASSERT(src0->backend != GGML_BACKEND_GPU_SPLIT);
    MM_ASSERT(src0->type == GGML_TYPE_F16);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const size_t nb01 = src0->nb[1];
    const size_t nb02 = src0->nb[2];
    const size_t nb03 = src0->nb[3];
    (void) ne00;

    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0];
    const size_t nb11 = src1->nb[1];
    const size_t nb12 = src1->nb[2];
    const size_t nb13 = src1->nb[3];

    const size_t nb0 = dst->nb[0];
    const size_t nb2 = dst->nb[2];
    const size_t nb3 = dst->nb[3];
    const size_t nb00 = src0->nb[0];

    lectern::cuda::engine().set_device(lectern::cuda::engine_main_device());
    cudaStream_t main_stream = lectern::cuda::engine().streams[lectern::cuda::engine_main_device()][0];
    MM_CUBLAS_CHECK(cublasSetStream_v2(lectern::cuda::engine().handles[lectern::cuda::engine_main_device()], main_stream));

    const half * src0_as_f16 = static_cast<const half *>(ggml_cuda_data_on(src0, lectern::cuda::engine_main_device()));
    const char * src1_dd = static_cast<const char *>(ggml_cuda_data_on(src1, lectern::cuda::engine_main_device()));
    float * dst_ddf = static_cast<float *>(ggml_cuda_data_on(dst, lectern::cuda::engine_main_device()));

    // src1 as halves in its own element layout: a packed src1 converts as one run of values.
    lectern::cuda::engine_block<half> src1_as_f16;
    if (src1->type != GGML_TYPE_F16) {
        const to_fp16_cuda_t to_fp16_cuda = ggml_get_to_fp16_cuda(src1->type);
        MM_ASSERT(to_fp16_cuda != nullptr);
        const int64_t ne_src1 = ggml_nelements(src1);
        src1_as_f16.alloc(ne_src1);
        to_fp16_cuda(src1_dd, src1_as_f16.get(), (int) ne_src1, main_stream);
    }
    const half * src1_f16 =
        src1->type == GGML_TYPE_F16 ? reinterpret_cast<const half *>(src1_dd) : src1_as_f16.get();

    lectern::cuda::engine_block<half> dst_f16;
    char * dst_t;
    cublasComputeType_t cu_compute_type = CUBLAS_COMPUTE_16F;
    cudaDataType cu_data_type = CUDA_R_16F;
    const half alpha_f16 = __float2half(1.0f);
    const half beta_f16 = __float2half(0.0f);
    const float alpha_f32 = 1.0f;
    const float beta_f32 = 0.0f;
    const void * alpha = &alpha_f16;
    const void * beta = &beta_f16;
    size_t nbd2 = dst->nb[2];
    size_t nbd3 = dst->nb[3];
    if (dst->op_params[0] == GGML_PREC_DEFAULT) {
        dst_t = reinterpret_cast<char *>(dst_f16.alloc(ggml_nelements(dst)));
        nbd2 /= sizeof(float) / sizeof(half);
        nbd3 /= sizeof(float) / sizeof(half);
    } else {
        dst_t = reinterpret_cast<char *>(dst_ddf);
        cu_compute_type = CUBLAS_COMPUTE_32F;
        cu_data_type = CUDA_R_32F;
        alpha = &alpha_f32;
        beta = &beta_f32;
    }

    MM_ASSERT(ne12 % ne02 == 0);
    MM_ASSERT(ne13 % ne03 == 0);
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    if (r2 == 1 && r3 == 1 && src0->nb[2] * src0->ne[2] == src0->nb[3] && src1->nb[2] * src1->ne[2] == src1->nb[3]) {
        // Evenly spaced planes, no broadcast: one strided call.
        MM_CUBLAS_CHECK(cublasGemmStridedBatchedEx(
            lectern::cuda::engine().handles[lectern::cuda::engine_main_device()], CUBLAS_OP_T, CUBLAS_OP_N, ne01, ne11, ne10, alpha,
            (const char *) src0_as_f16, CUDA_R_16F, nb01 / nb00, nb02 / nb00, (const char *) src1_f16, CUDA_R_16F,
            nb11 / nb10, nb12 / nb10, beta, (char *) dst_t, cu_data_type, ne01, nb2 / nb0, ne12 * ne13,
            cu_compute_type, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    } else {
        // A table of plane addresses built on the device.
        const int ne23 = (int) (ne12 * ne13);
        lectern::cuda::engine_block<const void *> ptrs_src;
        lectern::cuda::engine_block<void *> ptrs_dst;
        ptrs_src.alloc(2 * (size_t) ne23);
        ptrs_dst.alloc((size_t) ne23);

        // A 2-D grid of small blocks: any number of planes fits.
        const dim3 block_dims(CUDA_BATCHED_PTRS_BLOCK_X, CUDA_BATCHED_PTRS_BLOCK_Y, 1);
        const dim3 block_nums((unsigned) ((ne13 + CUDA_BATCHED_PTRS_BLOCK_X - 1) / CUDA_BATCHED_PTRS_BLOCK_X),
                              (unsigned) ((ne12 + CUDA_BATCHED_PTRS_BLOCK_Y - 1) / CUDA_BATCHED_PTRS_BLOCK_Y), 1);
        const size_t half_strides = src1->type == GGML_TYPE_F16 ? 1 : sizeof(float) / sizeof(half);
        GGML_CUDA_LAUNCH(block_nums, block_dims, 0, main_stream, k_compute_batched_ptrs)(
            src0_as_f16, src1_f16, dst_t, ptrs_src.get(), ptrs_dst.get(), ne12, ne13, ne23, nb02, nb03,
            nb12 / half_strides, nb13 / half_strides, nbd2, nbd3, r2, r3);
        MM_CUDA_CHECK(cudaGetLastError());

        MM_CUBLAS_CHECK(cublasGemmBatchedEx(lectern::cuda::engine().handles[lectern::cuda::engine_main_device()], CUBLAS_OP_T, CUBLAS_OP_N, ne01, ne11, ne10,
                                         alpha, (const void **) (ptrs_src.get() + 0 * ne23), CUDA_R_16F, nb01 / nb00,
                                         (const void **) (ptrs_src.get() + 1 * ne23), CUDA_R_16F, nb11 / nb10, beta,
                                         (void **) (ptrs_dst.get() + 0 * ne23), cu_data_type, ne01, ne23,
                                         cu_compute_type, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    }

    if (dst->op_params[0] == GGML_PREC_DEFAULT) {
        const to_fp32_cuda_t to_fp32_cuda = ggml_get_to_fp32_cuda(GGML_TYPE_F16);
        to_fp32_cuda(dst_f16.get(), dst_ddf, (int) ggml_nelements(dst), main_stream);
    }
}
