// The CPU forward dispatcher: hands one node, for one task and phase, to its operation's kernel,
// after the checks the operation table's CPU columns ask for.
#include "core/exec/op_rows.h"
#include "ggml/compute.h"
#include "ggml/op_table.h"

namespace {

// The current library's face of its table, as the shared dispatcher reads it.
struct cpu_face {
    using row = lectern::ops::op_row;
    using tensor = ggml_tensor;
    using params = ggml_compute_params;
    static constexpr const auto & rows = lectern::ops::op_table;

    static const tensor * operand(const tensor * node, int i) { return node->src[i]; }
    static int type_of(const tensor * t) { return t->type; }
    static int32_t flag_word(const tensor * node) { return node->op_params[0]; }
    static void check_flag(int32_t t) { GGML_ASSERT(t == 0 || t == 1); }
    static bool is_compute(const params * p) { return p->type == GGML_TASK_COMPUTE; }
    // An operand of a type the kernel does not take: the assertion path with the text "false".
    static void refuse_type() { GGML_ASSERT(false); }
};

using dispatcher = lectern::exec::cpu_dispatcher<cpu_face>;

constexpr std::array<dispatcher::entry_fn, GGML_OP_COUNT> kCpuEntries = dispatcher::entries();

}  // namespace

void ggml_compute_node_cpu(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    GGML_ASSERT(params);
    GGML_ASSERT(tensor->src[0] == NULL || tensor->src[0]->backend == GGML_BACKEND_CPU);
    GGML_ASSERT(tensor->src[1] == NULL || tensor->src[1]->backend == GGML_BACKEND_CPU);

    if (!lectern::ops::is_op(tensor->op)) {
        GGML_ASSERT(false);
        return;
    }
    kCpuEntries[tensor->op](params, tensor);
}
