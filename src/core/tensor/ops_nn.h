// Normalisation, matrix products, softmax, rotary position embedding, ALiBi, clamp, loss and the
// marking of trainable parameters.
#pragma once

#include "core/tensor/ops_common.h"

namespace lectern::core::tensor::ops {

// ---- normalisation ----

// NORM (word 0 the epsilon) and GROUP_NORM (word 0 the group count) have no backward rule.
template <typename P>
tensor_of<P> * norm(context_of<P> * ctx, tensor_of<P> * a, float eps, bool inplace) {
    // Only the out-of-place form refuses an input with a gradient. The in-place form accepts it,
    // but its result gets a null gradient, so nothing propagates through it.
    refuse_grad<P>(!inplace && has_grad(a));
    tensor_of<P> * result = new_dup_or_view<P>(ctx, a, inplace);
    result->grad = nullptr;
    set_f32<0>(result, eps);
    set_srcs(result, opcode::NORM, a);
    return result;
}

// Word 0 is an integer here and a float in norm; the opcode decides how it must be read.
template <typename P>
tensor_of<P> * group_norm(context_of<P> * ctx, tensor_of<P> * a, int n_groups, bool inplace) {
    refuse_grad<P>(!inplace && has_grad(a));
    tensor_of<P> * result = new_dup_or_view<P>(ctx, a, inplace);
    result->grad = nullptr;
    set_i32<0>(result, n_groups);
    set_srcs(result, opcode::GROUP_NORM, a);
    return result;
}

// This one does have a gradient path, so it attaches a gradient where norm and group_norm refuse.
template <typename P>
tensor_of<P> * rms_norm(context_of<P> * ctx, tensor_of<P> * a, float eps, bool inplace) {
    const bool is_node = !inplace && has_grad(a);
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, opcode::RMS_NORM, a);
    set_f32<0>(result, eps);
    return result;
}

// The epsilon is stored again because a node's parameters are read from its own words. Only a
// decides whether the result gets a gradient, and the node is never built in place.
template <typename P>
tensor_of<P> * rms_norm_back(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, float eps) {
    const bool is_node = has_grad(a);
    tensor_of<P> * result = same_shape_node<P>(ctx, false, is_node, opcode::RMS_NORM_BACK, a, b);
    set_f32<0>(result, eps);
    return result;
}

// ---- matrix products ----

template <typename P>
tensor_of<P> * mul_mat(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b) {
    // The shared dimension is the row length ne[0] of both operands, and it disappears from the
    // result: a of {4, 2} and b of {4, 3} give {2, 3}. The outer extents are taken from b.
    LECTERN_KCHECK(P, can_mul_mat(a, b), "ggml_can_mul_mat(a, b)");
    // The first operand must have its row elements closest together in memory; a transposed one
    // can be passed through cont first.
    LECTERN_KCHECK(P, !is_transposed(a), "!ggml_is_transposed(a)");
    const bool is_node = has_grad(a) || has_grad(b);
    // The product is F32 even if both operands are quantized or F16.
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::MUL_MAT, a, b);
    return result;
}

// The candidate matrices are checked while they are stored, after the result exists.
template <typename P>
tensor_of<P> * mul_mat_id(context_of<P> * ctx, tensor_of<P> * const as[], int n_as, tensor_of<P> * ids, int id,
                          tensor_of<P> * b) {
    LECTERN_KCHECK(P, ids->type == as_type<P>(P::I32), "ids->type == GGML_TYPE_I32");
    // Together with the comparison against b two lines down, this restricts b to a single plane as
    // well.
    LECTERN_KCHECK(P, ids->ne[2] == 1 && ids->ne[3] == 1, "ids->ne[2] == 1 && ids->ne[3] == 1");
    // Each row of b has its own row of ids, from which its matrix is chosen.
    LECTERN_KCHECK(P, ids->ne[1] == b->ne[1], "ids->ne[1] == b->ne[1]");
    LECTERN_KCHECK(P, ids->ne[2] == b->ne[2] && ids->ne[3] == b->ne[3], "ids->ne[2] == b->ne[2] && ids->ne[3] == b->ne[3]");
    // Sources 0 and 1 are taken by ids and b, which leaves max_src - 2 slots for candidates. The
    // lower bound must be checked before as[0] is read below.
    LECTERN_KCHECK(P, n_as > 0 && n_as <= P::max_src - 2, "n_as > 0 && n_as <= GGML_MAX_SRC - 2");
    // id is the position within each row of ids that this node reads, not the number of a matrix.
    LECTERN_KCHECK(P, id >= 0 && id < ids->ne[0], "id >= 0 && id < ids->ne[0]");

    const bool is_node = has_grad(as[0]) || has_grad(b);
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, as[0]->ne[1], b->ne[1], b->ne[2], b->ne[3]);
    attach_grad<P>(ctx, result, is_node);
    set_i32<0>(result, id);
    set_i32<1>(result, n_as);
    set_srcs(result, opcode::MUL_MAT_ID, ids, b);
    for (int i = 0; i < n_as; i++) {
        tensor_of<P> * a = as[i];
        // The result was sized from as[0], so every candidate must share that shape, whichever one
        // an index selects.
        LECTERN_KCHECK(P, are_same_shape(as[0], a), "ggml_are_same_shape(as[0], a)");
        LECTERN_KCHECK(P, can_mul_mat(a, b), "ggml_can_mul_mat(a, b)");
        LECTERN_KCHECK(P, !is_transposed(a), "!ggml_is_transposed(a)");
        // Candidate i lives in source i + 2, so index 0 in ids means source 2.
        result->src[i + 2] = a;
    }
    return result;
}

