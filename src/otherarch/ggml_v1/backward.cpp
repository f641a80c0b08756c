// Automatic differentiation of v1 graphs: the legacy family's backward walk with v1's rule table,
// which covers the element-wise operations, the sum and repeat pair, and the matrix product for
// its second operand only. Each rule adds the node's contribution to its operands' gradients with
// v1's own constructors; with keep the accumulations run in place on the fresh gradient tensors.
#include "core/legacy/backward.h"
#include "otherarch/ggml_v1/policy.h"

using P = lectern::v1::policy;
using T = ggml_v1_tensor;
using C = ggml_v1_context;

namespace lectern::v1 {

namespace {

// gA += x and gA -= x.
void add_to(C * ctx, T * a, T * x, bool inplace) { a->grad = ggml_v1_add_impl(ctx, a->grad, x, inplace); }
void sub_from(C * ctx, T * a, T * x, bool inplace) { a->grad = ggml_v1_sub_impl(ctx, a->grad, x, inplace); }

// Applies t's rule; false when t's operation has none. Within a rule the first operand's line
// runs before the second's, so the nodes are made in that order.
bool rule(C * ctx, T * tensor, bool inplace) {
    T * src0 = tensor->src0;
    T * src1 = tensor->src1;
    T * g = tensor->grad;
    const bool ga = src0 && src0->grad;
    const bool gb = src1 && src1->grad;

    const int op = (int)tensor->op;
    // Values past the enumeration are not operations of this library: nothing to differentiate.
    if (op > (int)GGML_V1_OP_COUNT) return true;

    switch (tensor->op) {
        case GGML_V1_OP_NONE:
        case GGML_V1_OP_SGN:
        case GGML_V1_OP_STEP:
            return true;
        case GGML_V1_OP_DUP:
            if (ga) add_to(ctx, src0, g, inplace);
            return true;
        case GGML_V1_OP_ADD:
            if (ga) add_to(ctx, src0, g, inplace);
            if (gb) add_to(ctx, src1, g, inplace);
            return true;
        case GGML_V1_OP_SUB:
            if (ga) add_to(ctx, src0, g, inplace);
            if (gb) sub_from(ctx, src1, g, inplace);
            return true;
        case GGML_V1_OP_MUL:
            if (ga) add_to(ctx, src0, ggml_v1_mul(ctx, src1, g), inplace);
            if (gb) add_to(ctx, src1, ggml_v1_mul(ctx, src0, g), inplace);
            return true;
        case GGML_V1_OP_DIV:
            if (ga) add_to(ctx, src0, ggml_v1_div(ctx, g, src1), inplace);
            if (gb) sub_from(ctx, src1, ggml_v1_mul(ctx, g, ggml_v1_div(ctx, tensor, src1)), inplace);
            return true;
        case GGML_V1_OP_SQR:
            if (ga) {
                add_to(ctx, src0,
                       ggml_v1_mul(ctx, ggml_v1_mul(ctx, src0, g), ggml_v1_repeat(ctx, ggml_v1_new_f32(ctx, 2.0f), src0)),
                       inplace);
            }
            return true;
        case GGML_V1_OP_SQRT:
            if (ga) {
                add_to(ctx, src0,
                       ggml_v1_mul(ctx, ggml_v1_div(ctx, ggml_v1_repeat(ctx, ggml_v1_new_f32(ctx, 0.5f), tensor), tensor),
                                   g),
                       inplace);
            }
            return true;
        case GGML_V1_OP_SUM:
            if (ga) add_to(ctx, src0, ggml_v1_repeat(ctx, g, src0->grad), inplace);
            return true;
        case GGML_V1_OP_REPEAT:
            if (ga) add_to(ctx, src0, ggml_v1_sum(ctx, g), inplace);
            return true;
        case GGML_V1_OP_ABS:
            if (ga) add_to(ctx, src0, ggml_v1_mul(ctx, ggml_v1_sgn(ctx, src0), g), inplace);
            return true;
        case GGML_V1_OP_NEG:
            if (ga) sub_from(ctx, src0, g, inplace);
            return true;
        case GGML_V1_OP_RELU:
            if (ga) add_to(ctx, src0, ggml_v1_mul(ctx, ggml_v1_step(ctx, src0), g), inplace);
            return true;
        case GGML_V1_OP_MUL_MAT:
            // Only the second operand's gradient is defined; the first's is refused.
            if (ga) return false;
            if (gb) add_to(ctx, src1, ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, src0), g), inplace);
            return true;
        default:
            // MEAN, GELU, NORM, SCALE, CPY, the views, GET_ROWS, the masks and soft max, ROPE,
            // the convolutions, the fused attention and feed-forward, and the count.
            return false;
    }
}

struct backward_face {
    using graph = ggml_v1_cgraph;
    static T * dup_tensor(C * ctx, const T * t) { return ggml_v1_dup_tensor(ctx, t); }
    static void expand(graph * g, T * t) { ggml_v1_build_forward_expand(g, t); }
    static bool rule(C * ctx, T * t, bool inplace) { return lectern::v1::rule(ctx, t, inplace); }
};

using backward = core::legacy::backward_ops<P, backward_face>;

}  // namespace

}  // namespace lectern::v1

using lectern::v1::backward;

extern "C" {

GGML_V1_API void ggml_v1_set_param(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor) {
    backward::set_param(ctx, tensor);
}

GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * gf,
                                                         bool keep) {
    return backward::build(ctx, gf, keep);
}

}  // extern "C"
