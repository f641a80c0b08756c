// Contexts, pool objects, tensors, names, element access and lookups of the v3 library: thin
// wrappers over the shared templates of core/tensor, instantiated with the v3 policy.
#include <cstdarg>

#include "core/fp16_tables.h"
#include "core/tensor/elements.h"
#include "core/tensor/pool.h"
#include "ggml_v3-cuda.h"
#include "otherarch/ggml_v3/op_table.h"
#include "otherarch/ggml_v3/policy.h"

namespace tensor = lectern::core::tensor;
using P = lectern::v3::policy;

// Defines the storage of the library's global state and phase flags, and the context, tensor, name
// and element functions of its C interface. Most functions pass straight to a tensor:: template,
// usually fixed to the policy P; a few read or write a field of the record directly.
// policy::first_init fills the half-precision tables and the flag arrays, which the kernels and
// operations rely on afterwards. Tensor creation goes through a context, with the 1d to 4d forms
// collecting their sizes into an array for ggml_v3_new_tensor. Element access first turns an index
// into an address, then reads or writes there as i32 or f32.
ggml_v3_state g_v3_state;
// Both flag arrays are indexed by operation number and stay false until policy::first_init copies
// the init and finalize fields of op_table into them.
bool GGML_V3_OP_HAS_INIT[GGML_V3_OP_COUNT];
bool GGML_V3_OP_HAS_FINALIZE[GGML_V3_OP_COUNT];

namespace lectern::v3 {

// The first context of the process: the half-precision tables, a clean state (every slot free,
// no NUMA layout), the CUDA code's start-up and the phase flags of the operations.
void policy::first_init() {
    ggml_v3_time_init();
    // The gelu, gelu_quick and silu tables filled here are the ones activation_table hands to the
    // unary kernels, so no graph may be computed before this has run.
    core::fill_fp16_tables(ggml_v3_table_f32_f16, ggml_v3_table_gelu_f16, ggml_v3_table_gelu_quick_f16,
                           ggml_v3_table_silu_f16, ggml_v3_table_exp_f16);
    // Whatever g_v3_state held before is wiped, so anything that records into it has to come after
    // this line. The cast to void pointer tells the compiler that overwriting the raw bytes is
    // intended.
    std::memset(static_cast<void *>(&g_v3_state), 0, sizeof g_v3_state);
    ggml_v3_init_cublas();
    // The loop index serves both as operation number and as position in op_table, so the table
    // needs one entry per operation, in the order of the enum. An entry out of place would give
    // its phase flags to another operation.
    for (int i = 0; i < GGML_V3_OP_COUNT; ++i) {
        GGML_V3_OP_HAS_INIT[i] = op_table[i].init;
        GGML_V3_OP_HAS_FINALIZE[i] = op_table[i].finalize;
    }
}

}  // namespace lectern::v3

// Start and end work on one lock shared by every user of pool_state<P>. No guard object releases
// it, so each start needs its own end on every path out, early returns included.
void ggml_v3_critical_section_start(void) { tensor::pool_state<P>::lock.lock(); }
void ggml_v3_critical_section_end(void) { tensor::pool_state<P>::lock.unlock(); }

void * ggml_v3_aligned_malloc(size_t size) { return tensor::aligned_malloc<P>(size); }

// ---- contexts ----

ggml_v3_context * ggml_v3_init(ggml_v3_init_params params) { return tensor::init<P>(params); }
void ggml_v3_free(ggml_v3_context * ctx) { tensor::free_context<P>(ctx); }
size_t ggml_v3_used_mem(const ggml_v3_context * ctx) { return tensor::used_mem<P>(ctx); }
size_t ggml_v3_set_scratch(ggml_v3_context * ctx, ggml_v3_scratch scratch) { return tensor::set_scratch<P>(ctx, scratch); }
bool ggml_v3_get_no_alloc(ggml_v3_context * ctx) { return ctx->no_alloc; }
// The flag lives in the context and stays as set for later calls. Code that changes it for a short
// while should read it with ggml_v3_get_no_alloc first and put the old value back.
void ggml_v3_set_no_alloc(ggml_v3_context * ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }
void * ggml_v3_get_mem_buffer(const ggml_v3_context * ctx) { return ctx->mem_buffer; }
size_t ggml_v3_get_mem_size(const ggml_v3_context * ctx) { return ctx->mem_size; }
size_t ggml_v3_get_max_tensor_size(const ggml_v3_context * ctx) { return tensor::max_tensor_size<P>(ctx); }
size_t ggml_v3_tensor_overhead(void) { return tensor::tensor_overhead<P>(); }
void ggml_v3_print_object(const ggml_v3_object * obj) { tensor::print_object<P>(obj); }
void ggml_v3_print_objects(const ggml_v3_context * ctx) { tensor::print_objects<P>(ctx); }

