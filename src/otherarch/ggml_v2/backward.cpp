// Automatic differentiation of v2 graphs: the legacy family's backward walk with v2's rule table.
// Each rule adds the node's contribution to its operands' gradients with v2's own constructors;
// with keep the accumulations run in place, so the gradients build up in the fresh tensors the
// walk made for them.
#include <cstdint>
#include <cstring>

#include "core/legacy/backward.h"
#include "core/tensor/shape.h"
#include "otherarch/ggml_v2/assert.h"
#include "otherarch/ggml_v2/policy.h"

using P = lectern::v2::policy;
using T = ggml_v2_tensor;
using C = ggml_v2_context;

namespace lectern::v2 {

namespace {

// gA += x and gA -= x.
void add_to(C * ctx, T * a, T * x, bool inplace) { a->grad = ggml_v2_add_impl(ctx, a->grad, x, inplace); }
// Like add_to, this points a->grad at the result node, so the next rule that reaches the same
// operand builds on it and contributions from several users chain up.
void sub_from(C * ctx, T * a, T * x, bool inplace) { a->grad = ggml_v2_sub_impl(ctx, a->grad, x, inplace); }

// Spelt as the condition texts name it.
bool ggml_v2_is_contiguous(const T * t) { return core::tensor::is_contiguous<P>(t); }

// Reads the value while the backward graph is being built, so the parameter tensor must already
// hold its data then. Type and index are left to the caller to get right.
int32_t param_i32(const T * p, int i) { return static_cast<const int32_t *>(p->data)[i]; }

// The window of an ACC or SET node as its constructor recorded it: nb1, nb2, nb3 and the byte
// offset, 32-bit signed values widened.
struct window {
    // Kept in the order of the recorded values, because window_of fills the struct by position.
    size_t nb1, nb2, nb3, offset;
};

// Five 32-bit values must be present, of which the first four are read here.
window window_of(const T * tensor) {
    GGML_V2_ASSERT(ggml_v2_nelements(tensor->opt[0]) == 5);
    GGML_V2_ASSERT(tensor->opt[0]->type == GGML_V2_TYPE_I32);
    const T * p = tensor->opt[0];
    return {(size_t)(int64_t)param_i32(p, 0), (size_t)(int64_t)param_i32(p, 1), (size_t)(int64_t)param_i32(p, 2),
            (size_t)(int64_t)param_i32(p, 3)};
}

// G's window as a tensor of `shape`'s extents.
T * view_window(C * ctx, T * g, const T * shape, const window & w) {
    // The view shares G's data and keeps the wide strides of the whole tensor, so its rows may lie
    // apart in memory. That is why callers pack it with cont before they reshape it.
    return ggml_v2_view_4d(ctx, g, shape->ne[0], shape->ne[1], shape->ne[2], shape->ne[3], w.nb1, w.nb2, w.nb3,
                           w.offset);
}

// The sum of every tile of G onto A's shape (A of one or two dimensions repeated into T).
T * repeat_back(C * ctx, T * tensor, T * src0) {
    // Example: A of 2 x 3 repeated into T of 4 x 6. G is split into 2 x 2 x 3 x 2 (column in tile,
    // tile across, row in tile, tile down), permuted to 2 x 3 x 2 x 2, flattened to 6 x 4 with one
    // tile per row, transposed to 4 x 6, summed to 1 x 6, and turned back into 2 x 3.
    GGML_V2_ASSERT(src0->n_dims == 1 || src0->n_dims == 2);
    const int nc = (int)tensor->ne[0];
    const int nr = (int)tensor->ne[1];
    const int nc0 = (int)src0->ne[0];
    const int nr0 = (int)src0->ne[1];
    // Tiles across and tiles down. Both divisions must be exact: otherwise the four extents below
    // would not multiply back to G's element count and the reshape could not hold.
    const int ncr = nc / nc0;
    const int nr0r = nr / nr0;
    T * g = tensor->grad;
    const int64_t ne[4] = {nc0, ncr, nr0, nr0r};
    // Serves the reshape for its extents alone; its data is not filled.
    T * shape = ggml_v2_new_tensor(ctx, g->type, 4, ne);
    T * x = ggml_v2_reshape(ctx, g, shape);
    // Swapping the middle axes brings the elements of one tile next to each other; cont then makes
    // that order the real memory order, which the reshape needs.
    x = ggml_v2_cont(ctx, ggml_v2_permute(ctx, x, 0, 2, 1, 3));
    x = ggml_v2_reshape_2d(ctx, x, (int64_t)nc0 * nr0, (int64_t)ncr * nr0r);
    x = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, x));
    // The sum runs along the first axis, which after the transpose counts the tiles, so one value
    // remains for each element of A.
    x = ggml_v2_sum_rows(ctx, x);
    x = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, x));
    return ggml_v2_reshape(ctx, x, src0->grad);
}

