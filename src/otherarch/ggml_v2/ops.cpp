// The node constructors of the v2 library: thin wrappers over the legacy record family's
// constructors (core/legacy/ops.h) with v2's operation ids.
#include "core/legacy/ops.h"
#include "otherarch/ggml_v2/policy.h"

namespace ops = lectern::core::legacy;
using P = lectern::v2::policy;
using ctx_t = struct ggml_v2_context;
using tensor_t = struct ggml_v2_tensor;

extern "C" {

// ---- one operand: the plain form, the in-place form and the form that takes the choice ----

#define V2_UNARY(name, OP, BODY)                                                                              \
    GGML_V2_API tensor_t * ggml_v2_##name##_impl(ctx_t * ctx, tensor_t * a, bool inplace) {                  \
        return ops::BODY<P>(ctx, a, GGML_V2_OP_##OP, inplace);                                                \
    }                                                                                                         \
    GGML_V2_API tensor_t * ggml_v2_##name(ctx_t * ctx, tensor_t * a) { return ggml_v2_##name##_impl(ctx, a, false); } \
    GGML_V2_API tensor_t * ggml_v2_##name##_inplace(ctx_t * ctx, tensor_t * a) {                             \
        return ggml_v2_##name##_impl(ctx, a, true);                                                           \
    }

// Each line expands to three exported functions, here ggml_v2_dup_impl, ggml_v2_dup and
// ggml_v2_dup_inplace, the last two calling the first with the flag fixed. The second argument
// completes the operation id and the third picks the shared body, which is how norm and soft_max
// get bodies of their own.
V2_UNARY(dup, DUP, unary)
V2_UNARY(sqr, SQR, unary)
V2_UNARY(sqrt, SQRT, unary)
V2_UNARY(log, LOG, unary)
V2_UNARY(abs, ABS, unary)
V2_UNARY(sgn, SGN, unary)
V2_UNARY(neg, NEG, unary)
V2_UNARY(step, STEP, unary)
V2_UNARY(relu, RELU, unary)
V2_UNARY(gelu, GELU, unary)
V2_UNARY(silu, SILU, unary)
V2_UNARY(rms_norm, RMS_NORM, unary)
V2_UNARY(cont, CONT, unary)
V2_UNARY(norm, NORM, unary_no_grad)
V2_UNARY(soft_max, SOFT_MAX, soft_max)
#undef V2_UNARY

// ---- two operands ----

#define V2_BINARY(name, OP, BODY)                                                                             \
    GGML_V2_API tensor_t * ggml_v2_##name##_impl(ctx_t * ctx, tensor_t * a, tensor_t * b, bool inplace) {    \
        return ops::BODY<P>(ctx, a, b, GGML_V2_OP_##OP, inplace);                                             \
    }                                                                                                         \
    GGML_V2_API tensor_t * ggml_v2_##name(ctx_t * ctx, tensor_t * a, tensor_t * b) {                         \
        return ggml_v2_##name##_impl(ctx, a, b, false);                                                       \
    }                                                                                                         \
    GGML_V2_API tensor_t * ggml_v2_##name##_inplace(ctx_t * ctx, tensor_t * a, tensor_t * b) {               \
        return ggml_v2_##name##_impl(ctx, a, b, true);                                                        \
    }

V2_BINARY(add, ADD, binary)
V2_BINARY(sub, SUB, binary)
V2_BINARY(mul, MUL, binary)
V2_BINARY(div, DIV, binary)
V2_BINARY(add1, ADD1, with_scalar)
V2_BINARY(scale, SCALE, with_scalar)
V2_BINARY(cpy, CPY, cpy)
#undef V2_BINARY

// ---- windows ----

