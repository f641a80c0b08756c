// The v3 forward dispatcher: one phase of one node, for one task, handed to its operation's CPU
// kernel after the entry checks and the type test its row in the operation table asks for. Views
// compute nothing.
#include <array>
#include <utility>

#include "otherarch/ggml_v3/ggml_v3-impl.h"
#include "otherarch/ggml_v3/op_table.h"

namespace lectern::v3 {

namespace {

template <size_t I>
inline void run_kernel(ggml_v3_compute_params * params, ggml_v3_tensor * tensor) {
    constexpr const op_row & row = op_table[I];
    if constexpr (row.compute_only) {
        if (params->type != GGML_V3_TASK_COMPUTE) {
            return;
        }
    }
    if constexpr (row.has_kernel) {
        row.kernel(params, tensor);
    }
}

// An operand of a type the kernel does not take, in every phase: "false". Out of the entry's way.
[[gnu::noinline, gnu::cold]] void refuse_type() { GGML_V3_ASSERT(false); }

template <size_t I>
void cpu_entry(ggml_v3_compute_params * params, ggml_v3_tensor * tensor) {
    constexpr const op_row & row = op_table[I];
    if constexpr (row.flag_param) {
        const int32_t t = tensor->op_params[0];
        GGML_V3_ASSERT(t == 0 || t == 1);
    }
    if constexpr (row.guard_src >= 0) {
        const ggml_v3_tensor * src = tensor->src[row.guard_src];
        if (src == nullptr || !has_type(row.guard_types, src->type)) {
            refuse_type();
        }
    }
    run_kernel<I>(params, tensor);
}

using cpu_entry_fn = void (*)(ggml_v3_compute_params *, ggml_v3_tensor *);

template <size_t... I>
constexpr std::array<cpu_entry_fn, sizeof...(I)> make_entries(std::index_sequence<I...>) {
    return {&cpu_entry<I>...};
}

constexpr std::array<cpu_entry_fn, GGML_V3_OP_COUNT> kEntries = make_entries(std::make_index_sequence<GGML_V3_OP_COUNT>{});

constexpr bool every_row(bool (*holds)(const op_row &)) {
    for (const op_row & r : op_table) {
        if (!holds(r)) return false;
    }
    return true;
}

static_assert(every_row([](const op_row & r) {
                  return !r.view || (!r.has_kernel && r.tasks == task_rule::one && r.work_size == nullptr && !r.init &&
                                     !r.finalize);
              }),
              "a view computes nothing, in one task, without scratch, in no phase of its own");
static_assert(every_row([](const op_row & r) { return r.has_kernel || r.view || r.op == GGML_V3_OP_NONE; }),
              "every operation but NONE and the views has a kernel entry");
static_assert(every_row([](const op_row & r) { return r.inlined == inline_rule::never || r.tasks != task_rule::one; }),
              "only a node of several tasks can be run inline");
static_assert(every_row([](const op_row & r) { return !r.compute_only || (!r.init && !r.finalize); }),
              "a kernel handed COMPUTE alone has no other phase");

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
