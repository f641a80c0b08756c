// The operation table every tensor-library generation keeps, and the CPU dispatcher built from it.
//
// A generation describes each of its operations in one row (name, symbol, the phases it runs
// besides COMPUTE, how the planner splits it, the scratch it needs, whether it is a view or may
// run in place, its CPU kernel and the operand types that kernel takes). The rows stand in a
// constant array, one per operation in enum order, so a reader that names its operation reads a
// column at compile time. Nothing here knows a record: the row is a template over the
// generation's operation enum, tensor record and kernel signature, and the dispatcher asks the
// generation's face for the few things that need a record (where operand i is, the flag word of
// the attention kernels, whether a task runs the COMPUTE phase, how a refused type fails).
//
// A device backend keeps its own columns in a table of device_row beside the generation's, one
// row per operation in the same order, checked with rows_in_order() as the CPU table is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/exec/plan_rules.h"

namespace lectern::exec {

// A set of element types, one bit per type.
using type_set = uint32_t;

constexpr type_set types() { return 0; }
template <typename T, typename... More>
constexpr type_set types(T t, More... more) {
    return (type_set(1) << static_cast<unsigned>(t)) | types(more...);
}

constexpr bool has_type(type_set set, int t) {
    return static_cast<unsigned>(t) < 32 && ((set >> static_cast<unsigned>(t)) & 1u) != 0;
}

// The CPU columns of a row. Kernel is the generation's kernel signature (a function pointer
// type); Tensor its tensor record.
template <typename Kernel, typename Tensor>
struct cpu_columns {
    using supports_fn = bool (*)(const Tensor * node);

    Kernel kernel = nullptr;         // null: there is nothing to compute (NONE and the views)
    supports_fn supports = nullptr;  // null: every node of the operation
    // The operand whose element type the dispatcher checks before the kernel (-1: none), and the
    // types the kernel takes there; any other type, or no operand, is refused.
    type_set guard_types = 0;
    int8_t guard_src = -1;
    // The flag word (0 or 1, the masked flag of the attention kernels) is checked first.
    bool flag_param = false;
    // The kernel is handed the COMPUTE phase only.
    bool compute_only = false;
    // Set with the kernel: a test of the pointer itself is no constant expression in a build
    // that checks null pointers (-fsanitize=null).
    bool has_kernel = false;
};

// One operation. The columns the executor and the dispatcher read for every node come first,
// and a row fills one cache line.
template <typename Op, typename Tensor, typename Kernel>
struct alignas(64) op_row {
    using op_type = Op;
    using tensor_type = Tensor;
    using kernel_fn = Kernel;
    // Bytes of the shared work buffer a node needs when n_tasks tasks share it.
    using work_size_fn = size_t (*)(const Tensor * node, int n_tasks);
    using supports_fn = typename cpu_columns<Kernel, Tensor>::supports_fn;

    Op op;
    task_rule tasks = task_rule::one;
    inline_rule inlined = inline_rule::never;
    // Phases run besides COMPUTE.
    bool init = false;
    bool finalize = false;
    cpu_columns<Kernel, Tensor> cpu;
    work_size_fn work_size = nullptr;  // null: no work buffer
    const char * name;                 // the operation's name
    const char * symbol;               // its symbol, as the dot writer prints it into record labels
    // The result is a view of its operand's memory: the node computes nothing.
    bool view = false;
    // The allocator may give the result the memory of an operand it is the last reader of.
    bool inplace = false;

    constexpr op_row(Op o, const char * n, const char * s) : op(o), name(n), symbol(s) {}

    // Builders for the table: each returns the row with one more column filled.
    constexpr op_row with_init() const { op_row r = *this; r.init = true; return r; }
    constexpr op_row with_finalize() const { op_row r = *this; r.finalize = true; return r; }
    constexpr op_row split(task_rule t) const { op_row r = *this; r.tasks = t; return r; }
    constexpr op_row split_all() const { return split(task_rule::all); }
    constexpr op_row inline_when(inline_rule i) const { op_row r = *this; r.inlined = i; return r; }
    constexpr op_row inline_small() const { return inline_when(inline_rule::small); }
    constexpr op_row scratch(work_size_fn f) const { op_row r = *this; r.work_size = f; return r; }
    constexpr op_row as_view() const { op_row r = *this; r.view = true; return r; }
    constexpr op_row in_place() const { op_row r = *this; r.inplace = true; return r; }
    constexpr op_row kernel(Kernel f) const { op_row r = *this; r.cpu.kernel = f; r.cpu.has_kernel = true; return r; }
    constexpr op_row takes(int src, type_set t) const {
        op_row r = *this;
        r.cpu.guard_src = static_cast<int8_t>(src);
        r.cpu.guard_types = t;
        return r;
    }
    constexpr op_row flag_param() const { op_row r = *this; r.cpu.flag_param = true; return r; }
    constexpr op_row compute_only() const { op_row r = *this; r.cpu.compute_only = true; return r; }
    constexpr op_row cpu_supports(supports_fn f) const { op_row r = *this; r.cpu.supports = f; return r; }
};

// A device backend's columns of one operation: whether its dispatch knows the operation, the
// entry that runs a node of it on the device, and which nodes the entry takes.
template <typename Op, typename Entry, typename Supports>
struct device_row {
    Op op;
    // The dispatch has an entry for the operation (its rules of placement apply).
    bool listed = false;
    Entry entry = nullptr;        // null: no device code yet
    Supports supports = nullptr;  // null with an entry: every node of the operation

