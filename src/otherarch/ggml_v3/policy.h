// The v3 generation's policy: everything the shared templates of src/core need to know to act as
// this generation, in one place. Shared code is written once, over a policy parameter P; the v3
// library instantiates it with lectern::v3::policy and the current library with its own policy.
//
// What the policy holds, by group:
//   records      tensor, context, object, init_params, scratch, compute_params, traits_record:
//                the v3 records the templates read and write (same field names as every
//                generation's, same layout as the current library's).
//   constants    fn_prefix (messages name a function as fn_prefix + its stem: "ggml_v3_new_object"),
//                mem_align, max_dims, max_src, max_contexts, the object kinds, backend_cpu, and the
//                type numbers the templates branch on (F32, F16, Q4_0, ..., I32, type_count).
//   state        slots() (the 64 context slots), first_init() (the one-time work of the first
//                context), numa() (the NUMA record the executor pins its workers by); the lock
//                of ggml_v3_init and ggml_v3_free and the first-init flag are
//                core::tensor::pool_state<policy>'s.
//   tables       h2f (ggml_v3_table_f32_f16), f2h (round to nearest even), the activation
//                tables exp_f16, gelu_f16, gelu_quick_f16, silu_f16, and traits(type): the v3
//                type-traits record of a type (a reference into the constant table).
//   orders       rms_sum_in_order, softmax_sum_in_order, rope_angle_cache: the summation orders
//                and the angle table in which v3's kernels differ from the current library's
//                (core/kernels/orders.h).
//   creation     new_tensor_impl, dup_tensor, view_tensor, format_name, new_object, set_zero: the
//                v3 functions the operation constructors and graphs make their tensors with.
//   sink         fail(line, cond): the fatal assertion. Shared code states each condition once,
//                in the current library's spelling; fail() prints it in v3's ("ggml_nbytes"
//                becomes "ggml_v3_nbytes", "GGML_MEM_ALIGN" "GGML_V3_MEM_ALIGN") under
//                "GGML_V3_ASSERT: otherarch/ggml_v3.c:<line>: ".
//   adapters     view_of(tensor) and task_of(params): what a record-free kernel body of
//                core/kernels takes, made from the v3 records.
//   layouts      core_layout(type): every v3 type is stored in core's block layout of its name.
//
// The header ends with the checklists of core/kernels/policy_check.h and
// core/tensor/policy_check.h: a member the shared code needs and this policy lacks (or misspells)
// stops the build, naming it; nothing falls back to another generation's behaviour.
//
// Members are static, so the hot paths make no indirect call. Where v3 and the
// current library differ in a rule, the difference is a member here and the shared code asks for
// it; a member is added when the first shared template needs it.
#pragma once

#include <cstdint>

#include "core/fp16.h"
#include "core/kernels/policy_check.h"
#include "core/kernels/view.h"
#include "core/tensor/policy_check.h"
#include "core/tensor/pool.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace lectern::v3 {

// The v3 type-traits table (types.cpp), indexed by type.
extern const ggml_v3_type_traits_t type_traits[GGML_V3_TYPE_COUNT];

// Writes cond in v3's spelling into buf (identifiers starting "ggml_", "GGML_", "gguf_" or "GGUF_" take the "v3"
// part; text already in v3's spelling stays as it is) and returns buf.
const char * v3_spelling(const char * cond, char * buf, size_t size);

struct policy {
    // ---- records ----
    using tensor = ggml_v3_tensor;
    using context = ggml_v3_context;
    using object = ggml_v3_object;
    using init_params = ggml_v3_init_params;
    using scratch = ggml_v3_scratch;
    using compute_params = ggml_v3_compute_params;
    using traits_record = ggml_v3_type_traits_t;
    using cgraph = ggml_v3_cgraph;      // graphs (core/tensor/graph.h)
    using hash_set = ggml_v3_hash_set;  // their visited-tensor sets

    // ---- constants ----
    static constexpr const char * fn_prefix = "ggml_v3_";
    static constexpr const char * assert_prefix = "GGML_V3_ASSERT";
    static constexpr const char * assert_file = "otherarch/ggml_v3.c";
    static constexpr size_t mem_align = GGML_V3_MEM_ALIGN;
    static constexpr int max_dims = GGML_V3_MAX_DIMS;
    static constexpr int max_src = GGML_V3_MAX_SRC;
    static constexpr int max_contexts = GGML_V3_MAX_CONTEXTS;
    static constexpr ggml_v3_object_type object_tensor = GGML_V3_OBJECT_TENSOR;
    static constexpr ggml_v3_object_type object_graph = GGML_V3_OBJECT_GRAPH;
    static constexpr ggml_v3_object_type object_work_buffer = GGML_V3_OBJECT_WORK_BUFFER;
    static constexpr ggml_v3_backend_type backend_cpu = GGML_V3_BACKEND_CPU;

