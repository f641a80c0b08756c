// Layout constructors of the current library: copies and casts, reshapes, views, permutations,
// row gathers, diagonals, masks and strided sets (bodies in core/tensor/ops_layout.h).
#include "core/tensor/ops_layout.h"
#include "ggml/policy.h"

namespace ops = lectern::core::tensor::ops;
using lectern::core::tensor::opcode;
using P = lectern::ggml::policy;

// The source comes first and the destination second, the reverse of memcpy. The returned node
// stands for b after the copy, so it must be part of the graph or the copy never runs.
ggml_tensor * ggml_cpy(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::cpy<P>(ctx, a, b); }
ggml_tensor * ggml_cast(ggml_context * ctx, ggml_tensor * a, ggml_type type) { return ops::cast<P>(ctx, a, type); }
ggml_tensor * ggml_cont(ggml_context * ctx, ggml_tensor * a) { return ops::cont<P>(ctx, a); }
// Copies into contiguous memory and sets a new shape in one step; the four sizes must multiply to
// the element count of a. The lower ranks below fill the unused dimensions with 1.
ggml_tensor * ggml_cont_4d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ops::cont_4d<P>(ctx, a, ne0, ne1, ne2, ne3);
}
// For a tensor of 4x3x2 the only fitting ne0 is 24.
ggml_tensor * ggml_cont_1d(ggml_context * ctx, ggml_tensor * a, int64_t ne0) { return ops::cont_4d<P>(ctx, a, ne0, 1, 1, 1); }
ggml_tensor * ggml_cont_2d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1) {
    return ops::cont_4d<P>(ctx, a, ne0, ne1, 1, 1);
}
ggml_tensor * ggml_cont_3d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return ops::cont_4d<P>(ctx, a, ne0, ne1, ne2, 1);
}

// Only the shape of b matters, not its contents.
ggml_tensor * ggml_reshape(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::reshape<P>(ctx, a, b); }
// The reshapes, unlike the cont family, copy nothing: the result refers to the data of a, which
// must be contiguous. After a permute or transpose, go through ggml_cont first.
ggml_tensor * ggml_reshape_1d(ggml_context * ctx, ggml_tensor * a, int64_t ne0) { return ops::reshape_1d<P>(ctx, a, ne0); }
ggml_tensor * ggml_reshape_2d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1) {
    return ops::reshape_2d<P>(ctx, a, ne0, ne1);
}
ggml_tensor * ggml_reshape_3d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return ops::reshape_3d<P>(ctx, a, ne0, ne1, ne2);
}
ggml_tensor * ggml_reshape_4d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ops::reshape_4d<P>(ctx, a, ne0, ne1, ne2, ne3);
}

// Views share memory with a, so writes through one show in the other. The offset counts bytes and
// not elements: element 5 of a float tensor is at offset 20.
ggml_tensor * ggml_view_1d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, size_t offset) {
    return ops::view_1d<P>(ctx, a, ne0, offset);
}
// nb1 is the distance in bytes between rows in a, not the width of the view. A view 4 columns wide
// on rows of 10 floats needs nb1 = 40, not 16; offset 12 makes it start at column 3.
ggml_tensor * ggml_view_2d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    return ops::view_2d<P>(ctx, a, ne0, ne1, nb1, offset);
}
ggml_tensor * ggml_view_3d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                           size_t nb2, size_t offset) {
    return ops::view_3d<P>(ctx, a, ne0, ne1, ne2, nb1, nb2, offset);
}
// Each stride is given by the caller, so it normally comes from a->nb; strides computed from the
// view's own sizes would be right only if it covers whole rows and planes.
ggml_tensor * ggml_view_4d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ops::view_4d<P>(ctx, a, ne0, ne1, ne2, ne3, nb1, nb2, nb3, offset);
}

// Each axis argument says where that source dimension goes, not where the result takes it from.
// Axes 1, 2, 0, 3 turn 4x5x6 into 6x4x5. Only sizes and strides change, no data moves.
ggml_tensor * ggml_permute(ggml_context * ctx, ggml_tensor * a, int axis0, int axis1, int axis2, int axis3) {
    return ops::permute<P>(ctx, a, axis0, axis1, axis2, axis3);
}
ggml_tensor * ggml_transpose(ggml_context * ctx, ggml_tensor * a) { return ops::transpose<P>(ctx, a); }

ggml_tensor * ggml_get_rows(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::get_rows<P>(ctx, a, b); }
// c serves to give the result its shape, as the row indices in b cannot tell how many rows the
// original tensor had.
ggml_tensor * ggml_get_rows_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * c) {
    return ops::get_rows_back<P>(ctx, a, b, c);
}
ggml_tensor * ggml_diag(ggml_context * ctx, ggml_tensor * a) { return ops::diag<P>(ctx, a); }

// Row j keeps columns up to n_past + j and masks the later ones: with n_past = 2, row 0 keeps
// columns 0 to 2. Negative infinity becomes weight zero in a following softmax, so use this before
// it and the zero variant after it.
ggml_tensor * ggml_diag_mask_inf(ggml_context * ctx, ggml_tensor * a, int n_past) {
    return ops::diag_mask<P>(ctx, a, n_past, opcode::DIAG_MASK_INF, false);
}
ggml_tensor * ggml_diag_mask_inf_inplace(ggml_context * ctx, ggml_tensor * a, int n_past) {
    return ops::diag_mask<P>(ctx, a, n_past, opcode::DIAG_MASK_INF, true);
}
ggml_tensor * ggml_diag_mask_zero(ggml_context * ctx, ggml_tensor * a, int n_past) {
    return ops::diag_mask<P>(ctx, a, n_past, opcode::DIAG_MASK_ZERO, false);
}
ggml_tensor * ggml_diag_mask_zero_inplace(ggml_context * ctx, ggml_tensor * a, int n_past) {
    return ops::diag_mask<P>(ctx, a, n_past, opcode::DIAG_MASK_ZERO, true);
}

// Takes the same byte strides and offset as ggml_acc, but b replaces the region instead of being
// added to it.
ggml_tensor * ggml_set(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return ops::set<P>(ctx, a, b, nb1, nb2, nb3, offset, false);
}
ggml_tensor * ggml_set_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset) {
    return ops::set<P>(ctx, a, b, nb1, nb2, nb3, offset, true);
}
// The strides are those of a, so only the start is left to choose; for floats, offset 12 begins at
// element 3. Because a->nb is read here, a must not be null.
ggml_tensor * ggml_set_1d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t offset) {
    return ops::set<P>(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}
ggml_tensor * ggml_set_1d_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t offset) {
    return ops::set<P>(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}
// Only the row stride comes from the caller; the outer two are those of a.
ggml_tensor * ggml_set_2d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t offset) {
    return ops::set<P>(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}
// Overwrites the region in the data of a itself, so other nodes that read a depend on whether they
// run before or after this one.
ggml_tensor * ggml_set_2d_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t offset) {
    return ops::set<P>(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}
