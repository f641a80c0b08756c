// The v3 element-wise kernels: the broadcast binary operations, ADD1, the window accumulate and
// assign, the operations with scalar parameters, SQR, SQRT, LOG, the UNARY kinds, the SiLU
// gradient, the caller's row and node functions, and the activation-times-product run the
// executor joins into one round, over the bodies the current library instantiates too.
#include "core/kernels/binary.h"
#include "core/kernels/custom.h"
#include "core/kernels/rows.h"
#include "core/kernels/unary.h"
#include "otherarch/ggml_v3/cpu/kernel.h"
#include "otherarch/ggml_v3/cpu/ops.h"

namespace lk = lectern::kernels;
using namespace lectern::v3::cpu;

// Adapts graph nodes to the shared element-wise kernels: each function turns the node and its
// sources into views, reads scalar parameters or function pointers from the node's parameter
// slots, and calls the kernel with the task taken from params. The custom map functions skip the
// views and call the user's function on the tensor records. The unary kernel and the joined
// activation-and-product run share activation_table, which decides which kinds work by lookup. For
// the joined run, ggml_v3_act_mul_run_length must accept the nodes before ggml_v3_act_mul_run
// computes them.
void ggml_v3_compute_forward_add(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::add<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

void ggml_v3_compute_forward_add1(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::add1<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

void ggml_v3_compute_forward_mul(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::mul<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

void ggml_v3_compute_forward_div(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::div<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

void ggml_v3_compute_forward_acc(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    // The window's position and strides are not among the sources; window_of takes them from the
    // node itself, for this kernel and for SET alike.
    lk::acc<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst), lk::window_of(dst));
}

void ggml_v3_compute_forward_set(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::set<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst), lk::window_of(dst));
}

void ggml_v3_compute_forward_scale(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::scale<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_f32(dst, 0));
}

void ggml_v3_compute_forward_clamp(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    // The two limits sit in slots 0 and 1 as floats and are passed in that order.
    lk::clamp<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_f32(dst, 0), param_f32(dst, 1));
}

void ggml_v3_compute_forward_leaky_relu(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::leaky_relu<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_f32(dst, 0));
}

void ggml_v3_compute_forward_sqr(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::unary_sqr<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_v3_compute_forward_sqrt(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::unary_sqrt<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

void ggml_v3_compute_forward_log(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::unary_log<P>(task_of(params), view_of(dst->src[0]), view_of(dst));
}

namespace {

// The activation table of a table kind, or null for the kinds computed in f32.
const uint16_t * activation_table(int32_t kind) {
    // Null has two uses: ggml_v3_compute_forward_unary passes it along for kinds that need no
    // table, and ggml_v3_act_mul_run_length takes it as a sign that the kind cannot be joined. A
    // new table kind needs a case both here and in the switch of ggml_v3_compute_forward_unary.
    switch (kind) {
        case GGML_V3_UNARY_OP_GELU: return ggml_v3_table_gelu_f16;
        case GGML_V3_UNARY_OP_GELU_QUICK: return ggml_v3_table_gelu_quick_f16;
        case GGML_V3_UNARY_OP_SILU: return ggml_v3_table_silu_f16;
        default: return nullptr;
    }
}

}  // namespace

void ggml_v3_compute_forward_unary(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    // The starting value already fits the three table kinds, which is why their cases below only
    // break.
    lk::unary_op op = lk::unary_op::table;
    switch (dst->op_params[0]) {
        case GGML_V3_UNARY_OP_ABS: op = lk::unary_op::abs; break;
        case GGML_V3_UNARY_OP_SGN: op = lk::unary_op::sgn; break;
        case GGML_V3_UNARY_OP_NEG: op = lk::unary_op::neg; break;
        case GGML_V3_UNARY_OP_STEP: op = lk::unary_op::step; break;
        case GGML_V3_UNARY_OP_TANH: op = lk::unary_op::tanh; break;
        case GGML_V3_UNARY_OP_ELU: op = lk::unary_op::elu; break;
        case GGML_V3_UNARY_OP_RELU: op = lk::unary_op::relu; break;
        case GGML_V3_UNARY_OP_GELU:
        case GGML_V3_UNARY_OP_GELU_QUICK:
        case GGML_V3_UNARY_OP_SILU: break;
        // Without this case an unknown kind would keep the table operation while activation_table
        // returns null for it.
        default: P::fail(__LINE__, "false");
    }
    // For RELU this passes the relu operation with a null table; for GELU it passes the table
    // operation with ggml_v3_table_gelu_f16.
    lk::unary<P>(task_of(params), view_of(dst->src[0]), view_of(dst), op, activation_table(dst->op_params[0]));
}

void ggml_v3_compute_forward_silu_back(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::silu_back<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst));
}

// ---- the caller's functions ----

namespace {

// MAP_CUSTOM1..3: the function (slots 0-1), the task count (slot 2), the caller's pointer (4-5).
constexpr int kUserdataSlot = 4;

}  // namespace

