// Layout node constructors: copies and casts, reshapes, views, permutations, row gathers,
// diagonals, masks and strided sets.
#include "ggml/ops/node.h"

using namespace lectern::ops;

ggml_tensor * ggml_cpy(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    const bool is_node = has_grad(a) || has_grad(b);
    // the node's value is the destination
    ggml_tensor * result = new_view(ctx, b);
    if (b->name[0] != '\0') {
        ggml_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        ggml_format_name(result, "%s (copy)", a->name);
    }
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_CPY, a, b);
    return result;
}

ggml_tensor * ggml_cast(ggml_context * ctx, ggml_tensor * a, ggml_type type) {
    ggml_tensor * result = new_tensor(ctx, type, GGML_MAX_DIMS, a->ne);
    ggml_format_name(result, "%s (copy)", a->name);
    result->grad = nullptr;
    set_srcs(result, GGML_OP_CPY, a, result);
    return result;
}

ggml_tensor * ggml_cont(ggml_context * ctx, ggml_tensor * a) {
    const bool is_node = has_grad(a);
    ggml_tensor * result = new_dup(ctx, a);
    ggml_format_name(result, "%s (cont)", a->name);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_CONT, a);
    return result;
}

ggml_tensor * ggml_cont_4d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    GGML_ASSERT(ggml_nelements(a) == (ne0*ne1*ne2*ne3));
    ggml_tensor * result = new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);
    ggml_format_name(result, "%s (cont)", a->name);
    result->grad = nullptr;
    set_srcs(result, GGML_OP_CONT, a);
    return result;
}

ggml_tensor * ggml_cont_1d(ggml_context * ctx, ggml_tensor * a, int64_t ne0) { return ggml_cont_4d(ctx, a, ne0, 1, 1, 1); }
ggml_tensor * ggml_cont_2d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1) {
    return ggml_cont_4d(ctx, a, ne0, ne1, 1, 1);
}
ggml_tensor * ggml_cont_3d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return ggml_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// ---- reshapes ----

static ggml_tensor * ggml_reshape_impl(ggml_context * ctx, ggml_tensor * a, int n_dims, const int64_t * ne) {
    const bool is_node = has_grad(a);
    ggml_tensor * result = must(ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0));
    ggml_format_name(result, "%s (reshaped)", a->name);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_RESHAPE, a);
    return result;
}

ggml_tensor * ggml_reshape(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(ggml_is_contiguous(a));
    // b only gives the shape, and may be any layout
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    return ggml_reshape_impl(ctx, a, GGML_MAX_DIMS, b->ne);
}

ggml_tensor * ggml_reshape_1d(ggml_context * ctx, ggml_tensor * a, int64_t ne0) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0);
    const int64_t ne[1] = {ne0};
    return ggml_reshape_impl(ctx, a, 1, ne);
}

ggml_tensor * ggml_reshape_2d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1);
    const int64_t ne[2] = {ne0, ne1};
    return ggml_reshape_impl(ctx, a, 2, ne);
}

ggml_tensor * ggml_reshape_3d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_reshape_impl(ctx, a, 3, ne);
}

ggml_tensor * ggml_reshape_4d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_reshape_impl(ctx, a, 4, ne);
}

// ---- views ----

static ggml_tensor * ggml_view_impl(ggml_context * ctx, ggml_tensor * a, int n_dims, const int64_t * ne, size_t offset) {
    const bool is_node = has_grad(a);
    ggml_tensor * result = must(ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset));
    ggml_format_name(result, "%s (view)", a->name);
    ggml_set_op_params_u64(result, 0, (uint64_t) offset);
    attach_grad(ctx, result, is_node);  // a plain tensor of the view's shape
    set_srcs(result, GGML_OP_VIEW, a);
    return result;
}

// With its final strides the view must still lie inside the data it looks at.
static void ggml_view_check_extent(const ggml_tensor * view) {
    GGML_ASSERT(ggml_nelements(view) == 0 ||
                view->view_offs + ggml_nbytes(view) <= ggml_nbytes(view->view_src));
}

ggml_tensor * ggml_view_1d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, size_t offset) {
    return ggml_view_impl(ctx, a, 1, &ne0, offset);
}

ggml_tensor * ggml_view_2d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    ggml_tensor * result = ggml_view_impl(ctx, a, 2, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = result->nb[1] * ne1;
    result->nb[3] = result->nb[2];
    ggml_view_check_extent(result);
    return result;
}

ggml_tensor * ggml_view_3d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                           size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    ggml_tensor * result = ggml_view_impl(ctx, a, 3, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = result->nb[2] * ne2;
    ggml_view_check_extent(result);
    return result;
}

