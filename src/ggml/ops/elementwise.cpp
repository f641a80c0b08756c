// Element-wise node constructors: copy, arithmetic, accumulate, scale, unary kinds.
#include "ggml/ops/node.h"

using namespace lectern::ops;

static ggml_tensor * ggml_dup_impl(ggml_context * ctx, ggml_tensor * a, bool inplace) {
    const bool is_node = !inplace && has_grad(a);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_DUP, a);
    return result;
}

ggml_tensor * ggml_dup(ggml_context * ctx, ggml_tensor * a) { return ggml_dup_impl(ctx, a, false); }
ggml_tensor * ggml_dup_inplace(ggml_context * ctx, ggml_tensor * a) { return ggml_dup_impl(ctx, a, true); }

// ADD and MUL broadcast b over a only for nodes that need no backward pass.
static ggml_tensor * ggml_binary_broadcast(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_op op,
                                           bool inplace) {
    GGML_ASSERT(ggml_can_repeat(b, a));
    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    if (is_node) {
        GGML_ASSERT(ggml_are_same_shape(a, b));
    }
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    set_srcs(result, op, a, b);
    return result;
}

ggml_tensor * ggml_add(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_ADD, false);
}
ggml_tensor * ggml_add_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_ADD, true);
}
ggml_tensor * ggml_mul(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_MUL, false);
}
ggml_tensor * ggml_mul_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_MUL, true);
}
// The DIV backward rule gives b a gradient of a's shape, so a DIV on a gradient path needs
// equal shapes, like ADD and MUL.
ggml_tensor * ggml_div(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_DIV, false);
}
ggml_tensor * ggml_div_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_DIV, true);
}

ggml_tensor * ggml_add_cast(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_type type) {
    GGML_ASSERT(ggml_can_repeat_rows(b, a));
    GGML_ASSERT(ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16);
    const bool is_node = has_grad(a) || has_grad(b);
    if (is_node) {
        GGML_ASSERT(ggml_are_same_shape(a, b));
    }
    ggml_tensor * result = new_tensor(ctx, type, GGML_MAX_DIMS, a->ne);
    result->grad = is_node ? new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, a->ne) : nullptr;
    set_srcs(result, GGML_OP_ADD, a, b);
    return result;
}

static ggml_tensor * ggml_add1_impl(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, bool inplace) {
    GGML_ASSERT(ggml_is_scalar(b));
    GGML_ASSERT(ggml_is_padded_1d(a));
    const bool is_node = has_grad(a) || has_grad(b);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_ADD1, a, b);
    return result;
}

ggml_tensor * ggml_add1(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ggml_add1_impl(ctx, a, b, false); }
ggml_tensor * ggml_add1_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_add1_impl(ctx, a, b, true);
}

static ggml_tensor * ggml_acc_impl(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2,
                                   size_t nb3, size_t offset, bool inplace) {
    GGML_ASSERT(ggml_nelements(b) <= ggml_nelements(a));
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    GGML_ASSERT(b->type == GGML_TYPE_F32);
    const window_params window = make_window_params(nb1, nb2, nb3, offset, inplace);

    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params(result, window.v, sizeof(window.v));
    set_srcs(result, GGML_OP_ACC, a, b);
    return result;
}

ggml_tensor * ggml_acc(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return ggml_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}
ggml_tensor * ggml_acc_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset) {
    return ggml_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

static ggml_tensor * ggml_sub_impl(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, bool inplace) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_SUB, a, b);
    return result;
}

ggml_tensor * ggml_sub(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ggml_sub_impl(ctx, a, b, false); }
ggml_tensor * ggml_sub_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ggml_sub_impl(ctx, a, b, true);
}

static ggml_tensor * ggml_unary_simple(ggml_context * ctx, ggml_tensor * a, ggml_op op, bool inplace) {
    const bool is_node = !inplace && has_grad(a);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    set_srcs(result, op, a);
    return result;
}