void ggml_v3_compute_forward_map_unary(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::map_unary<P>(task_of(params), view_of(dst->src[0]), view_of(dst), param_ptr<ggml_v3_unary_op_f32_t>(dst, 0));
}

void ggml_v3_compute_forward_map_binary(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    lk::map_binary<P>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]), view_of(dst),
                      param_ptr<ggml_v3_binary_op_f32_t>(dst, 0));
}

// The node functions take the tensor records themselves; the dispatcher hands them COMPUTE only.
void ggml_v3_compute_forward_map_custom1_f32(const ggml_v3_compute_params *, ggml_v3_tensor * dst) {
    // The stored pointer is fetched and called at once. This form receives neither a task index
    // nor a task count, so the function cannot split the node's work between tasks by itself.
    param_ptr<ggml_v3_custom1_op_f32_t>(dst, 0)(dst, dst->src[0]);
}

void ggml_v3_compute_forward_map_custom2_f32(const ggml_v3_compute_params *, ggml_v3_tensor * dst) {
    param_ptr<ggml_v3_custom2_op_f32_t>(dst, 0)(dst, dst->src[0], dst->src[1]);
}

void ggml_v3_compute_forward_map_custom3_f32(const ggml_v3_compute_params *, ggml_v3_tensor * dst) {
    param_ptr<ggml_v3_custom3_op_f32_t>(dst, 0)(dst, dst->src[0], dst->src[1], dst->src[2]);
}

void ggml_v3_compute_forward_map_custom1(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    // Each task calls the function with its own ith out of nth, and the function has to choose its
    // share from these. With nth = 4 it runs with ith 0 to 3, and the shares must not write the
    // same elements.
    param_ptr<ggml_v3_custom1_op_t>(dst, 0)(dst, dst->src[0], params->ith, params->nth,
                                            param_ptr<void *>(dst, kUserdataSlot));
}

void ggml_v3_compute_forward_map_custom2(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    param_ptr<ggml_v3_custom2_op_t>(dst, 0)(dst, dst->src[0], dst->src[1], params->ith, params->nth,
                                            param_ptr<void *>(dst, kUserdataSlot));
}

void ggml_v3_compute_forward_map_custom3(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    param_ptr<ggml_v3_custom3_op_t>(dst, 0)(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth,
                                            param_ptr<void *>(dst, kUserdataSlot));
}

// ---- an activation and the product by it, as one round ----

namespace {

bool on_cpu(const ggml_v3_tensor * t) { return t->backend == GGML_V3_BACKEND_CPU; }

}  // namespace

// Gives 2 when the first two nodes are a table activation and a product that uses its result, and
// 0 when they must run separately.
int ggml_v3_act_mul_run_length(ggml_v3_tensor * const * nodes, int n) {
    // Both nodes[0] and nodes[1] are read below, so a shorter list has to leave here.
    if (n < 2) return 0;
    const ggml_v3_tensor * act = nodes[0];
    const ggml_v3_tensor * mul = nodes[1];
    // The order of the tests matters: the operation is confirmed before slot 0 is read as a unary
    // kind, and the product's sources are checked for null before on_cpu looks into them. The
    // activation may be either factor, so x * gelu(y) qualifies as well as gelu(y) * x.
    if (act->op != GGML_V3_OP_UNARY || activation_table(act->op_params[0]) == nullptr || !on_cpu(act) ||
        !on_cpu(act->src[0]) || mul->op != GGML_V3_OP_MUL || !on_cpu(mul) || mul->src[0] == nullptr ||
        mul->src[1] == nullptr || !on_cpu(mul->src[0]) || !on_cpu(mul->src[1]) ||
        (mul->src[0] != act && mul->src[1] != act)) {
        return 0;
    }
    // If both factors are the activation itself, the first comparison matches and other becomes
    // the activation again, which squares it.
    const ggml_v3_tensor * other = mul->src[0] == act ? mul->src[1] : mul->src[0];
    return lk::act_mul_fusable<P>(view_of(act->src[0]), view_of(act), view_of(other), view_of(mul)) ? 2 : 0;
}

void ggml_v3_act_mul_run(const ggml_v3_compute_params * params, ggml_v3_tensor * const * nodes, int n) {
    // The work is all in the COMPUTE phase; other phases leave before the nodes are examined.
    if (params->type != GGML_V3_TASK_COMPUTE) return;
    // The full check is repeated on the nodes as passed, so the count must match the run exactly:
    // n = 1 gives 0 and n = 3 gives at most 2, and both fail. For an accepted pair it also ensures
    // that the table fetched below is not null.
    GGML_V3_ASSERT(ggml_v3_act_mul_run_length(nodes, n) == n);
    const ggml_v3_tensor * act = nodes[0];
    const ggml_v3_tensor * mul = nodes[1];
    // The product's sources keep their own order here, and the activation's view goes along
    // separately.
    lk::act_mul<P>(task_of(params), view_of(act->src[0]), view_of(act), view_of(mul->src[0]), view_of(mul->src[1]),
                   view_of(mul), activation_table(act->op_params[0]));
}
