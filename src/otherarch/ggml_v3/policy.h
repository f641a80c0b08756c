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
//   periphery    a struct of its own over the policy: what the graph-file, GGUF, differentiation
//                and optimiser templates take (the public functions they call, the names their
//                messages print, the GGUF and optimiser records).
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
#include "core/tensor/opt.h"
#include "core/tensor/policy_check.h"
#include "core/tensor/pool.h"
#include "ggml/file_replace.h"
#include "ggml_v3.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"
#include "otherarch/ggml_v3/vec.h"

struct gguf_v3_context;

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

// ---- what the graph-file, GGUF, differentiation and optimiser code (core/tensor/graph_file.h,
// gguf.h, backward.h, opt.h) takes beyond the policy: the public functions it calls, the names its
// messages print, and its records for GGUF and the optimiser ----
struct periphery : policy {
    using cplan = ggml_v3_cplan;
    using gguf_record = ::gguf_v3_context;
    using gguf_params = gguf_v3_init_params;

    using file_replacement = lectern::files::replacement;  // writers put a file in place once complete

    // ---- names the listings, drawings and messages print ----
    static const char * type_name(int type) { return ggml_v3_type_name((ggml_v3_type)type); }
    static const char * op_name(int op) { return ggml_v3_op_name((ggml_v3_op)op); }
    static const char * op_symbol(int op) { return ggml_v3_op_symbol((ggml_v3_op)op); }
    static constexpr int op_count = GGML_V3_OP_COUNT;
    static constexpr int max_name = GGML_V3_MAX_NAME;
    static constexpr int max_op_params = GGML_V3_MAX_OP_PARAMS;
    static constexpr int max_params = GGML_V3_MAX_PARAMS;
    static bool is_view_op(int op);  // by the operation table (types.cpp)

    // graph files
    static constexpr uint32_t file_magic = GGML_V3_FILE_MAGIC;
    static constexpr uint32_t file_version = GGML_V3_FILE_VERSION;
    static constexpr const char * export_fn = "ggml_v3_graph_export";
    static constexpr const char * import_fn = "ggml_v3_graph_import";
    static constexpr const char * dump_dot_fn = "ggml_v3_graph_dump_dot";

    // GGUF
    static constexpr const char * gguf_reader = "gguf_v3_init_from_file";
    static constexpr const char * gguf_writer = "gguf_v3_write_to_file";
    static constexpr const char * gguf_open_failed = "%s: failed to open %s\n";
    static constexpr const char * gguf_write_failed = "%s: failed to write %s\n";
    static constexpr uint32_t gguf_version = GGUF_V3_VERSION;

