// Image-to-column, convolutions (compositions over it), transposed convolutions, pooling,
// padding, upscaling and sorting.
#include "ggml/ops/node.h"

using namespace lectern::ops;

static int64_t ggml_calc_conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    return (ins + 2 * p - d * (ks - 1) - 1) / s + 1;
}

ggml_tensor * ggml_im2col(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s0, int s1, int p0, int p1, int d0,
                          int d1, bool is_2D) {
    if (is_2D) {
        GGML_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        GGML_ASSERT(a->ne[1] == b->ne[1]);
    }
    if (has_grad(a) || has_grad(b)) {
        GGML_ASSERT(false);  // no backward rule
    }

    const int64_t OH = is_2D ? ggml_calc_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    const int64_t OW = ggml_calc_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);

    ggml_tensor * result = new_tensor_4d(ctx, GGML_TYPE_F16, is_2D ? (a->ne[2] * a->ne[1] * a->ne[0]) : a->ne[1] * a->ne[0],
                                         OW, is_2D ? OH : b->ne[2], is_2D ? b->ne[3] : 1);
    const int32_t params[] = {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0};
    ggml_set_op_params(result, params, sizeof(params));
    result->grad = nullptr;
    set_srcs(result, GGML_OP_IM2COL, a, b);
    return result;
}

// a: [K, IC, OC] kernel, b: [L, IC, N] input -> [OW, OC, N]
ggml_tensor * ggml_conv_1d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s0, int p0, int d0) {
    ggml_tensor * im2col = ggml_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false);  // [IC*K, OW, N]
    ggml_tensor * result =
        ggml_mul_mat(ctx, ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1]),
                     ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));  // [OW*N, OC]
    const int64_t OW = im2col->ne[1], N = im2col->ne[2], OC = a->ne[2];
    if (N == 1) {
        return ggml_reshape_3d(ctx, result, OW, OC, N);
    }
    // the product's rows run over (OW, N): bring the channel axis in front of the batch axis
    result = ggml_reshape_3d(ctx, result, OW, N, OC);
    return ggml_cont(ctx, ggml_permute(ctx, result, 0, 2, 1, 3));
}

ggml_tensor * ggml_conv_1d_ph(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s, int d) {
    return ggml_conv_1d(ctx, a, b, s, a->ne[0] / 2, d);
}

// a: [KW, KH, IC, OC] kernel, b: [W, H, IC, N] input -> [OW, OH, OC, N]
ggml_tensor * ggml_conv_2d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s0, int s1, int p0, int p1, int d0,
                           int d1) {
    ggml_tensor * im2col = ggml_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true);  // [IC*KH*KW, OW, OH, N]
    ggml_tensor * result = ggml_mul_mat(
        ctx, ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[3] * im2col->ne[2] * im2col->ne[1]),
        ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]));  // [OW*OH*N, OC]
    const int64_t OW = im2col->ne[1], OH = im2col->ne[2], N = im2col->ne[3], OC = a->ne[3];
    if (N == 1) {
        return ggml_reshape_4d(ctx, result, OW, OH, OC, N);
    }
    // the product's rows run over (OW, OH, N): bring the channel axis in front of the batch axis
    result = ggml_reshape_4d(ctx, result, OW, OH, N, OC);
    return ggml_cont(ctx, ggml_permute(ctx, result, 0, 1, 3, 2));
}

ggml_tensor * ggml_conv_2d_sk_p0(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_conv_2d(ctx, a, b, a->ne[0], a->ne[1], 0, 0, 1, 1);
}

ggml_tensor * ggml_conv_2d_s1_ph(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_conv_2d(ctx, a, b, 1, 1, a->ne[0] / 2, a->ne[1] / 2, 1, 1);
}

ggml_tensor * ggml_conv_depthwise_2d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s0, int s1, int p0,
                                     int p1, int d0, int d1) {
    ggml_tensor * new_a = ggml_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    ggml_tensor * im2col = ggml_im2col(ctx, new_a, ggml_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]),
                                       s0, s1, p0, p1, d0, d1, true);
    ggml_tensor * result = ggml_mul_mat(
        ctx, ggml_reshape_4d(ctx, new_a, new_a->ne[0] * new_a->ne[1], new_a->ne[2], new_a->ne[3], 1),
        ggml_reshape_4d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1], b->ne[2], b->ne[3]));
    return ggml_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], b->ne[2], b->ne[3]);
}

