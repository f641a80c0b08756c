// Layout constructors of the v3 library: copies, reshapes, views, permutations, row gathers,
// diagonals, masks and strided sets (bodies in core/tensor/ops_layout.h).
#include "core/tensor/ops_layout.h"
#include "otherarch/ggml_v3/policy.h"

namespace ops = lectern::core::tensor::ops;
using lectern::core::tensor::opcode;
using P = lectern::v3::policy;

// Wraps the shared layout templates for v3: the functions fill in the arguments that their shorter
// signatures leave out, such as sizes of 1, a's own strides, an opcode or the in-place flag, and
// return the new node. In ggml, reshapes, views, permutations and transposes share a's data and
// change only the sizes and strides, while cont and get_rows produce data of their own. A permuted
// or transposed tensor is usually no longer contiguous and has to go through cont before a
// reshape. Note the direction of cpy: a is the source and b the destination.
ggml_v3_tensor * ggml_v3_cpy(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::cpy<P>(ctx, a, b); }
ggml_v3_tensor * ggml_v3_cont(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::cont<P>(ctx, a); }
ggml_v3_tensor * ggml_v3_cont_4d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ops::cont_4d<P>(ctx, a, ne0, ne1, ne2, ne3);
}
// The 1d, 2d and 3d forms fill the missing sizes with 1, which leaves the element count as it is:
// cont_2d with 8 and 3 asks for 8 x 3 x 1 x 1 = 24 elements, and a must have as many.
ggml_v3_tensor * ggml_v3_cont_1d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0) { return ops::cont_4d<P>(ctx, a, ne0, 1, 1, 1); }
ggml_v3_tensor * ggml_v3_cont_2d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0, int64_t ne1) {
    return ops::cont_4d<P>(ctx, a, ne0, ne1, 1, 1);
}
ggml_v3_tensor * ggml_v3_cont_3d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return ops::cont_4d<P>(ctx, a, ne0, ne1, ne2, 1);
}

// b lends only its shape; its data is not read. The element counts of a and b must be equal.
ggml_v3_tensor * ggml_v3_reshape(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::reshape<P>(ctx, a, b); }
ggml_v3_tensor * ggml_v3_reshape_1d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0) { return ops::reshape_1d<P>(ctx, a, ne0); }
ggml_v3_tensor * ggml_v3_reshape_2d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0, int64_t ne1) {
    return ops::reshape_2d<P>(ctx, a, ne0, ne1);
}
ggml_v3_tensor * ggml_v3_reshape_3d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return ops::reshape_3d<P>(ctx, a, ne0, ne1, ne2);
}
ggml_v3_tensor * ggml_v3_reshape_4d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ops::reshape_4d<P>(ctx, a, ne0, ne1, ne2, ne3);
}

// offset is in bytes, not elements, here and in the wider views: element 5 of an F32 tensor is at
// offset 20.
ggml_v3_tensor * ggml_v3_view_1d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0, size_t offset) {
    return ops::view_1d<P>(ctx, a, ne0, offset);
}
// nb1 is the byte distance between rows of the view. With an F32 a of 10 columns (40 bytes a row),
// ne0 = 4, ne1 = 2, nb1 = 40 and offset = 8 give columns 2 to 5 of rows 0 and 1.
ggml_v3_tensor * ggml_v3_view_2d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    return ops::view_2d<P>(ctx, a, ne0, ne1, nb1, offset);
}
ggml_v3_tensor * ggml_v3_view_3d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                           size_t nb2, size_t offset) {
    return ops::view_3d<P>(ctx, a, ne0, ne1, ne2, nb1, nb2, offset);
}
ggml_v3_tensor * ggml_v3_view_4d(ggml_v3_context * ctx, ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ops::view_4d<P>(ctx, a, ne0, ne1, ne2, ne3, nb1, nb2, nb3, offset);
}

// axisN names the place a's dimension N moves to, not the one it is taken from. Sizes {2, 3, 5, 1}
// with axes 1, 2, 0, 3 become {5, 2, 3, 1}. The four axes must be distinct and within 0 to 3.
ggml_v3_tensor * ggml_v3_permute(ggml_v3_context * ctx, ggml_v3_tensor * a, int axis0, int axis1, int axis2, int axis3) {
    return ops::permute<P>(ctx, a, axis0, axis1, axis2, axis3);
}
ggml_v3_tensor * ggml_v3_transpose(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::transpose<P>(ctx, a); }

ggml_v3_tensor * ggml_v3_get_rows(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::get_rows<P>(ctx, a, b); }
// The gradient step of get_rows: a holds the row gradients, b the same row indices as the forward
// call, and c gives the shape of the result.
ggml_v3_tensor * ggml_v3_get_rows_back(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_tensor * c) {
    return ops::get_rows_back<P>(ctx, a, b, c);
}
ggml_v3_tensor * ggml_v3_diag(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::diag<P>(ctx, a); }

// Sets the entries to the right of the diagonal, shifted by n_past, to minus infinity, so that a
// following soft-max gives them weight 0. With n_past = 2, row 0 keeps columns 0 to 2 and row 1
// keeps columns 0 to 3.
ggml_v3_tensor * ggml_v3_diag_mask_inf(ggml_v3_context * ctx, ggml_v3_tensor * a, int n_past) {
    return ops::diag_mask<P>(ctx, a, n_past, opcode::DIAG_MASK_INF, false);
}
ggml_v3_tensor * ggml_v3_diag_mask_inf_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, int n_past) {
    return ops::diag_mask<P>(ctx, a, n_past, opcode::DIAG_MASK_INF, true);
}
ggml_v3_tensor * ggml_v3_diag_mask_zero(ggml_v3_context * ctx, ggml_v3_tensor * a, int n_past) {
    return ops::diag_mask<P>(ctx, a, n_past, opcode::DIAG_MASK_ZERO, false);
}
ggml_v3_tensor * ggml_v3_diag_mask_zero_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, int n_past) {
    return ops::diag_mask<P>(ctx, a, n_past, opcode::DIAG_MASK_ZERO, true);
}

// Takes the same byte window as ggml_v3_acc, but b overwrites that part of a instead of being
// added to it.
ggml_v3_tensor * ggml_v3_set(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return ops::set<P>(ctx, a, b, nb1, nb2, nb3, offset, false);
}
ggml_v3_tensor * ggml_v3_set_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset) {
    return ops::set<P>(ctx, a, b, nb1, nb2, nb3, offset, true);
}
// Uses a's own strides, so only the byte offset is left to choose. a is dereferenced here, before
// the template sees it, and must not be null.
ggml_v3_tensor * ggml_v3_set_1d(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, size_t offset) {
    return ops::set<P>(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}
ggml_v3_tensor * ggml_v3_set_1d_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, size_t offset) {
    return ops::set<P>(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}
// The caller gives the row stride, while the two outer strides stay a's own.
ggml_v3_tensor * ggml_v3_set_2d(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, size_t nb1, size_t offset) {
    return ops::set<P>(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}
ggml_v3_tensor * ggml_v3_set_2d_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, size_t nb1, size_t offset) {
    return ops::set<P>(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}