    static constexpr int F32 = GGML_V3_TYPE_F32;
    static constexpr int F16 = GGML_V3_TYPE_F16;
    static constexpr int Q4_0 = GGML_V3_TYPE_Q4_0;
    static constexpr int Q4_1 = GGML_V3_TYPE_Q4_1;
    static constexpr int Q5_0 = GGML_V3_TYPE_Q5_0;
    static constexpr int Q5_1 = GGML_V3_TYPE_Q5_1;
    static constexpr int Q8_0 = GGML_V3_TYPE_Q8_0;
    static constexpr int Q8_1 = GGML_V3_TYPE_Q8_1;
    static constexpr int Q2_K = GGML_V3_TYPE_Q2_K;
    static constexpr int Q3_K = GGML_V3_TYPE_Q3_K;
    static constexpr int Q4_K = GGML_V3_TYPE_Q4_K;
    static constexpr int Q5_K = GGML_V3_TYPE_Q5_K;
    static constexpr int Q6_K = GGML_V3_TYPE_Q6_K;
    static constexpr int Q8_K = GGML_V3_TYPE_Q8_K;
    static constexpr int IQ2_XXS = GGML_V3_TYPE_IQ2_XXS;
    static constexpr int IQ2_XS = GGML_V3_TYPE_IQ2_XS;
    static constexpr int I8 = GGML_V3_TYPE_I8;
    static constexpr int I16 = GGML_V3_TYPE_I16;
    static constexpr int I32 = GGML_V3_TYPE_I32;
    static constexpr int type_count = GGML_V3_TYPE_COUNT;
    // The unary kinds of this generation, 0 .. 9; the constructor refuses the others.
    static constexpr int unary_op_count = GGML_V3_UNARY_OP_SILU + 1;
    static constexpr int default_graph_size = GGML_V3_DEFAULT_GRAPH_SIZE;

    // ---- state ----
    static auto & slots() { return g_v3_state.contexts; }
    static void first_init();  // context.cpp
    static ggml_v3_numa_nodes & numa() { return g_v3_state.numa; }

    // ---- tables ----
    static float h2f(uint16_t h) { return ggml_v3_table_f32_f16[h]; }
    static uint16_t f2h(float f) { return core::fp32_to_fp16(f); }
    static uint16_t exp_f16(uint16_t h) { return ggml_v3_table_exp_f16[h]; }
    static uint16_t gelu_f16(uint16_t h) { return ggml_v3_table_gelu_f16[h]; }
    static uint16_t gelu_quick_f16(uint16_t h) { return ggml_v3_table_gelu_quick_f16[h]; }
    static uint16_t silu_f16(uint16_t h) { return ggml_v3_table_silu_f16[h]; }
    // Unchecked: the type must be one of the 21 values (ggml_v3_internal_get_type_traits checks).
    static const traits_record & traits(int type) { return v3::type_traits[type]; }
    // A block-quantized storage type (with a dequantizer), as opposed to q8_1 and q8_K.
    static bool is_block_storage(int type) { return traits(type).is_quantized && traits(type).to_float != nullptr; }

    // ---- orders the kernels follow (core/kernels/orders.h) ----
    // The RMS norm and the soft-max add their terms in one double accumulator, in index order.
    static constexpr bool rms_sum_in_order = true;
    static constexpr bool softmax_sum_in_order = true;
    // The rotary kernels compute the angles of every row anew; no table of angles is kept.
    static constexpr bool rope_angle_cache = false;

    // ---- tensor creation, as the constructors and graphs (core/tensor/ops_*.h, graph.h) take it ----
    static tensor * new_tensor_impl(context * ctx, ggml_v3_type type, int n_dims, const int64_t * ne,
                                    tensor * view_src, size_t view_offs) {
        return ggml_v3_new_tensor_impl(ctx, type, n_dims, ne, view_src, view_offs);
    }
    static tensor * dup_tensor(context * ctx, const tensor * src) { return ggml_v3_dup_tensor(ctx, src); }
    static tensor * view_tensor(context * ctx, tensor * src) { return ggml_v3_view_tensor(ctx, src); }
    template <typename... A>
    static tensor * format_name(tensor * t, const char * fmt, A... args) {
        return core::tensor::format_name(t, fmt, args...);
    }
    static object * new_object(context * ctx, ggml_v3_object_type type, size_t size) {
        return ggml_v3_new_object(ctx, type, size);
    }
    static tensor * set_zero(tensor * t) { return ggml_v3_set_zero(t); }

    // ---- the planner's constants (core/exec/plan_rules.h) ----
    // At most 4 tasks ever work on a soft-max.
    static constexpr int max_row_tasks = 4;
    static constexpr int unary_kinds = unary_op_count;
    // GELU, GELU_QUICK and SILU are split over every thread, the other kinds run as one task.
    static constexpr bool unary_all(int kind) { return kind >= GGML_V3_UNARY_OP_GELU; }
    static constexpr bool mul_mat_id_spare_copy = false;

    // ---- layouts ----
    // Every v3 type is stored in core's block layout of its name: core's hand-written kernels
    // run on all of them.
    static constexpr bool core_layout(int type) { return type >= 0 && type < type_count; }

    // ---- what the kernels take ----
    // The iq2 formats have no quantizer here (their from_float writes nothing): copying or adding
    // into them is refused, naming the type.
    static constexpr bool unwritable(int type) { return type == IQ2_XXS || type == IQ2_XS; }
    // Copies convert from f16 and f32 only.
    static constexpr bool dup_dequantizes = false;
    // ADD1 on q8_1 (which has no dequantizer) is refused with "false", like every type it does
    // not take.
    static constexpr bool add1_takes_q8_1 = false;

    // ---- sink ----
    [[noreturn]] static void fail(int line, const char * cond);

    // ---- adapters ----
    static kernels::view view_of(const tensor * t) { return core::tensor::as_view(t); }
    static kernels::task task_of(const compute_params * p) {
        return {p->ith, p->nth, (kernels::phase)p->type, p->wsize, p->wdata};
    }
};

static_assert(kernels::kernel_policy_complete<policy>());
static_assert(core::tensor::record_policy_complete<policy>());

}  // namespace lectern::v3
