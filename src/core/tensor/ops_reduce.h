// Reductions, repetition and joining.
#pragma once

#include "core/tensor/ops_common.h"

namespace lectern::core::tensor::ops {

// Builds graph nodes for reductions, repetition and joining: a function works out the result's
// shape, allocates it in ctx and records an opcode with its sources, so no element is read here.
// Where a gradient is supported, has_grad on the inputs decides whether attach_grad is told the
// result is a node. mean and argmax go through refuse_grad instead and leave grad null.
template <typename P>
tensor_of<P> * sum(context_of<P> * ctx, tensor_of<P> * a) {
    const bool is_node = has_grad(a);
    tensor_of<P> * result = new_tensor_4d<P>(ctx, a->type, 1);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::SUM, a);
    return result;
}

template <typename P>
tensor_of<P> * sum_rows(context_of<P> * ctx, tensor_of<P> * a) {
    const bool is_node = has_grad(a);
    // Dimension 0 collapses and the rest are kept: a 4x3x2x1 input gives 1x3x2x1.
    tensor_of<P> * result = new_tensor_4d<P>(ctx, a->type, 1, a->ne[1], a->ne[2], a->ne[3]);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::SUM_ROWS, a);
    return result;
}

template <typename P>
tensor_of<P> * mean(context_of<P> * ctx, tensor_of<P> * a) {
    refuse_grad<P>(has_grad(a));
    // The result is F32 whatever the type of a, unlike the sums, which keep it.
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, 1, a->ne[1], a->ne[2], a->ne[3]);
    result->grad = nullptr;
    set_srcs(result, opcode::MEAN, a);
    return result;
}

template <typename P>
tensor_of<P> * argmax(context_of<P> * ctx, tensor_of<P> * a) {
    LECTERN_KCHECK(P, is_matrix(a), "ggml_is_matrix(a)");
    refuse_grad<P>(has_grad(a));
    // One I32 index per row: a matrix with ne = {4, 3} gives 3 entries.
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::I32, a->ne[1]);
    result->grad = nullptr;
    set_srcs(result, opcode::ARGMAX, a);
    return result;
}

template <typename P>
tensor_of<P> * repeat(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b) {
    LECTERN_KCHECK(P, can_repeat(a, b), "ggml_can_repeat(a, b)");
    const bool is_node = has_grad(a);
    // b lends its shape and is not recorded as a source, so the node depends on a alone.
    tensor_of<P> * result = new_tensor<P>(ctx, a->type, P::max_dims, b->ne);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::REPEAT, a);
    return result;
}

template <typename P>
tensor_of<P> * repeat_back(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b) {
    LECTERN_KCHECK(P, can_repeat(b, a), "ggml_can_repeat(b, a)");
    const bool is_node = has_grad(a);
    // With a gradient wanted, a node is built even for equal shapes; otherwise the caller gets a
    // itself, not a copy.
    if (are_same_shape(a, b) && !is_node) {
        return a;  // nothing to sum
    }
    tensor_of<P> * result = new_tensor<P>(ctx, a->type, P::max_dims, b->ne);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::REPEAT_BACK, a);
    return result;
}

template <typename P>
tensor_of<P> * concat(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b) {
    LECTERN_KCHECK(P, a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3],
                   "a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]");
    const bool is_node = has_grad(a) || has_grad(b);
    // Joins along dimension 2, so depths 3 and 5 give 8.
    tensor_of<P> * result = new_tensor_4d<P>(ctx, a->type, a->ne[0], a->ne[1], a->ne[2] + b->ne[2], a->ne[3]);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::CONCAT, a, b);
    return result;
}

}  // namespace lectern::core::tensor::ops