// ---- objects and tensors ----

ggml_v3_object * ggml_v3_new_object(ggml_v3_context * ctx, ggml_v3_object_type type, size_t size) {
    return tensor::new_object<P>(ctx, type, size);
}

ggml_v3_tensor * ggml_v3_new_tensor_impl(ggml_v3_context * ctx, ggml_v3_type type, int n_dims, const int64_t * ne,
                                         ggml_v3_tensor * view_src, size_t view_offs) {
    return tensor::new_tensor_impl<P>(ctx, type, n_dims, ne, view_src, view_offs);
}

ggml_v3_tensor * ggml_v3_new_tensor(ggml_v3_context * ctx, ggml_v3_type type, int n_dims, const int64_t * ne) {
    return tensor::new_tensor<P>(ctx, type, n_dims, ne);
}

// The address of the by-value parameter serves as a size array of length one. It is valid only
// during the call, and the dimension count of 1 keeps the callee from reading past it.
ggml_v3_tensor * ggml_v3_new_tensor_1d(ggml_v3_context * ctx, ggml_v3_type type, int64_t ne0) {
    return ggml_v3_new_tensor(ctx, type, 1, &ne0);
}

ggml_v3_tensor * ggml_v3_new_tensor_2d(ggml_v3_context * ctx, ggml_v3_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return ggml_v3_new_tensor(ctx, type, 2, ne);
}

ggml_v3_tensor * ggml_v3_new_tensor_3d(ggml_v3_context * ctx, ggml_v3_type type, int64_t ne0, int64_t ne1,
                                       int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_v3_new_tensor(ctx, type, 3, ne);
}

ggml_v3_tensor * ggml_v3_new_tensor_4d(ggml_v3_context * ctx, ggml_v3_type type, int64_t ne0, int64_t ne1,
                                       int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_v3_new_tensor(ctx, type, 4, ne);
}

// A null result from new_scalar is handed on to the caller, since the fill would otherwise be
// given a null tensor. On success the fill returns the same tensor, now holding the value.
ggml_v3_tensor * ggml_v3_new_i32(ggml_v3_context * ctx, int32_t value) {
    ggml_v3_tensor * result = tensor::new_scalar<P>(ctx, GGML_V3_TYPE_I32);
    return result ? ggml_v3_set_i32(result, value) : nullptr;
}

ggml_v3_tensor * ggml_v3_new_f32(ggml_v3_context * ctx, float value) {
    ggml_v3_tensor * result = tensor::new_scalar<P>(ctx, GGML_V3_TYPE_F32);
    return result ? ggml_v3_set_f32(result, value) : nullptr;
}

ggml_v3_tensor * ggml_v3_dup_tensor(ggml_v3_context * ctx, const ggml_v3_tensor * src) {
    return tensor::dup_tensor<P>(ctx, src);
}

ggml_v3_tensor * ggml_v3_view_tensor(ggml_v3_context * ctx, ggml_v3_tensor * src) {
    return tensor::view_tensor<P>(ctx, src);
}

ggml_v3_tensor * ggml_v3_get_first_tensor(const ggml_v3_context * ctx) { return tensor::first_tensor<P>(ctx); }
ggml_v3_tensor * ggml_v3_get_next_tensor(const ggml_v3_context * ctx, ggml_v3_tensor * t) {
    return tensor::next_tensor<P>(ctx, t);
}
ggml_v3_tensor * ggml_v3_get_tensor(ggml_v3_context * ctx, const char * name) { return tensor::find_tensor<P>(ctx, name); }

