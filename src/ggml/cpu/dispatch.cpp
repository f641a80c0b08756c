// The CPU forward dispatcher: hands one node, for one task and phase, to its operation's kernel,
// after the checks the operation table's CPU columns ask for.
#include <array>
#include <utility>

#include "ggml/compute.h"
#include "ggml/op_table.h"

namespace {

using lectern::ops::op_table;

inline bool is_one_of(const ggml_tensor * t, lectern::ops::type_set types) {
    return t && lectern::ops::has_type(types, t->type);
}

// The entry of operation I, made from its row at compile time: the flag parameter, then the
// operand type, then the phase, then the kernel. A row that asks for no check costs nothing on
// the way to its kernel.
template <size_t I>
inline void run_kernel(ggml_compute_params * params, ggml_tensor * tensor) {
    constexpr const lectern::ops::cpu_columns & cpu = op_table[I].cpu;
    if constexpr (cpu.compute_only) {
        if (params->type != GGML_TASK_COMPUTE) {
            return;
        }
    }
    if constexpr (cpu.has_kernel) {
        cpu.kernel(params, tensor);
    }
}

// An operand of a type the kernel does not take: the assertion path with the text "false". Kept
// out of the entry, so the entry's way to the kernel saves nothing.
template <size_t I>
[[gnu::noinline, gnu::cold]] void refuse_type(ggml_compute_params * params, ggml_tensor * tensor) {
    GGML_ASSERT(false);
    run_kernel<I>(params, tensor);
}

template <size_t I>
void cpu_entry(ggml_compute_params * params, ggml_tensor * tensor) {
    constexpr const lectern::ops::cpu_columns & cpu = op_table[I].cpu;
    if constexpr (cpu.flag_param) {
        const int32_t t = tensor->op_params[0];
        GGML_ASSERT(t == 0 || t == 1);
    }
    if constexpr (cpu.guard_src >= 0) {
        if (!is_one_of(tensor->src[cpu.guard_src], cpu.guard_types)) {
            refuse_type<I>(params, tensor);
            return;
        }
    }
    run_kernel<I>(params, tensor);
}

using cpu_entry_fn = void (*)(ggml_compute_params *, ggml_tensor *);

template <size_t... I>
constexpr std::array<cpu_entry_fn, sizeof...(I)> make_cpu_entries(std::index_sequence<I...>) {
    return {&cpu_entry<I>...};
}

constexpr std::array<cpu_entry_fn, GGML_OP_COUNT> kCpuEntries =
    make_cpu_entries(std::make_index_sequence<GGML_OP_COUNT>{});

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
