// What the shared graph-file, GGUF, differentiation and optimiser code (core/tensor/graph_file.h,
// gguf.h, backward.h, opt.h) takes from the v3 library beyond its base policy: the public
// functions it calls, the names its messages print, and its records for GGUF and the optimiser.
#pragma once

#include "ggml_v3.h"
#include "ggml/file_replace.h"
#include "core/tensor/opt.h"
#include "core/tensor/policy_check.h"
#include "otherarch/ggml_v3/op_table.h"
#include "otherarch/ggml_v3/policy.h"
#include "otherarch/ggml_v3/vec.h"

// Supplies the shared file, GGUF, differentiation and optimiser templates with what they need from
// v3, as static members they reach through their policy parameter. Most functions are thin calls
// to the public v3 API, with plain int types and operations cast to v3's enums on the way. The
// nested optimiser struct translates between v3's parameter and context records and the shared
// code's own. Its read and write are inverses field by field, so a new parameter has to be added
// to both.
struct gguf_v3_context;

namespace lectern::v3 {

// Inherits the base policy, so a template given periphery finds the records and constants there as
// well. A member declared here under a name the policy also uses hides the policy's.
struct periphery : policy {
    using cplan = ggml_v3_cplan;
    using gguf_record = ::gguf_v3_context;
    using gguf_params = gguf_v3_init_params;

    using file_replacement = lectern::files::replacement;  // writers put a file in place once complete

    // ---- names the listings, drawings and messages print ----
    static const char * type_name(int type) { return ggml_v3_type_name((ggml_v3_type)type); }
    // The cast does no range check, so op must already be a valid operation number.
    static const char * op_name(int op) { return ggml_v3_op_name((ggml_v3_op)op); }
    static const char * op_symbol(int op) { return ggml_v3_op_symbol((ggml_v3_op)op); }
    // The enumerator that closes v3's list, so valid operations run from 0 to op_count - 1.
    static constexpr int op_count = GGML_V3_OP_COUNT;
    static constexpr int max_name = GGML_V3_MAX_NAME;
    static constexpr int max_op_params = GGML_V3_MAX_OP_PARAMS;
    static constexpr int max_params = GGML_V3_MAX_PARAMS;
    // Indexes the table directly: op must lie within 0 to op_count - 1, and a number read from a
    // file has to be checked before it gets here.
    static bool is_view_op(int op) { return lectern::v3::op_table[op].view; }

    // graph files
    static constexpr uint32_t file_magic = GGML_V3_FILE_MAGIC;
    static constexpr uint32_t file_version = GGML_V3_FILE_VERSION;
    static constexpr const char * export_fn = "ggml_v3_graph_export";
    static constexpr const char * import_fn = "ggml_v3_graph_import";
    static constexpr const char * dump_dot_fn = "ggml_v3_graph_dump_dot";

    // GGUF
    static constexpr const char * gguf_reader = "gguf_v3_init_from_file";
    static constexpr const char * gguf_writer = "gguf_v3_write_to_file";
    // Two strings are expected, the function name and then the file name; a caller passing them in
    // another order still compiles.
    static constexpr const char * gguf_open_failed = "%s: failed to open %s\n";
    static constexpr const char * gguf_write_failed = "%s: failed to write %s\n";
    static constexpr uint32_t gguf_version = GGUF_V3_VERSION;