#define V2_WINDOW(name, OP, ACC)                                                                              \
    GGML_V2_API tensor_t * ggml_v2_##name##_impl(ctx_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t nb2,  \
                                                 size_t nb3, size_t offset, bool inplace) {                     \
        return ops::window<P>(ctx, a, b, nb1, nb2, nb3, offset, inplace, GGML_V2_OP_##OP, ACC);                 \
    }                                                                                                         \
    GGML_V2_API tensor_t * ggml_v2_##name(ctx_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t nb2,         \
                                          size_t nb3, size_t offset) {                                         \
        return ggml_v2_##name##_impl(ctx, a, b, nb1, nb2, nb3, offset, false);                                \
    }                                                                                                         \
    GGML_V2_API tensor_t * ggml_v2_##name##_inplace(ctx_t * ctx, tensor_t * a, tensor_t * b, size_t nb1,           \
                                                    size_t nb2, size_t nb3, size_t offset) {                   \
        return ggml_v2_##name##_impl(ctx, a, b, nb1, nb2, nb3, offset, true);                                 \
    }

V2_WINDOW(acc, ACC, true)
V2_WINDOW(set, SET, false)
#undef V2_WINDOW

GGML_V2_API tensor_t * ggml_v2_set_1d(ctx_t * ctx, tensor_t * a, tensor_t * b, size_t offset) {
    // The null test has to come first because the strides are read from a right here, before the
    // shared body runs. With a's own strides the window steps through a exactly as a is laid out,
    // and offset, in bytes, says where it begins.
    return a ? ggml_v2_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false) : nullptr;
}
GGML_V2_API tensor_t * ggml_v2_set_1d_inplace(ctx_t * ctx, tensor_t * a, tensor_t * b, size_t offset) {
    return a ? ggml_v2_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true) : nullptr;
}
GGML_V2_API tensor_t * ggml_v2_set_2d(ctx_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t offset) {
    // The caller chooses the row stride, the two outer ones stay a's. If a has rows of 8 packed
    // floats, nb1 = 32 places b's rows on consecutive rows of a, nb1 = 64 on every second one, and
    // offset = 4 moves the window one element to the right.
    return a ? ggml_v2_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false) : nullptr;
}
GGML_V2_API tensor_t * ggml_v2_set_2d_inplace(ctx_t * ctx, tensor_t * a, tensor_t * b, size_t nb1, size_t offset) {
    return a ? ggml_v2_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true) : nullptr;
}

// ---- reductions and shape producers ----

GGML_V2_API tensor_t * ggml_v2_sum(ctx_t * ctx, tensor_t * a) { return ops::sum<P>(ctx, a, GGML_V2_OP_SUM); }
GGML_V2_API tensor_t * ggml_v2_sum_rows(ctx_t * ctx, tensor_t * a) {
    // Shares its body with ggml_v2_mean; the operation id and the closing flag are what tell the
    // two apart, so keep them paired.
    return ops::per_row<P>(ctx, a, GGML_V2_OP_SUM_ROWS, false);
}
GGML_V2_API tensor_t * ggml_v2_mean(ctx_t * ctx, tensor_t * a) { return ops::per_row<P>(ctx, a, GGML_V2_OP_MEAN, true); }
// a supplies the values and b the shape they are repeated to.
GGML_V2_API tensor_t * ggml_v2_repeat(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    return ops::repeat<P>(ctx, a, b, GGML_V2_OP_REPEAT);
}
GGML_V2_API tensor_t * ggml_v2_diag(ctx_t * ctx, tensor_t * a) { return ops::diag<P>(ctx, a, GGML_V2_OP_DIAG); }
GGML_V2_API tensor_t * ggml_v2_silu_back(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    // The same two-operand body builds ggml_v2_rms_norm_back, which passes false for the last
    // flag.
    return ops::pair<P>(ctx, a, b, GGML_V2_OP_SILU_BACK, true);
}
GGML_V2_API tensor_t * ggml_v2_rms_norm_back(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    return ops::pair<P>(ctx, a, b, GGML_V2_OP_RMS_NORM_BACK, false);
}
// The operation table guards operand 0 of this node: it may be f32, f16 or one of the block
// formats.
GGML_V2_API tensor_t * ggml_v2_mul_mat(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    return ops::mul_mat<P>(ctx, a, b, GGML_V2_OP_MUL_MAT);
}
GGML_V2_API tensor_t * ggml_v2_get_rows(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    // The null third operand marks the plain form for the body shared with ggml_v2_get_rows_back.
    return ops::get_rows<P>(ctx, a, b, nullptr, GGML_V2_OP_GET_ROWS);
}
GGML_V2_API tensor_t * ggml_v2_get_rows_back(ctx_t * ctx, tensor_t * a, tensor_t * b, tensor_t * c) {
    // A null c must be stopped here: the shared body is given null for the plain lookup, so it
    // could not tell a missing operand from that form.
    return c ? ops::get_rows<P>(ctx, a, b, c, GGML_V2_OP_GET_ROWS_BACK) : nullptr;
}