ggml_tensor * ggml_conv_transpose_1d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int s0, int p0, int d0) {
    GGML_ASSERT(ggml_is_matrix(b));
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    GGML_ASSERT(a->ne[3] == 1);
    GGML_ASSERT(p0 == 0);
    GGML_ASSERT(d0 == 1);
    if (has_grad(a) || has_grad(b)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = new_tensor_4d(ctx, GGML_TYPE_F32, (b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], b->ne[2], 1);
    const int32_t params[] = {s0, p0, d0};
    ggml_set_op_params(result, params, sizeof(params));
    result->grad = nullptr;
    set_srcs(result, GGML_OP_CONV_TRANSPOSE_1D, a, b);
    return result;
}

ggml_tensor * ggml_conv_transpose_2d_p0(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int stride) {
    GGML_ASSERT(a->ne[3] == b->ne[2]);
    if (has_grad(a) || has_grad(b)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = new_tensor_4d(ctx, GGML_TYPE_F32, (b->ne[0] - 1) * stride + a->ne[0],
                                         (b->ne[1] - 1) * stride + a->ne[1], a->ne[2], b->ne[3]);
    ggml_set_op_params_i32(result, 0, stride);
    result->grad = nullptr;
    set_srcs(result, GGML_OP_CONV_TRANSPOSE_2D, a, b);
    return result;
}

// Pooled width, computed in single precision and truncated.
static int64_t ggml_calc_pool_output_size(int64_t ins, int ks, int s, float p) {
    return (int64_t) ((ins + 2 * p - ks) / s + 1);
}

ggml_tensor * ggml_pool_1d(ggml_context * ctx, ggml_tensor * a, ggml_op_pool op, int k0, int s0, int p0) {
    if (has_grad(a)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = must(ggml_new_tensor_2d(ctx, GGML_TYPE_F32,
                                                   ggml_calc_pool_output_size(a->ne[0], k0, s0, (float) p0), a->ne[1]));
    const int32_t params[] = {op, k0, s0, p0};
    ggml_set_op_params(result, params, sizeof(params));
    result->grad = nullptr;
    set_srcs(result, GGML_OP_POOL_1D, a);
    return result;
}

ggml_tensor * ggml_pool_2d(ggml_context * ctx, ggml_tensor * a, ggml_op_pool op, int k0, int k1, int s0, int s1,
                           float p0, float p1) {
    if (has_grad(a)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = must(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ggml_calc_pool_output_size(a->ne[0], k0, s0, p0),
                                                   ggml_calc_pool_output_size(a->ne[1], k1, s1, p1), a->ne[2]));
    const int32_t params[] = {op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1};
    ggml_set_op_params(result, params, sizeof(params));
    result->grad = nullptr;
    set_srcs(result, GGML_OP_POOL_2D, a);
    return result;
}

ggml_tensor * ggml_pad(ggml_context * ctx, ggml_tensor * a, int p0, int p1, int p2, int p3) {
    if (has_grad(a)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = new_tensor_4d(ctx, a->type, a->ne[0] + p0, a->ne[1] + p1, a->ne[2] + p2, a->ne[3] + p3);
    result->grad = nullptr;
    set_srcs(result, GGML_OP_PAD, a);
    return result;
}

ggml_tensor * ggml_upscale(ggml_context * ctx, ggml_tensor * a, int scale_factor) {
    if (has_grad(a)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result =
        new_tensor_4d(ctx, a->type, a->ne[0] * scale_factor, a->ne[1] * scale_factor, a->ne[2], a->ne[3]);
    ggml_set_op_params_i32(result, 0, scale_factor);
    result->grad = nullptr;
    set_srcs(result, GGML_OP_UPSCALE, a);
    return result;
}

// ---- sorting ----

ggml_tensor * ggml_argsort(ggml_context * ctx, ggml_tensor * a, ggml_sort_order order) {
    ggml_tensor * result = new_tensor(ctx, GGML_TYPE_I32, GGML_MAX_DIMS, a->ne);
    ggml_set_op_params_i32(result, 0, (int32_t) order);
    result->grad = nullptr;
    set_srcs(result, GGML_OP_ARGSORT, a);
    return result;
}

ggml_tensor * ggml_top_k(ggml_context * ctx, ggml_tensor * a, int k) {
    GGML_ASSERT(a->ne[0] >= k);
    ggml_tensor * result = ggml_argsort(ctx, a, GGML_SORT_DESC);
    return ggml_view_4d(ctx, result, k, result->ne[1], result->ne[2], result->ne[3], result->nb[1], result->nb[2],
                        result->nb[3], 0);
}
