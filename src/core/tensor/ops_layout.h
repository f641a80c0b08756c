// Layout constructors: copies and casts, reshapes, views, permutations, row gathers, diagonals,
// masks and strided sets.
#pragma once

#include "core/tensor/ops_common.h"

namespace lectern::core::tensor::ops {

// Builds nodes that copy, reinterpret or select tensor data. Reshapes, views, permutations and
// transposes keep a's data and change only the extents ne and strides nb, while cast, cont, the
// row gathers and diag allocate a new result. The fixed-rank reshapes validate and then share
// reshape_impl; the views share view_impl, and those of two or more dimensions pass on to
// view_with_strides. Most constructors create the result, name it, attach a gradient and set the
// sources; permute and transpose edit the shape before attach_grad, so that the gradient follows
// the final shape.
template <typename P>
tensor_of<P> * cpy(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b) {
    // Only the totals must agree, so a {6, 4} tensor can be copied into a flat one of 24 elements.
    LECTERN_KCHECK(P, nelements(a) == nelements(b), "ggml_nelements(a) == ggml_nelements(b)");
    const bool is_node = has_grad(a) || has_grad(b);
    // the node's value is the destination
    tensor_of<P> * result = new_view<P>(ctx, b);
    // With b named "k" and a named "x" the node is called "k (copy of x)"; if b has no name it is
    // "x (copy)".
    if (b->name[0] != '\0') {
        P::format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        P::format_name(result, "%s (copy)", a->name);
    }
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::CPY, a, b);
    return result;
}

// A copy into a new tensor of another type: the node is its own destination.
template <typename P>
tensor_of<P> * cast(context_of<P> * ctx, tensor_of<P> * a, int type) {
    tensor_of<P> * result = new_tensor<P>(ctx, type, P::max_dims, a->ne);
    P::format_name(result, "%s (copy)", a->name);
    // No gradient is attached even when a has one, unlike in cpy.
    result->grad = nullptr;
    // Listing the node as its own second source gives CPY the same two operands as in cpy. Code
    // that follows src links must therefore remember visited nodes, or it would loop here.
    set_srcs(result, opcode::CPY, a, result);
    return result;
}

// Copies a into a fresh tensor of the same type and shape. This is the way to make a permuted or
// transposed tensor acceptable to the reshapes and to soft_max, which insist on contiguous input.
template <typename P>
tensor_of<P> * cont(context_of<P> * ctx, tensor_of<P> * a) {
    const bool is_node = has_grad(a);
    tensor_of<P> * result = new_dup<P>(ctx, a);
    P::format_name(result, "%s (cont)", a->name);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::CONT, a);
    return result;
}

// Packs and reshapes in one step, so a need not be contiguous: a permuted {6, 4} tensor can become
// {3, 8, 1, 1}, both holding 24 elements. Unlike cont, the result carries no gradient.
template <typename P>
tensor_of<P> * cont_4d(context_of<P> * ctx, tensor_of<P> * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    LECTERN_KCHECK(P, nelements(a) == (ne0 * ne1 * ne2 * ne3), "ggml_nelements(a) == (ne0*ne1*ne2*ne3)");
    tensor_of<P> * result = new_tensor_4d<P>(ctx, a->type, ne0, ne1, ne2, ne3);
    P::format_name(result, "%s (cont)", a->name);
    result->grad = nullptr;
    set_srcs(result, opcode::CONT, a);
    return result;
}

// ---- reshapes: a view of a at offset 0, packed strides ----

template <typename P>
tensor_of<P> * reshape_impl(context_of<P> * ctx, tensor_of<P> * a, int n_dims, const int64_t * ne) {
    const bool is_node = has_grad(a);
    // Passing a with offset 0 makes the result look at a's data from its start; no elements are
    // moved.
    tensor_of<P> * result = must<P>(P::new_tensor_impl(ctx, a->type, n_dims, ne, a, 0));
    P::format_name(result, "%s (reshaped)", a->name);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::RESHAPE, a);
    return result;
}

