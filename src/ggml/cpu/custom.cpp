// Custom-function operations: the caller's row functions (MAP_UNARY, MAP_BINARY) and whole-node
// functions (MAP_CUSTOMn_F32 once, MAP_CUSTOMn on every task), called in the COMPUTE phase only.
#include "core/kernels/custom.h"
#include "ggml/cpu/kernel.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"

using lectern::cpu::ggml_policy;
using lectern::cpu::op_param_ptr;
using lectern::cpu::task_of;
using lectern::cpu::view_of;

namespace {

// The signatures below must match the functions callers register. The pointers travel as raw bytes
// in the operation parameters, so the compiler cannot notice a mismatch between what was stored
// and what is called.
typedef void (*unary_row_fn)(int n, float * dst, const float * src0);
typedef void (*binary_row_fn)(int n, float * dst, const float * src0, const float * src1);
// The _f32 forms carry neither a task index nor a user pointer, so such a function cannot divide
// its work and has to handle the whole node.
typedef void (*custom1_f32_fn)(ggml_tensor * dst, const ggml_tensor * a);
typedef void (*custom2_f32_fn)(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b);
typedef void (*custom3_f32_fn)(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, const ggml_tensor * c);
// With ith and nth the function picks its own share of the node, and userdata brings in the
// caller's state.
typedef void (*custom1_fn)(ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void * userdata);
typedef void (*custom2_fn)(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, int ith, int nth,
                           void * userdata);
typedef void (*custom3_fn)(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, const ggml_tensor * c,
                           int ith, int nth, void * userdata);

// Parameter record of MAP_CUSTOM1..3: the function (slots 0-1), the task count (slot 2) and the
// caller's pointer (slots 4-5).
constexpr int kUserdataSlot = 4;

}  // namespace

// The function pointer fills slots 0 and 1, being 8 bytes over two 32-bit slots, and op_param_ptr
// copies it out with memcpy because the slots promise only 4-byte alignment.
void ggml_cpu_map_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::map_unary<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst),
                                             op_param_ptr<unary_row_fn>(dst, 0));
}

void ggml_cpu_map_binary(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    lectern::kernels::map_binary<ggml_policy>(task_of(params), view_of(dst->src[0]), view_of(dst->src[1]),
                                              view_of(dst), op_param_ptr<binary_row_fn>(dst, 0));
}

// The whole-node functions take the tensor records themselves: they stay here, with the phase
// test, and no body is shared.
void ggml_cpu_map_custom1_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    // A node may also be presented for its INIT and FINALIZE phases; without this test the
    // caller's function would run again in those.
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    // The task index is not looked at, so running once relies on the node being given a single
    // task.
    op_param_ptr<custom1_f32_fn>(dst, 0)(dst, dst->src[0]);
}

void ggml_cpu_map_custom2_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    op_param_ptr<custom2_f32_fn>(dst, 0)(dst, dst->src[0], dst->src[1]);
}

void ggml_cpu_map_custom3_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    op_param_ptr<custom3_f32_fn>(dst, 0)(dst, dst->src[0], dst->src[1], dst->src[2]);
}

void ggml_cpu_map_custom1(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    // Each task makes this call, so the function must write only its own part of dst. Split as
    // block_split does, 10 rows over 4 tasks give blocks of 3: rows 0-2, 3-5, 6-8 and 9.
    op_param_ptr<custom1_fn>(dst, 0)(dst, dst->src[0], params->ith, params->nth,
                                     op_param_ptr<void *>(dst, kUserdataSlot));
}

void ggml_cpu_map_custom2(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    // The tasks share one userdata pointer and may run at the same time, so whatever the function
    // changes through it needs its own synchronisation.
    op_param_ptr<custom2_fn>(dst, 0)(dst, dst->src[0], dst->src[1], params->ith, params->nth,
                                     op_param_ptr<void *>(dst, kUserdataSlot));
}

void ggml_cpu_map_custom3(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    // The function and the user pointer are read afresh from the parameters on each call, so the
    // object behind userdata must stay alive until the graph run ends.
    op_param_ptr<custom3_fn>(dst, 0)(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth,
                                     op_param_ptr<void *>(dst, kUserdataSlot));
}
