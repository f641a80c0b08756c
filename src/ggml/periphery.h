// What the shared graph-file, GGUF, differentiation and optimiser code (core/tensor/graph_file.h,
// gguf.h, backward.h, opt.h) takes from the current library beyond its base policy: the public
// functions it calls, the names its messages print, and its records for GGUF and the optimiser.
#pragma once

#include "ggml.h"
#include "ggml/file_replace.h"
#include "ggml/cpu/vec.h"
#include "ggml/ggml-impl.h"
#include "ggml/op_table.h"
#include "ggml/policy.h"
#include "core/tensor/opt.h"
#include "core/tensor/policy_check.h"

// Adapts the public ggml functions and structs to the names that the templates in core/tensor use,
// on top of the records and constants inherited from the base policy. Most functions forward to a
// single ggml call, so the shared code can be instantiated without naming the library. The nested
// optimiser type converts parameters to and from neutral settings and lays out the optimiser
// record for the shared algorithms. A compile-time check at the end confirms that the set is
// complete.
struct gguf_context;

namespace lectern::ggml {

// The members added here are static, so the type serves as a template argument and needs no
// object. Tensor types and operations arrive as plain int and are cast back to their enumerations
// at this boundary.
struct periphery : policy {
    using cplan = ggml_cplan;
    using gguf_record = ::gguf_context;
    using gguf_params = gguf_init_params;

    using file_replacement = lectern::files::replacement;  // writers put a file in place once complete

    // ---- names the listings, drawings and messages print ----
    static const char * type_name(int type) { return ggml_type_name((ggml_type)type); }
    static const char * op_name(int op) { return ggml_op_name((ggml_op)op); }
    static const char * op_symbol(int op) { return ggml_op_symbol((ggml_op)op); }
    static constexpr int op_count = GGML_OP_COUNT;
    static constexpr int type_count = GGML_TYPE_COUNT;
    static constexpr int max_name = GGML_MAX_NAME;
    static constexpr int max_op_params = GGML_MAX_OP_PARAMS;
    static constexpr int max_params = GGML_MAX_PARAMS;
    // The table is indexed without a range check, so op must be a valid operation number; a number
    // read from a file has to be compared with op_count first.
    static bool is_view_op(int op) { return lectern::ops::op_table[op].view; }

    // graph files
    static constexpr uint32_t file_magic = GGML_FILE_MAGIC;
    static constexpr uint32_t file_version = GGML_FILE_VERSION;
    static constexpr const char * export_fn = "ggml_graph_export";
    static constexpr const char * import_fn = "ggml_graph_import";
    static constexpr const char * dump_dot_fn = "ggml_graph_dump_dot";

    // GGUF
    static constexpr const char * gguf_reader = "gguf_init_from_file";
    static constexpr const char * gguf_writer = "gguf_write_to_file";
    // Both write-failure formats take two strings, the function name and then the path. With
    // gguf_writer and "a.gguf" this one prints "gguf_write_to_file: failed to open file for
    // writing: 'a.gguf'". Changing the number or order of the placeholders would break the
    // callers.
    static constexpr const char * gguf_open_failed = "%s: failed to open file for writing: '%s'\n";
    static constexpr const char * gguf_write_failed = "%s: failed to write file '%s'\n";
    static constexpr uint32_t gguf_version = GGUF_VERSION;