// ---- reshapes, views, permutations ----

GGML_V2_API tensor_t * ggml_v2_reshape(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    // b stands for the target shape, so no sizes are passed. The forms below do the reverse, a
    // null b with a size list, and a null b from the caller therefore has to end here.
    return b ? ops::reshape<P>(ctx, a, b, 0, nullptr, GGML_V2_OP_RESHAPE) : nullptr;
}
GGML_V2_API tensor_t * ggml_v2_reshape_1d(ctx_t * ctx, tensor_t * a, int64_t ne0) {
    // The address of the parameter serves as a list of one size; it is valid just for the duration
    // of the call.
    return ops::reshape<P>(ctx, a, nullptr, 1, &ne0, GGML_V2_OP_RESHAPE);
}
GGML_V2_API tensor_t * ggml_v2_reshape_2d(ctx_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1) {
    // Sizes run from the innermost dimension outwards: 12 elements reshaped to {3, 4} become 4
    // rows of 3. The element count has to stay the same.
    const int64_t ne[2] = {ne0, ne1};
    return ops::reshape<P>(ctx, a, nullptr, 2, ne, GGML_V2_OP_RESHAPE);
}
GGML_V2_API tensor_t * ggml_v2_reshape_3d(ctx_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ops::reshape<P>(ctx, a, nullptr, 3, ne, GGML_V2_OP_RESHAPE);
}
GGML_V2_API tensor_t * ggml_v2_reshape_4d(ctx_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, int64_t ne2,
                                          int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ops::reshape<P>(ctx, a, nullptr, 4, ne, GGML_V2_OP_RESHAPE);
}

GGML_V2_API tensor_t * ggml_v2_view_1d(ctx_t * ctx, tensor_t * a, int64_t ne0, size_t offset) {
    // A single row has no outer strides to choose, hence the three zeros. The offset counts bytes,
    // not elements: on packed f32 data, offset = 40 with ne0 = 5 shows elements 10 to 14.
    return ops::view<P>(ctx, a, 1, &ne0, 0, 0, 0, offset, GGML_V2_OP_VIEW);
}
GGML_V2_API tensor_t * ggml_v2_view_2d(ctx_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    // nb1 is the distance in bytes between rows of the view and may exceed the row's own length.
    // Over a packed f32 matrix 8 wide, ne = {3, 4}, nb1 = 32 and offset = 8 show columns 2 to 4 of
    // the first 4 rows.
    return ops::view<P>(ctx, a, 2, ne, nb1, 0, 0, offset, GGML_V2_OP_VIEW);
}
GGML_V2_API tensor_t * ggml_v2_view_3d(ctx_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                                       size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    // The zero takes the place of the outermost stride, which a three-dimensional view does not
    // set.
    return ops::view<P>(ctx, a, 3, ne, nb1, nb2, 0, offset, GGML_V2_OP_VIEW);
}
GGML_V2_API tensor_t * ggml_v2_view_4d(ctx_t * ctx, tensor_t * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ops::view<P>(ctx, a, 4, ne, nb1, nb2, nb3, offset, GGML_V2_OP_VIEW);
}

// Each axis argument names the place its dimension of a moves to, not where it comes from. A shape
// {2, 3, 4, 1} with axes 1, 2, 0, 3 becomes {4, 2, 3, 1}. The operation table lists this node as a
// view with no kernel, so no data moves.
GGML_V2_API tensor_t * ggml_v2_permute(ctx_t * ctx, tensor_t * a, int axis0, int axis1, int axis2, int axis3) {
    return ops::permute<P>(ctx, a, axis0, axis1, axis2, axis3, GGML_V2_OP_PERMUTE);
}
// Swaps the first two dimensions by exchanging sizes and strides. Elements of a row are then no
// longer adjacent in memory; ggml_v2_cont makes a packed copy for operations that need one.
GGML_V2_API tensor_t * ggml_v2_transpose(ctx_t * ctx, tensor_t * a) {
    return ops::transpose<P>(ctx, a, GGML_V2_OP_TRANSPOSE);
}

