#include "ggml-cuda/portable.cuh"

#include "ggml-cuda/im2col.cuh"
#include "ggml/ggml-impl.h"

#define CUDA_IM2COL_BLOCK_SIZE 256
// Grid dimensions y and z take at most this many blocks.
#define CUDA_IM2COL_MAX_GRID_YZ 65535

namespace {

// One thread per (output column, kernel tap) of output row oh (grid y) and channel ic (grid z).
// The destination row of output position (oh, ow) holds channel ic's taps at
// (ic x KH + ky) x KW + kx; taps outside the image read 0.
static __global__ void im2col_f32_f16(const float * x, half * dst, const int offset_delta, const int IW, const int IH,
                                      const int OW, const int KW, const int KH, const int pelements, const int CHW,
                                      const int s0, const int s1, const int p0, const int p1, const int d0,
                                      const int d1) {
    const int i = threadIdx.x + blockIdx.x * blockDim.x;
    if (i >= pelements) {
        return;
    }
    const int ow = i % OW;
    const int kx = (i / OW) % KW;
    const int ky = i / (OW * KW);
    const int oh = blockIdx.y;
    const int ic = blockIdx.z;

    const int iw = ow * s0 + kx * d0 - p0;
    const int ih = oh * s1 + ky * d1 - p1;

    const int offset_dst = (oh * OW + ow) * CHW + (ic * KH + ky) * KW + kx;
    if (ih < 0 || ih >= IH || iw < 0 || iw >= IW) {
        dst[offset_dst] = __float2half(0.0f);
    } else {
        dst[offset_dst] = __float2half(x[ic * offset_delta + ih * IW + iw]);
    }
}

struct im2col_shape {
    bool is_2D;
    int64_t IW, IH, IC, N, KW, KH, OW, OH, CHW;
    int64_t channel_stride, image_stride;  // in floats
};

im2col_shape im2col_shape_of(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    im2col_shape s;
    s.is_2D = ggml_get_op_params_i32(dst, 6) == 1;
    s.IW = src1->ne[0];
    s.IH = s.is_2D ? src1->ne[1] : 1;
    s.IC = s.is_2D ? src1->ne[2] : src1->ne[1];
    s.N = s.is_2D ? src1->ne[3] : src1->ne[2];
    s.channel_stride = (int64_t) (s.is_2D ? src1->nb[2] : src1->nb[1]) / 4;
    s.image_stride = (int64_t) (s.is_2D ? src1->nb[3] : src1->nb[2]) / 4;
    s.KW = src0->ne[0];
    s.KH = s.is_2D ? src0->ne[1] : 1;
    s.OW = dst->ne[1];
    s.OH = s.is_2D ? dst->ne[2] : 1;
    s.CHW = s.IC * s.KH * s.KW;
    return s;
}

// The kernel's 32-bit arithmetic and the grid's extents hold every count of one image.
bool im2col_fits(const im2col_shape & s, const ggml_tensor * src1, const ggml_tensor * dst) {
    return s.OH <= CUDA_IM2COL_MAX_GRID_YZ && s.IC <= CUDA_IM2COL_MAX_GRID_YZ && dst->ne[0] == s.CHW &&
           ggml_cuda_fits_i32(s.OW * s.KW * s.KH, ggml_nelements(dst), ggml_nelements(src1));
}

}  // namespace

void ggml_cuda_op_im2col(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src0_dd;
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);

    const int32_t s0 = ggml_get_op_params_i32(dst, 0);
    const int32_t s1 = ggml_get_op_params_i32(dst, 1);
    const int32_t p0 = ggml_get_op_params_i32(dst, 2);
    const int32_t p1 = ggml_get_op_params_i32(dst, 3);
    const int32_t d0 = ggml_get_op_params_i32(dst, 4);
    const int32_t d1 = ggml_get_op_params_i32(dst, 5);

    const im2col_shape s = im2col_shape_of(src0, src1, dst);
    // An image row is read at ih x IW + iw.
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(im2col_fits(s, src1, dst));

    const int pelements = (int) (s.OW * s.KW * s.KH);
    const int num_blocks = (pelements + CUDA_IM2COL_BLOCK_SIZE - 1) / CUDA_IM2COL_BLOCK_SIZE;
    const dim3 grid(num_blocks, (unsigned) s.OH, (unsigned) s.IC);
    half * dst_h = reinterpret_cast<half *>(dst_dd);
    for (int64_t n = 0; n < s.N; ++n) {
        GGML_CUDA_LAUNCH(grid, CUDA_IM2COL_BLOCK_SIZE, 0, main_stream, im2col_f32_f16)(
            src1_dd + n * s.image_stride, dst_h + n * s.OH * s.OW * s.CHW, (int) s.channel_stride, (int) s.IW,
            (int) s.IH, (int) s.OW, (int) s.KW, (int) s.KH, pelements, (int) s.CHW, s0, s1, p0, p1, d0, d1);
    }
}

void ggml_cuda_im2col(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_im2col);
}

bool ggml_cuda_im2col_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    return src0->type == GGML_TYPE_F16 && src1->type == GGML_TYPE_F32 && node->type == GGML_TYPE_F16 &&
           ggml_is_contiguous(src1) && im2col_fits(im2col_shape_of(src0, src1, node), src1, node);
}

void ggml_cuda_im2col_f32_f16_raw(const float * x, void * dst, const int offset_delta, const int IW, const int IH,
                                  const int OW, const int KW, const int KH, const int pelements, const int CHW,
                                  const int s0, const int s1, const int p0, const int p1, const int d0, const int d1,
                                  const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    GGML_CUDA_LAUNCH_DIMS(dims, stream, im2col_f32_f16)(
        x, static_cast<half *>(dst), offset_delta, IW, IH, OW, KW, KH, pelements, CHW, s0, s1, p0, p1, d0, d1);
}