// b only gives the shape, and may be any layout.
template <typename P>
tensor_of<P> * reshape(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b) {
    LECTERN_KCHECK(P, is_contiguous<P>(a), "ggml_is_contiguous(a)");
    LECTERN_KCHECK(P, nelements(a) == nelements(b), "ggml_nelements(a) == ggml_nelements(b)");
    return reshape_impl<P>(ctx, a, P::max_dims, b->ne);
}

// Contiguity is required because the result gets packed strides over the same data; on a permuted
// a they would pick up elements in the wrong order.
template <typename P>
tensor_of<P> * reshape_1d(context_of<P> * ctx, tensor_of<P> * a, int64_t ne0) {
    LECTERN_KCHECK(P, is_contiguous<P>(a), "ggml_is_contiguous(a)");
    LECTERN_KCHECK(P, nelements(a) == ne0, "ggml_nelements(a) == ne0");
    const int64_t ne[1] = {ne0};
    return reshape_impl<P>(ctx, a, 1, ne);
}

// The extents run innermost first, so 12 elements with ne0 = 4 and ne1 = 3 become three rows of
// four.
template <typename P>
tensor_of<P> * reshape_2d(context_of<P> * ctx, tensor_of<P> * a, int64_t ne0, int64_t ne1) {
    LECTERN_KCHECK(P, is_contiguous<P>(a), "ggml_is_contiguous(a)");
    LECTERN_KCHECK(P, nelements(a) == ne0 * ne1, "ggml_nelements(a) == ne0*ne1");
    const int64_t ne[2] = {ne0, ne1};
    return reshape_impl<P>(ctx, a, 2, ne);
}

template <typename P>
tensor_of<P> * reshape_3d(context_of<P> * ctx, tensor_of<P> * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    LECTERN_KCHECK(P, is_contiguous<P>(a), "ggml_is_contiguous(a)");
    LECTERN_KCHECK(P, nelements(a) == ne0 * ne1 * ne2, "ggml_nelements(a) == ne0*ne1*ne2");
    const int64_t ne[3] = {ne0, ne1, ne2};
    return reshape_impl<P>(ctx, a, 3, ne);
}

// The dimension count given to reshape_impl must match the length of the ne array, here 4, since
// it tells creation how many extents to read.
template <typename P>
tensor_of<P> * reshape_4d(context_of<P> * ctx, tensor_of<P> * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    LECTERN_KCHECK(P, is_contiguous<P>(a), "ggml_is_contiguous(a)");
    LECTERN_KCHECK(P, nelements(a) == ne0 * ne1 * ne2 * ne3, "ggml_nelements(a) == ne0*ne1*ne2*ne3");
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return reshape_impl<P>(ctx, a, 4, ne);
}

// ---- views: a view of a at a byte offset, with the given strides ----

template <typename P>
tensor_of<P> * view_impl(context_of<P> * ctx, tensor_of<P> * a, int n_dims, const int64_t * ne, size_t offset) {
    const bool is_node = has_grad(a);
    tensor_of<P> * result = must<P>(P::new_tensor_impl(ctx, a->type, n_dims, ne, a, offset));
    P::format_name(result, "%s (view)", a->name);
    // The offset is also recorded in the node's words, as a 64-bit value, so it takes words 0 and
    // 1.
    set_u64<0>(result, (uint64_t)offset);
    attach_grad<P>(ctx, result, is_node);  // a plain tensor of the view's shape
    set_srcs(result, opcode::VIEW, a);
    return result;
}

// Creation checks the packed size; with its final strides the view must still lie inside the
// data it looks at.
template <typename P>
tensor_of<P> * view_with_strides(tensor_of<P> * view, size_t nb1, size_t nb2, size_t nb3) {
    // nb[0] stays as creation set it, so elements within a row keep their spacing. The gradient
    // was already attached in view_impl and does not take these strides.
    view->nb[1] = nb1;
    view->nb[2] = nb2;
    view->nb[3] = nb3;
    // For an F32 view of {2, 3} with nb1 = 16, the packed size is 24 bytes but the span is 2 * 16
    // + 2 * 4 = 40; at offset 8 the source must hold at least 48 bytes. An empty view touches
    // nothing and is exempt.
    LECTERN_KCHECK(P, nelements(view) == 0 || view->view_offs + nbytes<P>(view) <= nbytes<P>(view->view_src),
                   "ggml_nelements(view) == 0 || view->view_offs + ggml_nbytes(view) <= ggml_nbytes(view->view_src)");
    return view;
}

