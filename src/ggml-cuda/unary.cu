#include "ggml-cuda/portable.cuh"

#include "core/activations.h"
#include "ggml-cuda/op_params.h"
#include "ggml-cuda/unary.cuh"

#define CUDA_UNARY_BLOCK_SIZE 256

namespace {

// The per-element maths is the CPU's own (core/activations.h), built for the device.
struct gelu_fn {
    __device__ float operator()(float x) const { return lectern::core::gelu_f32(x); }
};
struct silu_fn {
    __device__ float operator()(float x) const { return lectern::core::silu_f32(x); }
};
struct gelu_quick_fn {
    __device__ float operator()(float x) const { return lectern::core::gelu_quick_f32(x); }
};
struct tanh_fn {
    __device__ float operator()(float x) const { return tanhf(x); }
};
struct relu_fn {
    __device__ float operator()(float x) const { return lectern::core::relu_f32(x); }
};
struct sqr_fn {
    __device__ float operator()(float x) const { return x * x; }
};
struct leaky_relu_fn {
    float slope;
    __device__ float operator()(float x) const { return lectern::core::leaky_relu_f32(x, slope); }
};

template <typename F>
static __global__ void k_unary_f32(const float * x, float * dst, const int k, const F f) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = f(x[i]);
}

template <typename F>
void launch_unary(const ggml_tensor * src0, const ggml_tensor * dst, const float * x, float * d, F f,
                  cudaStream_t stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    // The kernels see k consecutive floats.
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(ggml_cuda_fits_i32(ggml_nelements(src0)));
    const int k = (int) ggml_nelements(src0);
    if (k == 0) {
        return;
    }
    const int num_blocks = (k + CUDA_UNARY_BLOCK_SIZE - 1) / CUDA_UNARY_BLOCK_SIZE;
    GGML_CUDA_LAUNCH(num_blocks, CUDA_UNARY_BLOCK_SIZE, 0, stream, k_unary_f32<F>)(x, d, k, f);
}

}  // namespace

void ggml_cuda_op_gelu(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    launch_unary(src0, dst, src0_dd, dst_dd, gelu_fn{}, main_stream);
}

void ggml_cuda_op_silu(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    launch_unary(src0, dst, src0_dd, dst_dd, silu_fn{}, main_stream);
}

void ggml_cuda_op_gelu_quick(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    launch_unary(src0, dst, src0_dd, dst_dd, gelu_quick_fn{}, main_stream);
}

void ggml_cuda_op_tanh(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    launch_unary(src0, dst, src0_dd, dst_dd, tanh_fn{}, main_stream);
}

void ggml_cuda_op_relu(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    launch_unary(src0, dst, src0_dd, dst_dd, relu_fn{}, main_stream);
}

void ggml_cuda_op_leaky_relu(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    const float negative_slope = ggml_cuda_param_f32(dst, 0);
    launch_unary(src0, dst, src0_dd, dst_dd, leaky_relu_fn{negative_slope}, main_stream);
}

void ggml_cuda_op_sqr(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    launch_unary(src0, dst, src0_dd, dst_dd, sqr_fn{}, main_stream);
}

void ggml_cuda_unary(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_flatten_launcher op = nullptr;
    switch (ggml_get_unary_op(dst)) {
        case GGML_UNARY_OP_GELU: op = ggml_cuda_op_gelu; break;
        case GGML_UNARY_OP_SILU: op = ggml_cuda_op_silu; break;
        case GGML_UNARY_OP_GELU_QUICK: op = ggml_cuda_op_gelu_quick; break;
        case GGML_UNARY_OP_TANH: op = ggml_cuda_op_tanh; break;
        case GGML_UNARY_OP_RELU: op = ggml_cuda_op_relu; break;
        default: GGML_ASSERT(false);  // the dispatch lists only these kinds
    }
    ggml_cuda_op_flatten(src0, src1, dst, op);
}

void ggml_cuda_leaky_relu(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_leaky_relu);
}

void ggml_cuda_sqr(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_sqr);
}

bool ggml_cuda_dense_f32_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    return src0 != nullptr && src0->type == GGML_TYPE_F32 && node->type == GGML_TYPE_F32 &&
           ggml_is_contiguous(src0) && ggml_is_contiguous(node) && ggml_nelements(src0) == ggml_nelements(node) &&
           ggml_cuda_fits_i32(ggml_nelements(src0));
}

void ggml_cuda_unary_f32_raw(const ggml_cuda_unary_kind kind, const float param, const float * x, float * dst,
                             const int k, const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
#define UNARY_RAW(fn) GGML_CUDA_LAUNCH_DIMS(dims, stream, k_unary_f32<fn>)
    switch (kind) {
        case GGML_CUDA_UNARY_GELU: UNARY_RAW(gelu_fn)(x, dst, k, gelu_fn{}); break;
        case GGML_CUDA_UNARY_SILU: UNARY_RAW(silu_fn)(x, dst, k, silu_fn{}); break;
        case GGML_CUDA_UNARY_GELU_QUICK: UNARY_RAW(gelu_quick_fn)(x, dst, k, gelu_quick_fn{}); break;
        case GGML_CUDA_UNARY_TANH: UNARY_RAW(tanh_fn)(x, dst, k, tanh_fn{}); break;
        case GGML_CUDA_UNARY_RELU: UNARY_RAW(relu_fn)(x, dst, k, relu_fn{}); break;
        case GGML_CUDA_UNARY_SQR: UNARY_RAW(sqr_fn)(x, dst, k, sqr_fn{}); break;
        case GGML_CUDA_UNARY_LEAKY_RELU: UNARY_RAW(leaky_relu_fn)(x, dst, k, leaky_relu_fn{param}); break;
    }
#undef UNARY_RAW
}
