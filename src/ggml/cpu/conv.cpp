// Convolution windows unfolded into rows, transposed convolutions, pooling, nearest-neighbour
// enlargement and zero padding, over the shared bodies: the operation parameters are read here.
#include "core/kernels/conv.h"
#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using namespace lectern::cpu;
namespace lk = lectern::kernels;

namespace {

// Translates the stored pooling kind into the shared bodies' own enumeration, so the two need not
// use the same numbers. Any other value becomes unknown and is left for the body to deal with.
lk::pool_op pool_op_of(int32_t kind) {
    switch (kind) {
        case GGML_OP_POOL_MAX: return lk::pool_op::max;
        case GGML_OP_POOL_AVG: return lk::pool_op::avg;
        default: return lk::pool_op::unknown;
    }
}

}  // namespace

// src[0] is the convolution kernel and src[1] the input. Slots 0 to 5 hold the strides, paddings
// and dilations in pairs, and slot 6 selects the two-dimensional form only when it is exactly 1.
void ggml_cpu_im2col(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::im2col<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst),
                            param_i32(dst, 0), param_i32(dst, 1), param_i32(dst, 2), param_i32(dst, 3),
                            param_i32(dst, 4), param_i32(dst, 5), param_i32(dst, 6) == 1);
}

// Slot 0, the stride, is the one parameter read here.
void ggml_cpu_conv_transpose_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::conv_transpose_1d<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst),
                                       param_i32(dst, 0));
}

void ggml_cpu_conv_transpose_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::conv_transpose_2d<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst),
                                       param_i32(dst, 0));
}

// Slots: kind, window, stride, padding.
void ggml_cpu_pool_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::pool_1d<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), pool_op_of(param_i32(dst, 0)),
                             param_i32(dst, 1), param_i32(dst, 2), param_i32(dst, 3));
}

// Each size is a pair here, so the slots differ from the 1d form: slot 2 is the second window
// size, not the stride, and the strides start at slot 3.
void ggml_cpu_pool_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::pool_2d<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), pool_op_of(param_i32(dst, 0)),
                             param_i32(dst, 1), param_i32(dst, 2), param_i32(dst, 3), param_i32(dst, 4),
                             param_i32(dst, 5), param_i32(dst, 6));
}

// Slot 0 is the whole-number enlargement factor.
void ggml_cpu_upscale(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::upscale<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), param_i32(dst, 0));
}

// No parameter is read: the amount of padding follows from the difference between the shapes of
// dst and src[0].
void ggml_cpu_pad(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::pad<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}