// Applies the softmax Jacobian row by row. For y = (0.75, 0.25) the matrix is (0.1875, -0.1875;
// -0.1875, 0.1875), so a gradient of (1, 0) gives (0.1875, -0.1875). The matrix is ne0 x ne0 for
// each row, so memory grows with the square of the row length. The result keeps the folded
// extents, and the caller reshapes it to A's.
T * soft_max_back(C * ctx, T * tensor) {
    const int64_t ne0 = tensor->ne[0], ne1 = tensor->ne[1], ne2 = tensor->ne[2], ne3 = tensor->ne[3];
    // The extent of 1 makes each row a matrix plane of its own, so diag and the products below
    // treat the rows separately.
    T * y = ggml_v2_cont(ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, tensor), ne0, 1, ne1 * ne2, ne3));
    T * d = ggml_v2_cont(ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, tensor->grad), ne0, 1, ne1 * ne2, ne3));
    T * yt = ggml_v2_cont(ctx, ggml_v2_permute(ctx, y, 1, 0, 2, 3));
    // The Jacobian diag(y) - y y^T of every row.
    T * j = ggml_v2_sub(ctx, ggml_v2_diag(ctx, y), ggml_v2_mul_mat(ctx, yt, yt));
    // The matrix is symmetric, so it needs no transpose for mul_mat, which pairs rows of its first
    // operand with rows of the second.
    return ggml_v2_mul_mat(ctx, j, d);
}

