// The node constructors of the v1 library: the legacy record family's constructors
// (core/legacy/ops.h) with v1's operation ids, and v1's own rules where they differ from its
// successor's: SCALE, CPY, DIAG_MASK_INF, SOFT_MAX and ROPE always work in place; most operations
// have no gradient rule and refuse an operand with a gradient; the matrix product takes a
// transposed first operand; the masks and rotations keep their arguments as in the first
// generation's files (n_past alone; {n_past, n_dims, mode} made like any tensor).
//
// A missing operand, or a record the pool has no room for, yields no node and the pool message
// stands: the evaluation frame above can fail its pass cleanly.
#include "core/legacy/ops.h"
#include "otherarch/ggml_v1/assert.h"
#include "otherarch/ggml_v1/policy.h"

namespace ops = lectern::core::legacy;
namespace shape = lectern::core::tensor;
using P = lectern::v1::policy;
using ctx_t = struct ggml_v1_context;
using tensor_t = struct ggml_v1_tensor;

namespace {

// An operation without a gradient rule refuses an operand that has one.
void refuse_grad(bool any) {
    if (any) GGML_V1_ASSERT(false);
}

// The same, for a node the shared constructor made after its own checks: the node took a
// gradient exactly when its operand had one.
tensor_t * without_grad(tensor_t * r) {
    refuse_grad(r != nullptr && r->grad != nullptr);
    return r;
}

}  // namespace

extern "C" {

// ---- one operand: the plain form, the in-place form and the form that takes the choice ----

#define V1_UNARY(name, OP, BODY)                                                                              \
    GGML_V1_API tensor_t * ggml_v1_##name##_impl(ctx_t * ctx, tensor_t * a, bool inplace) {                  \
        return ops::BODY<P>(ctx, a, GGML_V1_OP_##OP, inplace);                                                \
    }                                                                                                         \
    GGML_V1_API tensor_t * ggml_v1_##name(ctx_t * ctx, tensor_t * a) { return ggml_v1_##name##_impl(ctx, a, false); } \
    GGML_V1_API tensor_t * ggml_v1_##name##_inplace(ctx_t * ctx, tensor_t * a) {                             \
        return ggml_v1_##name##_impl(ctx, a, true);                                                           \
    }

V1_UNARY(dup, DUP, unary)
V1_UNARY(sqr, SQR, unary)
V1_UNARY(sqrt, SQRT, unary)
V1_UNARY(abs, ABS, unary)
V1_UNARY(sgn, SGN, unary)
V1_UNARY(neg, NEG, unary)
V1_UNARY(step, STEP, unary)
V1_UNARY(relu, RELU, unary)
V1_UNARY(gelu, GELU, unary)
V1_UNARY(norm, NORM, unary_no_grad)
#undef V1_UNARY

// ---- two operands ----

#define V1_BINARY_FORMS(name)                                                                                 \
    GGML_V1_API tensor_t * ggml_v1_##name(ctx_t * ctx, tensor_t * a, tensor_t * b) {                         \
        return ggml_v1_##name##_impl(ctx, a, b, false);                                                       \
    }                                                                                                         \
    GGML_V1_API tensor_t * ggml_v1_##name##_inplace(ctx_t * ctx, tensor_t * a, tensor_t * b) {               \
        return ggml_v1_##name##_impl(ctx, a, b, true);                                                        \
    }

#define V1_BINARY(name, OP)                                                                                   \
    GGML_V1_API tensor_t * ggml_v1_##name##_impl(ctx_t * ctx, tensor_t * a, tensor_t * b, bool inplace) {    \
        return ops::binary<P>(ctx, a, b, GGML_V1_OP_##OP, inplace);                                           \
    }                                                                                                         \
    V1_BINARY_FORMS(name)

V1_BINARY(add, ADD)
V1_BINARY(sub, SUB)
V1_BINARY(mul, MUL)
V1_BINARY(div, DIV)
#undef V1_BINARY

