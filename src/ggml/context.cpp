// Contexts, pool objects, tensors, names, element access and lookups: thin wrappers over the
// shared templates of core/tensor, instantiated with this library's policy.
#include <cstdarg>
#include <cstdlib>

#include "core/fp16_tables.h"
#include "core/tensor/elements.h"
#include "core/tensor/pool.h"
#include "ggml-cuda.h"
#include "ggml/ggml-impl.h"
#include "ggml/op_table.h"
#include "ggml/policy.h"

namespace tensor = lectern::core::tensor;
using P = lectern::ggml::policy;

extern "C" {
// Static storage starts as zero bytes, and policy::first_init clears it again, so anything
// recorded here before the first context of the process is lost, a NUMA layout included.
struct ggml_state g_state;
// Indexed by operation number. Both phase arrays read false for every operation until
// policy::first_init has copied the table into them, so they mean nothing before the first context
// exists.
bool GGML_OP_HAS_INIT[GGML_OP_COUNT];
bool GGML_OP_HAS_FINALIZE[GGML_OP_COUNT];
}

namespace lectern::ggml {

// The first context of the process: the half-precision tables, a clean state (every slot free,
// no NUMA layout), the CUDA code's start-up and the exported phase arrays, copied from the
// operation table. Timers need no set-up on Linux.
void policy::first_init() {
    // Kernels convert halves by plain lookup (h2f in cpu/kernel_common.h indexes
    // ggml_table_f32_f16 with the 16 bits themselves), so the tables must be full before a kernel
    // runs.
    core::fill_fp16_tables(ggml_table_f32_f16, ggml_table_gelu_f16, ggml_table_gelu_quick_f16, ggml_table_silu_f16,
                           ggml_table_exp_f16);
    // A bytewise clear suits this struct only while all-zero bytes are a valid empty state for its
    // members; one that needs a constructor would be overwritten here.
    memset(&g_state, 0, sizeof g_state);
    ggml_init_cublas();
    // Row i of the table must describe operation number i, since the index is shared by the table
    // and both arrays.
    for (int i = 0; i < GGML_OP_COUNT; ++i) {
        GGML_OP_HAS_INIT[i] = ops::op_table[i].init;
        GGML_OP_HAS_FINALIZE[i] = ops::op_table[i].finalize;
    }
}

}  // namespace lectern::ggml

// ---- critical section ----

void ggml_critical_section_start(void) { tensor::pool_state<P>::lock.lock(); }
// The lock is a static member of pool_state<P>, so one lock serves the whole process rather than
// one per context. Each call must pair with an earlier ggml_critical_section_start.
void ggml_critical_section_end(void) { tensor::pool_state<P>::lock.unlock(); }

// ---- aligned memory ----

void * ggml_aligned_malloc(size_t size) { return tensor::aligned_malloc<P>(size); }

// The size is accepted for symmetry with ggml_aligned_malloc and has no effect, as free needs only
// the pointer. A null pointer does nothing.
void ggml_aligned_free(void * ptr, size_t size) {
    (void) size;
    free(ptr);
}

// ---- contexts ----

struct ggml_context * ggml_init(struct ggml_init_params params) { return tensor::init<P>(params); }
void ggml_free(struct ggml_context * ctx) { tensor::free_context<P>(ctx); }
size_t ggml_used_mem(const struct ggml_context * ctx) { return tensor::used_mem<P>(ctx); }
// Returns the offset reached in the scratch buffer being replaced, or 0 if there was none, so that
// a caller can learn how much of it was used.
size_t ggml_set_scratch(struct ggml_context * ctx, struct ggml_scratch scratch) {
    return tensor::set_scratch<P>(ctx, scratch);
}

bool ggml_get_no_alloc(struct ggml_context * ctx) { return ctx->no_alloc; }
// Changes the flag alone: tensors that already exist keep the data pointers they have.
void ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }
// Hands out the context's own pointer, not a copy of the buffer.
void * ggml_get_mem_buffer(const struct ggml_context * ctx) { return ctx->mem_buffer; }
size_t ggml_get_mem_size(const struct ggml_context * ctx) { return ctx->mem_size; }
size_t ggml_get_max_tensor_size(const struct ggml_context * ctx) { return tensor::max_tensor_size<P>(ctx); }
// The pool bytes one tensor costs apart from its data. A no_alloc context meant for n tensors is
// sized as n times this value.
size_t ggml_tensor_overhead(void) { return tensor::tensor_overhead<P>(); }
void ggml_print_object(const struct ggml_object * obj) { tensor::print_object<P>(obj); }
void ggml_print_objects(const struct ggml_context * ctx) { tensor::print_objects<P>(ctx); }

// ---- objects and tensors ----

struct ggml_object * ggml_new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size) {
    return tensor::new_object<P>(ctx, type, size);
}

// The general form, which can also place the new tensor over the data of view_src at view_offs.
// The plain constructors below go through ggml_new_tensor, which has no view arguments.
struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                          const int64_t * ne, struct ggml_tensor * view_src, size_t view_offs) {
    return tensor::new_tensor_impl<P>(ctx, type, n_dims, ne, view_src, view_offs);
}

struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne) {
    return tensor::new_tensor<P>(ctx, type, n_dims, ne);
}

// The address of the parameter serves as an array of one count. It is valid only during this call,
// so the counts must be read before creation returns.
struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0) {
    return ggml_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1) {
    // The row length comes first: ne0 = 4 and ne1 = 3 give {4, 3}, which is three rows of four
    // elements.
    const int64_t ne[2] = {ne0, ne1};
    return ggml_new_tensor(ctx, type, 2, ne);
}

struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    // The dimension count passed must equal the array's length, because the callee sees a bare
    // pointer and cannot tell where the counts end.
    return ggml_new_tensor(ctx, type, 3, ne);
}

struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_new_tensor(ctx, type, 4, ne);
}

// A null from new_scalar is passed on to the caller instead of being written through, so the
// result needs a test wherever creation can fail.
struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value) {
    struct ggml_tensor * result = tensor::new_scalar<P>(ctx, GGML_TYPE_I32);
    return result ? ggml_set_i32(result, value) : nullptr;
}

// Takes the same null path as ggml_new_i32; the value is stored by ggml_set_f32, which returns the
// tensor it filled.
struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value) {
    struct ggml_tensor * result = tensor::new_scalar<P>(ctx, GGML_TYPE_F32);
    return result ? ggml_set_f32(result, value) : nullptr;
}

// Makes a new tensor of the same type and shape; the elements of src are not copied. Copying them
// is the work of the DUP operation when a graph runs.
struct ggml_tensor * ggml_dup_tensor(struct ggml_context * ctx, const struct ggml_tensor * src) {
    return tensor::dup_tensor<P>(ctx, src);
}

// The result shares the data of src, so a write through either is seen through both, and that data
// must outlive the view.
struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src) {
    return tensor::view_tensor<P>(ctx, src);
}

// ---- lookups ----

struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx) { return tensor::first_tensor<P>(ctx); }
// Continues the walk begun by ggml_get_first_tensor: pass the previous result back in until null
// comes out.
struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * t) {
    return tensor::next_tensor<P>(ctx, t);
}
// Returns null when no tensor of the context bears the name.
struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name) {
    return tensor::find_tensor<P>(ctx, name);
}

// ---- names ----

const char * ggml_get_name(const struct ggml_tensor * t) { return t->name; }
// The name is stored in the tensor record itself, so a pointer obtained earlier from ggml_get_name
// shows the new text after this call.
struct ggml_tensor * ggml_set_name(struct ggml_tensor * t, const char * name) { return tensor::set_name(t, name); }

struct ggml_tensor * ggml_format_name(struct ggml_tensor * t, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The formatter consumes args, so afterwards the list may only be ended, not read a second
    // time.
    tensor::vformat_name(t, fmt, args);
    va_end(args);
    return t;
}

// ---- element access ----

struct ggml_tensor * ggml_set_zero(struct ggml_tensor * t) { return tensor::set_zero<P>(t); }
struct ggml_tensor * ggml_set_i32(struct ggml_tensor * t, int32_t value) { return tensor::fill_i32<P>(t, value); }
struct ggml_tensor * ggml_set_f32(struct ggml_tensor * t, float value) { return tensor::fill_f32<P>(t, value); }

// Splits a flat element number into one index per dimension, the first varying fastest. With
// counts {4, 3, 2, 1}, element 17 is 1 + 1*4 + 1*12, which gives i0 = 1, i1 = 1, i2 = 1, i3 = 0.
void ggml_unravel_index(const struct ggml_tensor * t, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2,
                        int64_t * i3) {
    tensor::unravel_index(t, i, i0, i1, i2, i3);
}

// The _1d accessors work in two steps: flat_element finds the address of element i, then the
// reader or writer handles the tensor's type. The index is an int, so elements past 2^31 - 1
// cannot be named this way.
int32_t ggml_get_i32_1d(const struct ggml_tensor * t, int i) {
    return tensor::read_i32<P>(t, tensor::flat_element<P>(t, i));
}
// The const covers the tensor record only; the element it points to is changed.
void ggml_set_i32_1d(const struct ggml_tensor * t, int i, int32_t value) {
    tensor::write_i32<P>(t, tensor::flat_element<P>(t, i), value);
}
float ggml_get_f32_1d(const struct ggml_tensor * t, int i) {
    return tensor::read_f32<P>(t, tensor::flat_element<P>(t, i));
}
void ggml_set_f32_1d(const struct ggml_tensor * t, int i, float value) {
    tensor::write_f32<P>(t, tensor::flat_element<P>(t, i), value);
}

// The _nd accessors take one index per dimension instead of a flat number. Pass 0 for the
// dimensions a tensor does not use.
int32_t ggml_get_i32_nd(const struct ggml_tensor * t, int i0, int i1, int i2, int i3) {
    return tensor::read_i32<P>(t, tensor::element_ptr(t, i0, i1, i2, i3));
}
void ggml_set_i32_nd(const struct ggml_tensor * t, int i0, int i1, int i2, int i3, int32_t value) {
    tensor::write_i32<P>(t, tensor::element_ptr(t, i0, i1, i2, i3), value);
}
float ggml_get_f32_nd(const struct ggml_tensor * t, int i0, int i1, int i2, int i3) {
    return tensor::read_f32<P>(t, tensor::element_ptr(t, i0, i1, i2, i3));
}
void ggml_set_f32_nd(const struct ggml_tensor * t, int i0, int i1, int i2, int i3, float value) {
    tensor::write_f32<P>(t, tensor::element_ptr(t, i0, i1, i2, i3), value);
}

void * ggml_get_data(const struct ggml_tensor * t) { return t->data; }
// A cast of the pointer with no conversion of elements, so the result is meaningful for F32 data.
float * ggml_get_data_f32(const struct ggml_tensor * t) { return static_cast<float *>(t->data); }
