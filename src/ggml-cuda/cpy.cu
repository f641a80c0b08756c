#include "ggml-cuda/portable.cuh"

#include <cstdio>

#include "core/quants/block_writers.h"
#include "ggml-cuda/cpy.cuh"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/extra.h"
#include "ggml-cuda/pool.h"

#define CUDA_CPY_BLOCK_SIZE 32

namespace {

typedef void (*cpy_kernel_t)(const char * cx, char * cdst);

// Byte offset of element i (in logical order) of a tensor with first counts e0, e1 and strides
// b0, b1, b2.
static __device__ __forceinline__ int cpy_offset(const int i, const int e0, const int e1, const int b0, const int b1,
                                                 const int b2) {
    const int i2 = i / (e0 * e1);
    const int i1 = (i - i2 * e0 * e1) / e0;
    const int i0 = i - i2 * e0 * e1 - i1 * e0;
    return i0 * b0 + i1 * b1 + i2 * b2;
}

static __device__ void cpy_1_f32_f32(const char * cxi, char * cdsti) {
    *reinterpret_cast<float *>(cdsti) = *reinterpret_cast<const float *>(cxi);
}

static __device__ void cpy_1_f32_f16(const char * cxi, char * cdsti) {
    *reinterpret_cast<half *>(cdsti) = __float2half(*reinterpret_cast<const float *>(cxi));
}

static __device__ void cpy_1_f16_f16(const char * cxi, char * cdsti) {
    *reinterpret_cast<half *>(cdsti) = *reinterpret_cast<const half *>(cxi);
}

template <cpy_kernel_t cpy_1>
static __global__ void cpy_f32_f16(const char * cx, char * cdst, const int ne, const int ne00, const int ne01,
                                   const int nb00, const int nb01, const int nb02, const int ne10, const int ne11,
                                   const int nb10, const int nb11, const int nb12) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= ne) {
        return;
    }
    cpy_1(cx + cpy_offset(i, ne00, ne01, nb00, nb01, nb02), cdst + cpy_offset(i, ne10, ne11, nb10, nb11, nb12));
}

// The block writers are the CPU quantizers' own, so a device copy writes the CPU's bytes.
static __device__ void cpy_blck_f32_q8_0(const char * cxi, char * cdsti) {
    lectern::core::quantize_block_q8_0(reinterpret_cast<const float *>(cxi), reinterpret_cast<block_q8_0 *>(cdsti));
}

static __device__ void cpy_blck_f32_q4_0(const char * cxi, char * cdsti) {
    lectern::core::quantize_block_q4_0(reinterpret_cast<const float *>(cxi), reinterpret_cast<block_q4_0 *>(cdsti));
}

static __device__ void cpy_blck_f32_q4_1(const char * cxi, char * cdsti) {
    lectern::core::quantize_block_q4_1(reinterpret_cast<const float *>(cxi), reinterpret_cast<block_q4_1 *>(cdsti));
}

template <cpy_kernel_t cpy_blck, int qk>
static __global__ void cpy_f32_q(const char * cx, char * cdst, const int ne, const int ne00, const int ne01,
                                 const int nb00, const int nb01, const int nb02, const int ne10, const int ne11,
                                 const int nb10, const int nb11, const int nb12) {
    const int i = (blockDim.x * blockIdx.x + threadIdx.x) * qk;
    if (i >= ne) {
        return;
    }
    // The destination's first stride counts whole blocks.
    const int i12 = i / (ne10 * ne11);
    const int i11 = (i - i12 * ne10 * ne11) / ne10;
    const int i10 = i - i12 * ne10 * ne11 - i11 * ne10;
    const int dst_offset = (i10 / qk) * nb10 + i11 * nb11 + i12 * nb12;
    cpy_blck(cx + cpy_offset(i, ne00, ne01, nb00, nb01, nb02), cdst + dst_offset);
}

struct cpy_geometry {
    int ne, ne00, ne01, nb00, nb01, nb02, ne10, ne11, nb10, nb11, nb12;
};

template <cpy_kernel_t cpy_1>
void launch_elements(const char * cx, char * cdst, const cpy_geometry & g, cudaStream_t stream) {
    const int num_blocks = (int) (((int64_t) g.ne + CUDA_CPY_BLOCK_SIZE - 1) / CUDA_CPY_BLOCK_SIZE);
    GGML_CUDA_LAUNCH(num_blocks, CUDA_CPY_BLOCK_SIZE, 0, stream, cpy_f32_f16<cpy_1>)(
        cx, cdst, g.ne, g.ne00, g.ne01, g.nb00, g.nb01, g.nb02, g.ne10, g.ne11, g.nb10, g.nb11, g.nb12);
}