// a scaled by the one value in b, in a's own data whichever form is asked for.
GGML_V1_API tensor_t * ggml_v1_scale_impl(ctx_t * ctx, tensor_t * a, tensor_t * b, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    LECTERN_KCHECK(P, shape::is_scalar(b), "ggml_is_scalar(b)");
    LECTERN_KCHECK(P, (shape::is_padded_1d<P>(a)), "ggml_is_padded_1d(a)");
    refuse_grad(!inplace && (ops::has_grad(a) || ops::has_grad(b)));
    return ops::link<P>(ctx, ops::view_tensor<P>(ctx, a), GGML_V1_OP_SCALE, false, a, b);
}

// a's values into b's data, whichever form is asked for.
GGML_V1_API tensor_t * ggml_v1_cpy_impl(ctx_t * ctx, tensor_t * a, tensor_t * b, bool inplace) {
    if (a == nullptr || b == nullptr) return nullptr;
    LECTERN_KCHECK(P, shape::nelements(a) == shape::nelements(b), "ggml_nelements(a) == ggml_nelements(b)");
    refuse_grad(!inplace && (ops::has_grad(a) || ops::has_grad(b)));
    return ops::link<P>(ctx, ops::view_tensor<P>(ctx, b), GGML_V1_OP_CPY, false, a, b);
}

V1_BINARY_FORMS(scale)
V1_BINARY_FORMS(cpy)
#undef V1_BINARY_FORMS

// ---- reductions and shape producers ----

GGML_V1_API tensor_t * ggml_v1_sum(ctx_t * ctx, tensor_t * a) { return ops::sum<P>(ctx, a, GGML_V1_OP_SUM); }
GGML_V1_API tensor_t * ggml_v1_mean(ctx_t * ctx, tensor_t * a) { return ops::per_row<P>(ctx, a, GGML_V1_OP_MEAN, true); }
GGML_V1_API tensor_t * ggml_v1_repeat(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    return ops::repeat<P>(ctx, a, b, GGML_V1_OP_REPEAT);
}

// Rows of a against rows of b; a may be a transposed view (the product has a kernel for it).
GGML_V1_API tensor_t * ggml_v1_mul_mat(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    if (a == nullptr || b == nullptr) return nullptr;
    LECTERN_KCHECK(P, ops::can_mul_mat(a, b), "ggml_can_mul_mat(a, b)");
    const int64_t ne[4] = {a->ne[1], b->ne[1], a->ne[2], b->ne[3]};
    const int n_dims = a->n_dims < b->n_dims ? a->n_dims : b->n_dims;
    return ops::link<P>(ctx, ops::new_of<P>(ctx, GGML_V1_TYPE_F32, n_dims, ne), GGML_V1_OP_MUL_MAT,
                        ops::has_grad(a) || ops::has_grad(b), a, b);
}

GGML_V1_API tensor_t * ggml_v1_get_rows(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    tensor_t * r = ops::get_rows<P>(ctx, a, b, nullptr, GGML_V1_OP_GET_ROWS);
    return without_grad(r);
}

// ---- reshapes, views, permutations ----

GGML_V1_API tensor_t * ggml_v1_reshape(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    if (a == nullptr || b == nullptr) return nullptr;
    LECTERN_KCHECK(P, (shape::is_contiguous<P>(a)), "ggml_is_contiguous(a)");
    LECTERN_KCHECK(P, (shape::is_contiguous<P>(b)), "ggml_is_contiguous(b)");
    LECTERN_KCHECK(P, shape::nelements(a) == shape::nelements(b), "ggml_nelements(a) == ggml_nelements(b)");
    refuse_grad(ops::has_grad(a) || ops::has_grad(b));
    return ops::reshape<P>(ctx, a, b, 0, nullptr, GGML_V1_OP_RESHAPE);
}

GGML_V1_API tensor_t * ggml_v1_reshape_2d(ctx_t * ctx, tensor_t * a, int ne0, int ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return without_grad(ops::reshape<P>(ctx, a, nullptr, 2, ne, GGML_V1_OP_RESHAPE));
}

GGML_V1_API tensor_t * ggml_v1_reshape_3d(ctx_t * ctx, tensor_t * a, int ne0, int ne1, int ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return without_grad(ops::reshape<P>(ctx, a, nullptr, 3, ne, GGML_V1_OP_RESHAPE));
}