    // ---- the public functions the shared code calls ----
    static context * init(size_t mem, void * buf, bool no_alloc) { return ggml_v3_init({mem, buf, no_alloc}); }
    // Within this struct the name free now means this member, which takes a context; the C
    // function has to be written ::free, as in aligned_free.
    static void free(context * ctx) { ggml_v3_free(ctx); }
    static void * aligned_malloc(size_t size) { return ggml_v3_aligned_malloc(size); }
    // Releases what aligned_malloc returned. The size is part of the shared interface and is not
    // used here.
    static void aligned_free(void * p, size_t) { ::free(p); }
    static void set_no_alloc(context * ctx, bool v) { ggml_v3_set_no_alloc(ctx, v); }
    static void * mem_buffer(const context * ctx) { return ggml_v3_get_mem_buffer(ctx); }
    static size_t tensor_overhead() { return ggml_v3_tensor_overhead(); }
    static size_t graph_overhead_custom(size_t n, bool grads) { return ggml_v3_graph_overhead_custom(n, grads); }
    static object * new_work_object(context * ctx, size_t size) {
        return ggml_v3_new_object(ctx, GGML_V3_OBJECT_WORK_BUFFER, size);
    }
    // ne must hold at least n_dims sizes.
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
    // The const covers the tensor record, not its elements: the call writes into the data that the
    // record points to.
    static void set_f32_1d(const tensor * t, int i, float v) { ggml_v3_set_f32_1d(t, i, v); }
    // Fills the whole tensor with v, unlike set_f32_1d, which writes one element.
    static void set_f32(tensor * t, float v) { ggml_v3_set_f32(t, v); }
    static tensor * reshape_4d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
        return ggml_v3_reshape_4d(c, a, n0, n1, n2, n3);
    }
    // Strides and offset are passed as 0, so the caller must set the node's nb[1] to nb[3] and its
    // data position before anything reads through it.
    static tensor * view_4d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
        return ggml_v3_view_4d(c, a, n0, n1, n2, n3, 0, 0, 0, 0);
    }
    static tensor * transpose(context * c, tensor * a) { return ggml_v3_transpose(c, a); }
    static int64_t cycles_per_ms() { return ggml_v3_cycles_per_ms(); }
    // The result goes to s, which comes before the inputs x and y.
    static void vec_dot_f32(int n, float * s, const float * x, const float * y) { ggml_v3_vec_dot_f32(n, s, x, y); }

    // graphs
    static cgraph * new_graph_custom(context * c, size_t n, bool grads) { return ggml_v3_new_graph_custom(c, n, grads); }
    static cgraph * graph_dup(context * c, cgraph * g) { return ggml_v3_graph_dup(c, g); }
    // The source comes first, the reverse of memcpy. dst must have been made with room for all
    // nodes and leaves of src.
    static void graph_cpy(cgraph * src, cgraph * dst) { ggml_v3_graph_cpy(src, dst); }
    static void build_forward_expand(cgraph * g, tensor * t) { ggml_v3_build_forward_expand(g, t); }
    static void graph_print(const cgraph * g) { ggml_v3_graph_print(g); }
    // The graph to draw is gb; gf is the forward graph it is compared with, so the order is not
    // that of build_backward_expand.
    static void graph_dump_dot(const cgraph * gb, const cgraph * gf, const char * name) {
        ggml_v3_graph_dump_dot(gb, gf, name);
    }
    // gf must already be expanded, and gb must start as a copy of it, since the gradient nodes are
    // appended to gb.
    static void build_backward_expand(context * c, cgraph * gf, cgraph * gb, bool keep) {
        ggml_v3_build_backward_expand(c, gf, gb, keep);
    }
    // The plan only reports how much work memory is needed; if work_size is not 0, the caller must
    // point work_data at a buffer of that size before graph_compute.
    static cplan graph_plan(cgraph * g, int n_threads) { return ggml_v3_graph_plan(g, n_threads); }
    static int graph_compute(cgraph * g, cplan * plan) { return ggml_v3_graph_compute(g, plan); }

    // ---- the optimiser's records, in the shared code's names (core/tensor/opt.h) ----
    struct optimiser {
        using params = ggml_v3_opt_params;
        using record = ggml_v3_opt_context;
        using callback = ggml_v3_opt_callback;
        using settings = core::tensor::opt::settings;

        // Returns a reference, so a change made through it lands in the optimiser record itself.
        static params & params_of(record & r) { return r.params; }
        // Copies v3's parameters into the shared settings; some names change on the way, such as
        // max_no_improvement to patience and n_gradient_accumulation to accum.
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
            // Filled by position, so the order must follow the shared Adam settings; write lists
            // their names in the same order. eps_f and eps_g, for example, land in f_tolerance and
            // g_tolerance.
            s.adam = {p.adam.n_iter, p.adam.sched, p.adam.decay, p.adam.decay_min_ndim, p.adam.alpha, p.adam.beta1,
                      p.adam.beta2, p.adam.eps, p.adam.eps_f, p.adam.eps_g, p.adam.gclip};
            // Positional as well: m becomes memory, max_linesearch becomes max_trials, and
            // linesearch, the last, becomes kind.
            s.lbfgs = {p.lbfgs.m, p.lbfgs.n_iter, p.lbfgs.max_linesearch, p.lbfgs.eps, p.lbfgs.ftol, p.lbfgs.wolfe,
                       p.lbfgs.min_step, p.lbfgs.max_step, p.lbfgs.linesearch};
            return s;
        }
        static params write(const settings & s) {
            params p;
            // Clears the record first, so that a field without an assignment below reads as zero
            // and not as an indeterminate value.
            memset(&p, 0, sizeof p);
            // The shared settings do not use v3's enum type, and C++ has no implicit conversion to
            // an enum, hence the cast here and for the line search below.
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
            // Must mirror the order used in read, or parameters change places on a round trip
            // through settings.
            p.lbfgs = {s.lbfgs.memory, s.lbfgs.iterations, s.lbfgs.max_trials, s.lbfgs.eps, s.lbfgs.ftol, s.lbfgs.wolfe,
                       s.lbfgs.min_step, s.lbfgs.max_step, (ggml_v3_linesearch)s.lbfgs.kind};
            return p;
        }
        // Lays the record out in the shared state's order: the common fields, then 7 for Adam and
        // 16 for L-BFGS. The match is by position, so swapping neighbours of one type, such as x
        // and xp, would compile and mix up the current and previous values.
        static core::tensor::opt::state<periphery> view(record & r) {
            return {r.ctx, r.iter, r.nx, r.just_initialized, r.loss_before, r.loss_after,
                    {r.adam.g, r.adam.m, r.adam.v, r.adam.pf, r.adam.fx_best, r.adam.fx_prev, r.adam.n_no_improvement},
                    {r.lbfgs.x, r.lbfgs.xp, r.lbfgs.g, r.lbfgs.gp, r.lbfgs.d, r.lbfgs.pf, r.lbfgs.lmal, r.lbfgs.lmys,
                     r.lbfgs.lms, r.lbfgs.lmy, r.lbfgs.fx_best, r.lbfgs.step, r.lbfgs.j, r.lbfgs.k, r.lbfgs.end,
                     r.lbfgs.n_no_improvement}};
        }
    };
};

// Stands after the closing brace because the check needs the complete type.
static_assert(core::tensor::periphery_complete<periphery>());

}  // namespace lectern::v3