// The rule of tensor's operation; false when it has none.
bool rule(C * ctx, T * tensor, bool inplace) {
    T * src0 = tensor->src0;
    T * src1 = tensor->src1;
    T * g = tensor->grad;
    // An operand without a gradient tensor is skipped, yet the rule still returns true: the result
    // says that the operation is known, not that nodes were added.
    const bool ga = src0 != nullptr && src0->grad != nullptr;
    const bool gb = src1 != nullptr && src1->grad != nullptr;

    switch (tensor->op) {
        // Sign and step are flat wherever they have a slope, so nothing flows back to their
        // operands.
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_SGN:
        case GGML_V2_OP_STEP:
            return true;
        // For a copy, the destination's old values do not reach the result, so src1 gets nothing.
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
            if (ga) add_to(ctx, src0, g, inplace);
            return true;
        case GGML_V2_OP_ADD:
            if (ga) add_to(ctx, src0, g, inplace);
            if (gb) add_to(ctx, src1, g, inplace);
            return true;
        case GGML_V2_OP_ADD1:
            if (ga) add_to(ctx, src0, g, inplace);
            // The scalar was added to every element: its gradient is the sum of G.
            if (gb) add_to(ctx, src1, ggml_v2_sum(ctx, g), inplace);
            return true;
        // B was added into a window of A: A receives the whole of G, and B the part of G under
        // that window.
        case GGML_V2_OP_ACC:
            if (ga) add_to(ctx, src0, g, inplace);
            if (gb) {
                const window w = window_of(tensor);
                T * win = view_window(ctx, g, src1->grad, w);
                add_to(ctx, src1, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, win), src1->grad), inplace);
            }
            return true;
        case GGML_V2_OP_SUB:
            if (ga) add_to(ctx, src0, g, inplace);
            if (gb) sub_from(ctx, src1, g, inplace);
            return true;
        case GGML_V2_OP_MUL:
            // The product reads the operands' forward values, so these must still be intact when
            // the backward nodes run.
            if (ga) add_to(ctx, src0, ggml_v2_mul(ctx, src1, g), inplace);
            if (gb) add_to(ctx, src1, ggml_v2_mul(ctx, src0, g), inplace);
            return true;
        case GGML_V2_OP_DIV:
            if (ga) add_to(ctx, src0, ggml_v2_div(ctx, g, src1), inplace);
            // The slope for B is -A/B^2, which equals -T/B, so the forward result is reused. With
            // A = 6, B = 2 and G = 1, T is 3 and 1.5 is subtracted, the same as 6/4.
            if (gb) sub_from(ctx, src1, ggml_v2_mul(ctx, g, ggml_v2_div(ctx, tensor, src1)), inplace);
            return true;
        case GGML_V2_OP_SQR:
            if (ga) add_to(ctx, src0, ggml_v2_scale(ctx, ggml_v2_mul(ctx, src0, g), ggml_v2_new_f32(ctx, 2.0f)), inplace);
            return true;
        case GGML_V2_OP_SQRT:
            if (ga) {
                // The slope is 0.5/T, with the constant spread to T's extents for the elementwise
                // division. For A = 16, T is 4 and the factor 0.125; at T = 0 the factor is
                // infinite, like the slope itself.
                T * half = ggml_v2_repeat(ctx, ggml_v2_new_f32(ctx, 0.5f), tensor);
                add_to(ctx, src0, ggml_v2_mul(ctx, g, ggml_v2_div(ctx, half, tensor)), inplace);
            }
            return true;
        case GGML_V2_OP_LOG:
            if (ga) add_to(ctx, src0, ggml_v2_div(ctx, g, src0), inplace);
            return true;
        case GGML_V2_OP_SUM:
            // G has one element here, and add1 adds it to every element of A's gradient, the
            // reverse of the ADD1 rule.
            if (ga) src0->grad = ggml_v2_add1_impl(ctx, src0->grad, g, inplace);
            return true;
        case GGML_V2_OP_SUM_ROWS:
            // G has one value for each row; repeat spreads it over all columns of that row.
            if (ga) add_to(ctx, src0, ggml_v2_repeat(ctx, g, src0->grad), inplace);
            return true;
        case GGML_V2_OP_REPEAT:
            if (ga) add_to(ctx, src0, repeat_back(ctx, tensor, src0), inplace);
            return true;
        case GGML_V2_OP_ABS:
            if (ga) add_to(ctx, src0, ggml_v2_mul(ctx, ggml_v2_sgn(ctx, src0), g), inplace);
            return true;
        case GGML_V2_OP_NEG:
            if (ga) sub_from(ctx, src0, g, inplace);
            return true;
        case GGML_V2_OP_RELU:
            if (ga) add_to(ctx, src0, ggml_v2_mul(ctx, ggml_v2_step(ctx, src0), g), inplace);
            return true;
        case GGML_V2_OP_SILU:
            // The helper takes A and G and returns G already multiplied by the slope. It has no
            // case of its own in this switch, so a second differentiation stops there; the
            // RMS_NORM helper is alike.
            if (ga) add_to(ctx, src0, ggml_v2_silu_back(ctx, src0, g), inplace);
            return true;
        case GGML_V2_OP_RMS_NORM:
            if (ga) add_to(ctx, src0, ggml_v2_rms_norm_back(ctx, src0, g), inplace);
            return true;
        case GGML_V2_OP_MUL_MAT:
            // With A of 4 x 3 and B of 4 x 5, G is 3 x 5. Its transpose (5 x 3) times B's (5 x 4)
            // gives 3 x 4, which is transposed to A's 4 x 3. For B, A's transpose (3 x 4) times G
            // gives 4 x 5. The cont calls are there because mul_mat does not take a transposed
            // first operand.
            if (ga) {
                T * gt = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, g));
                T * bt = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src1));
                add_to(ctx, src0, ggml_v2_cont(ctx, ggml_v2_transpose(ctx, ggml_v2_mul_mat(ctx, gt, bt))), inplace);
            }
            if (gb) add_to(ctx, src1, ggml_v2_mul_mat(ctx, ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src0)), g), inplace);
            return true;
        case GGML_V2_OP_SCALE:
            // Not in place, whatever inplace says: G itself would be overwritten, and the next
            // line still reads it.
            if (ga) add_to(ctx, src0, ggml_v2_scale_impl(ctx, g, src1, false), inplace);
            if (gb) add_to(ctx, src1, ggml_v2_sum(ctx, ggml_v2_mul_impl(ctx, g, src0, false)), inplace);
            return true;
        case GGML_V2_OP_SET: {
            const window w = window_of(tensor);
            if (ga || gb) {
                // Strides and offset count bytes, so they find the same elements in G only while G
                // has the node's element type.
                GGML_V2_ASSERT(src0->type == tensor->type);
                GGML_V2_ASSERT(tensor->grad->type == tensor->type);
                // B's gradient, when it has one, shares B's type and extents; without one the
                // window is taken from B itself.
                if (gb) GGML_V2_ASSERT(tensor->grad->type == src1->grad->type);
                T * win = view_window(ctx, g, src1, w);
                // B replaced the window, so A gets G with the window cancelled. For G = (1, 2, 3,
                // 4) and a window over the last two, adding (-3, -4) leaves (1, 2, 0, 0) for A,
                // and B gets (3, 4). The acc must not run in place, because win looks into G and
                // is read again for B.
                if (ga) {
                    add_to(ctx, src0,
                           ggml_v2_acc_impl(ctx, g, ggml_v2_neg(ctx, win), w.nb1, w.nb2, w.nb3, w.offset, false),
                           inplace);
                }
                if (gb) add_to(ctx, src1, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, win), src1->grad), inplace);
            }
            return true;
        }
        case GGML_V2_OP_CONT:
            if (ga) {
                GGML_V2_ASSERT(ggml_v2_is_contiguous(src0->grad));
                GGML_V2_ASSERT(ggml_v2_is_contiguous(tensor->grad));
                add_to(ctx, src0, g, inplace);
            }
            return true;
        case GGML_V2_OP_RESHAPE:
            if (ga) add_to(ctx, src0, ggml_v2_reshape(ctx, g, src0->grad), inplace);
            return true;
        case GGML_V2_OP_VIEW:
            if (ga) {
                // The view's byte offset lies in reserved as a 64-bit value; memcpy reads it
                // without any demand on alignment.
                uint64_t off;
                memcpy(&off, tensor->reserved, sizeof off);
                size_t offset = (size_t)off;
                size_t nb1 = tensor->nb[1];
                size_t nb2 = tensor->nb[2];
                size_t nb3 = tensor->nb[3];
                if (src0->grad->type != src0->type) {
                    // The gradient has another element size: the window is rescaled to it.
                    const size_t ng = ggml_v2_element_size(src0->grad);
                    const size_t n0 = ggml_v2_element_size(src0);
                    GGML_V2_ASSERT(offset % n0 == 0);
                    GGML_V2_ASSERT(nb1 % n0 == 0);
                    GGML_V2_ASSERT(nb2 % n0 == 0);
                    GGML_V2_ASSERT(nb3 % n0 == 0);
                    // A view of halves whose gradient is in floats has n0 = 2 and ng = 4: offset
                    // 64 is element 32 and becomes byte 128. The asserts above keep these
                    // divisions exact.
                    offset = (offset / n0) * ng;
                    nb1 = (nb1 / n0) * ng;
                    nb2 = (nb2 / n0) * ng;
                    nb3 = (nb3 / n0) * ng;
                }
                // Adds G into the part of A's gradient that the view covered and leaves the rest
                // as it was.
                src0->grad = ggml_v2_acc_impl(ctx, src0->grad, g, nb1, nb2, nb3, offset, inplace);
            }
            return true;
        case GGML_V2_OP_PERMUTE:
            if (ga) {
                int back[4] = {0, 0, 0, 0};
                // Builds the inverse permutation. Recorded axes (1, 2, 0, 3) give back = (2, 0, 1,
                // 3), which returns G to A's axis order. The mask keeps the index inside the
                // array.
                for (int k = 0; k < 4; ++k) back[((uint8_t)tensor->reserved[k]) & 3] = k;
                add_to(ctx, src0, ggml_v2_permute(ctx, g, back[0], back[1], back[2], back[3]), inplace);
            }
            return true;
        case GGML_V2_OP_TRANSPOSE:
            if (ga) add_to(ctx, src0, ggml_v2_transpose(ctx, g), inplace);
            return true;
        case GGML_V2_OP_GET_ROWS:
            if (ga) add_to(ctx, src0, ggml_v2_get_rows_back(ctx, g, src1, src0->grad), inplace);
            return true;
        // Masked elements were overwritten with a constant, zero or minus infinity, so in both
        // cases their gradient is zero. The mask must not run in place, since that would change G.
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_DIAG_MASK_ZERO:
            if (ga) add_to(ctx, src0, ggml_v2_diag_mask_zero_impl(ctx, g, param_i32(src1, 0), false), inplace);
            return true;
        case GGML_V2_OP_SOFT_MAX:
            if (ga) add_to(ctx, src0, ggml_v2_reshape(ctx, soft_max_back(ctx, tensor), src0->grad), inplace);
            return true;
        case GGML_V2_OP_ROPE:
            // A rotation's transpose is its inverse, so G is turned back with the parameters of
            // the forward step; ROPE_BACK mirrors this.
            if (ga) {
                add_to(ctx, src0,
                       ggml_v2_rope_back(ctx, g, param_i32(src1, 0), param_i32(src1, 1), param_i32(src1, 2)), inplace);
            }
            return true;
        case GGML_V2_OP_ROPE_BACK:
            if (ga) {
                add_to(ctx, src0, ggml_v2_rope(ctx, g, param_i32(src1, 0), param_i32(src1, 1), param_i32(src1, 2)),
                       inplace);
            }
            return true;
        default:
            // MEAN, GELU, the backward helpers, NORM, DIAG, ALIBI, the convolutions, the fused
            // attention and feed-forward and the mapped functions have no rule.
            return false;
    }
}

// The hooks through which the shared backward walk reaches v2: its graph type, its constructors
// and the rule table above.
struct backward_face {
    using graph = ggml_v2_cgraph;
    static T * dup_tensor(C * ctx, const T * t) { return ggml_v2_dup_tensor(ctx, t); }
    static void expand(graph * g, T * t) { ggml_v2_build_forward_expand(g, t); }
    // The qualified name is needed: inside the struct, plain rule would find this member and call
    // itself.
    static bool rule(C * ctx, T * t, bool inplace) { return lectern::v2::rule(ctx, t, inplace); }
};

using backward = core::legacy::backward_ops<P, backward_face>;

}  // namespace

}  // namespace lectern::v2

using lectern::v2::backward;

extern "C" {

GGML_V2_API void ggml_v2_set_param(struct ggml_v2_context * ctx, struct ggml_v2_tensor * tensor) {
    backward::set_param(ctx, tensor);
}

// The walk also changes the forward tensors, because the rules repoint their grad fields. Read a
// gradient from tensor->grad after this call, not from a pointer saved before it.
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * gf,
                                                         bool keep) {
    return backward::build(ctx, gf, keep);
}

}  // extern "C"