template <cpy_kernel_t cpy_blck, int qk>
void launch_blocks(const char * cx, char * cdst, const cpy_geometry & g, cudaStream_t stream) {
    const int num_blocks = g.ne / qk;
    GGML_CUDA_LAUNCH(num_blocks, 1, 0, stream, cpy_f32_q<cpy_blck, qk>)(
        cx, cdst, g.ne, g.ne00, g.ne01, g.nb00, g.nb01, g.nb02, g.ne10, g.ne11, g.nb10, g.nb11, g.nb12);
}

bool quantized_pair(ggml_type src, ggml_type dst) {
    return src == GGML_TYPE_F32 && (dst == GGML_TYPE_Q8_0 || dst == GGML_TYPE_Q4_0 || dst == GGML_TYPE_Q4_1);
}

bool element_pair(ggml_type src, ggml_type dst) {
    return (src == GGML_TYPE_F32 && (dst == GGML_TYPE_F32 || dst == GGML_TYPE_F16)) ||
           (src == GGML_TYPE_F16 && dst == GGML_TYPE_F16);
}

// A quantizing copy reads each run of 32 values as 32 consecutive floats: the source's rows must
// be packed and whole blocks long, or the run would read past the row or outside the tensor.
void require_packed_blocks(const ggml_tensor * src0) {
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(src0->ne[0] % QK8_0 == 0);
}

}  // namespace

bool ggml_cuda_cpy_supported(const ggml_tensor * src, const ggml_tensor * dst) {
    if (!element_pair(src->type, dst->type) && !quantized_pair(src->type, dst->type)) {
        return false;
    }
    if (ggml_nelements(src) != ggml_nelements(dst) || src->ne[3] != 1 || dst->ne[3] != 1 ||
        !ggml_cuda_fits_i32(ggml_nbytes(src), ggml_nbytes(dst))) {
        return false;
    }
    if (quantized_pair(src->type, dst->type)) {
        // Each run of 32 values is read as 32 consecutive floats of one row.
        return src->nb[0] == sizeof(float) && src->ne[0] % QK8_0 == 0;
    }
    return true;
}

