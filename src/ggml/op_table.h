// The operation table: one row per operation holding what the rest of the library knows about it,
// its name and symbol, the phases it runs, how the planner splits it and what scratch it needs,
// whether it is a view or may run in place, and its CPU kernel with the types that kernel takes
// and the nodes the CPU backend runs. The catalogue, the planner and executor, the CPU dispatcher
// and backend, the allocator, the scheduler and the graph-file reader read their facts here, so
// an operation is described in one place. The table is a constant in this header, so a reader
// that names its operation gets the column at compile time; op_table.cpp holds the rules the rows
// point at and the checks every row must pass.
//
// A device backend keeps its own columns (its kernel entry, which nodes it takes) in a table of
// its own beside this one, indexed by the same operation: an array of its own row type, one row
// per operation in enum order, each row naming its operation, checked with rows_in_order() as
// this table is; its hooks record (ggml/device_hooks.h) answers from that table. The planner
// columns here are the CPU executor's split and phases, which the device sees as well, since the
// executor offers it the phases of every task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/exec/op_rows.h"
#include "core/exec/plan_rules.h"
#include "ggml/cpu/ops.h"
#include "ggml/cpu/policy.h"
#include "ggml/ggml-impl.h"

namespace lectern::ops {

// How many tasks share a node's work on n threads (the rules every generation shares).
using task_rule = lectern::exec::task_rule;

using inline_rule = lectern::exec::inline_rule;

using cpu_kernel_fn = void (*)(const ggml_compute_params * params, ggml_tensor * dst);
// Bytes of the shared work buffer a node needs when n_tasks tasks share it.
using work_size_fn = size_t (*)(const ggml_tensor * node, int n_tasks);
// Whether a backend runs this node (as the backend interface's supports_op).
using supports_fn = bool (*)(const ggml_tensor * node);

// A set of element types, one bit per type.
using exec::has_type;
using exec::type_set;
using exec::types;
static_assert(GGML_TYPE_COUNT <= 32, "a type set holds every element type");

// The CPU backend's columns, and one operation's row (the row type every generation shares).
using cpu_columns = exec::cpu_columns<cpu_kernel_fn, ggml_tensor>;
using op_row = exec::op_row<ggml_op, ggml_tensor, cpu_kernel_fn>;
static_assert(sizeof(op_row) == 64, "a row fills one cache line");
static_assert(std::is_same_v<op_row::work_size_fn, work_size_fn> && std::is_same_v<op_row::supports_fn, supports_fn>,
              "the row's rule columns are the library's rule signatures");

// The kinds of GGML_OP_UNARY.
struct unary_row {
    ggml_unary_op op;
    const char * name;  // ggml_unary_op_name
    task_rule tasks;    // one or all
};

// The rules rows point at (op_table.cpp).
namespace rule {

// Work-buffer sizes, by the scratch each kernel keeps.
size_t work_copy(const ggml_tensor * node, int n_tasks);
size_t work_src0_row(const ggml_tensor * node, int n_tasks);
size_t work_acc(const ggml_tensor * node, int n_tasks);
size_t work_dst_row(const ggml_tensor * node, int n_tasks);
size_t work_mul_mat(const ggml_tensor * node, int n_tasks);
size_t work_mul_mat_id(const ggml_tensor * node, int n_tasks);
size_t work_conv_transpose_1d(const ggml_tensor * node, int n_tasks);
size_t work_conv_transpose_2d(const ggml_tensor * node, int n_tasks);
size_t work_flash_attn(const ggml_tensor * node, int n_tasks);
size_t work_flash_ff(const ggml_tensor * node, int n_tasks);
size_t work_flash_attn_back(const ggml_tensor * node, int n_tasks);
size_t work_cross_entropy_loss(const ggml_tensor * node, int n_tasks);

// What the CPU backend runs.
bool cpu_supports_mul_mat(const ggml_tensor * node);
bool cpu_supports_cpy(const ggml_tensor * node);

}  // namespace rule

constexpr type_set kF32 = types(GGML_TYPE_F32);
constexpr type_set kF16 = types(GGML_TYPE_F16);
constexpr type_set kF32F16 = types(GGML_TYPE_F32, GGML_TYPE_F16);
constexpr type_set kF32I32 = types(GGML_TYPE_F32, GGML_TYPE_I32);

// The table itself, visible to every reader as a constant: a reader that names its operation
// reads the column at compile time (the dispatcher builds each operation's entry from its row).
inline constexpr op_row op_table[GGML_OP_COUNT] = {
    op_row(GGML_OP_NONE, "NONE", "none"),
    op_row(GGML_OP_DUP, "DUP", "x").split_all().inline_small().scratch(rule::work_copy).kernel(ggml_cpu_dup),
    op_row(GGML_OP_ADD, "ADD", "x+y")
        .split_all().inline_small().scratch(rule::work_src0_row).in_place().kernel(ggml_cpu_add),
    op_row(GGML_OP_ADD1, "ADD1", "x+y")
        .split_all().inline_small().scratch(rule::work_src0_row).in_place().kernel(ggml_cpu_add1),
    op_row(GGML_OP_ACC, "ACC", "view(x,nb,offset)+=y->x")
        .with_init().split_all().scratch(rule::work_acc).kernel(ggml_cpu_acc),
    op_row(GGML_OP_SUB, "SUB", "x-y").in_place().kernel(ggml_cpu_sub),
    op_row(GGML_OP_MUL, "MUL", "x*y").split_all().inline_small().in_place().kernel(ggml_cpu_mul),
    op_row(GGML_OP_DIV, "DIV", "x/y").split_all().inline_small().in_place().kernel(ggml_cpu_div),
    op_row(GGML_OP_SQR, "SQR", "x^2").in_place().kernel(ggml_cpu_sqr).takes(0, kF32),
    op_row(GGML_OP_SQRT, "SQRT", "\u221Ax").in_place().kernel(ggml_cpu_sqrt).takes(0, kF32),
    op_row(GGML_OP_LOG, "LOG", "log(x)").in_place().kernel(ggml_cpu_log).takes(0, kF32),
    op_row(GGML_OP_SUM, "SUM", "\u03A3x").kernel(ggml_cpu_sum).takes(0, kF32F16),
    op_row(GGML_OP_SUM_ROWS, "SUM_ROWS", "\u03A3x_k").kernel(ggml_cpu_sum_rows),
    op_row(GGML_OP_MEAN, "MEAN", "\u03A3x/n").kernel(ggml_cpu_mean).takes(0, kF32),
    op_row(GGML_OP_ARGMAX, "ARGMAX", "argmax(x)").kernel(ggml_cpu_argmax).takes(0, kF32),
    op_row(GGML_OP_REPEAT, "REPEAT", "repeat(x)").kernel(ggml_cpu_repeat),
    op_row(GGML_OP_REPEAT_BACK, "REPEAT_BACK", "repeat_back(x)").kernel(ggml_cpu_repeat_back),
    op_row(GGML_OP_CONCAT, "CONCAT", "concat(x, y)").split_all().kernel(ggml_cpu_concat).takes(0, kF32I32),
    op_row(GGML_OP_SILU_BACK, "SILU_BACK", "silu_back(x)").split_all().kernel(ggml_cpu_silu_back),
    op_row(GGML_OP_NORM, "NORM", "norm(x)").split_all().inline_small().kernel(ggml_cpu_norm),
    op_row(GGML_OP_RMS_NORM, "RMS_NORM", "rms_norm(x)")
        .split_all().inline_small().in_place().kernel(ggml_cpu_rms_norm).takes(0, kF32),
    op_row(GGML_OP_RMS_NORM_BACK, "RMS_NORM_BACK", "rms_norm_back(x)").split_all().kernel(ggml_cpu_rms_norm_back),
    op_row(GGML_OP_GROUP_NORM, "GROUP_NORM", "group_norm(x)").split_all().kernel(ggml_cpu_group_norm),
    op_row(GGML_OP_MUL_MAT, "MUL_MAT", "X*Y")
        .with_init().split_all().scratch(rule::work_mul_mat).kernel(ggml_cpu_mul_mat)
        .cpu_supports(rule::cpu_supports_mul_mat),
    op_row(GGML_OP_MUL_MAT_ID, "MUL_MAT_ID", "X[i]*Y")
        .with_init().split_all().scratch(rule::work_mul_mat_id).kernel(ggml_cpu_mul_mat_id),
    op_row(GGML_OP_OUT_PROD, "OUT_PROD", "X*Y")
        .with_init().split_all().scratch(rule::work_src0_row).kernel(ggml_cpu_out_prod),
    op_row(GGML_OP_SCALE, "SCALE", "x*v").in_place().kernel(ggml_cpu_scale).takes(0, kF32),
    // The SET and CPY symbols carry a backslash before '>' as stored: the dot writer prints
    // symbols into record labels.
    op_row(GGML_OP_SET, "SET", "y-\\>view(x)").with_init().kernel(ggml_cpu_set),
    op_row(GGML_OP_CPY, "CPY", "x-\\>y")
        .split_all().inline_when(inline_rule::small_gathered).scratch(rule::work_copy).kernel(ggml_cpu_dup)
        .cpu_supports(rule::cpu_supports_cpy),
    op_row(GGML_OP_CONT, "CONT", "cont(x)").kernel(ggml_cpu_dup),
    op_row(GGML_OP_RESHAPE, "RESHAPE", "reshape(x)").as_view(),
    op_row(GGML_OP_VIEW, "VIEW", "view(x)").as_view(),
    op_row(GGML_OP_PERMUTE, "PERMUTE", "permute(x)").as_view(),
    op_row(GGML_OP_TRANSPOSE, "TRANSPOSE", "transpose(x)").as_view(),
    op_row(GGML_OP_GET_ROWS, "GET_ROWS", "get_rows(x)").kernel(ggml_cpu_get_rows),
    op_row(GGML_OP_GET_ROWS_BACK, "GET_ROWS_BACK", "get_rows_back(x)").with_init().kernel(ggml_cpu_get_rows_back),
    op_row(GGML_OP_DIAG, "DIAG", "diag(x)").kernel(ggml_cpu_diag),
    op_row(GGML_OP_DIAG_MASK_INF, "DIAG_MASK_INF", "diag_mask_inf(x)")
        .with_init().split_all().inline_when(inline_rule::small_or_one_row).in_place()
        .kernel(ggml_cpu_diag_mask_inf).takes(0, kF32),
    op_row(GGML_OP_DIAG_MASK_ZERO, "DIAG_MASK_ZERO", "diag_mask_zero(x)")
        .with_init().split_all().inline_when(inline_rule::small_or_one_row).in_place()
        .kernel(ggml_cpu_diag_mask_zero).takes(0, kF32),
    // Inline when small: the soft-max of a decode step's scores over a short cache is a few
    // microseconds of work, less than a round costs; over longer caches the rows are worth sharing.
    op_row(GGML_OP_SOFT_MAX, "SOFT_MAX", "soft_max(x)")
        .split(task_rule::rows).inline_small().scratch(rule::work_dst_row).in_place().kernel(ggml_cpu_soft_max)
        .takes(0, kF32),
    op_row(GGML_OP_SOFT_MAX_BACK, "SOFT_MAX_BACK", "soft_max_back(x)").split_all().kernel(ggml_cpu_soft_max_back),
    op_row(GGML_OP_ROPE, "ROPE", "rope(x)")
        .split_all().inline_when(inline_rule::small_or_one_row).scratch(rule::work_dst_row).in_place()
        .kernel(ggml_cpu_rope).takes(0, kF32F16).compute_only(),
    op_row(GGML_OP_ROPE_BACK, "ROPE_BACK", "rope_back(x)")
        .split_all().scratch(rule::work_dst_row).kernel(ggml_cpu_rope_back).takes(0, kF32F16).compute_only(),
    op_row(GGML_OP_ALIBI, "ALIBI", "alibi(x)").kernel(ggml_cpu_alibi),
    op_row(GGML_OP_CLAMP, "CLAMP", "clamp(x)").kernel(ggml_cpu_clamp).takes(0, kF32),
    op_row(GGML_OP_CONV_TRANSPOSE_1D, "CONV_TRANSPOSE_1D", "conv_transpose_1d(x)")
        .with_init().split_all().scratch(rule::work_conv_transpose_1d).kernel(ggml_cpu_conv_transpose_1d),
    op_row(GGML_OP_IM2COL, "IM2COL", "im2col(x)").split_all().kernel(ggml_cpu_im2col),
    op_row(GGML_OP_CONV_TRANSPOSE_2D, "CONV_TRANSPOSE_2D", "conv_transpose_2d(x)")
        .with_init().split_all().scratch(rule::work_conv_transpose_2d).kernel(ggml_cpu_conv_transpose_2d),
    op_row(GGML_OP_POOL_1D, "POOL_1D", "pool_1d(x)").kernel(ggml_cpu_pool_1d),
    op_row(GGML_OP_POOL_2D, "POOL_2D", "pool_2d(x)").kernel(ggml_cpu_pool_2d),
    op_row(GGML_OP_UPSCALE, "UPSCALE", "upscale(x)").split_all().kernel(ggml_cpu_upscale).takes(0, kF32),
    op_row(GGML_OP_PAD, "PAD", "pad(x)").split_all().kernel(ggml_cpu_pad).takes(0, kF32),
    op_row(GGML_OP_ARGSORT, "ARGSORT", "argsort(x)").split_all().kernel(ggml_cpu_argsort).takes(0, kF32),
    op_row(GGML_OP_LEAKY_RELU, "LEAKY_RELU", "leaky_relu(x)").kernel(ggml_cpu_leaky_relu).takes(0, kF32),
    op_row(GGML_OP_FLASH_ATTN, "FLASH_ATTN", "flash_attn(x)")
        .split_all().scratch(rule::work_flash_attn).kernel(ggml_cpu_flash_attn).flag_param().takes(0, kF32F16),
    op_row(GGML_OP_FLASH_FF, "FLASH_FF", "flash_ff(x)")
        .split_all().scratch(rule::work_flash_ff).kernel(ggml_cpu_flash_ff).takes(1, kF16),
    op_row(GGML_OP_FLASH_ATTN_BACK, "FLASH_ATTN_BACK", "flash_attn_back(x)")
        .with_init().split_all().scratch(rule::work_flash_attn_back).kernel(ggml_cpu_flash_attn_back)
        .flag_param().takes(0, kF32),
    op_row(GGML_OP_WIN_PART, "WIN_PART", "win_part(x)").kernel(ggml_cpu_win_part).takes(0, kF32),
    op_row(GGML_OP_WIN_UNPART, "WIN_UNPART", "win_unpart(x)").kernel(ggml_cpu_win_unpart).takes(0, kF32),
    op_row(GGML_OP_GET_REL_POS, "GET_REL_POS", "get_rel_pos(x)").kernel(ggml_cpu_get_rel_pos).takes(0, kF16),
    op_row(GGML_OP_ADD_REL_POS, "ADD_REL_POS", "add_rel_pos(x)")
        .with_init().split_all().kernel(ggml_cpu_add_rel_pos).takes(0, kF32),
    op_row(GGML_OP_UNARY, "UNARY", "unary(x)")
        .split(task_rule::unary).inline_when(inline_rule::small_or_one_row).in_place().kernel(ggml_cpu_unary),
    op_row(GGML_OP_MAP_UNARY, "MAP_UNARY", "f(x)").kernel(ggml_cpu_map_unary),
    op_row(GGML_OP_MAP_BINARY, "MAP_BINARY", "f(x,y)").kernel(ggml_cpu_map_binary),
    op_row(GGML_OP_MAP_CUSTOM1_F32, "MAP_CUSTOM1_F32", "custom_f32(x)").kernel(ggml_cpu_map_custom1_f32),
    op_row(GGML_OP_MAP_CUSTOM2_F32, "MAP_CUSTOM2_F32", "custom_f32(x,y)").kernel(ggml_cpu_map_custom2_f32),
    op_row(GGML_OP_MAP_CUSTOM3_F32, "MAP_CUSTOM3_F32", "custom_f32(x,y,z)").kernel(ggml_cpu_map_custom3_f32),
    op_row(GGML_OP_MAP_CUSTOM1, "MAP_CUSTOM1", "custom(x)").split(task_rule::custom).kernel(ggml_cpu_map_custom1),
    op_row(GGML_OP_MAP_CUSTOM2, "MAP_CUSTOM2", "custom(x,y)").split(task_rule::custom).kernel(ggml_cpu_map_custom2),
    op_row(GGML_OP_MAP_CUSTOM3, "MAP_CUSTOM3", "custom(x,y,z)").split(task_rule::custom).kernel(ggml_cpu_map_custom3),
    op_row(GGML_OP_CROSS_ENTROPY_LOSS, "CROSS_ENTROPY_LOSS", "cross_entropy_loss(x,y)")
        .with_init().with_finalize().split_all().scratch(rule::work_cross_entropy_loss)
        .kernel(ggml_cpu_cross_entropy_loss).takes(0, kF32),
    op_row(GGML_OP_CROSS_ENTROPY_LOSS_BACK, "CROSS_ENTROPY_LOSS_BACK", "cross_entropy_loss_back(x,y)")
        .split_all().kernel(ggml_cpu_cross_entropy_loss_back),
};

inline constexpr unary_row unary_table[GGML_UNARY_OP_COUNT] = {
    {GGML_UNARY_OP_ABS, "ABS", task_rule::one},
    {GGML_UNARY_OP_SGN, "SGN", task_rule::one},
    {GGML_UNARY_OP_NEG, "NEG", task_rule::one},
    {GGML_UNARY_OP_STEP, "STEP", task_rule::one},
    {GGML_UNARY_OP_TANH, "TANH", task_rule::one},
    {GGML_UNARY_OP_ELU, "ELU", task_rule::one},
    {GGML_UNARY_OP_RELU, "RELU", task_rule::one},
    {GGML_UNARY_OP_GELU, "GELU", task_rule::all},
    {GGML_UNARY_OP_GELU_QUICK, "GELU_QUICK", task_rule::all},
    {GGML_UNARY_OP_SILU, "SILU", task_rule::all},
    {GGML_UNARY_OP_HARDSWISH, "HARDSWISH", task_rule::one},
    {GGML_UNARY_OP_HARDSIGMOID, "HARDSIGMOID", task_rule::one},
};

using exec::rows_in_order;

inline bool is_op(ggml_op op) { return static_cast<unsigned>(op) < GGML_OP_COUNT; }

}  // namespace lectern::ops

// The planner's question to the policy, answered by the unary table.
inline bool lectern::cpu::ggml_policy::unary_all(int kind) {
    return lectern::ops::unary_table[kind].tasks == lectern::ops::task_rule::all;
}
