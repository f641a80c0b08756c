// Image-to-column, convolutions, transposed convolutions, pooling, padding, upscaling and sorting
// of the current library (bodies in core/tensor/ops_conv.h).
#include "core/tensor/ops_conv.h"
#include "ggml/policy.h"

namespace ops = lectern::core::tensor::ops;
using P = lectern::ggml::policy;

// In this file a is the kernel and b the data: the helpers below read kernel sizes from a->ne.
// Swapping the two still compiles, as both are plain tensors.
ggml_tensor * ggml_im2col(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s0, int s1, int p0, int p1, int d0,
                          int d1, bool is_2D) {
    return ops::im2col<P>(ctx, a, b, s0, s1, p0, p1, d0, d1, is_2D);
}
ggml_tensor * ggml_conv_1d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s0, int p0, int d0) {
    return ops::conv_1d<P>(ctx, a, b, s0, p0, d0);
}
// Half padding taken from the kernel width by integer division. With s = 1 and d = 1, width 3 pads
// by 1 and keeps the length, while width 4 pads by 2 and gives one element more. The padding does
// not depend on d.
ggml_tensor * ggml_conv_1d_ph(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s, int d) {
    return ops::conv_1d<P>(ctx, a, b, s, a->ne[0] / 2, d);
}
ggml_tensor * ggml_conv_2d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s0, int s1, int p0, int p1, int d0,
                           int d1) {
    return ops::conv_2d<P>(ctx, a, b, s0, s1, p0, p1, d0, d1);
}
// Stride equals kernel size and padding is zero, so the kernel steps over blocks that do not
// overlap: 16x16 on a 224x224 image gives 14x14.
ggml_tensor * ggml_conv_2d_sk_p0(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::conv_2d<P>(ctx, a, b, a->ne[0], a->ne[1], 0, 0, 1, 1);
}
// Stride 1 with half padding keeps width and height for odd kernels: 3x3 pads by 1, 5x5 by 2.
ggml_tensor * ggml_conv_2d_s1_ph(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::conv_2d<P>(ctx, a, b, 1, 1, a->ne[0] / 2, a->ne[1] / 2, 1, 1);
}
ggml_tensor * ggml_conv_depthwise_2d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s0, int s1, int p0,
                                     int p1, int d0, int d1) {
    return ops::conv_depthwise_2d<P>(ctx, a, b, s0, s1, p0, p1, d0, d1);
}
ggml_tensor * ggml_conv_transpose_1d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s0, int p0, int d0) {
    return ops::conv_transpose_1d<P>(ctx, a, b, s0, p0, d0);
}
ggml_tensor * ggml_conv_transpose_2d_p0(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int stride) {
    return ops::conv_transpose_2d_p0<P>(ctx, a, b, stride);
}
ggml_tensor * ggml_pool_1d(ggml_context * ctx, ggml_tensor * a, ggml_op_pool op, int k0, int s0, int p0) {
    return ops::pool_1d<P>(ctx, a, op, k0, s0, p0);
}
// Padding is float here but int in the 1D form, so a fractional value reaches the shared body
// unrounded.
ggml_tensor * ggml_pool_2d(ggml_context * ctx, ggml_tensor * a, ggml_op_pool op, int k0, int k1, int s0, int s1,
                           float p0, float p1) {
    return ops::pool_2d<P>(ctx, a, op, k0, k1, s0, s1, p0, p1);
}
ggml_tensor * ggml_pad(ggml_context * ctx, ggml_tensor * a, int p0, int p1, int p2, int p3) {
    return ops::pad<P>(ctx, a, p0, p1, p2, p3);
}
ggml_tensor * ggml_upscale(ggml_context * ctx, ggml_tensor * a, int scale_factor) {
    return ops::upscale<P>(ctx, a, scale_factor);
}
ggml_tensor * ggml_argsort(ggml_context * ctx, ggml_tensor * a, ggml_sort_order order) {
    return ops::argsort<P>(ctx, a, order);
}
// Descending order is what makes the first k entries the largest; ascending would select the
// smallest.
ggml_tensor * ggml_top_k(ggml_context * ctx, ggml_tensor * a, int k) { return ops::top_k<P>(ctx, a, k, GGML_SORT_DESC); }