ggml_tensor * ggml_sqr(ggml_context * ctx, ggml_tensor * a) { return ggml_unary_simple(ctx, a, GGML_OP_SQR, false); }
ggml_tensor * ggml_sqr_inplace(ggml_context * ctx, ggml_tensor * a) { return ggml_unary_simple(ctx, a, GGML_OP_SQR, true); }
ggml_tensor * ggml_sqrt(ggml_context * ctx, ggml_tensor * a) { return ggml_unary_simple(ctx, a, GGML_OP_SQRT, false); }
ggml_tensor * ggml_sqrt_inplace(ggml_context * ctx, ggml_tensor * a) { return ggml_unary_simple(ctx, a, GGML_OP_SQRT, true); }
ggml_tensor * ggml_log(ggml_context * ctx, ggml_tensor * a) { return ggml_unary_simple(ctx, a, GGML_OP_LOG, false); }
ggml_tensor * ggml_log_inplace(ggml_context * ctx, ggml_tensor * a) { return ggml_unary_simple(ctx, a, GGML_OP_LOG, true); }

static ggml_tensor * ggml_scale_impl(ggml_context * ctx, ggml_tensor * a, float s, bool inplace) {
    GGML_ASSERT(ggml_is_padded_1d(a));
    const bool is_node = has_grad(a);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_f32(result, 0, s);
    set_srcs(result, GGML_OP_SCALE, a);
    return result;
}

ggml_tensor * ggml_scale(ggml_context * ctx, ggml_tensor * a, float s) { return ggml_scale_impl(ctx, a, s, false); }
ggml_tensor * ggml_scale_inplace(ggml_context * ctx, ggml_tensor * a, float s) { return ggml_scale_impl(ctx, a, s, true); }

static ggml_tensor * ggml_unary_impl(ggml_context * ctx, ggml_tensor * a, ggml_unary_op op, bool inplace) {
    const bool is_node = !inplace && has_grad(a);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_i32(result, 0, (int32_t) op);
    set_srcs(result, GGML_OP_UNARY, a);
    return result;
}

ggml_tensor * ggml_unary(ggml_context * ctx, ggml_tensor * a, ggml_unary_op op) { return ggml_unary_impl(ctx, a, op, false); }
ggml_tensor * ggml_unary_inplace(ggml_context * ctx, ggml_tensor * a, ggml_unary_op op) {
    return ggml_unary_impl(ctx, a, op, true);
}

#define LECTERN_UNARY_PAIR(name, kind)                                                                       \
    ggml_tensor * ggml_##name(ggml_context * ctx, ggml_tensor * a) { return ggml_unary(ctx, a, kind); }    \
    ggml_tensor * ggml_##name##_inplace(ggml_context * ctx, ggml_tensor * a) {                             \
        return ggml_unary_inplace(ctx, a, kind);                                                           \
    }

LECTERN_UNARY_PAIR(abs, GGML_UNARY_OP_ABS)
LECTERN_UNARY_PAIR(sgn, GGML_UNARY_OP_SGN)
LECTERN_UNARY_PAIR(neg, GGML_UNARY_OP_NEG)
LECTERN_UNARY_PAIR(step, GGML_UNARY_OP_STEP)
LECTERN_UNARY_PAIR(tanh, GGML_UNARY_OP_TANH)
LECTERN_UNARY_PAIR(elu, GGML_UNARY_OP_ELU)
LECTERN_UNARY_PAIR(relu, GGML_UNARY_OP_RELU)
LECTERN_UNARY_PAIR(gelu, GGML_UNARY_OP_GELU)
LECTERN_UNARY_PAIR(gelu_quick, GGML_UNARY_OP_GELU_QUICK)
LECTERN_UNARY_PAIR(silu, GGML_UNARY_OP_SILU)

ggml_tensor * ggml_hardswish(ggml_context * ctx, ggml_tensor * a) { return ggml_unary(ctx, a, GGML_UNARY_OP_HARDSWISH); }
ggml_tensor * ggml_hardsigmoid(ggml_context * ctx, ggml_tensor * a) { return ggml_unary(ctx, a, GGML_UNARY_OP_HARDSIGMOID); }

ggml_tensor * ggml_leaky_relu(ggml_context * ctx, ggml_tensor * a, float negative_slope, bool inplace) {
    const bool is_node = !inplace && has_grad(a);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_f32(result, 0, negative_slope);
    set_srcs(result, GGML_OP_LEAKY_RELU, a);
    return result;
}

ggml_tensor * ggml_silu_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    const bool is_node = has_grad(a) || has_grad(b);
    ggml_tensor * result = new_dup(ctx, a);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_SILU_BACK, a, b);
    return result;
}
