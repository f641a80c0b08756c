// The operation table: one row per operation holding what the rest of the library knows about it,
// its name and symbol, the phases it runs, how the planner splits it and what scratch it needs,
// whether the allocator may run it in place, and its CPU kernel with the types that kernel takes.
// The catalogue, the planner, the executor, the CPU dispatcher, the CPU backend and the allocator
// read their facts here, so an operation is described in one place.
//
// A device backend keeps its own columns (its kernel, its support rule) in a table of its own
// beside this one: an array of its own row type, one row per operation in enum order, each row
// naming its operation, checked at compile time with rows_in_order() as this table is. The
// planner columns here describe the CPU executor's split and stay shared with the device hook
// that the executor offers every phase.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml/ggml-impl.h"

namespace lectern::ops {

// How many tasks share a node's work on n threads.
enum class task_rule : uint8_t {
    one,     // a single task
    all,     // one task per thread
    rows,    // one task per row of src0, at most one per thread
    custom,  // the count the custom-operation constructors stored in op_params[2] (-1: one per
             // thread), at most one per thread
    unary,   // by the unary kind in op_params[0] (unary_table)
};

// When worker 0 runs a node of several tasks alone, as it runs single-task nodes: its whole work
// costs less than handing it out to the workers. Every element of the result is computed the
// same way whatever the split, so the bytes are those of a shared run.
enum class inline_rule : uint8_t {
    never,
    small,             // a few thousand elements at most
    small_or_one_row,  // small, or one row: the kernel shares out whole rows, so a single row is
                       // one task's work however many there are
    small_gathered,    // small, unless its rows lie far apart (a transposed write into the value
                       // cache, one element a row): then every row misses the cache, and spread
                       // over the tasks the misses overlap
};

using cpu_kernel_fn = void (*)(const ggml_compute_params * params, ggml_tensor * dst);
// Bytes of the shared work buffer a node needs when n_tasks tasks share it.
using work_size_fn = size_t (*)(const ggml_tensor * node, int n_tasks);
// Whether a backend runs this node (as the backend interface's supports_op).
using supports_fn = bool (*)(const ggml_tensor * node);

// A set of element types, one bit per type.
using type_set = uint32_t;
static_assert(GGML_TYPE_COUNT <= 32, "a type set holds every element type");

constexpr type_set types() { return 0; }
template <typename... More>
constexpr type_set types(ggml_type t, More... more) {
    return (type_set(1) << t) | types(more...);
}

constexpr bool has_type(type_set set, ggml_type t) {
    return static_cast<unsigned>(t) < 32 && ((set >> static_cast<unsigned>(t)) & 1u) != 0;
}

// The CPU backend's columns.
struct cpu_columns {
    cpu_kernel_fn kernel = nullptr;  // null: there is nothing to compute (NONE and the views)
    // The source whose element type the dispatcher checks before the kernel (-1: none), and the
    // types the kernel takes there; any other type, or no source, fails with "false".
    int8_t guard_src = -1;
    type_set guard_types = 0;
    // op_params[0] must be 0 or 1 (the masked flag of the attention kernels), checked first.
    bool flag_param = false;
    // The kernel is handed the COMPUTE phase only.
    bool compute_only = false;
    supports_fn supports = nullptr;  // null: every node of the operation
};

struct op_row {
    ggml_op op;
    const char * name;    // ggml_op_name
    const char * symbol;  // ggml_op_symbol, as the dot writer prints it into record labels
    // Phases run besides COMPUTE.
    bool init = false;
    bool finalize = false;
    task_rule tasks = task_rule::one;
    inline_rule inlined = inline_rule::never;
    work_size_fn work_size = nullptr;  // null: no work buffer
    // The result is a view of src0's memory: the node computes nothing.
    bool view = false;
    // The allocator may give the result the memory of an operand it is the last reader of.
    bool inplace = false;
    cpu_columns cpu;

    constexpr op_row(ggml_op o, const char * n, const char * s) : op(o), name(n), symbol(s) {}

    // Builders for the table below: each returns the row with one more column filled.
    constexpr op_row with_init() const { op_row r = *this; r.init = true; return r; }
    constexpr op_row with_finalize() const { op_row r = *this; r.finalize = true; return r; }
    constexpr op_row split(task_rule t) const { op_row r = *this; r.tasks = t; return r; }
    constexpr op_row inline_when(inline_rule i) const { op_row r = *this; r.inlined = i; return r; }
    constexpr op_row scratch(work_size_fn f) const { op_row r = *this; r.work_size = f; return r; }
    constexpr op_row as_view() const { op_row r = *this; r.view = true; return r; }
    constexpr op_row in_place() const { op_row r = *this; r.inplace = true; return r; }
    constexpr op_row kernel(cpu_kernel_fn f) const { op_row r = *this; r.cpu.kernel = f; return r; }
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

// The kinds of GGML_OP_UNARY.
struct unary_row {
    ggml_unary_op op;
    const char * name;  // ggml_unary_op_name
    task_rule tasks;    // one or all
};

extern const op_row op_table[GGML_OP_COUNT];
extern const unary_row unary_table[GGML_UNARY_OP_COUNT];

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

inline bool is_op(ggml_op op) { return static_cast<unsigned>(op) < GGML_OP_COUNT; }

}  // namespace lectern::ops