// One dimension has no outer stride to replace, so the range check made at creation is enough and
// view_with_strides is not needed. The address of ne0 serves as a one-element array.
template <typename P>
tensor_of<P> * view_1d(context_of<P> * ctx, tensor_of<P> * a, int64_t ne0, size_t offset) {
    return view_impl<P>(ctx, a, 1, &ne0, offset);
}

// Both outer strides are the size of the whole plane: nb1 = 16 and ne1 = 3 give 48 for nb[2] and
// nb[3]. Those dimensions have extent 1, so the values describe the layout without moving any
// element.
template <typename P>
tensor_of<P> * view_2d(context_of<P> * ctx, tensor_of<P> * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    return view_with_strides<P>(view_impl<P>(ctx, a, 2, ne, offset), nb1, nb1 * ne1, nb1 * ne1);
}

// The caller gives the row and plane strides; only the outermost is derived, as nb2 * ne2.
template <typename P>
tensor_of<P> * view_3d(context_of<P> * ctx, tensor_of<P> * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                       size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return view_with_strides<P>(view_impl<P>(ctx, a, 3, ne, offset), nb1, nb2, nb2 * ne2);
}

// All three outer strides come from the caller, so gaps between rows, planes and cubes are
// possible; the range check in view_with_strides accounts for them.
template <typename P>
tensor_of<P> * view_4d(context_of<P> * ctx, tensor_of<P> * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                       size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return view_with_strides<P>(view_impl<P>(ctx, a, 4, ne, offset), nb1, nb2, nb3);
}

// Each axis argument names the destination of one of a's dimensions, not its source. With a of {2,
// 3, 4, 5} and axes 1, 2, 0, 3, extent 2 goes to slot 1, 3 to slot 2 and 4 to slot 0, giving {4,
// 2, 3, 5}.
template <typename P>
tensor_of<P> * permute(context_of<P> * ctx, tensor_of<P> * a, int axis0, int axis1, int axis2, int axis3) {
    // The axes index ne and nb directly below, so each must lie in range before the loop runs.
    LECTERN_KCHECK(P, axis0 >= 0 && axis0 < P::max_dims, "axis0 >= 0 && axis0 < GGML_MAX_DIMS");
    LECTERN_KCHECK(P, axis1 >= 0 && axis1 < P::max_dims, "axis1 >= 0 && axis1 < GGML_MAX_DIMS");
    LECTERN_KCHECK(P, axis2 >= 0 && axis2 < P::max_dims, "axis2 >= 0 && axis2 < GGML_MAX_DIMS");
    LECTERN_KCHECK(P, axis3 >= 0 && axis3 < P::max_dims, "axis3 >= 0 && axis3 < GGML_MAX_DIMS");

    // The axes must form a permutation: a repeated one would write a slot twice, losing one of a's
    // dimensions and leaving another slot unset by the loop.
    LECTERN_KASSERT(P, axis0 != axis1);
    LECTERN_KASSERT(P, axis0 != axis2);
    LECTERN_KASSERT(P, axis0 != axis3);
    LECTERN_KASSERT(P, axis1 != axis2);
    LECTERN_KASSERT(P, axis1 != axis3);
    LECTERN_KASSERT(P, axis2 != axis3);

    const bool is_node = has_grad(a);
    tensor_of<P> * result = new_view<P>(ctx, a);
    P::format_name(result, "%s (permuted)", a->name);

    const int axes[4] = {axis0, axis1, axis2, axis3};
    for (int i = 0; i < 4; ++i) {
        // Extent and stride move together, and both are read from a rather than from result, so an
        // earlier write cannot disturb a later read.
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::PERMUTE, a);
    // The axes are kept in the caller's order, so the mapping can be recovered from the node. A
    // transpose needs no words because its swap is fixed.
    set_words(result, axes);
    return result;
}

