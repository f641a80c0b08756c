// The operation catalogue: names and symbols (kept in the operation table), operand predicates
// and trainable parameters.
#include "core/tensor/ops_nn.h"
#include "core/tensor/shape.h"
#include "ggml/ggml-impl.h"
#include "ggml/op_table.h"
#include "ggml/policy.h"

namespace shared = lectern::core::tensor;
using P = lectern::ggml::policy;

// Answers queries about operations and tensors: names and symbols are read from tables indexed
// directly by the enum value, while the operand predicates and the parameter marking forward to
// the shared tensor code. Describing a node joins the two tables, since a unary node must first be
// resolved to the function it applies.
const char * ggml_op_name(enum ggml_op op) { return lectern::ops::op_table[op].name; }
const char * ggml_op_symbol(enum ggml_op op) { return lectern::ops::op_table[op].symbol; }
const char * ggml_unary_op_name(enum ggml_unary_op op) { return lectern::ops::unary_table[op].name; }

const char * ggml_op_desc(const struct ggml_tensor * t) {
    // All unary functions share this one op, so its own name would not tell them apart.
    if (t->op == GGML_OP_UNARY) {
        return ggml_unary_op_name(ggml_get_unary_op(t));
    }
    return ggml_op_name(t->op);
}

enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor * tensor) {
    // Parameter slot 0 holds a unary function code only for this op; other ops use the slot for
    // their own values.
    GGML_ASSERT(tensor->op == GGML_OP_UNARY);
    return (enum ggml_unary_op) ggml_get_op_params_i32(tensor, 0);
}

// The operands are not interchangeable: t0 is the one repeated to fill t1.
bool ggml_can_repeat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) { return shared::can_repeat(t0, t1); }
bool ggml_can_repeat_rows(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return shared::can_repeat_rows(t0, t1);
}
bool ggml_is_padded_1d(const struct ggml_tensor * t) { return shared::is_padded_1d<P>(t); }
bool ggml_can_mul_mat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) { return shared::can_mul_mat(t0, t1); }
bool ggml_can_out_prod(const struct ggml_tensor * t0, const struct ggml_tensor * t1) { return shared::can_out_prod(t0, t1); }

void ggml_set_param(struct ggml_context * ctx, struct ggml_tensor * tensor) { shared::ops::set_param<P>(ctx, tensor); }