    // ---- the public functions the shared code calls ----
    static context * init(size_t mem, void * buf, bool no_alloc) { return ggml_init({mem, buf, no_alloc}); }
    static void free(context * ctx) { ggml_free(ctx); }
    static void * aligned_malloc(size_t size) { return ggml_aligned_malloc(size); }
    // Pass the size given to aligned_malloc, since some platforms release memory by size.
    static void aligned_free(void * p, size_t size) { ggml_aligned_free(p, size); }
    static void set_no_alloc(context * ctx, bool v) { ggml_set_no_alloc(ctx, v); }
    static void * mem_buffer(const context * ctx) { return ggml_get_mem_buffer(ctx); }
    static size_t tensor_overhead() { return ggml_tensor_overhead(); }
    static size_t graph_overhead_custom(size_t n, bool grads) { return ggml_graph_overhead_custom(n, grads); }
    // The work buffer is an object inside the context's pool, so it lives as long as the context
    // and is not freed separately.
    static object * new_work_object(context * ctx, size_t size) { return ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, size); }
    static tensor * new_tensor(context * ctx, int type, int n_dims, const int64_t * ne) {
        return ggml_new_tensor(ctx, (ggml_type)type, n_dims, ne);
    }
    static tensor * set_name(tensor * t, const char * name) { return ggml_set_name(t, name); }
    static int n_dims(const tensor * t) { return ggml_n_dims(t); }
    static int64_t nelements(const tensor * t) { return ggml_nelements(t); }
    static size_t nbytes(const tensor * t) { return ggml_nbytes(t); }
    // The byte size rounded up to the memory alignment: with an alignment of 16, 20 bytes become
    // 32.
    static size_t nbytes_pad(const tensor * t) { return ggml_nbytes_pad(t); }
    static size_t element_size(const tensor * t) { return ggml_element_size(t); }
    static bool is_contiguous(const tensor * t) { return ggml_is_contiguous(t); }
    static bool is_matrix(const tensor * t) { return ggml_is_matrix(t); }
    static bool is_scalar(const tensor * t) { return ggml_is_scalar(t); }
    static int32_t get_i32_1d(const tensor * t, int i) { return ggml_get_i32_1d(t, i); }
    static float get_f32_1d(const tensor * t, int i) { return ggml_get_f32_1d(t, i); }
    static void set_f32_1d(const tensor * t, int i, float v) { ggml_set_f32_1d(t, i, v); }
    static void set_f32(tensor * t, float v) { ggml_set_f32(t, v); }
    static tensor * reshape_4d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
        return ggml_reshape_4d(c, a, n0, n1, n2, n3);
    }
    static tensor * view_4d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
        // The zeros are the three strides and the offset. The view starts at the first byte of a,
        // and its rows all coincide until the caller writes the real strides and offset.
        return ggml_view_4d(c, a, n0, n1, n2, n3, 0, 0, 0, 0);
    }
    static tensor * transpose(context * c, tensor * a) { return ggml_transpose(c, a); }
    static int64_t cycles_per_ms() { return ggml_cycles_per_ms(); }
    static void vec_dot_f32(int n, float * s, const float * x, const float * y) { ggml_vec_dot_f32(n, s, x, y); }

    // graphs and their execution
    static cgraph * new_graph_custom(context * c, size_t n, bool grads) { return ggml_new_graph_custom(c, n, grads); }
    static cgraph * graph_dup(context * c, cgraph * g) { return ggml_graph_dup(c, g); }
    // The source comes first, the reverse of memcpy.
    static void graph_cpy(cgraph * src, cgraph * dst) { ggml_graph_cpy(src, dst); }
    static void build_forward_expand(cgraph * g, tensor * t) { ggml_build_forward_expand(g, t); }
    // Has to run before graph_compute. The plan holds for this graph and thread count, and its
    // work_size tells the caller how much memory to provide in work_data.
    static cplan graph_plan(cgraph * g, int n_threads) { return ggml_graph_plan(g, n_threads); }
    static int graph_compute(cgraph * g, cplan * plan) { return ggml_graph_compute(g, plan); }
    static void graph_print(const cgraph * g) { ggml_graph_print(g); }
    // Here gb comes before gf, the opposite of build_backward_expand; both are graph pointers, so
    // a swap would compile.
    static void graph_dump_dot(const cgraph * gb, const cgraph * gf, const char * name) { ggml_graph_dump_dot(gb, gf, name); }
    // With keep set, the gradient tensors are duplicated first, so building gb leaves those of the
    // forward graph detached from it.
    static void build_backward_expand(context * c, cgraph * gf, cgraph * gb, bool keep) {
        ggml_build_backward_expand(c, gf, gb, keep);
    }

    // ---- the optimiser's records, in the shared code's names (core/tensor/opt.h) ----
    struct optimiser {
        using params = ggml_opt_params;
        using record = ggml_opt_context;
        using callback = ggml_opt_callback;
        using settings = core::tensor::opt::settings;

        // Returns a reference, so an assignment through it changes the parameters stored in the
        // record.
        static params & params_of(record & r) { return r.params; }
        // Copies the public parameters into the neutral settings; write is the inverse. A new
        // parameter has to be added to both, or it is lost on the way through.
        static settings read(const params & p) {
            settings s;
            s.type = p.type;
            s.graph_size = (size_t)p.graph_size;
            s.n_threads = p.n_threads;
            s.past = p.past_window;
            s.delta = p.past_delta;
            s.patience = p.patience;
            s.print_forward = p.print_forward;
            s.print_backward = p.print_backward;
            s.accum = p.accum_steps;
            // Filled by position, so the order must follow the declaration of the Adam settings.
            // Many neighbours are plain numbers, and a swap could compile unnoticed. The names
            // differ between the two sides: write takes weight_decay back as decay, learning_rate
            // as alpha, epsilon as eps and grad_clip as gclip.
            s.adam = {p.adam.iterations, p.adam.schedule, p.adam.weight_decay, p.adam.decay_min_dims,
                      p.adam.learning_rate, p.adam.beta1, p.adam.beta2, p.adam.epsilon, p.adam.f_tolerance,
                      p.adam.g_tolerance, p.adam.grad_clip};
            // Also positional. Here epsilon, decrease_tol and search_kind correspond to eps, ftol
            // and kind in write.
            s.lbfgs = {p.lbfgs.memory, p.lbfgs.iterations, p.lbfgs.max_trials, p.lbfgs.epsilon, p.lbfgs.decrease_tol,
                       p.lbfgs.wolfe, p.lbfgs.min_step, p.lbfgs.max_step, p.lbfgs.search_kind};
            return s;
        }
        static params write(const settings & s) {
            params p;
            // Clears the whole struct first, so a field not assigned below reads as zero instead
            // of stack contents.
            memset(&p, 0, sizeof p);
            p.type = (ggml_opt_type)s.type;
            p.graph_size = s.graph_size;
            p.n_threads = s.n_threads;
            p.past_window = s.past;
            p.past_delta = s.delta;
            p.patience = s.patience;
            p.print_forward = s.print_forward;
            p.print_backward = s.print_backward;
            p.accum_steps = s.accum;
            p.adam = {s.adam.iterations, s.adam.schedule, s.adam.decay, s.adam.decay_min_dims, s.adam.alpha,
                      s.adam.beta1, s.adam.beta2, s.adam.eps, s.adam.f_tolerance, s.adam.g_tolerance, s.adam.gclip};
            // The line-search kind is held as a neutral value in the settings and needs a cast
            // back to the public enumeration.
            p.lbfgs = {s.lbfgs.memory, s.lbfgs.iterations, s.lbfgs.max_trials, s.lbfgs.eps, s.lbfgs.ftol, s.lbfgs.wolfe,
                       s.lbfgs.min_step, s.lbfgs.max_step, (ggml_linesearch)s.lbfgs.kind};
            return p;
        }
        // Arranges the record as the shared state: the common fields, then the Adam group, then
        // the L-BFGS group. The order must match the state's declaration in core/tensor/opt.h,
        // because neighbours such as adam.m and adam.v share a type and would swap without a
        // compile error.
        static core::tensor::opt::state<periphery> view(record & r) {
            return {r.ctx, r.iteration, r.param_count, r.fresh, r.loss_before, r.loss_after,
                    {r.adam.g, r.adam.m, r.adam.v, r.adam.past_losses, r.adam.best_loss, r.adam.prev_loss,
                     r.adam.stall_count},
                    {r.lbfgs.x, r.lbfgs.x_prev, r.lbfgs.g, r.lbfgs.g_prev, r.lbfgs.dir, r.lbfgs.past_losses,
                     r.lbfgs.mem_alpha, r.lbfgs.mem_ys, r.lbfgs.mem_s, r.lbfgs.mem_y, r.lbfgs.best_loss, r.lbfgs.step,
                     r.lbfgs.j, r.lbfgs.k, r.lbfgs.end, r.lbfgs.stall_count}};
        }
    };
};

// Stops the build here when a required member is absent, instead of deep inside a template that
// uses it.
static_assert(core::tensor::periphery_complete<periphery>());

}  // namespace lectern::ggml
