// Element-wise constructors: copy, arithmetic, accumulate, scale, the unary kinds.
#pragma once

#include "core/tensor/ops_common.h"

namespace lectern::core::tensor::ops {

// Builds graph nodes whose result keeps the shape of a. The usual path checks the operand shapes,
// decides in is_node whether the result needs a gradient, then hands opcode and sources to
// same_shape_node; constructors with a parameter write it into the result's words afterwards,
// since the node must exist first. Most in-place forms clear is_node, but add1 and scale leave it
// set. add_cast is the exception to the common path: its result can have another type than a, so
// it allocates the tensors itself.
template <typename P>
tensor_of<P> * dup(context_of<P> * ctx, tensor_of<P> * a, bool inplace) {
    const bool is_node = !inplace && has_grad(a);
    return same_shape_node<P>(ctx, inplace, is_node, opcode::DUP, a);
}

// ADD, MUL and DIV broadcast b over a only for nodes that need no backward pass: the backward
// rules give b a gradient of a's shape.
template <typename P>
tensor_of<P> * binary_broadcast(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, opcode op, bool inplace) {
    // The argument order matters: b is the one repeated to fill a. With a of {4, 3}, a b of {4, 1}
    // passes and is used for all three rows.
    LECTERN_KCHECK(P, can_repeat(b, a), "ggml_can_repeat(b, a)");
    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    // An in-place call has already cleared is_node, so it may broadcast even when an operand has a
    // gradient.
    if (is_node) {
        LECTERN_KCHECK(P, are_same_shape(a, b), "ggml_are_same_shape(a, b)");
    }
    return same_shape_node<P>(ctx, inplace, is_node, op, a, b);
}

// Adds b to a and yields the sum in the requested type. There is no in-place form, because a's
// storage need not fit that type.
template <typename P>
tensor_of<P> * add_cast(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, int type) {
    LECTERN_KCHECK(P, can_repeat_rows(b, a), "ggml_can_repeat_rows(b, a)");
    // Only quantized and F16 inputs are accepted; an F32 a is refused here and goes through
    // binary_broadcast instead.
    LECTERN_KCHECK(P, P::traits(a->type).is_quantized || a->type == as_type<P>(P::F16),
                   "ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16");
    const bool is_node = has_grad(a) || has_grad(b);
    if (is_node) {
        LECTERN_KCHECK(P, are_same_shape(a, b), "ggml_are_same_shape(a, b)");
    }
    tensor_of<P> * result = new_tensor<P>(ctx, type, P::max_dims, a->ne);
    // The gradient is F32 whatever type was requested, so it does not inherit a quantized or
    // half-precision format from the result.
    result->grad = is_node ? new_tensor<P>(ctx, P::F32, P::max_dims, a->ne) : nullptr;
    set_srcs(result, opcode::ADD, a, b);
    return result;
}

template <typename P>
tensor_of<P> * add1(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, bool inplace) {
    // The single value of b is added to every element of a, so no shape comparison between the two
    // is needed.
    LECTERN_KCHECK(P, is_scalar(b), "ggml_is_scalar(b)");
    LECTERN_KCHECK(P, is_padded_1d<P>(a), "ggml_is_padded_1d(a)");
    const bool is_node = has_grad(a) || has_grad(b);
    return same_shape_node<P>(ctx, inplace, is_node, opcode::ADD1, a, b);
}

template <typename P>
tensor_of<P> * acc(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, size_t nb1, size_t nb2, size_t nb3,
                   size_t offset, bool inplace) {
    // Only the element counts are compared, not the shapes: a b of 6 elements passes against an a
    // of {2, 4}, which has 8.
    LECTERN_KCHECK(P, nelements(b) <= nelements(a), "ggml_nelements(b) <= ggml_nelements(a)");
    LECTERN_KCHECK(P, is_contiguous<P>(a), "ggml_is_contiguous(a)");
    LECTERN_KCHECK(P, a->type == as_type<P>(P::F32), "a->type == GGML_TYPE_F32");
    LECTERN_KCHECK(P, b->type == as_type<P>(P::F32), "b->type == GGML_TYPE_F32");
    // The strides, offset and in-place flag are packed before the node is built and stored in its
    // words after, the same sequence as in set.
    const window_words window = make_window<P>(nb1, nb2, nb3, offset, inplace);

    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, opcode::ACC, a, b);
    set_words(result, window.v);
    return result;
}

template <typename P>
tensor_of<P> * sub(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, bool inplace) {
    LECTERN_KCHECK(P, are_same_shape(a, b), "ggml_are_same_shape(a, b)");
    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    return same_shape_node<P>(ctx, inplace, is_node, opcode::SUB, a, b);
}

// SQR, SQRT, LOG.
template <typename P>
tensor_of<P> * unary_simple(context_of<P> * ctx, tensor_of<P> * a, opcode op, bool inplace) {
    const bool is_node = !inplace && has_grad(a);
    return same_shape_node<P>(ctx, inplace, is_node, op, a);
}

// The factor is a plain float kept in word 0, so the node has a as its only source and no gradient
// can reach s.
template <typename P>
tensor_of<P> * scale(context_of<P> * ctx, tensor_of<P> * a, float s, bool inplace) {
    LECTERN_KCHECK(P, is_padded_1d<P>(a), "ggml_is_padded_1d(a)");
    const bool is_node = has_grad(a);
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, opcode::SCALE, a);
    set_f32<0>(result, s);
    return result;
}

// A kind the generation does not have is refused, as a node its kernels could not run.
template <typename P>
tensor_of<P> * unary(context_of<P> * ctx, tensor_of<P> * a, int kind, bool inplace) {
    // The unsigned cast lets one comparison cover both ends: a kind of -1 becomes 4294967295 and
    // fails like one that is too large.
    if ((unsigned)kind >= (unsigned)P::unary_op_count) P::fail(__LINE__, "false");
    const bool is_node = !inplace && has_grad(a);
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, opcode::UNARY, a);
    set_i32<0>(result, kind);
    return result;
}

// This has an opcode of its own because word 0 holds the slope, the slot where a UNARY node keeps
// its kind.
template <typename P>
tensor_of<P> * leaky_relu(context_of<P> * ctx, tensor_of<P> * a, float negative_slope, bool inplace) {
    const bool is_node = !inplace && has_grad(a);
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, opcode::LEAKY_RELU, a);
    set_f32<0>(result, negative_slope);
    return result;
}

template <typename P>
tensor_of<P> * silu_back(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b) {
    const bool is_node = has_grad(a) || has_grad(b);
    return same_shape_node<P>(ctx, false, is_node, opcode::SILU_BACK, a, b);
}

}  // namespace lectern::core::tensor::ops