namespace {

// The counts and strides of both sides, within the kernels' 32-bit arithmetic.
cpy_geometry copy_geometry(const ggml_tensor * src0, const ggml_tensor * src1) {
    GGML_ASSERT(ggml_nbytes(src0) <= INT_MAX);
    GGML_ASSERT(ggml_nbytes(src1) <= INT_MAX);
    GGML_ASSERT(src0->ne[3] == 1);
    GGML_ASSERT(src1->ne[3] == 1);
    // Every count and stride below is at most the tensor's byte size.
    return cpy_geometry{(int) ggml_nelements(src0),
                        (int) src0->ne[0],
                        (int) src0->ne[1],
                        (int) src0->nb[0],
                        (int) src0->nb[1],
                        (int) src0->nb[2],
                        (int) src1->ne[0],
                        (int) src1->ne[1],
                        (int) src1->nb[0],
                        (int) src1->nb[1],
                        (int) src1->nb[2]};
}

void launch_copy(const ggml_tensor * src0, const ggml_tensor * src1, const char * src0_ddc, char * src1_ddc,
                 const cpy_geometry & g, cudaStream_t main_stream) {
    const int ne = g.ne;
    const ggml_type t0 = src0->type, t1 = src1->type;
    if (t0 == GGML_TYPE_F32 && t1 == GGML_TYPE_F32) {
        launch_elements<cpy_1_f32_f32>(src0_ddc, src1_ddc, g, main_stream);
    } else if (t0 == GGML_TYPE_F32 && t1 == GGML_TYPE_F16) {
        launch_elements<cpy_1_f32_f16>(src0_ddc, src1_ddc, g, main_stream);
    } else if (t0 == GGML_TYPE_F16 && t1 == GGML_TYPE_F16) {
        launch_elements<cpy_1_f16_f16>(src0_ddc, src1_ddc, g, main_stream);
    } else if (t0 == GGML_TYPE_F32 && t1 == GGML_TYPE_Q8_0) {
        GGML_ASSERT(ne % QK8_0 == 0);
        require_packed_blocks(src0);
        launch_blocks<cpy_blck_f32_q8_0, QK8_0>(src0_ddc, src1_ddc, g, main_stream);
    } else if (t0 == GGML_TYPE_F32 && t1 == GGML_TYPE_Q4_0) {
        GGML_ASSERT(ne % QK4_0 == 0);
        require_packed_blocks(src0);
        launch_blocks<cpy_blck_f32_q4_0, QK4_0>(src0_ddc, src1_ddc, g, main_stream);
    } else if (t0 == GGML_TYPE_F32 && t1 == GGML_TYPE_Q4_1) {
        GGML_ASSERT(ne % QK4_1 == 0);
        require_packed_blocks(src0);
        launch_blocks<cpy_blck_f32_q4_1, QK4_1>(src0_ddc, src1_ddc, g, main_stream);
    } else {
        fprintf(stderr, "%s: unsupported type combination (%s to %s)\n", "ggml_cuda_cpy", ggml_type_name(t0),
                ggml_type_name(t1));
        GGML_ASSERT(false);
    }
}

// A copy between host memory and the device: the host side is staged in a block of the main
// device's pool, byte for byte over its whole extent (so a strided destination keeps the bytes
// between its elements), and a host destination is brought back and waited for.
void copy_staged(const ggml_tensor * src0, const ggml_tensor * src1) {
    GGML_ASSERT(ggml_nelements(src0) == ggml_nelements(src1));
    GGML_ASSERT(src0->backend == GGML_BACKEND_GPU || src0->backend == GGML_BACKEND_CPU);
    GGML_ASSERT(src1->backend == GGML_BACKEND_GPU || src1->backend == GGML_BACKEND_CPU);
    const cpy_geometry g = copy_geometry(src0, src1);

    ggml_cuda_set_device(g_main_device);
    cudaStream_t main_stream = g_cudaStreams[g_main_device][0];
    ggml_cuda_pool_block<char> src0_block;
    ggml_cuda_pool_block<char> src1_block;
    const char * src0_ddc = nullptr;
    char * src1_ddc = nullptr;
    if (src0->backend == GGML_BACKEND_GPU) {
        src0_ddc = static_cast<const char *>(ggml_cuda_data_on(src0, g_main_device));
    } else {
        char * staged = src0_block.alloc(ggml_nbytes(src0));
        CUDA_CHECK(cudaMemcpyAsync(staged, src0->data, ggml_nbytes(src0), cudaMemcpyHostToDevice, main_stream));
        src0_ddc = staged;
    }
    if (src1->backend == GGML_BACKEND_GPU) {
        src1_ddc = static_cast<char *>(ggml_cuda_data_on(src1, g_main_device));
    } else {
        src1_ddc = src1_block.alloc(ggml_nbytes(src1));
        CUDA_CHECK(cudaMemcpyAsync(src1_ddc, src1->data, ggml_nbytes(src1), cudaMemcpyHostToDevice, main_stream));
    }
    launch_copy(src0, src1, src0_ddc, src1_ddc, g, main_stream);
    CUDA_CHECK(cudaGetLastError());
    if (src1->backend != GGML_BACKEND_GPU) {
        CUDA_CHECK(cudaMemcpyAsync(src1->data, src1_ddc, ggml_nbytes(src1), cudaMemcpyDeviceToHost, main_stream));
        CUDA_CHECK(cudaStreamSynchronize(main_stream));
    }
}

void copy_placed(const ggml_tensor * src, const ggml_tensor * dst) {
    if (src->backend == GGML_BACKEND_GPU && dst->backend == GGML_BACKEND_GPU) {
        ggml_cuda_cpy(src, dst, nullptr);
    } else {
        copy_staged(src, dst);
    }
}

}  // namespace

void ggml_cuda_cpy(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    (void) dst;
    const int64_t ne = ggml_nelements(src0);
    GGML_ASSERT(ne == ggml_nelements(src1));
    GGML_ASSERT(src0->backend == GGML_BACKEND_GPU);
    GGML_ASSERT(src1->backend == GGML_BACKEND_GPU);
    const cpy_geometry g = copy_geometry(src0, src1);

    ggml_cuda_set_device(g_main_device);
    cudaStream_t main_stream = g_cudaStreams[g_main_device][0];
    const char * src0_ddc = static_cast<const char *>(ggml_cuda_data_on(src0, g_main_device));
    char * src1_ddc = static_cast<char *>(ggml_cuda_data_on(src1, g_main_device));
    launch_copy(src0, src1, src0_ddc, src1_ddc, g, main_stream);
}

void ggml_cuda_cpy_launch(const ggml_tensor * src0, const ggml_tensor * src1, const char * src0_ddc, char * src1_ddc,
                          cudaStream_t stream) {
    GGML_ASSERT(ggml_nelements(src0) == ggml_nelements(src1));
    launch_copy(src0, src1, src0_ddc, src1_ddc, copy_geometry(src0, src1), stream);
}

void ggml_cuda_dup(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    (void) src1;
    ggml_cuda_cpy(src0, dst, nullptr);
}

void ggml_cuda_copy_entry_cpy(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    (void) dst;
    copy_placed(src0, src1);
}

void ggml_cuda_copy_entry_dup(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    (void) src1;
    copy_placed(src0, dst);
}