// ---- masks and positions ----

GGML_V2_API tensor_t * ggml_v2_diag_mask_inf_impl(ctx_t * ctx, tensor_t * a, int n_past, bool inplace) {
    // k_diag_mask_inf reads n_past back from src1 and fills with minus infinity, which a following
    // soft_max turns into zero weight. Row j keeps columns up to n_past + j: with n_past = 2, row
    // 0 keeps columns 0 to 2 and row 1 keeps 0 to 3.
    return ops::mask<P>(ctx, a, n_past, inplace, GGML_V2_OP_DIAG_MASK_INF, nullptr);
}
GGML_V2_API tensor_t * ggml_v2_diag_mask_inf(ctx_t * ctx, tensor_t * a, int n_past) {
    return ggml_v2_diag_mask_inf_impl(ctx, a, n_past, false);
}
GGML_V2_API tensor_t * ggml_v2_diag_mask_inf_inplace(ctx_t * ctx, tensor_t * a, int n_past) {
    return ggml_v2_diag_mask_inf_impl(ctx, a, n_past, true);
}
GGML_V2_API tensor_t * ggml_v2_diag_mask_zero_impl(ctx_t * ctx, tensor_t * a, int n_past, bool inplace) {
    // The same mask with 0 as the fill value, through k_diag_mask_zero.
    return ops::mask<P>(ctx, a, n_past, inplace, GGML_V2_OP_DIAG_MASK_ZERO, "n_past, inplace");
}
GGML_V2_API tensor_t * ggml_v2_diag_mask_zero(ctx_t * ctx, tensor_t * a, int n_past) {
    return ggml_v2_diag_mask_zero_impl(ctx, a, n_past, false);
}
GGML_V2_API tensor_t * ggml_v2_diag_mask_zero_inplace(ctx_t * ctx, tensor_t * a, int n_past) {
    return ggml_v2_diag_mask_zero_impl(ctx, a, n_past, true);
}

// k_rope checks n_dims when the graph runs: it must be even and at most ne[0]. Bit 1 of mode makes
// the index in dimension 2 the position itself: with n_past = 5 and ne[2] = 8, mode 0 rotates
// slices 0 to 7 at positions 5 to 12, while mode 1 rotates slices 5 to 7 at positions 5 to 7. Bit
// 2 pairs split halves: n_dims = 4 on a row of 8 pairs elements 0-2, 1-3, 4-6 and 5-7.
GGML_V2_API tensor_t * ggml_v2_rope_impl(ctx_t * ctx, tensor_t * a, int n_past, int n_dims, int mode, bool inplace) {
    return ops::rope<P>(ctx, a, n_past, n_dims, mode, inplace, GGML_V2_OP_ROPE);
}
GGML_V2_API tensor_t * ggml_v2_rope(ctx_t * ctx, tensor_t * a, int n_past, int n_dims, int mode) {
    return ggml_v2_rope_impl(ctx, a, n_past, n_dims, mode, false);
}
GGML_V2_API tensor_t * ggml_v2_rope_inplace(ctx_t * ctx, tensor_t * a, int n_past, int n_dims, int mode) {
    return ggml_v2_rope_impl(ctx, a, n_past, n_dims, mode, true);
}
GGML_V2_API tensor_t * ggml_v2_rope_back(ctx_t * ctx, tensor_t * a, int n_past, int n_dims, int mode) {
    // k_rope_back reads the three values by index, so their order in the list is fixed. It turns
    // every pair by the opposite angle, so it undoes a rotation when given the same n_past, n_dims
    // and mode as the forward node.
    return ops::position_no_grad<P>(ctx, a, {n_past, n_dims, mode}, false, GGML_V2_OP_ROPE_BACK,
                                    "n_past, n_dims, mode");
}
GGML_V2_API tensor_t * ggml_v2_alibi(ctx_t * ctx, tensor_t * a, int n_past, int n_head) {
    // n_head must stay second, since k_alibi reads it from slot 1. It sets the slope per head:
    // with 8 heads the slopes are 0.5, 0.25 and so on, so column 3 of head 0 gains 1.5. Past the
    // largest power of two a second series is used: with 12 heads, head 8 starts it at about
    // 0.707.
    return ops::position_no_grad<P>(ctx, a, {n_past, n_head}, true, GGML_V2_OP_ALIBI, nullptr);
}

