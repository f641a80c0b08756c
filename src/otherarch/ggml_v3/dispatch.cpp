// The v3 forward dispatcher: one phase of one node, for one task, handed to its operation's CPU
// kernel after the entry checks and the type test its row in the operation table asks for. Views
// compute nothing.
#include "core/exec/op_rows.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"
#include "otherarch/ggml_v3/op_table.h"

namespace lectern::v3 {

namespace {

// v3's face of its table, as the shared dispatcher reads it.
struct cpu_face {
    using row = op_row;
    using tensor = ggml_v3_tensor;
    using params = ggml_v3_compute_params;
    static constexpr const auto & rows = op_table;

    static const tensor * operand(const tensor * node, int i) { return node->src[i]; }
    static int type_of(const tensor * t) { return t->type; }
    static int32_t flag_word(const tensor * node) { return node->op_params[0]; }
    static void check_flag(int32_t t) { GGML_V3_ASSERT(t == 0 || t == 1); }
    static bool is_compute(const params * p) { return p->type == GGML_V3_TASK_COMPUTE; }
    // An operand of a type the kernel does not take, in every phase: "false".
    static void refuse_type() { GGML_V3_ASSERT(false); }
};

constexpr std::array<exec::cpu_dispatcher<cpu_face>::entry_fn, GGML_V3_OP_COUNT> kEntries =
    exec::cpu_dispatcher<cpu_face>::entries();

static_assert(exec::views_compute_nothing(op_table),
              "a view computes nothing, in one task, without scratch, in no phase of its own");
static_assert(exec::kernels_everywhere(op_table) && op_table[0].op == GGML_V3_OP_NONE,
              "every operation but NONE and the views has a kernel entry");
static_assert(exec::guards_well_formed(op_table, GGML_V3_MAX_SRC),
              "a type guard names one source and the types allowed there");
static_assert(exec::inline_only_when_split(op_table), "only a node of several tasks can be run inline");
static_assert(exec::compute_only_has_no_phases(op_table), "a kernel handed COMPUTE alone has no other phase");

}  // namespace

}  // namespace lectern::v3

void ggml_v3_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    GGML_V3_ASSERT(tensor->src[0] == NULL || tensor->src[0]->backend == GGML_V3_BACKEND_CPU);
    GGML_V3_ASSERT(tensor->src[1] == NULL || tensor->src[1]->backend == GGML_V3_BACKEND_CPU);
    const unsigned op = static_cast<unsigned>(tensor->op);
    if (op > GGML_V3_OP_COUNT) {
        // Not an operation: nothing to do.
        return;
    }
    if (op == GGML_V3_OP_COUNT) {
        GGML_V3_ASSERT(false);
    }
    lectern::v3::kEntries[op](params, tensor);
}
