// The v2 forward dispatcher: one phase of one node for one task, handed to its operation's CPU
// kernel after the checks its row in the operation table asks for. Views compute nothing.
#include "core/exec/op_rows.h"
#include "otherarch/ggml_v2/op_table.h"

namespace lectern::v2 {

namespace {

// v2's face of its table, as the shared dispatcher reads it.
struct cpu_face {
    using row = op_row;
    using tensor = ggml_v2_tensor;
    using params = ggml_v2_compute_params;
    static constexpr const auto & rows = op_table;

    static const tensor * operand(const tensor * node, int i) {
        return i == 0 ? node->src0 : i == 1 ? node->src1 : node->opt[i - 2];
    }
    static int type_of(const tensor * t) { return t->type; }
    // The masked flag of the attention kernel, in opt[1].
    static int32_t flag_word(const tensor * node) { return ggml_v2_get_i32_1d(node->opt[1], 0); }
    static void check_flag(int32_t t) { GGML_V2_ASSERT(t == 0 || t == 1); }
    static bool is_compute(const params * p) { return p->type == GGML_V2_TASK_COMPUTE; }
    static void refuse_type() { GGML_V2_ASSERT(false); }
};

constexpr std::array<exec::cpu_dispatcher<cpu_face>::entry_fn, GGML_V2_OP_COUNT> kEntries =
    exec::cpu_dispatcher<cpu_face>::entries();

static_assert(exec::views_compute_nothing(op_table),
              "a view computes nothing, in one task, without scratch, in no phase of its own");
static_assert(exec::kernels_everywhere(op_table) && op_table[0].op == GGML_V2_OP_NONE,
              "every operation but NONE and the views has a kernel entry");
static_assert(exec::guards_well_formed(op_table, 2 + GGML_V2_MAX_OPT),
              "a type guard names one operand and the types allowed there");
static_assert(exec::compute_only_has_no_phases(op_table), "a kernel handed COMPUTE alone has no other phase");

}  // namespace

}  // namespace lectern::v2

extern "C" GGML_V2_API void ggml_v2_compute_forward(struct ggml_v2_compute_params * params,
                                                    struct ggml_v2_tensor * tensor) {
    const unsigned op = static_cast<unsigned>(tensor->op);
    if (op > GGML_V2_OP_COUNT) {
        // Not an operation of this generation: nothing to do.
        return;
    }
    if (op == GGML_V2_OP_COUNT) {
        GGML_V2_ASSERT(false);
    }
    lectern::v2::kEntries[op](params, tensor);
}