// Here the shared dimension is ne[1], and the row lengths form the result: a of {4, 3} and b of
// {2, 3} give {4, 2}.
template <typename P>
tensor_of<P> * out_prod(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b) {
    LECTERN_KCHECK(P, can_out_prod(a, b), "ggml_can_out_prod(a, b)");
    LECTERN_KCHECK(P, !is_transposed(a), "!ggml_is_transposed(a)");
    const bool is_node = has_grad(a) || has_grad(b);
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, a->ne[0], b->ne[0], b->ne[2], b->ne[3]);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::OUT_PROD, a, b);
    return result;
}

// ---- softmax ----

template <typename P>
tensor_of<P> * soft_max(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * mask, float scale, bool inplace) {
    LECTERN_KCHECK(P, is_contiguous<P>(a), "ggml_is_contiguous(a)");
    // The mask is optional, and a null one is passed on as an empty second source. A given mask is
    // a matrix with a's row length, repeated over planes: {8, 4} serves an a of {8, 4, 2}.
    if (mask) {
        LECTERN_KCHECK(P, is_contiguous<P>(mask), "ggml_is_contiguous(mask)");
        LECTERN_KASSERT(P, mask->ne[2] == 1);
        LECTERN_KASSERT(P, mask->ne[3] == 1);
        LECTERN_KCHECK(P, can_repeat_rows(mask, a), "ggml_can_repeat_rows(mask, a)");
    }
    // Only a counts for the gradient; the mask is treated as a constant.
    const bool is_node = has_grad(a);
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, opcode::SOFT_MAX, a, mask);
    set_f32<0>(result, scale);
    return result;
}

template <typename P>
tensor_of<P> * soft_max_back(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, bool inplace) {
    const bool is_node = has_grad(a) || has_grad(b);
    return same_shape_node<P>(ctx, inplace, is_node, opcode::SOFT_MAX_BACK, a, b);
}

// ---- rotary position embedding: 13 words, the same layout for ROPE and ROPE_BACK ----

struct rope_args {
    // The field order is relied on: rope_plain fills the struct by position, and these four become
    // words 1 to 4.
    int n_dims, mode, n_ctx, n_orig_ctx;
    // These seven are stored as floats in words 5 to 11, in the same order; the flag after them
    // goes into word 12.
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool xpos_down;
};

// Gives every parameter beyond the first three a fixed value: base 10000, frequency scale and
// attention factor 1, everything else zero or false.
inline rope_args rope_plain(int n_dims, int mode, int n_ctx) {
    return {n_dims, mode, n_ctx, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false};
}

// There must be one I32 position for each index along a's third dimension: an a of {64, 8, 10}
// needs a b of 10 entries.
template <typename P>
void rope_check_positions(const tensor_of<P> * a, const tensor_of<P> * b) {
    LECTERN_KCHECK(P, is_vector(b), "ggml_is_vector(b)");
    LECTERN_KCHECK(P, b->type == as_type<P>(P::I32), "b->type == GGML_TYPE_I32");
    LECTERN_KASSERT(P, a->ne[2] == b->ne[0]);
}

template <typename T>
void rope_write_words(T * result, const rope_args & r) {
    // Only the first five entries are given; the language zeroes the other eight. Word 0 is
    // written as zero.
    const int32_t words[13] = {0, r.n_dims, r.mode, r.n_ctx, r.n_orig_ctx};
    // The whole block has to go in before the float and bool words, because writing it later would
    // reset words 5 to 12 to zero.
    set_words(result, words);
    set_f32<5>(result, r.freq_base);
    set_f32<6>(result, r.freq_scale);
    set_f32<7>(result, r.ext_factor);
    set_f32<8>(result, r.attn_factor);
    set_f32<9>(result, r.beta_fast);
    set_f32<10>(result, r.beta_slow);
    set_f32<11>(result, r.xpos_base);
    set_bool<12>(result, r.xpos_down);
}

