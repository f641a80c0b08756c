// Image-to-column, convolutions, transposed convolutions, pooling, padding, upscaling and sorting
// of the v3 library (bodies in core/tensor/ops_conv.h).
#include "core/tensor/ops_conv.h"
#include "otherarch/ggml_v3/policy.h"

namespace ops = lectern::core::tensor::ops;
using P = lectern::v3::policy;

ggml_v3_tensor * ggml_v3_im2col(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int s0, int s1, int p0, int p1, int d0,
                          int d1, bool is_2D) {
    return ops::im2col<P>(ctx, a, b, s0, s1, p0, p1, d0, d1, is_2D);
}
ggml_v3_tensor * ggml_v3_conv_1d(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int s0, int p0, int d0) {
    return ops::conv_1d<P>(ctx, a, b, s0, p0, d0);
}
// Pads by half the kernel length, rounded down. At stride 1 and dilation 1 a kernel of 3 gets
// padding 1 and keeps the length, since L + 2 - 3 + 1 = L, while a kernel of 4 gets padding 2 and
// yields L + 1. The dilation does not enter the padding: at d = 2 a kernel of 3 spans 5, and the
// result is L - 2.
ggml_v3_tensor * ggml_v3_conv_1d_ph(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int s, int d) {
    return ops::conv_1d<P>(ctx, a, b, s, a->ne[0] / 2, d);
}
ggml_v3_tensor * ggml_v3_conv_2d(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int s0, int s1, int p0, int p1, int d0,
                           int d1) {
    return ops::conv_2d<P>(ctx, a, b, s0, s1, p0, p1, d0, d1);
}
// The stride equals the kernel size on each axis and there is no padding, so the patches never
// overlap. A 16x16 kernel on a 224x224 image gives 14x14.
ggml_v3_tensor * ggml_v3_conv_2d_sk_p0(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::conv_2d<P>(ctx, a, b, a->ne[0], a->ne[1], 0, 0, 1, 1);
}
// Half-kernel padding on both axes at stride 1: a 3x3 kernel gets padding 1 and 1 and keeps the
// image size. Odd kernel sizes are needed for that.
ggml_v3_tensor * ggml_v3_conv_2d_s1_ph(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::conv_2d<P>(ctx, a, b, 1, 1, a->ne[0] / 2, a->ne[1] / 2, 1, 1);
}
ggml_v3_tensor * ggml_v3_conv_transpose_1d(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int s0, int p0, int d0) {
    return ops::conv_transpose_1d<P>(ctx, a, b, s0, p0, d0);
}
ggml_v3_tensor * ggml_v3_conv_transpose_2d_p0(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, int stride) {
    return ops::conv_transpose_2d_p0<P>(ctx, a, b, stride);
}
ggml_v3_tensor * ggml_v3_pool_1d(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_op_pool op, int k0, int s0, int p0) {
    return ops::pool_1d<P>(ctx, a, op, k0, s0, p0);
}
// Padding is given as float here but as int in ggml_v3_pool_1d.
ggml_v3_tensor * ggml_v3_pool_2d(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_op_pool op, int k0, int k1, int s0, int s1,
                           float p0, float p1) {
    return ops::pool_2d<P>(ctx, a, op, k0, k1, s0, s1, p0, p1);
}
ggml_v3_tensor * ggml_v3_pad(ggml_v3_context * ctx, ggml_v3_tensor * a, int p0, int p1, int p2, int p3) {
    return ops::pad<P>(ctx, a, p0, p1, p2, p3);
}
ggml_v3_tensor * ggml_v3_upscale(ggml_v3_context * ctx, ggml_v3_tensor * a, int scale_factor) {
    return ops::upscale<P>(ctx, a, scale_factor);
}
ggml_v3_tensor * ggml_v3_argsort(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_sort_order order) {
    return ops::argsort<P>(ctx, a, order);
}
// Descending order puts the largest values first, so the leading k entries are the top ones. The
// result holds indices into a's rows, not the values.
ggml_v3_tensor * ggml_v3_top_k(ggml_v3_context * ctx, ggml_v3_tensor * a, int k) { return ops::top_k<P>(ctx, a, k, GGML_V3_SORT_DESC); }
