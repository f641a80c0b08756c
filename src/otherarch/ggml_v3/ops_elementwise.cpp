// Element-wise constructors of the v3 library: copy, arithmetic, accumulate, scale, the ten unary
// kinds. The bodies are the ones every generation shares (core/tensor/ops_elementwise.h).
#include "core/tensor/ops_elementwise.h"
#include "otherarch/ggml_v3/policy.h"

namespace ops = lectern::core::tensor::ops;
using lectern::core::tensor::opcode;
using P = lectern::v3::policy;

// Puts the shared element-wise templates behind v3's C names: a call passes its tensors to a
// template instantiated with P, adds what tells the operations apart (an opcode, a unary kind or a
// scalar), and returns the node the template builds. As usual in ggml, this only records the
// operation; the numbers are computed later, when a graph holding the node is run. The plain and
// _inplace forms differ in a final flag, and true makes the result reuse a's storage. The
// assertions come first because the calls below pass the shared opcode numbers for v3 tensors to
// carry.
#define LECTERN_OP_AGREES(name) static_assert((int)GGML_V3_OP_##name == (int)opcode::name, #name);
// Expands to one static_assert for each name in the shared list, with the name as its message, so
// a v3 enumerator that is moved or inserted out of step stops the build at that operation. The
// macro supplies its own semicolon, hence none here.
LECTERN_TENSOR_OPS(LECTERN_OP_AGREES)
#undef LECTERN_OP_AGREES

ggml_v3_tensor * ggml_v3_dup(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::dup<P>(ctx, a, false); }
ggml_v3_tensor * ggml_v3_dup_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::dup<P>(ctx, a, true); }

ggml_v3_tensor * ggml_v3_add(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::ADD, false);
}
// The result lives in a, so a's old values are gone once the node has run; another node that still
// needs them must use the plain form.
ggml_v3_tensor * ggml_v3_add_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::ADD, true);
}
ggml_v3_tensor * ggml_v3_mul(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::MUL, false);
}
ggml_v3_tensor * ggml_v3_mul_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::MUL, true);
}
ggml_v3_tensor * ggml_v3_div(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::DIV, false);
}
ggml_v3_tensor * ggml_v3_div_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::DIV, true);
}

// The caller picks the result type through type instead of taking it from a. There is no in-place
// form, since a result of another type need not fit a's storage.
ggml_v3_tensor * ggml_v3_add_cast(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_type type) {
    return ops::add_cast<P>(ctx, a, b, type);
}
ggml_v3_tensor * ggml_v3_add1(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::add1<P>(ctx, a, b, false); }
ggml_v3_tensor * ggml_v3_add1_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::add1<P>(ctx, a, b, true);
}

// nb1, nb2, nb3 and offset are in bytes and describe the window of a that b is added into; the
// rest of a passes through unchanged. For an F32 a of 4 columns a row takes 4 * 4 = 16 bytes, so
// nb1 = 16 with offset 20 starts the window at row 1, column 1.
ggml_v3_tensor * ggml_v3_acc(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return ops::acc<P>(ctx, a, b, nb1, nb2, nb3, offset, false);
}
ggml_v3_tensor * ggml_v3_acc_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset) {
    return ops::acc<P>(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Goes to a template of its own, without an opcode, and not to binary_broadcast like add, mul and
// div; do not assume that their broadcasting rules hold here.
ggml_v3_tensor * ggml_v3_sub(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::sub<P>(ctx, a, b, false); }
ggml_v3_tensor * ggml_v3_sub_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ops::sub<P>(ctx, a, b, true);
}

ggml_v3_tensor * ggml_v3_sqr(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::SQR, false); }
ggml_v3_tensor * ggml_v3_sqr_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::SQR, true); }
ggml_v3_tensor * ggml_v3_sqrt(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::SQRT, false); }
ggml_v3_tensor * ggml_v3_sqrt_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::SQRT, true); }
ggml_v3_tensor * ggml_v3_log(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::LOG, false); }
ggml_v3_tensor * ggml_v3_log_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::LOG, true); }

ggml_v3_tensor * ggml_v3_scale(ggml_v3_context * ctx, ggml_v3_tensor * a, float s) { return ops::scale<P>(ctx, a, s, false); }
ggml_v3_tensor * ggml_v3_scale_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, float s) { return ops::scale<P>(ctx, a, s, true); }

// op is passed on as it comes; the kinds accepted are those below the policy's unary_op_count, 0
// to 9.
ggml_v3_tensor * ggml_v3_unary(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_unary_op op) { return ops::unary<P>(ctx, a, op, false); }
ggml_v3_tensor * ggml_v3_unary_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_unary_op op) {
    return ops::unary<P>(ctx, a, op, true);
}

// Defines both forms of one unary kind. name is joined with ##, so it is pasted as written and not
// macro-expanded first: abs gives ggml_v3_abs and ggml_v3_abs_inplace. A new kind needs a line
// below and also a place within the policy's unary_op_count.
#define LECTERN_UNARY_PAIR(name, kind)                                                                       \
    ggml_v3_tensor * ggml_v3_##name(ggml_v3_context * ctx, ggml_v3_tensor * a) { return ops::unary<P>(ctx, a, kind, false); } \
    ggml_v3_tensor * ggml_v3_##name##_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a) {                             \
        return ops::unary<P>(ctx, a, kind, true);                                                          \
    }

LECTERN_UNARY_PAIR(abs, GGML_V3_UNARY_OP_ABS)
LECTERN_UNARY_PAIR(sgn, GGML_V3_UNARY_OP_SGN)
LECTERN_UNARY_PAIR(neg, GGML_V3_UNARY_OP_NEG)
LECTERN_UNARY_PAIR(step, GGML_V3_UNARY_OP_STEP)
LECTERN_UNARY_PAIR(tanh, GGML_V3_UNARY_OP_TANH)
LECTERN_UNARY_PAIR(elu, GGML_V3_UNARY_OP_ELU)
LECTERN_UNARY_PAIR(relu, GGML_V3_UNARY_OP_RELU)
LECTERN_UNARY_PAIR(gelu, GGML_V3_UNARY_OP_GELU)
LECTERN_UNARY_PAIR(gelu_quick, GGML_V3_UNARY_OP_GELU_QUICK)
LECTERN_UNARY_PAIR(silu, GGML_V3_UNARY_OP_SILU)

ggml_v3_tensor * ggml_v3_leaky_relu(ggml_v3_context * ctx, ggml_v3_tensor * a, float negative_slope, bool inplace) {
    // The slope is an extra parameter that ops::unary has no room for, so this is not one of the
    // pairs above, and the caller passes the in-place flag directly.
    return ops::leaky_relu<P>(ctx, a, negative_slope, inplace);
}

ggml_v3_tensor * ggml_v3_silu_back(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) { return ops::silu_back<P>(ctx, a, b); }