// ---- convolutions and fused attention ----

GGML_V2_API tensor_t * ggml_v2_conv_1d_1s(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    // The literal is the stride; it has to agree with the operation id, which selects the kernel.
    // ggml_v2_conv_1d_2s is the same call with 2.
    return ops::conv_1d<P>(ctx, a, b, 1, GGML_V2_OP_CONV_1D_1S);
}
GGML_V2_API tensor_t * ggml_v2_conv_1d_2s(ctx_t * ctx, tensor_t * a, tensor_t * b) {
    return ops::conv_1d<P>(ctx, a, b, 2, GGML_V2_OP_CONV_1D_2S);
}
GGML_V2_API tensor_t * ggml_v2_flash_attn(ctx_t * ctx, tensor_t * q, tensor_t * k, tensor_t * v, bool masked) {
    // The work buffer is sized from k: two float rows per task, each ne[1] long rounded up to a
    // multiple of four. With ne[1] = 10 that is 12 floats a row, 96 bytes per task.
    return ops::flash_attn<P>(ctx, q, k, v, masked, GGML_V2_OP_FLASH_ATTN);
}
GGML_V2_API tensor_t * ggml_v2_flash_ff(ctx_t * ctx, tensor_t * a, tensor_t * b0, tensor_t * b1, tensor_t * c0,
                                        tensor_t * c1) {
    // The operation table takes this node with an f16 operand 1 and no other type there. Its work
    // buffer is two floats per task for each row of that operand, so 1024 rows need 8192 bytes per
    // task.
    return ops::flash_ff<P>(ctx, a, b0, b1, c0, c1, GGML_V2_OP_FLASH_FF);
}

// ---- caller-supplied row functions ----

GGML_V2_API tensor_t * ggml_v2_map_unary_impl_f32(ctx_t * ctx, tensor_t * a, ggml_v2_unary_op_f32_t fun, bool inplace) {
    // The null operand marks the one-operand form in the body shared with the binary map. fun runs
    // when the graph is computed, not here, so it must still be callable then.
    return ops::map<P>(ctx, a, nullptr, fun, inplace, GGML_V2_OP_MAP_UNARY);
}
GGML_V2_API tensor_t * ggml_v2_map_unary_f32(ctx_t * ctx, tensor_t * a, ggml_v2_unary_op_f32_t fun) {
    return ggml_v2_map_unary_impl_f32(ctx, a, fun, false);
}
GGML_V2_API tensor_t * ggml_v2_map_unary_inplace_f32(ctx_t * ctx, tensor_t * a, ggml_v2_unary_op_f32_t fun) {
    return ggml_v2_map_unary_impl_f32(ctx, a, fun, true);
}
GGML_V2_API tensor_t * ggml_v2_map_binary_impl_f32(ctx_t * ctx, tensor_t * a, tensor_t * b, ggml_v2_binary_op_f32_t fun,
                                                   bool inplace) {
    // Without this test a null b would look like the one-operand form to the shared body, although
    // fun expects two inputs.
    return b ? ops::map<P>(ctx, a, b, fun, inplace, GGML_V2_OP_MAP_BINARY) : nullptr;
}
GGML_V2_API tensor_t * ggml_v2_map_binary_f32(ctx_t * ctx, tensor_t * a, tensor_t * b, ggml_v2_binary_op_f32_t fun) {
    return ggml_v2_map_binary_impl_f32(ctx, a, b, fun, false);
}
GGML_V2_API tensor_t * ggml_v2_map_binary_inplace_f32(ctx_t * ctx, tensor_t * a, tensor_t * b,
                                                      ggml_v2_binary_op_f32_t fun) {
    return ggml_v2_map_binary_impl_f32(ctx, a, b, fun, true);
}

}
