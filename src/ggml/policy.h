// The current library's side of the record-level code shared by the generations (core/tensor):
// its records, its context state, the services the constructors and graphs take from it, and its
// constants. The kernel side (failure report, half table, type numbers) is the CPU policy it
// extends.
#pragma once

#include <utility>

#include "core/tensor/opcode.h"
#include "core/tensor/policy_check.h"
#include "ggml/cpu/policy.h"
#include "ggml/ggml-impl.h"

namespace lectern::ggml {

// The type-traits table (types.cpp), indexed by type.
extern const ggml_type_traits_t type_traits[GGML_TYPE_COUNT];

struct policy : cpu::ggml_policy {
    // ---- records ----
    using tensor = ggml_tensor;
    using context = ggml_context;
    using object = ggml_object;
    using cgraph = ggml_cgraph;
    using hash_set = ggml_hash_set;
    using init_params = ggml_init_params;
    using scratch = ggml_scratch;

    // ---- constants ----
    static constexpr const char * fn_prefix = "ggml_";
    static constexpr size_t mem_align = GGML_MEM_ALIGN;
    static constexpr int max_dims = GGML_MAX_DIMS;
    static constexpr int max_src = GGML_MAX_SRC;
    static constexpr ggml_object_type object_tensor = GGML_OBJECT_TENSOR;
    static constexpr ggml_object_type object_graph = GGML_OBJECT_GRAPH;
    static constexpr ggml_backend_type backend_cpu = GGML_BACKEND_CPU;
    static constexpr int default_graph_size = GGML_DEFAULT_GRAPH_SIZE;
    static constexpr int unary_op_count = GGML_UNARY_OP_COUNT;  // kinds 0 .. 11

    // ---- state (context.cpp) ----
    static auto & slots() { return g_state.contexts; }
    static void first_init();

    // The traits of a type, unchecked as ggml_type_size and ggml_blck_size are: tensor creation
    // asks for them on every tensor, so this is a reference into the table, not a checked copy.
    static const ggml_type_traits_t & traits(int type) { return type_traits[type]; }

    // ---- the services of its contexts ----
    static tensor * new_tensor_impl(context * ctx, ggml_type type, int n_dims, const int64_t * ne, tensor * view_src,
                                    size_t view_offs) {
        return ggml_new_tensor_impl(ctx, type, n_dims, ne, view_src, view_offs);
    }
    static tensor * dup_tensor(context * ctx, const tensor * src) { return ggml_dup_tensor(ctx, src); }
    static tensor * view_tensor(context * ctx, tensor * src) { return ggml_view_tensor(ctx, src); }
    template <typename... A>
    static tensor * format_name(tensor * t, const char * fmt, A... args) {
        return ggml_format_name(t, fmt, args...);
    }
    static object * new_object(context * ctx, ggml_object_type type, size_t size) {
        return ggml_new_object(ctx, type, size);
    }
    static tensor * set_zero(tensor * t) { return ggml_set_zero(t); }
};

static_assert(core::tensor::record_policy_complete<policy>());

}  // namespace lectern::ggml
