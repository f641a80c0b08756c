// The v3 convolution windows and transposed convolutions, over the bodies the current library
// instantiates too; the operation parameters are read here.
#include "core/kernels/conv.h"
#include "otherarch/ggml_v3/cpu/kernel.h"
#include "otherarch/ggml_v3/cpu/ops.h"

namespace lk = lectern::kernels;
using namespace lectern::v3::cpu;

// Unpacks the integer parameters of the convolution nodes and runs the shared kernels on views of
// the two sources and the result.
void ggml_v3_compute_forward_im2col(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    // Slots 0 to 5 go through as plain integers in their stored order. Slot 6 is a switch that
    // counts as on only when it is exactly 1; a 0 or a 2 both turn it off.
    lk::im2col<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst), param_i32(dst, 0),
                  param_i32(dst, 1), param_i32(dst, 2), param_i32(dst, 3), param_i32(dst, 4), param_i32(dst, 5),
                  param_i32(dst, 6) == 1);
}

void ggml_v3_compute_forward_conv_transpose_1d(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::conv_transpose_1d<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst),
                             param_i32(dst, 0));
}

void ggml_v3_compute_forward_conv_transpose_2d(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::conv_transpose_2d<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst),
                             param_i32(dst, 0));
}