    constexpr device_row(Op o) : op(o) {}
    constexpr device_row runs(Entry e, Supports s = nullptr) const {
        device_row r = *this;
        r.listed = true;
        r.entry = e;
        r.supports = s;
        return r;
    }
    constexpr device_row pending() const {
        device_row r = *this;
        r.listed = true;
        return r;
    }
};

// True when a table has one row per value below count, in order, each naming its own value.
template <typename Row, size_t N>
constexpr bool rows_in_order(const Row (&rows)[N], size_t count) {
    if (N != count) {
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        if (static_cast<size_t>(rows[i].op) != i) {
            return false;
        }
    }
    return true;
}

// ---- what every row of a CPU table must satisfy ----

// A view computes nothing, in one task, without scratch, in no phase of its own.
template <typename Row, size_t N>
constexpr bool views_compute_nothing(const Row (&rows)[N]) {
    for (const Row & r : rows) {
        if (r.view && (r.cpu.has_kernel || r.tasks != task_rule::one || r.work_size != nullptr || r.inplace ||
                       r.init || r.finalize)) {
            return false;
        }
    }
    return true;
}

// Every operation but the empty one (row 0) and the views has a CPU kernel.
template <typename Row, size_t N>
constexpr bool kernels_everywhere(const Row (&rows)[N]) {
    for (size_t i = 1; i < N; ++i) {
        if (!rows[i].cpu.has_kernel && !rows[i].view) {
            return false;
        }
    }
    return true;
}

// A type guard names one operand below max_src and the types allowed there.
template <typename Row, size_t N>
constexpr bool guards_well_formed(const Row (&rows)[N], int max_src) {
    for (const Row & r : rows) {
        if ((r.cpu.guard_src < 0) != (r.cpu.guard_types == 0) || r.cpu.guard_src >= max_src) {
            return false;
        }
    }
    return true;
}

// Only a node of several tasks can be run inline.
template <typename Row, size_t N>
constexpr bool inline_only_when_split(const Row (&rows)[N]) {
    for (const Row & r : rows) {
        if (r.inlined != inline_rule::never && r.tasks == task_rule::one) {
            return false;
        }
    }
    return true;
}

// A kernel handed COMPUTE alone has no other phase.
template <typename Row, size_t N>
constexpr bool compute_only_has_no_phases(const Row (&rows)[N]) {
    for (const Row & r : rows) {
        if (r.cpu.compute_only && (r.init || r.finalize)) {
            return false;
        }
    }
    return true;
}

// ---- the CPU dispatcher ----
//
// G is the generation's face of its table:
//   using row = op_row<...>; using tensor; using params   its row, tensor record, task parameters
//   static constexpr const row (&rows)[N]                  the table (N operations)
//   static const tensor * operand(const tensor *, int i)  operand i of a node (null: none)
//   static int type_of(const tensor *)                    an operand's element type
//   static int32_t flag_word(const tensor *)              the masked flag of the attention kernels
//   static bool is_compute(const params *)                the task runs the COMPUTE phase
//   static void refuse_type()                             an operand of a type the kernel does not
//                                                         take: the generation's assertion path
//                                                         (if it returns, the kernel runs)
//   static void check_flag(int32_t t)                     fails unless t is 0 or 1
// The kernel of a row is called as kernel(params, node).
template <typename G>
struct cpu_dispatcher {
    using row = typename G::row;
    using tensor = typename G::tensor;
    using params = typename G::params;
    using entry_fn = void (*)(params *, tensor *);
    static constexpr size_t op_count = sizeof(G::rows) / sizeof(G::rows[0]);

    // The entry of operation I, made from its row at compile time: the flag word, then the
    // operand type, then the phase, then the kernel. A row that asks for no check costs nothing
    // on the way to its kernel.
    template <size_t I>
    static void entry(params * p, tensor * node) {
        constexpr const auto & cpu = G::rows[I].cpu;
        if constexpr (cpu.flag_param) {
            G::check_flag(G::flag_word(node));
        }
        if constexpr (cpu.guard_src >= 0) {
            const tensor * src = G::operand(node, cpu.guard_src);
            if (src == nullptr || !has_type(cpu.guard_types, G::type_of(src))) {
                refuse<I>(p, node);
                return;
            }
        }
        run<I>(p, node);
    }

    static constexpr std::array<entry_fn, op_count> entries() { return make(std::make_index_sequence<op_count>{}); }

  private:
    template <size_t I>
    static inline void run(params * p, tensor * node) {
        constexpr const auto & cpu = G::rows[I].cpu;
        if constexpr (cpu.compute_only) {
            if (!G::is_compute(p)) {
                return;
            }
        }
        if constexpr (cpu.has_kernel) {
            cpu.kernel(p, node);
        }
    }

    // Kept out of the entry, so the entry's way to the kernel saves nothing.
    template <size_t I>
    [[gnu::noinline, gnu::cold]] static void refuse(params * p, tensor * node) {
        G::refuse_type();
        run<I>(p, node);
    }

    template <size_t... I>
    static constexpr std::array<entry_fn, sizeof...(I)> make(std::index_sequence<I...>) {
        return {&entry<I>...};
    }
};

}  // namespace lectern::exec
