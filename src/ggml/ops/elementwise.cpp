// Element-wise constructors of the current library: copy, arithmetic, accumulate, scale, unary
// kinds. The bodies are shared with the older generations (core/tensor/ops_elementwise.h).
#include "core/tensor/ops_elementwise.h"
#include "ggml/policy.h"

namespace ops = lectern::core::tensor::ops;
using lectern::core::tensor::opcode;
using P = lectern::ggml::policy;

// The shared bodies store values of opcode, while this library reads the node's op as ggml_op. If
// the two enums drifted apart, nodes would silently run a different operation; this turns that
// into a compile error whose message is the name of the op.
#define LECTERN_OP_AGREES(name) static_assert((int)GGML_OP_##name == (int)opcode::name, #name);
// Expands to one assertion for each name in the list. A new operation therefore needs the same
// numeric value in both enums, and an op missing from the list is not compared.
LECTERN_TENSOR_OPS(LECTERN_OP_AGREES)
#undef LECTERN_OP_AGREES

ggml_tensor * ggml_dup(ggml_context * ctx, ggml_tensor * a) { return ops::dup<P>(ctx, a, false); }
ggml_tensor * ggml_dup_inplace(ggml_context * ctx, ggml_tensor * a) { return ops::dup<P>(ctx, a, true); }

// Addition, multiplication and division share one body and differ in the opcode alone, so a change
// to the broadcasting rules there affects all three, in both their plain and in-place forms.
ggml_tensor * ggml_add(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::ADD, false);
}
ggml_tensor * ggml_add_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::ADD, true);
}
ggml_tensor * ggml_mul(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::MUL, false);
}
ggml_tensor * ggml_mul_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::MUL, true);
}
ggml_tensor * ggml_div(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::DIV, false);
}
ggml_tensor * ggml_div_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::binary_broadcast<P>(ctx, a, b, opcode::DIV, true);
}

// Has no in-place twin: the result may have another element type than a, and so could not in
// general live in the storage of a.
ggml_tensor * ggml_add_cast(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, ggml_type type) {
    return ops::add_cast<P>(ctx, a, b, type);
}
ggml_tensor * ggml_add1(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::add1<P>(ctx, a, b, false); }
ggml_tensor * ggml_add1_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::add1<P>(ctx, a, b, true);
}

// The strides and offset are bytes and describe the region of a to which b is added. If a holds
// 4-byte floats, 10 to a row, nb1 = 40 and offset = 2 * 40 + 3 * 4 = 92 start at column 3 of row
// 2.
ggml_tensor * ggml_acc(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                       size_t offset) {
    return ops::acc<P>(ctx, a, b, nb1, nb2, nb3, offset, false);
}
ggml_tensor * ggml_acc_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, size_t nb1, size_t nb2,
                               size_t nb3, size_t offset) {
    return ops::acc<P>(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Goes to a body of its own and not to binary_broadcast, so the broadcasting rules of add, mul and
// div must not be assumed here.
ggml_tensor * ggml_sub(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::sub<P>(ctx, a, b, false); }
ggml_tensor * ggml_sub_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    return ops::sub<P>(ctx, a, b, true);
}

// Square, square root and logarithm each have an opcode of their own, unlike the kinds further
// down, which all go through ops::unary and are told apart by a ggml_unary_op value.
ggml_tensor * ggml_sqr(ggml_context * ctx, ggml_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::SQR, false); }
ggml_tensor * ggml_sqr_inplace(ggml_context * ctx, ggml_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::SQR, true); }
ggml_tensor * ggml_sqrt(ggml_context * ctx, ggml_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::SQRT, false); }
ggml_tensor * ggml_sqrt_inplace(ggml_context * ctx, ggml_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::SQRT, true); }
ggml_tensor * ggml_log(ggml_context * ctx, ggml_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::LOG, false); }
ggml_tensor * ggml_log_inplace(ggml_context * ctx, ggml_tensor * a) { return ops::unary_simple<P>(ctx, a, opcode::LOG, true); }

// The factor is a plain float and not a tensor: it is fixed when the node is built and gets no
// gradient.
ggml_tensor * ggml_scale(ggml_context * ctx, ggml_tensor * a, float s) { return ops::scale<P>(ctx, a, s, false); }
ggml_tensor * ggml_scale_inplace(ggml_context * ctx, ggml_tensor * a, float s) { return ops::scale<P>(ctx, a, s, true); }

ggml_tensor * ggml_unary(ggml_context * ctx, ggml_tensor * a, ggml_unary_op op) { return ops::unary<P>(ctx, a, op, false); }
ggml_tensor * ggml_unary_inplace(ggml_context * ctx, ggml_tensor * a, ggml_unary_op op) {
    return ops::unary<P>(ctx, a, op, true);
}

// Pastes the name into two definitions, ggml_name and ggml_name_inplace, which differ only in the
// final flag. The functions have external linkage, so the names must match their public
// declarations exactly.
#define LECTERN_UNARY_PAIR(name, kind)                                                                       \
    ggml_tensor * ggml_##name(ggml_context * ctx, ggml_tensor * a) { return ops::unary<P>(ctx, a, kind, false); } \
    ggml_tensor * ggml_##name##_inplace(ggml_context * ctx, ggml_tensor * a) {                             \
        return ops::unary<P>(ctx, a, kind, true);                                                          \
    }

// This line, for instance, defines ggml_abs and ggml_abs_inplace. Nothing ties the first argument
// to the second, so a mismatched kind would compile and compute the wrong function.
LECTERN_UNARY_PAIR(abs, GGML_UNARY_OP_ABS)
LECTERN_UNARY_PAIR(sgn, GGML_UNARY_OP_SGN)
LECTERN_UNARY_PAIR(neg, GGML_UNARY_OP_NEG)
LECTERN_UNARY_PAIR(step, GGML_UNARY_OP_STEP)
LECTERN_UNARY_PAIR(tanh, GGML_UNARY_OP_TANH)
LECTERN_UNARY_PAIR(elu, GGML_UNARY_OP_ELU)
LECTERN_UNARY_PAIR(relu, GGML_UNARY_OP_RELU)
LECTERN_UNARY_PAIR(gelu, GGML_UNARY_OP_GELU)
LECTERN_UNARY_PAIR(gelu_quick, GGML_UNARY_OP_GELU_QUICK)
LECTERN_UNARY_PAIR(silu, GGML_UNARY_OP_SILU)

ggml_tensor * ggml_hardswish(ggml_context * ctx, ggml_tensor * a) {
    // Written out by hand because the macro would also define an in-place form, which this kind
    // does not have here.
    return ops::unary<P>(ctx, a, GGML_UNARY_OP_HARDSWISH, false);
}
ggml_tensor * ggml_hardsigmoid(ggml_context * ctx, ggml_tensor * a) {
    return ops::unary<P>(ctx, a, GGML_UNARY_OP_HARDSIGMOID, false);
}

// Here the caller chooses in-place through a parameter, so there is no separate function for it.
ggml_tensor * ggml_leaky_relu(ggml_context * ctx, ggml_tensor * a, float negative_slope, bool inplace) {
    return ops::leaky_relu<P>(ctx, a, negative_slope, inplace);
}

// A step of the backward pass: a is the input that SiLU was applied to and b the gradient arriving
// at its output, so swapping them gives wrong gradients without an error.
ggml_tensor * ggml_silu_back(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) { return ops::silu_back<P>(ctx, a, b); }
