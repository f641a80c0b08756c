// The CPU forward dispatcher: hands one node, for one task and phase, to its operation's kernel,
// after the checks the operation table's CPU columns ask for.
#include "ggml/compute.h"
#include "ggml/cpu/kernel.h"
#include "ggml/op_table.h"

namespace {

inline bool is_one_of(const ggml_tensor * t, lectern::ops::type_set types) {
    return t && lectern::ops::has_type(types, t->type);
}

}  // namespace

void ggml_compute_node_cpu(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    GGML_ASSERT(params);
    GGML_ASSERT(tensor->src[0] == NULL || tensor->src[0]->backend == GGML_BACKEND_CPU);
    GGML_ASSERT(tensor->src[1] == NULL || tensor->src[1]->backend == GGML_BACKEND_CPU);

    if (!lectern::ops::is_op(tensor->op)) {
        GGML_ASSERT(false);
        return;
    }
    const lectern::ops::cpu_columns & cpu = lectern::ops::op_table[tensor->op].cpu;
    if (cpu.flag_param) {
        const int32_t t = tensor->op_params[0];
        GGML_ASSERT(t == 0 || t == 1);
    }
    if (cpu.guard_src >= 0) {
        GGML_REQUIRE(is_one_of(tensor->src[cpu.guard_src], cpu.guard_types));
    }
    if (cpu.kernel == nullptr || (cpu.compute_only && params->type != GGML_TASK_COMPUTE)) {
        return;
    }
    cpu.kernel(params, tensor);
}
