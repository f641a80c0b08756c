// Element-wise unary and activation kernels: the UNARY kinds, SQR, SQRT, LOG, SCALE, CLAMP,
// LEAKY_RELU, SILU_BACK and the fused activation-times-product run, over the shared bodies
// (core/kernels/unary.h): the operation parameters, the activation tables and the graph-level
// conditions of the fused run are read here.
#include "core/kernels/unary.h"
#include "ggml/cpu/kernel.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

namespace lk = lectern::kernels;
using lectern::cpu::ggml_policy;
using lectern::cpu::op_param_f32;
using lectern::cpu::task_of;
using lectern::cpu::view_of;

// Turns the kind in slot 0 into either a directly computed operation or a lookup table. One body
// then serves them all, and op tells it which of the two it was given.
void ggml_cpu_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // The default stands for the three table kinds, whose cases set only the table pointer; the
    // other cases replace op and leave the pointer null.
    lk::unary_op op = lk::unary_op::table;
    const uint16_t * table = nullptr;
    switch (dst->op_params[0]) {
        case GGML_UNARY_OP_ABS: op = lk::unary_op::abs; break;
        case GGML_UNARY_OP_SGN: op = lk::unary_op::sgn; break;
        case GGML_UNARY_OP_NEG: op = lk::unary_op::neg; break;
        case GGML_UNARY_OP_STEP: op = lk::unary_op::step; break;
        case GGML_UNARY_OP_TANH: op = lk::unary_op::tanh; break;
        case GGML_UNARY_OP_ELU: op = lk::unary_op::elu; break;
        case GGML_UNARY_OP_RELU: op = lk::unary_op::relu; break;
        // The tables hold 16-bit half floats and are indexed by the bit pattern of a half, as in
        // the policy's gelu_f16.
        case GGML_UNARY_OP_GELU: table = ggml_table_gelu_f16; break;
        case GGML_UNARY_OP_GELU_QUICK: table = ggml_table_gelu_quick_f16; break;
        case GGML_UNARY_OP_SILU: table = ggml_table_silu_f16; break;
        case GGML_UNARY_OP_HARDSWISH: op = lk::unary_op::hardswish; break;
        case GGML_UNARY_OP_HARDSIGMOID: op = lk::unary_op::hardsigmoid; break;
        default:
            // A kind without a case must not reach the call below, which would pair
            // unary_op::table with a null table.
            GGML_ASSERT(false);
            return;
    }
    lk::unary<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), op, table);
}

void ggml_cpu_sqr(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::unary_sqr<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_cpu_sqrt(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::unary_sqrt<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_cpu_log(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::unary_log<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_cpu_leaky_relu(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::leaky_relu<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), op_param_f32(dst, 0));
}

void ggml_cpu_scale(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::scale<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), op_param_f32(dst, 0));
}

// Slots 0 and 1 are the lower and upper bound, in the order the body takes them.
void ggml_cpu_clamp(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::clamp<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst), op_param_f32(dst, 0),
                           op_param_f32(dst, 1));
}

void ggml_cpu_silu_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lk::silu_back<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

namespace {

// The op is tested first because slot 0 holds a unary kind only in a UNARY node. The kinds
// accepted here must stay in step with activation_table.
bool unary_table_kind(const ggml_tensor * t) {
    if (t->op != GGML_OP_UNARY) return false;
    switch (static_cast<ggml_unary_op>(t->op_params[0])) {
        case GGML_UNARY_OP_GELU:
        case GGML_UNARY_OP_GELU_QUICK:
        case GGML_UNARY_OP_SILU:
            return true;
        default:
            return false;
    }
}

// Call only for a node that unary_table_kind accepts: the default case answers with the SILU
// table, so another kind would silently get that one.
const uint16_t * activation_table(const ggml_tensor * t) {
    switch (static_cast<ggml_unary_op>(t->op_params[0])) {
        case GGML_UNARY_OP_GELU:
            return ggml_table_gelu_f16;
        case GGML_UNARY_OP_GELU_QUICK:
            return ggml_table_gelu_quick_f16;
        default:
            return ggml_table_silu_f16;
    }
}

bool on_cpu(const ggml_tensor * t) { return t->backend == GGML_BACKEND_CPU; }

}  // namespace

// Looks only at the first two nodes, so the answer is 2 or 0 however large n is. The check on n
// comes first because nodes[1] may not exist.
int ggml_cpu_act_mul_run_length(struct ggml_tensor * const * nodes, int n) {
    if (n < 2) return 0;
    const ggml_tensor * act = nodes[0];
    const ggml_tensor * mul = nodes[1];
    // The order matters: the product's sources are tested for null before on_cpu reads their
    // backend. The last condition accepts the activation on either side of the product.
    if (!unary_table_kind(act) || !on_cpu(act) || !on_cpu(act->src[0]) || mul->op != GGML_OP_MUL || !on_cpu(mul) ||
        mul->src[0] == nullptr || mul->src[1] == nullptr || !on_cpu(mul->src[0]) || !on_cpu(mul->src[1]) ||
        (mul->src[0] != act && mul->src[1] != act)) {
        return 0;
    }
    // When the product squares the activation, both sources are act and other is act as well.
    const ggml_tensor * other = mul->src[0] == act ? mul->src[1] : mul->src[0];
    return lk::act_mul_fusable<ggml_policy>(view_of(act->src[0]), view_of(act), view_of(other), view_of(mul)) ? 2 : 0;
}

// Work is done in the COMPUTE phase alone. The assertion repeats the whole run test, so a list of
// 3 nodes fails because the run length is 2.
void ggml_cpu_act_mul_run(const struct ggml_compute_params * params, struct ggml_tensor * const * nodes, int n) {
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_ASSERT(ggml_cpu_act_mul_run_length(nodes, n) == n);
    const ggml_tensor * act = nodes[0];
    const ggml_tensor * mul = nodes[1];
    // The product's sources keep their own order here, unlike in the fusion test, so the
    // activation's result may arrive as the first operand, the second or both.
    lk::act_mul<ggml_policy>(task_of(params), view_of(act->src[0]), view_of(act), view_of(mul->src[0]),
                             view_of(mul->src[1]), view_of(mul), activation_table(act));
}
