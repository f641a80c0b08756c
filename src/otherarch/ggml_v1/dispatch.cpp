// The v1 forward dispatcher: one phase of one node, for one task, handed to its operation's CPU
// kernel after the checks its row in the operation table asks for. Views compute nothing.
#include "core/exec/op_rows.h"
#include "otherarch/ggml_v1/assert.h"
#include "otherarch/ggml_v1/op_table.h"

namespace lectern::v1 {

namespace {

// v1's face of its table, as the shared dispatcher reads it.
struct cpu_face {
    using row = op_row;
    using tensor = ggml_v1_tensor;
    using params = ggml_v1_compute_params;
    static constexpr const auto & rows = op_table;

    // Operands: src0, src1, then opt[0..3].
    static const tensor * operand(const tensor * node, int i) {
        return i == 0 ? node->src0 : i == 1 ? node->src1 : node->opt[i - 2];
    }
    static int type_of(const tensor * t) { return t->type; }
    // The masked flag of the attention kernel: element 0 of opt[1].
    static int32_t flag_word(const tensor * node) { return ggml_v1_get_i32_1d(node->opt[1], 0); }
    static void check_flag(int32_t t) { GGML_V1_ASSERT(t == 0 || t == 1); }
    static bool is_compute(const params * p) { return p->type == GGML_V1_TASK_COMPUTE; }
    // An operand of a type the kernel does not take, in every phase: "false".
    static void refuse_type() { GGML_V1_ASSERT(false); }
};

constexpr std::array<exec::cpu_dispatcher<cpu_face>::entry_fn, GGML_V1_OP_COUNT> kEntries =
    exec::cpu_dispatcher<cpu_face>::entries();

static_assert(exec::rows_in_order(op_table, GGML_V1_OP_COUNT), "one row per operation, in order");
static_assert(exec::views_compute_nothing(op_table),
              "a view computes nothing, in one task, without scratch, in no phase of its own");
static_assert(exec::kernels_everywhere(op_table) && op_table[0].op == GGML_V1_OP_NONE,
              "every operation but NONE and the views has a kernel entry");
static_assert(exec::guards_well_formed(op_table, 2 + GGML_V1_MAX_OPT),
              "a type guard names one operand and the types allowed there");
static_assert(exec::compute_only_has_no_phases(op_table), "a kernel handed COMPUTE alone has no other phase");

}  // namespace

}  // namespace lectern::v1

extern "C" GGML_V1_API void ggml_v1_compute_forward(struct ggml_v1_compute_params * params,
                                                   struct ggml_v1_tensor * tensor) {
    const unsigned op = static_cast<unsigned>(tensor->op);
    if (op > GGML_V1_OP_COUNT) {
        // Not an operation: nothing to do.
        return;
    }
    if (op == GGML_V1_OP_COUNT) {
        GGML_V1_ASSERT(false);
    }
    lectern::v1::kEntries[op](params, tensor);
}