GGML_V1_API tensor_t * ggml_v1_view_1d(ctx_t * ctx, tensor_t * a, int ne0, size_t offset) {
    if (a == nullptr) return nullptr;
    refuse_grad(ops::has_grad(a));
    const int64_t ne = ne0;
    return ops::view<P>(ctx, a, 1, &ne, 0, 0, 0, offset, GGML_V1_OP_VIEW);
}

GGML_V1_API tensor_t * ggml_v1_view_2d(ctx_t * ctx, tensor_t * a, int ne0, int ne1, size_t nb1, size_t offset) {
    if (a == nullptr) return nullptr;
    refuse_grad(ops::has_grad(a));
    const int64_t ne[2] = {ne0, ne1};
    return ops::view<P>(ctx, a, 2, ne, nb1, 0, 0, offset, GGML_V1_OP_VIEW);
}

GGML_V1_API tensor_t * ggml_v1_permute(ctx_t * ctx, tensor_t * a, int axis0, int axis1, int axis2, int axis3) {
    return without_grad(ops::permute<P>(ctx, a, axis0, axis1, axis2, axis3, GGML_V1_OP_PERMUTE));
}

GGML_V1_API tensor_t * ggml_v1_transpose(ctx_t * ctx, tensor_t * a) {
    if (a == nullptr) return nullptr;
    refuse_grad(ops::has_grad(a));
    return ops::transpose<P>(ctx, a, GGML_V1_OP_TRANSPOSE);
}

// ---- masks, soft-max, positions: always in a's own data ----

GGML_V1_API tensor_t * ggml_v1_diag_mask_inf(ctx_t * ctx, tensor_t * a, int n_past) {
    if (a == nullptr) return nullptr;
    refuse_grad(ops::has_grad(a));
    tensor_t * r = ops::view_tensor<P>(ctx, a);
    tensor_t * p = r ? ggml_v1_new_i32(ctx, n_past) : nullptr;
    return ops::link<P>(ctx, r, GGML_V1_OP_DIAG_MASK_INF, false, a, p, {}, p == nullptr);
}

GGML_V1_API tensor_t * ggml_v1_soft_max(ctx_t * ctx, tensor_t * a) {
    if (a == nullptr) return nullptr;
    refuse_grad(ops::has_grad(a));
    return ops::soft_max<P>(ctx, a, GGML_V1_OP_SOFT_MAX, true);
}

// The arguments {n_past, n_dims, mode} are an ordinary tensor: in the scratch buffer when one is set.
GGML_V1_API tensor_t * ggml_v1_rope(ctx_t * ctx, tensor_t * a, int n_past, int n_dims, int mode) {
    if (a == nullptr) return nullptr;
    LECTERN_KASSERT(P, n_past >= 0);
    refuse_grad(ops::has_grad(a));
    tensor_t * r = ops::view_tensor<P>(ctx, a);
    tensor_t * p = r ? ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 3) : nullptr;
    if (p != nullptr) {
        int32_t * args = static_cast<int32_t *>(p->data);
        args[0] = n_past;
        args[1] = n_dims;
        args[2] = mode;
    }
    return ops::link<P>(ctx, r, GGML_V1_OP_ROPE, false, a, p, {}, p == nullptr);
}

// ---- convolutions and fused attention ----

GGML_V1_API tensor_t * ggml_v1_conv_1d_1s(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    return ops::conv_1d<P>(ctx, a, b, 1, GGML_V1_OP_CONV_1D_1S);
}
GGML_V1_API tensor_t * ggml_v1_conv_1d_2s(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    return ops::conv_1d<P>(ctx, a, b, 2, GGML_V1_OP_CONV_1D_2S);
}
GGML_V1_API tensor_t * ggml_v1_flash_attn(ctx_t * ctx, tensor_t * q, tensor_t * k, tensor_t * v, bool masked) {
    return ops::flash_attn<P>(ctx, q, k, v, masked, GGML_V1_OP_FLASH_ATTN);
}
GGML_V1_API tensor_t * ggml_v1_flash_ff(ctx_t * ctx, tensor_t * a, tensor_t * b0, tensor_t * b1, tensor_t * c0,
                                        tensor_t * c1) {
    return ops::flash_ff<P>(ctx, a, b0, b1, c0, c1, GGML_V1_OP_FLASH_FF);
}

}
