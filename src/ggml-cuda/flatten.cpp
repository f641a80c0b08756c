/*
 * Gathers the rows of a host or device tensor into a dense device buffer, and runs element-wise
 * operations through the shared driver. The copy picks the cheapest CUDA transfer that the
 * source's strides allow. The driver reaches the tensors through the face struct, whose staging
 * step is that same copy, so a host operand is queued on the stream that its kernel then runs on.
 * Errors of the copy go back to the caller, which decides how to report them.
 */
#include "ggml-cuda/flatten.h"

#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/extra.h"
#include "ggml-cuda/flatten_driver.h"
#include "ggml-cuda/pool.h"

cudaError_t ggml_cuda_cpy_tensor_2d(void * dst, const ggml_tensor * src, int64_t i3, int64_t i2, int64_t i1_low,
                                    int64_t i1_high, cudaStream_t stream) {
    cudaMemcpyKind kind = cudaMemcpyHostToDevice;
    const char * src_ptr = nullptr;
    if (src->backend == GGML_BACKEND_CPU) {
        kind = cudaMemcpyHostToDevice;
        src_ptr = static_cast<const char *>(src->data);
    } else if (src->backend == GGML_BACKEND_GPU || src->backend == GGML_BACKEND_GPU_SPLIT) {
        // The start address below is advanced by i1_low rows, so a split tensor is accepted only
        // with its full row range.
        GGML_ASSERT(src->backend != GGML_BACKEND_GPU_SPLIT || (i1_low == 0 && i1_high == src->ne[1]));
        kind = cudaMemcpyDeviceToDevice;
        // The source address is the one on the current device, so the caller must select the
        // device before calling.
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
    // Dense rows go as one linear copy: F32 with ne0 = 4 and nb1 = 16 moves 3 rows as 48 bytes.
    // Since nothing limits the range to one plane, a contiguous tensor can be copied whole by
    // passing its total row count.
    if (nb0 == ts && nb1 == ts * ne0 / bs) {
        return cudaMemcpyAsync(dst_ptr, x, i1_diff * nb1, kind, stream);
    }
    // Dense elements but gaps between rows: with ne0 = 4 F32 values and nb1 = 32, each row gives
    // 16 bytes and the source pitch skips the rest.
    if (nb0 == ts) {
        return cudaMemcpy2DAsync(dst_ptr, ts * ne0 / bs, x, nb1, ts * ne0 / bs, i1_diff, kind, stream);
    }
    // The elements themselves are strided, so each row needs a 2D copy of its own, ne0 lines of
    // one element with pitch nb0.
    for (int64_t i1 = 0; i1 < i1_diff; i1++) {
        const void * rx = x + i1 * nb1;
        void * rd = dst_ptr + i1 * ts * ne0 / bs;
        // pretend the row is a matrix with cols = 1
        const cudaError_t r = cudaMemcpy2DAsync(rd, ts / bs, rx, nb0, ts / bs, ne0, kind, stream);
        // Copies queued for earlier rows stay queued, so after an error dst may be partly filled.
        if (r != cudaSuccess) {
            return r;
        }
    }
    return cudaSuccess;
}

namespace {

// The current library's face of the shared driver.
struct current_flatten {
    using tensor = ggml_tensor;
    using launcher = ggml_cuda_flatten_launcher;
    // The three staging and packing texts are set, which makes the driver insist on contiguous
    // host operands.
    static constexpr lectern::cuda::flatten_texts texts = {
        "ggml_cuda_op_flatten",
        "!use_src1 || src1->backend != GGML_BACKEND_GPU_SPLIT",
        "dst->backend != GGML_BACKEND_GPU_SPLIT",
        "src0_on_device || ggml_is_contiguous(src0)",
        "!use_src1 || src1_on_device || ggml_is_contiguous(src1)",
        "dst_on_device || ggml_is_contiguous(dst)",
        "ggml_cuda_cpy_tensor_2d(src0_ddf, src0, 0, 0, 0, nrows0, main_stream)",
        "ggml_cuda_cpy_tensor_2d(src1_ddf, src1, 0, 0, 0, nrows1, main_stream)",
        "cudaMemcpyAsync(dst->data, dst_ddf, ggml_nbytes(dst), cudaMemcpyDeviceToHost, main_stream)",
    };
    static bool on_device(const tensor * t) { return on_gpu(t) || is_split(t); }
    static bool on_gpu(const tensor * t) { return t->backend == GGML_BACKEND_GPU; }
    static bool is_split(const tensor * t) { return t->backend == GGML_BACKEND_GPU_SPLIT; }
    static bool on_cpu(const tensor * t) { return t->backend == GGML_BACKEND_CPU; }
    static bool is_contiguous(const tensor * t) { return ggml_is_contiguous(t); }
    static int64_t nelements(const tensor * t) { return ggml_nelements(t); }
    static size_t nbytes(const tensor * t) { return ggml_nbytes(t); }
    static void * device_data(const tensor * t, int id) { return ggml_cuda_data_on(t, id); }
    // The host operand is contiguous (the driver checked): its rows of every plane in one copy.
    static cudaError_t stage(float * dst, const tensor * t, cudaStream_t stream) {
        return ggml_cuda_cpy_tensor_2d(dst, t, 0, 0, 0, ggml_nrows(t), stream);
    }
    // The launcher gets the caller's own records: a contiguous host operand already has the
    // strides of its dense copy.
    static constexpr bool packs_host_copies = false;
    static void pack(tensor &) {}
};

}  // namespace

// With dst in device memory this returns while the work may still be pending on stream 0; a host
// dst is complete on return.
void ggml_cuda_op_flatten(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          ggml_cuda_flatten_launcher op) {
    lectern::cuda::op_flatten<current_flatten>(src0, src1, dst, op);
}