// ---- names ----

const char * ggml_v3_get_name(const ggml_v3_tensor * t) { return t->name; }
ggml_v3_tensor * ggml_v3_set_name(ggml_v3_tensor * t, const char * name) { return tensor::set_name(t, name); }

// Returns the tensor it was given, so the call can be nested in an expression just as
// ggml_v3_set_name can.
ggml_v3_tensor * ggml_v3_format_name(ggml_v3_tensor * t, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    tensor::vformat_name(t, fmt, args);
    va_end(args);
    return t;
}

enum ggml_v3_unary_op ggml_v3_get_unary_op(const ggml_v3_tensor * tensor) {
    // Slot 0 holds a unary kind only in UNARY nodes. Other operations use it for their own
    // parameters: the SCALE and CLAMP kernels read it as a float, and a cast to the enum would
    // then yield a meaningless kind.
    GGML_V3_ASSERT(tensor->op == GGML_V3_OP_UNARY);
    return (enum ggml_v3_unary_op)ggml_v3_get_op_params_i32(tensor, 0);
}

const char * ggml_v3_op_desc(const ggml_v3_tensor * t) {
    // The operation is tested first, so the assertion in ggml_v3_get_unary_op holds here. A UNARY
    // node is described by its kind, such as GELU, and any other node by its operation name.
    return t->op == GGML_V3_OP_UNARY ? ggml_v3_unary_op_name(ggml_v3_get_unary_op(t)) : ggml_v3_op_name(t->op);
}

// ---- element access ----

ggml_v3_tensor * ggml_v3_set_zero(ggml_v3_tensor * t) { return tensor::set_zero<P>(t); }
ggml_v3_tensor * ggml_v3_set_i32(ggml_v3_tensor * t, int32_t value) { return tensor::fill_i32<P>(t, value); }
ggml_v3_tensor * ggml_v3_set_f32(ggml_v3_tensor * t, float value) { return tensor::fill_f32<P>(t, value); }

void ggml_v3_unravel_index(const ggml_v3_tensor * t, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2,
                           int64_t * i3) {
    tensor::unravel_index(t, i, i0, i1, i2, i3);
}

int32_t ggml_v3_get_i32_1d(const ggml_v3_tensor * t, int i) { return tensor::read_i32<P>(t, tensor::flat_element<P>(t, i)); }
// The const covers the tensor record only; the element memory it points to is still written.
void ggml_v3_set_i32_1d(const ggml_v3_tensor * t, int i, int32_t value) {
    tensor::write_i32<P>(t, tensor::flat_element<P>(t, i), value);
}
float ggml_v3_get_f32_1d(const ggml_v3_tensor * t, int i) { return tensor::read_f32<P>(t, tensor::flat_element<P>(t, i)); }
void ggml_v3_set_f32_1d(const ggml_v3_tensor * t, int i, float value) {
    tensor::write_f32<P>(t, tensor::flat_element<P>(t, i), value);
}

int32_t ggml_v3_get_i32_nd(const ggml_v3_tensor * t, int i0, int i1, int i2, int i3) {
    return tensor::read_i32<P>(t, tensor::element_ptr(t, i0, i1, i2, i3));
}
void ggml_v3_set_i32_nd(const ggml_v3_tensor * t, int i0, int i1, int i2, int i3, int32_t value) {
    tensor::write_i32<P>(t, tensor::element_ptr(t, i0, i1, i2, i3), value);
}
float ggml_v3_get_f32_nd(const ggml_v3_tensor * t, int i0, int i1, int i2, int i3) {
    return tensor::read_f32<P>(t, tensor::element_ptr(t, i0, i1, i2, i3));
}
void ggml_v3_set_f32_nd(const ggml_v3_tensor * t, int i0, int i1, int i2, int i3, float value) {
    tensor::write_f32<P>(t, tensor::element_ptr(t, i0, i1, i2, i3), value);
}

void * ggml_v3_get_data(const ggml_v3_tensor * t) { return t->data; }
// The cast changes the pointer type and converts no data, so the caller must know that the
// elements are f32.
float * ggml_v3_get_data_f32(const ggml_v3_tensor * t) { return static_cast<float *>(t->data); }
