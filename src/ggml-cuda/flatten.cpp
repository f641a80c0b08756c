#include "ggml-cuda/flatten.h"

#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/extra.h"
#include "ggml-cuda/pool.h"

cudaError_t ggml_cuda_cpy_tensor_2d(void * dst, const ggml_tensor * src, int64_t i3, int64_t i2, int64_t i1_low,
                                    int64_t i1_high, cudaStream_t stream) {
    cudaMemcpyKind kind = cudaMemcpyHostToDevice;
    const char * src_ptr = nullptr;
    if (src->backend == GGML_BACKEND_CPU) {
        kind = cudaMemcpyHostToDevice;
        src_ptr = static_cast<const char *>(src->data);
    } else if (src->backend == GGML_BACKEND_GPU || src->backend == GGML_BACKEND_GPU_SPLIT) {
        GGML_ASSERT(src->backend != GGML_BACKEND_GPU_SPLIT || (i1_low == 0 && i1_high == src->ne[1]));
        kind = cudaMemcpyDeviceToDevice;
        int id;
        CUDA_CHECK(cudaGetDevice(&id));
        src_ptr = static_cast<const char *>(ggml_cuda_data_on(src, id));
    } else {
        GGML_ASSERT(false);
    }
    char * dst_ptr = static_cast<char *>(dst);

    const int64_t ne0 = src->ne[0];
    const int64_t nb0 = src->nb[0];
    const int64_t nb1 = src->nb[1];
    const int64_t nb2 = src->nb[2];
    const int64_t nb3 = src->nb[3];
    const ggml_type type = src->type;
    const int64_t ts = ggml_type_size(type);
    const int64_t bs = ggml_blck_size(type);
    const int64_t i1_diff = i1_high - i1_low;

    const char * x = src_ptr + i1_low * nb1 + i2 * nb2 + i3 * nb3;
    if (nb0 == ts && nb1 == ts * ne0 / bs) {
        return cudaMemcpyAsync(dst_ptr, x, i1_diff * nb1, kind, stream);
    }
    if (nb0 == ts) {
        return cudaMemcpy2DAsync(dst_ptr, ts * ne0 / bs, x, nb1, ts * ne0 / bs, i1_diff, kind, stream);
    }
    for (int64_t i1 = 0; i1 < i1_diff; i1++) {
        const void * rx = x + i1 * nb1;
        void * rd = dst_ptr + i1 * ts * ne0 / bs;
        // pretend the row is a matrix with cols = 1
        const cudaError_t r = cudaMemcpy2DAsync(rd, ts / bs, rx, nb0, ts / bs, ne0, kind, stream);
        if (r != cudaSuccess) {
            return r;
        }
    }
    return cudaSuccess;
}

void ggml_cuda_op_flatten(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          ggml_cuda_flatten_launcher op) {
    const int64_t nrows0 = ggml_nrows(src0);
    const bool use_src1 = src1 != nullptr;
    const int64_t nrows1 = use_src1 ? ggml_nrows(src1) : 1;

    GGML_ASSERT(!use_src1 || src1->backend != GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(dst->backend != GGML_BACKEND_GPU_SPLIT);

    const bool src0_on_device = src0->backend == GGML_BACKEND_GPU || src0->backend == GGML_BACKEND_GPU_SPLIT;
    const bool src1_on_device = use_src1 && src1->backend == GGML_BACKEND_GPU;
    const bool dst_on_device = dst->backend == GGML_BACKEND_GPU;
    // A host operand is staged as rows of its first plane: only a contiguous one arrives whole.
    GGML_ASSERT(src0_on_device || ggml_is_contiguous(src0));
    GGML_ASSERT(!use_src1 || src1_on_device || ggml_is_contiguous(src1));
    // A host result is staged in a block of its element count and copied back whole: with gaps
    // between its rows the kernel would write past the block and the copy would overwrite the gaps.
    GGML_ASSERT(dst_on_device || ggml_is_contiguous(dst));

    ggml_cuda_set_device(g_main_device);
    cudaStream_t main_stream = g_cudaStreams[g_main_device][0];

    // Declared in this order, the blocks go back dst's first, then src1's, then src0's.
    ggml_cuda_pool_block<float> src0_f;
    ggml_cuda_pool_block<float> src1_f;
    ggml_cuda_pool_block<float> dst_f;

    float * src0_ddf = nullptr;
    float * src1_ddf = nullptr;
    float * dst_ddf = nullptr;

    if (src0_on_device) {
        src0_ddf = static_cast<float *>(ggml_cuda_data_on(src0, g_main_device));
    } else {
        src0_ddf = src0_f.alloc(ggml_nelements(src0));
        CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src0_ddf, src0, 0, 0, 0, nrows0, main_stream));
    }
    if (use_src1) {
        if (src1_on_device) {
            src1_ddf = static_cast<float *>(ggml_cuda_data_on(src1, g_main_device));
        } else {
            src1_ddf = src1_f.alloc(ggml_nelements(src1));
            CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src1_ddf, src1, 0, 0, 0, nrows1, main_stream));
        }
    }
    if (dst_on_device) {
        dst_ddf = static_cast<float *>(ggml_cuda_data_on(dst, g_main_device));
    } else {
        dst_ddf = dst_f.alloc(ggml_nelements(dst));
    }

    op(src0, src1, dst, src0_ddf, src1_ddf, dst_ddf, main_stream);
    CUDA_CHECK(cudaGetLastError());

    if (!dst_on_device) {
        CUDA_CHECK(cudaMemcpyAsync(dst->data, dst_ddf, ggml_nbytes(dst), cudaMemcpyDeviceToHost, main_stream));
    }
    if (dst->backend == GGML_BACKEND_CPU) {
        CUDA_CHECK(cudaDeviceSynchronize());
    }
}
