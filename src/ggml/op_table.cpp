// The rules the operation table's rows point at (work-buffer sizes, what the CPU backend runs),
// and the checks every row must pass.
#include "ggml/op_table.h"
#include "ggml/cpu/policy.h"

namespace lectern::ops::rule {

// ---- work-buffer sizes, by the scratch each kernel keeps (the shared rules) ----

using lectern::cpu::ggml_policy;

size_t work_copy(const ggml_tensor * node, int n_tasks) { return exec::work_copy<ggml_policy>(node, n_tasks); }
size_t work_src0_row(const ggml_tensor * node, int n_tasks) { return exec::work_src0_row<ggml_policy>(node, n_tasks); }
size_t work_acc(const ggml_tensor * node, int n_tasks) { return exec::work_acc<ggml_policy>(node, n_tasks); }
size_t work_dst_row(const ggml_tensor * node, int n_tasks) { return exec::work_dst_row<ggml_policy>(node, n_tasks); }
size_t work_mul_mat(const ggml_tensor * node, int n_tasks) { return exec::work_mul_mat<ggml_policy>(node, n_tasks); }
size_t work_mul_mat_id(const ggml_tensor * node, int n_tasks) {
    return exec::work_mul_mat_id<ggml_policy>(node, n_tasks);
}
size_t work_conv_transpose_1d(const ggml_tensor * node, int n_tasks) {
    return exec::work_conv_transpose_1d<ggml_policy>(node, n_tasks);
}
size_t work_conv_transpose_2d(const ggml_tensor * node, int n_tasks) {
    return exec::work_conv_transpose_2d<ggml_policy>(node, n_tasks);
}
size_t work_flash_attn(const ggml_tensor * node, int n_tasks) { return exec::work_flash_attn<ggml_policy>(node, n_tasks); }
size_t work_flash_ff(const ggml_tensor * node, int n_tasks) { return exec::work_flash_ff<ggml_policy>(node, n_tasks); }
size_t work_flash_attn_back(const ggml_tensor * node, int n_tasks) {
    return exec::work_flash_attn_back<ggml_policy>(node, n_tasks);
}
size_t work_cross_entropy_loss(const ggml_tensor * node, int n_tasks) {
    return exec::work_cross_entropy_loss<ggml_policy>(node, n_tasks);
}

// ---- what the CPU backend runs ----

// f32 activations, or activations already in the type the weights' dot product takes.
bool cpu_supports_mul_mat(const ggml_tensor * node) {
    return node->src[1]->type == GGML_TYPE_F32 ||
           node->src[1]->type == ggml_internal_get_type_traits(node->src[0]->type).vec_dot_type;
}

// No conversion from f32 into the lattice types.
bool cpu_supports_cpy(const ggml_tensor * node) {
    return node->type != GGML_TYPE_IQ2_XXS && node->type != GGML_TYPE_IQ2_XS;
}

}  // namespace lectern::ops::rule

namespace lectern::ops {

// ---- what every row must satisfy ----

static_assert(rows_in_order(op_table, GGML_OP_COUNT), "one row per operation, in enum order");
static_assert(rows_in_order(unary_table, GGML_UNARY_OP_COUNT), "one row per unary kind, in enum order");

static_assert(exec::views_compute_nothing(op_table),
              "a view computes nothing, in one task, without scratch, in no phase of its own");
static_assert(exec::kernels_everywhere(op_table) && op_table[0].op == GGML_OP_NONE,
              "every operation but NONE and the views has a CPU kernel");
static_assert(exec::guards_well_formed(op_table, GGML_MAX_SRC), "a type guard names one source and the types allowed there");
static_assert(exec::inline_only_when_split(op_table), "only a node of several tasks can be run inline");
static_assert(exec::compute_only_has_no_phases(op_table), "a kernel handed COMPUTE alone has no other phase");

namespace {

constexpr bool unary_splits_are_plain() {
    for (const unary_row & r : unary_table) {
        if (r.tasks != task_rule::one && r.tasks != task_rule::all) {
            return false;
        }
    }
    return true;
}

}  // namespace

static_assert(unary_splits_are_plain(), "a unary kind runs in one task or in one per thread");

}  // namespace lectern::ops
