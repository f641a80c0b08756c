#include "ggml-cuda/portable.cuh"

#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/extra.h"
#include "ggml-cuda/mul_mat_vec_f16.cuh"
#include "ggml-cuda/mul_mat_engine.h"

namespace {

// Block (1, row, channel): x is a [row][channel_x][col] array of halves, y [channel][col].
static __global__ void mul_mat_p021_f16_f32(const void * __restrict__ vx, const float * __restrict__ y,
                                            float * __restrict__ dst, const int ncols_x, const int nrows_x,
                                            const int nchannels_x, const int nchannels_y) {
    const half * x = static_cast<const half *>(vx);
    const int row_x = blockDim.y * blockIdx.y + threadIdx.y;
    const int channel = blockDim.z * blockIdx.z + threadIdx.z;
    const int channel_x = channel / (nchannels_y / nchannels_x);

    float tmp = 0.0f;
    for (int col_x = threadIdx.x; col_x < ncols_x; col_x += blockDim.x) {
        const int ix = (row_x * nchannels_x + channel_x) * ncols_x + col_x;
        const int iy = channel * ncols_x + col_x;
        tmp = fmaf(__half2float(x[ix]), y[iy], tmp);
    }
    tmp = warp_reduce_sum(tmp);
    if (threadIdx.x == 0) {
        dst[channel * nrows_x + row_x] = tmp;
    }
}

// As p021 with x read through its row and plane strides (in halves).
static __global__ void mul_mat_vec_nc_f16_f32(const void * __restrict__ vx, const float * __restrict__ y,
                                              float * __restrict__ dst, const int ncols_x, const int nrows_x,
                                              const int row_stride_x, const int channel_stride_x,
                                              const int channel_x_divisor) {
    const half * x = static_cast<const half *>(vx);
    const int row_x = blockDim.y * blockIdx.y + threadIdx.y;
    const int channel = blockDim.z * blockIdx.z + threadIdx.z;
    const int channel_x = channel / channel_x_divisor;

    float tmp = 0.0f;
    for (int col_x = threadIdx.x; col_x < ncols_x; col_x += blockDim.x) {
        const int ix = channel_x * channel_stride_x + row_x * row_stride_x + col_x;
        const int iy = channel * ncols_x + col_x;
        tmp = fmaf(__half2float(x[ix]), y[iy], tmp);
    }
    tmp = warp_reduce_sum(tmp);
    if (threadIdx.x == 0) {
        dst[channel * nrows_x + row_x] = tmp;
    }
}

// The operands' data on the main device, made current, and its stream 0.
struct main_device_operands {
    const void * src0_ddq;
    const float * src1_ddf;
    float * dst_ddf;
    cudaStream_t stream;

    main_device_operands(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
        lectern::cuda::engine().set_device(lectern::cuda::engine_main_device());
        stream = lectern::cuda::engine().streams[lectern::cuda::engine_main_device()][0];
        src0_ddq = ggml_cuda_data_on(src0, lectern::cuda::engine_main_device());
        src1_ddf = static_cast<const float *>(ggml_cuda_data_on(src1, lectern::cuda::engine_main_device()));
        dst_ddf = static_cast<float *>(ggml_cuda_data_on(dst, lectern::cuda::engine_main_device()));
    }
};

}  // namespace

void ggml_cuda_mul_mat_vec_p021(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    MM_ASSERT(ggml_is_permuted(src0) && ggml_is_permuted(src1));
    MM_ASSERT(src0->backend != GGML_BACKEND_GPU_SPLIT);
    MM_ASSERT(src0->nb[0] <= src0->nb[1] && src0->nb[2] <= src0->nb[3]);
    MM_ASSERT(src1->nb[0] <= src1->nb[1] && src1->nb[2] <= src1->nb[3]);
    MM_ASSERT(src0->type == GGML_TYPE_F16);
    MM_ASSERT(src1->type == GGML_TYPE_F32);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne12 = src1->ne[2];

    const main_device_operands d(src0, src1, dst);

    const dim3 block_nums(1, (unsigned) ne01, (unsigned) ne12);
    const dim3 block_dims(WARP_SIZE, 1, 1);
    GGML_CUDA_LAUNCH(block_nums, block_dims, 0, d.stream, mul_mat_p021_f16_f32)(
        d.src0_ddq, d.src1_ddf, d.dst_ddf, (int) ne00, (int) ne01, (int) ne02, (int) ne12);
    MM_CUDA_CHECK(cudaGetLastError());
}

void ggml_cuda_mul_mat_vec_nc(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    MM_ASSERT(!ggml_is_transposed(src0));
    MM_ASSERT(!ggml_is_transposed(src1));
    MM_ASSERT(!ggml_is_permuted(src0));
    MM_ASSERT(src0->backend != GGML_BACKEND_GPU_SPLIT);
    MM_ASSERT(src0->type == GGML_TYPE_F16);
    MM_ASSERT(src1->type == GGML_TYPE_F32);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t nb01 = src0->nb[1];
    const int64_t nb02 = src0->nb[2];
    const int64_t ne12 = src1->ne[2];

    const main_device_operands d(src0, src1, dst);

    const int row_stride_x = (int) (nb01 / sizeof(half));
    const int channel_stride_x = (int) (nb02 / sizeof(half));
    const dim3 block_nums(1, (unsigned) ne01, (unsigned) ne12);
    const dim3 block_dims(WARP_SIZE, 1, 1);
    GGML_CUDA_LAUNCH(block_nums, block_dims, 0, d.stream, mul_mat_vec_nc_f16_f32)(
        d.src0_ddq, d.src1_ddf, d.dst_ddf, (int) ne00, (int) ne01, row_stride_x, channel_stride_x,
        (int) (ne12 / ne02));
    MM_CUDA_CHECK(cudaGetLastError());
}