// Swaps the two inner dimensions and leaves the outer ones alone. An F32 a with ne {4, 3} and nb
// {4, 16} becomes ne {3, 4} and nb {16, 4}, so the result is generally not contiguous and needs
// cont before a reshape.
template <typename P>
tensor_of<P> * transpose(context_of<P> * ctx, tensor_of<P> * a) {
    const bool is_node = has_grad(a);
    tensor_of<P> * result = new_view<P>(ctx, a);
    P::format_name(result, "%s (transposed)", a->name);
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::TRANSPOSE, a);
    return result;
}

// ---- row gathers, diagonals, masks ----

template <typename P>
tensor_of<P> * get_rows(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b) {
    LECTERN_KCHECK(P, a->ne[2] == b->ne[1], "a->ne[2] == b->ne[1]");
    LECTERN_KCHECK(P, b->ne[3] == 1, "b->ne[3] == 1");
    LECTERN_KCHECK(P, b->type == as_type<P>(P::I32), "b->type == GGML_TYPE_I32");
    // plane (i1, i2) of the indices picks rows of a's plane (i1, i2): both plane counts must agree
    LECTERN_KCHECK(P, a->ne[3] == b->ne[2], "a->ne[3] == b->ne[2]");
    const bool is_node = has_grad(a) || has_grad(b);
    // I32 rows stay I32; every other type, quantized ones included, yields F32 rows.
    const int type = a->type == as_type<P>(P::I32) ? P::I32 : P::F32;
    // With a of {8, 100, 2, 1} and indices b of {5, 2, 1, 1}, five rows are gathered from each of
    // two planes and the result is {8, 5, 2, 1}.
    tensor_of<P> * result = new_tensor_4d<P>(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::GET_ROWS, a, b);
    return result;
}

template <typename P>
tensor_of<P> * get_rows_back(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, tensor_of<P> * c) {
    LECTERN_KCHECK(P, is_matrix(a) && is_vector(b) && b->type == as_type<P>(P::I32),
                   "ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32");
    // c only supplies the shape of the result and is not stored as a source; its row length must
    // match a's because rows of a are placed into it.
    LECTERN_KCHECK(P, is_matrix(c) && (a->ne[0] == c->ne[0]), "ggml_is_matrix(c) && (a->ne[0] == c->ne[0])");
    const bool is_node = has_grad(a) || has_grad(b);
    tensor_of<P> * result = new_tensor_4d<P>(ctx, P::F32, c->ne[0], c->ne[1]);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::GET_ROWS_BACK, a, b);
    return result;
}

// Each row of a becomes the diagonal of a square matrix: {3, 1, 2, 1} gives {3, 3, 2, 1}. The
// second extent must be 1, since the result uses that dimension for the square.
template <typename P>
tensor_of<P> * diag(context_of<P> * ctx, tensor_of<P> * a) {
    LECTERN_KCHECK(P, a->ne[1] == 1, "a->ne[1] == 1");
    const bool is_node = has_grad(a);
    tensor_of<P> * result = new_tensor_4d<P>(ctx, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]);
    attach_grad<P>(ctx, result, is_node);
    set_srcs(result, opcode::DIAG, a);
    return result;
}

// DIAG_MASK_INF and DIAG_MASK_ZERO.
template <typename P>
tensor_of<P> * diag_mask(context_of<P> * ctx, tensor_of<P> * a, int n_past, opcode op, bool inplace) {
    // The in-place flag does not clear is_node here, so an in-place mask still carries a gradient
    // when a has one.
    const bool is_node = has_grad(a);
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, op, a);
    set_i32<0>(result, n_past);
    return result;
}

// ---- strided sets ----

template <typename P>
tensor_of<P> * set(context_of<P> * ctx, tensor_of<P> * a, tensor_of<P> * b, size_t nb1, size_t nb2, size_t nb3,
                   size_t offset, bool inplace) {
    LECTERN_KCHECK(P, nelements(a) >= nelements(b), "ggml_nelements(a) >= ggml_nelements(b)");
    const window_words window = make_window<P>(nb1, nb2, nb3, offset, inplace);
    // Unlike acc, this keeps is_node for in-place calls as well.
    const bool is_node = has_grad(a) || has_grad(b);
    tensor_of<P> * result = same_shape_node<P>(ctx, inplace, is_node, opcode::SET, a, b);
    set_words(result, window.v);
    return result;
}

}  // namespace lectern::core::tensor::ops
