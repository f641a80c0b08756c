// Reductions, repetition and joining.
#include "ggml/ops/node.h"

using namespace lectern::ops;

ggml_tensor * ggml_sum(ggml_context * ctx, ggml_tensor * a) {
    const bool is_node = has_grad(a);
    ggml_tensor * result = must(ggml_new_tensor_1d(ctx, a->type, 1));
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_SUM, a);
    return result;
}

ggml_tensor * ggml_sum_rows(ggml_context * ctx, ggml_tensor * a) {
    const bool is_node = has_grad(a);
    ggml_tensor * result = new_tensor_4d(ctx, a->type, 1, a->ne[1], a->ne[2], a->ne[3]);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_SUM_ROWS, a);
    return result;
}

ggml_tensor * ggml_mean(ggml_context * ctx, ggml_tensor * a) {
    if (has_grad(a)) {
        GGML_ASSERT(false);  // no backward rule
    }
    ggml_tensor * result = new_tensor_4d(ctx, GGML_TYPE_F32, 1, a->ne[1], a->ne[2], a->ne[3]);
    result->grad = nullptr;
    set_srcs(result, GGML_OP_MEAN, a);
    return result;
}

ggml_tensor * ggml_argmax(ggml_context * ctx, ggml_tensor * a) {
    GGML_ASSERT(ggml_is_matrix(a));
    if (has_grad(a)) {
        GGML_ASSERT(false);
    }
    ggml_tensor * result = must(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, a->ne[1]));
    result->grad = nullptr;
    set_srcs(result, GGML_OP_ARGMAX, a);
    return result;
}

ggml_tensor * ggml_repeat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(ggml_can_repeat(a, b));
    const bool is_node = has_grad(a);
    ggml_tensor * result = new_tensor(ctx, a->type, GGML_MAX_DIMS, b->ne);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_REPEAT, a);
    return result;
}

ggml_tensor * ggml_repeat_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(ggml_can_repeat(b, a));
    const bool is_node = has_grad(a);
    if (ggml_are_same_shape(a, b) && !is_node) {
        return a;  // nothing to sum
    }
    ggml_tensor * result = new_tensor(ctx, a->type, GGML_MAX_DIMS, b->ne);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_REPEAT_BACK, a);
    return result;
}

ggml_tensor * ggml_concat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]);
    const bool is_node = has_grad(a) || has_grad(b);
    ggml_tensor * result = new_tensor_4d(ctx, a->type, a->ne[0], a->ne[1], a->ne[2] + b->ne[2], a->ne[3]);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_CONCAT, a, b);
    return result;
}