ggml_tensor * ggml_view_4d(ggml_context * ctx, ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    ggml_tensor * result = ggml_view_impl(ctx, a, 4, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    ggml_view_check_extent(result);
    return result;
}

ggml_tensor * ggml_permute(ggml_context * ctx, ggml_tensor * a, int axis0, int axis1, int axis2, int axis3) {
    GGML_ASSERT(axis0 >= 0 && axis0 < GGML_MAX_DIMS);
    GGML_ASSERT(axis1 >= 0 && axis1 < GGML_MAX_DIMS);
    GGML_ASSERT(axis2 >= 0 && axis2 < GGML_MAX_DIMS);
    GGML_ASSERT(axis3 >= 0 && axis3 < GGML_MAX_DIMS);

    GGML_ASSERT(axis0 != axis1);
    GGML_ASSERT(axis0 != axis2);
    GGML_ASSERT(axis0 != axis3);
    GGML_ASSERT(axis1 != axis2);
    GGML_ASSERT(axis1 != axis3);
    GGML_ASSERT(axis2 != axis3);

    const bool is_node = has_grad(a);
    ggml_tensor * result = new_view(ctx, a);
    ggml_format_name(result, "%s (permuted)", a->name);

    const int axes[4] = {axis0, axis1, axis2, axis3};
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_PERMUTE, a);
    const int32_t params[] = {axis0, axis1, axis2, axis3};
    ggml_set_op_params(result, params, sizeof(params));
    return result;
}

ggml_tensor * ggml_transpose(ggml_context * ctx, ggml_tensor * a) {
    const bool is_node = has_grad(a);
    ggml_tensor * result = new_view(ctx, a);
    ggml_format_name(result, "%s (transposed)", a->name);
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_TRANSPOSE, a);
    return result;
}

// ---- row gathers, diagonals, masks ----

ggml_tensor * ggml_get_rows(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    GGML_ASSERT(b->ne[3] == 1);
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    // plane (i1, i2) of the indices picks rows of a's plane (i1, i2): both plane counts must agree
    GGML_ASSERT(a->ne[3] == b->ne[2]);
    const bool is_node = has_grad(a) || has_grad(b);
    const ggml_type type = a->type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32;
    ggml_tensor * result = new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_GET_ROWS, a, b);
    return result;
}

ggml_tensor * ggml_get_rows_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_tensor * c) {
    GGML_ASSERT(ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32);
    GGML_ASSERT(ggml_is_matrix(c) && (a->ne[0] == c->ne[0]));
    const bool is_node = has_grad(a) || has_grad(b);
    ggml_tensor * result = must(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c->ne[0], c->ne[1]));
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_GET_ROWS_BACK, a, b);
    return result;
}

ggml_tensor * ggml_diag(ggml_context * ctx, ggml_tensor * a) {
    GGML_ASSERT(a->ne[1] == 1);
    const bool is_node = has_grad(a);
    ggml_tensor * result = new_tensor_4d(ctx, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]);
    attach_grad(ctx, result, is_node);
    set_srcs(result, GGML_OP_DIAG, a);
    return result;
}

static ggml_tensor * ggml_diag_mask_impl(ggml_context * ctx, ggml_tensor * a, int n_past, ggml_op op, bool inplace) {
    const bool is_node = has_grad(a);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params_i32(result, 0, n_past);
    set_srcs(result, op, a);
    return result;
}

ggml_tensor * ggml_diag_mask_inf(ggml_context * ctx, ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_INF, false);
}
ggml_tensor * ggml_diag_mask_inf_inplace(ggml_context * ctx, ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_INF, true);
}
ggml_tensor * ggml_diag_mask_zero(ggml_context * ctx, ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_ZERO, false);
}
ggml_tensor * ggml_diag_mask_zero_inplace(ggml_context * ctx, ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_ZERO, true);
}

// ---- strided sets ----

static ggml_tensor * ggml_set_impl(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2,
                                   size_t nb3, size_t offset, bool inplace) {
    GGML_ASSERT(ggml_nelements(a) >= ggml_nelements(b));
    const window_params window = make_window_params(nb1, nb2, nb3, offset, inplace);
    const bool is_node = has_grad(a) || has_grad(b);
    ggml_tensor * result = new_dup_or_view(ctx, a, inplace);
    attach_grad(ctx, result, is_node);
    ggml_set_op_params(result, window.v, sizeof(window.v));
    set_srcs(result, GGML_OP_SET, a, b);
    return result;
}

ggml_tensor * ggml_set(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}
ggml_tensor * ggml_set_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}
ggml_tensor * ggml_set_1d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t offset) {
    return ggml_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}
ggml_tensor * ggml_set_1d_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t offset) {
    return ggml_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}
ggml_tensor * ggml_set_2d(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}
ggml_tensor * ggml_set_2d_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}