template <typename P>
tensor_of<P> * rope(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, const rope_args & r, bool inplace) {
    rope_check_positions<P>(a, b);
    // Positions are integers and get no gradient, so only a is consulted; the in-place flag does
    // not clear the result.
    const bool is_node = has_grad(a);
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, opcode::ROPE, a, b);
    rope_write_words(result, r);
    return result;
}

// The GLM layout has no backward node.
template <typename P>
tensor_of<P> * rope_back(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, const rope_args & r) {
    rope_check_positions<P>(a, b);
    // Any mode with the bit of value 4 set is refused, so 4 and 5 fail while 1 and 2 pass. The
    // test comes before the result is allocated.
    LECTERN_KCHECK(P, (r.mode & 4) == 0, "(mode & 4) == 0 && \"ggml_rope_back() for ChatGLM not implemented yet\"");
    tensor_of<P> * result = new_dup<P>(ctx, a);
    // The backward node gets no gradient even when a has one, so it cannot be differentiated
    // again.
    result->grad = nullptr;
    rope_write_words(result, r);
    set_srcs(result, opcode::ROPE_BACK, a, b);
    return result;
}

// ---- ALiBi and clamp: always in place, no backward rule ----

template <typename P>
tensor_of<P> * alibi(context_of<P> * ctx, tensor_of<P> * a, int n_past, int n_head, float bias_max) {
    LECTERN_KASSERT(P, n_past >= 0);
    refuse_grad<P>(has_grad(a));
    // The result is a view of a, so evaluating the node overwrites a's values for whoever reads a
    // afterwards. The input is refused beforehand if it has a gradient.
    tensor_of<P> * result = new_view<P>(ctx, a);
    set_i32<0>(result, n_past);
    set_i32<1>(result, n_head);
    set_f32<2>(result, bias_max);
    set_srcs(result, opcode::ALIBI, a);
    return result;
}

// The bounds go into words 0 and 1 as floats. As with alibi, the result shares a's data, so a
// caller who still needs the unclamped values must copy them first.
template <typename P>
tensor_of<P> * clamp(context_of<P> * ctx, tensor_of<P> * a, float min, float max) {
    refuse_grad<P>(has_grad(a));
    tensor_of<P> * result = new_view<P>(ctx, a);
    set_f32<0>(result, min);
    set_f32<1>(result, max);
    set_srcs(result, opcode::CLAMP, a);
    return result;
}

// ---- loss ----

template <typename P>
tensor_of<P> * cross_entropy_loss(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b) {
    LECTERN_KCHECK(P, are_same_shape(a, b), "ggml_are_same_shape(a, b)");
    const bool is_node = has_grad(a) || has_grad(b);
    // The loss is a single element in a's type, whatever the shape of the inputs.
    tensor_of<P> * result = new_tensor_4d<P>(ctx, a->type, 1);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::CROSS_ENTROPY_LOSS, a, b);
    return result;
}

// The result has a's shape rather than the loss's, takes all three tensors as sources and carries
// no gradient of its own.
template <typename P>
tensor_of<P> * cross_entropy_loss_back(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, tensor_of<P> * c) {
    LECTERN_KCHECK(P, are_same_shape(a, b), "ggml_are_same_shape(a, b)");
    LECTERN_KCHECK(P, is_scalar(c), "ggml_is_scalar(c)");
    tensor_of<P> * result = new_dup<P>(ctx, a);
    result->grad = nullptr;
    set_srcs(result, opcode::CROSS_ENTROPY_LOSS_BACK, a, b, c);
    return result;
}

// ---- trainable parameters: a gradient of the tensor's own shape, named after it ----

template <typename P>
void set_param(context_of<P> * ctx, tensor_of<P> * tensor) {
    // Mark a parameter before building nodes from it: the constructors decide is_node when they
    // are called, so a node built earlier would not get a gradient because of it.
    tensor->is_param = true;
    // A tensor that already has a gradient must not come through here again, because the next line
    // would replace it while existing nodes may still refer to the old one.
    LECTERN_KASSERT(P, tensor->grad == NULL);
    tensor->grad = P::dup_tensor(ctx, tensor);
    LECTERN_KASSERT(P, tensor->grad != NULL);
    // The name is copied at this moment, so "w" gives "w (grad)"; renaming the tensor later leaves
    // the gradient's name as it was.
    P::format_name(tensor->grad, "%s (grad)", tensor->name);
}

}  // namespace lectern::core::tensor::ops