    // ---- the public functions the shared code calls ----
    static context * init(size_t mem, void * buf, bool no_alloc) { return ggml_v3_init({mem, buf, no_alloc}); }
    static void free(context * ctx) { ggml_v3_free(ctx); }
    static void * aligned_malloc(size_t size) { return ggml_v3_aligned_malloc(size); }
    static void aligned_free(void * p, size_t) { ::free(p); }
    static void set_no_alloc(context * ctx, bool v) { ggml_v3_set_no_alloc(ctx, v); }
    static void * mem_buffer(const context * ctx) { return ggml_v3_get_mem_buffer(ctx); }
    static size_t tensor_overhead() { return ggml_v3_tensor_overhead(); }
    static size_t graph_overhead_custom(size_t n, bool grads) { return ggml_v3_graph_overhead_custom(n, grads); }
    static object * new_work_object(context * ctx, size_t size) {
        return ggml_v3_new_object(ctx, GGML_V3_OBJECT_WORK_BUFFER, size);
    }
    static tensor * new_tensor(context * ctx, int type, int n_dims, const int64_t * ne) {
        return ggml_v3_new_tensor(ctx, (ggml_v3_type)type, n_dims, ne);
    }
    static tensor * set_name(tensor * t, const char * name) { return ggml_v3_set_name(t, name); }
    static int n_dims(const tensor * t) { return ggml_v3_n_dims(t); }
    static int64_t nelements(const tensor * t) { return ggml_v3_nelements(t); }
    static size_t nbytes(const tensor * t) { return ggml_v3_nbytes(t); }
    static size_t nbytes_pad(const tensor * t) { return ggml_v3_nbytes_pad(t); }
    static size_t element_size(const tensor * t) { return ggml_v3_element_size(t); }
    static bool is_contiguous(const tensor * t) { return ggml_v3_is_contiguous(t); }
    static bool is_matrix(const tensor * t) { return ggml_v3_is_matrix(t); }
    static bool is_scalar(const tensor * t) { return ggml_v3_is_scalar(t); }
    static int32_t get_i32_1d(const tensor * t, int i) { return ggml_v3_get_i32_1d(t, i); }
    static float get_f32_1d(const tensor * t, int i) { return ggml_v3_get_f32_1d(t, i); }
    static void set_f32_1d(const tensor * t, int i, float v) { ggml_v3_set_f32_1d(t, i, v); }
    static void set_f32(tensor * t, float v) { ggml_v3_set_f32(t, v); }
    static tensor * reshape_4d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
        return ggml_v3_reshape_4d(c, a, n0, n1, n2, n3);
    }
    static tensor * view_4d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
        return ggml_v3_view_4d(c, a, n0, n1, n2, n3, 0, 0, 0, 0);
    }
    static tensor * transpose(context * c, tensor * a) { return ggml_v3_transpose(c, a); }
    static int64_t cycles_per_ms() { return ggml_v3_cycles_per_ms(); }
    static void vec_dot_f32(int n, float * s, const float * x, const float * y) { ggml_v3_vec_dot_f32(n, s, x, y); }

    // graphs
    static cgraph * new_graph_custom(context * c, size_t n, bool grads) { return ggml_v3_new_graph_custom(c, n, grads); }
    static cgraph * graph_dup(context * c, cgraph * g) { return ggml_v3_graph_dup(c, g); }
    static void graph_cpy(cgraph * src, cgraph * dst) { ggml_v3_graph_cpy(src, dst); }
    static void build_forward_expand(cgraph * g, tensor * t) { ggml_v3_build_forward_expand(g, t); }
    static void graph_print(const cgraph * g) { ggml_v3_graph_print(g); }
    static void graph_dump_dot(const cgraph * gb, const cgraph * gf, const char * name) {
        ggml_v3_graph_dump_dot(gb, gf, name);
    }
    static void build_backward_expand(context * c, cgraph * gf, cgraph * gb, bool keep) {
        ggml_v3_build_backward_expand(c, gf, gb, keep);
    }
    static cplan graph_plan(cgraph * g, int n_threads) { return ggml_v3_graph_plan(g, n_threads); }
    static int graph_compute(cgraph * g, cplan * plan) { return ggml_v3_graph_compute(g, plan); }

    // ---- the optimiser's records, in the shared code's names (core/tensor/opt.h) ----
    struct optimiser {
        using params = ggml_v3_opt_params;
        using record = ggml_v3_opt_context;
        using callback = ggml_v3_opt_callback;
        using settings = core::tensor::opt::settings;

        static params & params_of(record & r) { return r.params; }
        static settings read(const params & p) {
            settings s;
            s.type = p.type;
            s.graph_size = p.graph_size;
            s.n_threads = p.n_threads;
            s.past = p.past;
            s.delta = p.delta;
            s.patience = p.max_no_improvement;
            s.print_forward = p.print_forward_graph;
            s.print_backward = p.print_backward_graph;
            s.accum = p.n_gradient_accumulation;
            s.adam = {p.adam.n_iter, p.adam.sched, p.adam.decay, p.adam.decay_min_ndim, p.adam.alpha, p.adam.beta1,
                      p.adam.beta2, p.adam.eps, p.adam.eps_f, p.adam.eps_g, p.adam.gclip};
            s.lbfgs = {p.lbfgs.m, p.lbfgs.n_iter, p.lbfgs.max_linesearch, p.lbfgs.eps, p.lbfgs.ftol, p.lbfgs.wolfe,
                       p.lbfgs.min_step, p.lbfgs.max_step, p.lbfgs.linesearch};
            return s;
        }
        static params write(const settings & s) {
            params p;
            memset(&p, 0, sizeof p);
            p.type = (ggml_v3_opt_type)s.type;
            p.graph_size = s.graph_size;
            p.n_threads = s.n_threads;
            p.past = s.past;
            p.delta = s.delta;
            p.max_no_improvement = s.patience;
            p.print_forward_graph = s.print_forward;
            p.print_backward_graph = s.print_backward;
            p.n_gradient_accumulation = s.accum;
            p.adam = {s.adam.iterations, s.adam.schedule, s.adam.decay, s.adam.decay_min_dims, s.adam.alpha,
                      s.adam.beta1, s.adam.beta2, s.adam.eps, s.adam.f_tolerance, s.adam.g_tolerance, s.adam.gclip};
            p.lbfgs = {s.lbfgs.memory, s.lbfgs.iterations, s.lbfgs.max_trials, s.lbfgs.eps, s.lbfgs.ftol, s.lbfgs.wolfe,
                       s.lbfgs.min_step, s.lbfgs.max_step, (ggml_v3_linesearch)s.lbfgs.kind};
            return p;
        }
        static core::tensor::opt::state<periphery> view(record & r) {
            return {r.ctx, r.iter, r.nx, r.just_initialized, r.loss_before, r.loss_after,
                    {r.adam.g, r.adam.m, r.adam.v, r.adam.pf, r.adam.fx_best, r.adam.fx_prev, r.adam.n_no_improvement},
                    {r.lbfgs.x, r.lbfgs.xp, r.lbfgs.g, r.lbfgs.gp, r.lbfgs.d, r.lbfgs.pf, r.lbfgs.lmal, r.lbfgs.lmys,
                     r.lbfgs.lms, r.lbfgs.lmy, r.lbfgs.fx_best, r.lbfgs.step, r.lbfgs.j, r.lbfgs.k, r.lbfgs.end,
                     r.lbfgs.n_no_improvement}};
        }
    };
};

static_assert(core::tensor::periphery_complete<periphery>());

}  // namespace lectern::v3
