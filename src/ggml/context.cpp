// Contexts, pool objects, tensors, names, element access and lookups.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "core/fp16.h"
#include "core/fp16_tables.h"
#include "ggml-cuda.h"
#include "ggml/ggml-impl.h"
#include "ggml/op_table.h"

extern "C" {
struct ggml_state g_state;
bool GGML_OP_HAS_INIT[GGML_OP_COUNT];
bool GGML_OP_HAS_FINALIZE[GGML_OP_COUNT];
}

static std::atomic<int> g_state_barrier{0};
static bool g_first_call = true;

// ---- critical section ----

void ggml_critical_section_start(void) {
    int processing = g_state_barrier.fetch_add(1, std::memory_order_seq_cst);
    while (processing > 0) {
        // another thread is inside: back off and retry
        g_state_barrier.fetch_sub(1, std::memory_order_seq_cst);
        sched_yield();
        processing = g_state_barrier.fetch_add(1, std::memory_order_seq_cst);
    }
}

void ggml_critical_section_end(void) {
    g_state_barrier.fetch_sub(1, std::memory_order_seq_cst);
}

// ---- aligned memory ----

void * ggml_aligned_malloc(size_t size) {
    if (size == 0) {
        printf("WARNING: Behavior may be unexpected when allocating 0 bytes for ggml_aligned_malloc!\n");
        return nullptr;
    }
    void * ptr = nullptr;
    int result = posix_memalign(&ptr, GGML_MEM_ALIGN, size);
    if (result != 0) {
        const char * error_desc = "unknown allocation error";
        switch (result) {
            case EINVAL: error_desc = "invalid alignment value"; break;
            case ENOMEM: error_desc = "insufficient memory"; break;
        }
        printf("%s: %s (attempted to allocate %6.2f MB)\n", "ggml_aligned_malloc", error_desc,
               size / (1024.0 * 1024.0));
        return nullptr;
    }
    return ptr;
}

void ggml_aligned_free(void * ptr, size_t size) {
    (void) size;
    free(ptr);
}

// ---- first-init work ----

// The exported phase arrays, copied from the operation table.
static void ggml_fill_op_phase_tables(void) {
    for (int i = 0; i < GGML_OP_COUNT; ++i) {
        GGML_OP_HAS_INIT[i] = lectern::ops::op_table[i].init;
        GGML_OP_HAS_FINALIZE[i] = lectern::ops::op_table[i].finalize;
    }
}

// ---- contexts ----

struct ggml_context * ggml_init(struct ggml_init_params params) {
    ggml_critical_section_start();

    if (g_first_call) {
        // timers need no set-up on Linux
        lectern::core::fill_fp16_tables(ggml_table_f32_f16, ggml_table_gelu_f16, ggml_table_gelu_quick_f16,
                                        ggml_table_silu_f16, ggml_table_exp_f16);
        memset(&g_state, 0, sizeof g_state);
        for (int i = 0; i < GGML_MAX_CONTEXTS; ++i) g_state.contexts[i].used = false;
        ggml_init_cublas();
        ggml_fill_op_phase_tables();
        g_first_call = false;
    }

    struct ggml_context * ctx = nullptr;
    for (int i = 0; i < GGML_MAX_CONTEXTS; ++i) {
        if (!g_state.contexts[i].used) {
            g_state.contexts[i].used = true;
            ctx = &g_state.contexts[i].context;
            break;
        }
    }
    if (ctx == nullptr) {
        ggml_critical_section_end();
        return nullptr;
    }

    if (params.mem_size == 0) {
        params.mem_size = GGML_MEM_ALIGN;
    }
    const size_t mem_size = params.mem_buffer ? params.mem_size : GGML_PAD(params.mem_size, GGML_MEM_ALIGN);

    *ctx = ggml_context{};
    ctx->mem_size = mem_size;
    ctx->mem_buffer = params.mem_buffer ? params.mem_buffer : ggml_aligned_malloc(mem_size);
    ctx->mem_buffer_owned = params.mem_buffer == nullptr;
    ctx->no_alloc = params.no_alloc;
    ctx->no_alloc_save = params.no_alloc;
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;
    ctx->scratch = {0, 0, nullptr};
    ctx->scratch_save = {0, 0, nullptr};

    GGML_ASSERT(ctx->mem_buffer != NULL);
    GGML_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_MEM_ALIGN == 0);

    ggml_critical_section_end();
    return ctx;
}

void ggml_free(struct ggml_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    ggml_critical_section_start();
    for (int i = 0; i < GGML_MAX_CONTEXTS; ++i) {
        // Only a live slot matches: freeing a handle twice must not release its pool twice.
        if (g_state.contexts[i].used && &g_state.contexts[i].context == ctx) {
            g_state.contexts[i].used = false;
            if (ctx->mem_buffer_owned) {
                ggml_aligned_free(ctx->mem_buffer, ctx->mem_size);
            }
            ctx->mem_buffer = nullptr;
            break;
        }
    }
    ggml_critical_section_end();
}

size_t ggml_used_mem(const struct ggml_context * ctx) {
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

size_t ggml_set_scratch(struct ggml_context * ctx, struct ggml_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

bool ggml_get_no_alloc(struct ggml_context * ctx) { return ctx->no_alloc; }
void ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }
void * ggml_get_mem_buffer(const struct ggml_context * ctx) { return ctx->mem_buffer; }
size_t ggml_get_mem_size(const struct ggml_context * ctx) { return ctx->mem_size; }
size_t ggml_tensor_overhead(void) { return GGML_OBJECT_SIZE + GGML_TENSOR_SIZE; }

void ggml_print_object(const struct ggml_object * obj) {
    printf(" - ggml_object: type = %d, offset = %zu, size = %zu, next = %p\n", obj->type, obj->offs, obj->size,
           (const void *) obj->next);
}

void ggml_print_objects(const struct ggml_context * ctx) {
    printf("%s: objects in context %p:\n", "ggml_print_objects", (const void *) ctx);
    for (const ggml_object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        ggml_print_object(obj);
    }
    printf("%s: --- end ---\n", "ggml_print_objects");
}

// ---- objects ----

struct ggml_object * ggml_new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size) {
    struct ggml_object * obj_cur = ctx->objects_end;
    const size_t cur_end = obj_cur == nullptr ? 0 : obj_cur->offs + obj_cur->size;

    // sizes come from callers and may be huge: test the bound without wrapping around
    const bool too_big = size > SIZE_MAX - (GGML_MEM_ALIGN - 1);
    const size_t size_needed = too_big ? SIZE_MAX : GGML_PAD(size, GGML_MEM_ALIGN);
    if (too_big || size_needed > ctx->mem_size || cur_end + GGML_OBJECT_SIZE > ctx->mem_size - size_needed) {
        const size_t needed = too_big || size_needed > SIZE_MAX - cur_end ? SIZE_MAX : cur_end + size_needed;
        printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n", "ggml_new_object",
               needed, ctx->mem_size);
        return nullptr;
    }

    char * const mem_buffer = static_cast<char *>(ctx->mem_buffer);
    struct ggml_object * const obj_new = reinterpret_cast<ggml_object *>(mem_buffer + cur_end);
    *obj_new = ggml_object{};
    obj_new->offs = cur_end + GGML_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = nullptr;
    obj_new->type = type;

    GGML_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%GGML_MEM_ALIGN == 0);

    if (obj_cur != nullptr) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;
    return obj_new;
}

// ---- tensors ----

struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                          const int64_t * ne, struct ggml_tensor * view_src, size_t view_offs) {
    GGML_ASSERT(n_dims >= 1 && n_dims <= GGML_MAX_DIMS);

    if (view_src != nullptr && view_src->view_src != nullptr) {
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    size_t data_size = ggml_row_size(type, ne[0]);
    for (int i = 1; i < n_dims; ++i) {
        GGML_ASSERT(ne[i] >= 0);
        GGML_ASSERT(!__builtin_mul_overflow(data_size, (size_t) ne[i], &data_size));
    }

    GGML_ASSERT(view_src == NULL || data_size + view_offs <= ggml_nbytes(view_src));

    void * data = view_src != nullptr ? view_src->data : nullptr;
    if (data != nullptr) {
        data = static_cast<char *>(data) + view_offs;
    }

    size_t obj_alloc_size = 0;
    if (view_src == nullptr && !ctx->no_alloc) {
        if (ctx->scratch.data != nullptr) {
            if (data_size > ctx->scratch.size || ctx->scratch.offs > ctx->scratch.size - data_size) {
                printf("%s: not enough space in the scratch memory pool (needed %zu, available %zu)\n",
                       "ggml_new_tensor_impl", ctx->scratch.offs + data_size, ctx->scratch.size);
                return nullptr;
            }
            data = static_cast<char *>(ctx->scratch.data) + ctx->scratch.offs;
            ctx->scratch.offs += data_size;
        } else {
            obj_alloc_size = data_size;
        }
    }

    if (obj_alloc_size > SIZE_MAX - GGML_TENSOR_SIZE) {
        obj_alloc_size = SIZE_MAX - GGML_TENSOR_SIZE;  // cannot fit any pool: the pool message follows
    }
    struct ggml_object * const obj_new = ggml_new_object(ctx, GGML_OBJECT_TENSOR, GGML_TENSOR_SIZE + obj_alloc_size);
    if (obj_new == nullptr) {
        return nullptr;
    }

    struct ggml_tensor * const result =
        reinterpret_cast<ggml_tensor *>(static_cast<char *>(ctx->mem_buffer) + obj_new->offs);

    if (view_src == nullptr && data == nullptr && obj_alloc_size > 0) {
        data = result + 1;
    }

    memset(result, 0, sizeof *result);
    result->type = type;
    result->backend = GGML_BACKEND_CPU;
    result->view_src = view_src;
    result->view_offs = view_offs;
    result->data = data;
    for (int i = 0; i < GGML_MAX_DIMS; ++i) result->ne[i] = 1;
    for (int i = 0; i < n_dims; ++i) result->ne[i] = ne[i];

    result->nb[0] = ggml_type_size(type);
    result->nb[1] = result->nb[0] * (result->ne[0] / ggml_blck_size(type));
    for (int i = 2; i < GGML_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * result->ne[i - 1];
    }

    ctx->n_objects++;
    return result;
}

struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne) {
    return ggml_new_tensor_impl(ctx, type, n_dims, ne, nullptr, 0);
}

struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0) {
    return ggml_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return ggml_new_tensor(ctx, type, 2, ne);
}

struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_new_tensor(ctx, type, 3, ne);
}

struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_new_tensor(ctx, type, 4, ne);
}

// Scalars always get pool data, whatever the context's no_alloc and scratch settings.
static struct ggml_tensor * ggml_new_scalar(struct ggml_context * ctx, enum ggml_type type) {
    ctx->no_alloc_save = ctx->no_alloc;
    ctx->no_alloc = false;
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = nullptr;

    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, type, 1);

    ctx->no_alloc = ctx->no_alloc_save;
    ctx->scratch = ctx->scratch_save;
    return result;
}

struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value) {
    struct ggml_tensor * result = ggml_new_scalar(ctx, GGML_TYPE_I32);
    if (result == nullptr) return nullptr;
    ggml_set_i32(result, value);
    return result;
}

struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value) {
    struct ggml_tensor * result = ggml_new_scalar(ctx, GGML_TYPE_F32);
    if (result == nullptr) return nullptr;
    ggml_set_f32(result, value);
    return result;
}

struct ggml_tensor * ggml_dup_tensor(struct ggml_context * ctx, const struct ggml_tensor * src) {
    return ggml_new_tensor(ctx, src->type, GGML_MAX_DIMS, src->ne);
}

struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src) {
    struct ggml_tensor * result = ggml_new_tensor_impl(ctx, src->type, GGML_MAX_DIMS, src->ne, src, 0);
    if (result == nullptr) return nullptr;
    ggml_format_name(result, "%s (view)", src->name);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        result->nb[i] = src->nb[i];
    }
    return result;
}

// ---- lookups ----

static struct ggml_tensor * ggml_object_tensor(const struct ggml_context * ctx, const struct ggml_object * obj) {
    return reinterpret_cast<ggml_tensor *>(static_cast<char *>(ctx->mem_buffer) + obj->offs);
}

struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx) {
    for (const ggml_object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TENSOR) return ggml_object_tensor(ctx, obj);
    }
    return nullptr;
}

struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * tensor) {
    const ggml_object * obj = reinterpret_cast<const ggml_object *>(reinterpret_cast<char *>(tensor) - GGML_OBJECT_SIZE);
    for (obj = obj->next; obj != nullptr; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TENSOR) return ggml_object_tensor(ctx, obj);
    }
    return nullptr;
}

size_t ggml_get_max_tensor_size(const struct ggml_context * ctx) {
    size_t max_size = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        const size_t n = ggml_nbytes(t);
        if (n > max_size) max_size = n;
    }
    return max_size;
}

struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name) {
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (strcmp(t->name, name) == 0) return t;
    }
    return nullptr;
}

// ---- names ----

const char * ggml_get_name(const struct ggml_tensor * tensor) { return tensor->name; }

struct ggml_tensor * ggml_set_name(struct ggml_tensor * tensor, const char * name) {
    strncpy(tensor->name, name, sizeof(tensor->name) - 1);
    tensor->name[sizeof(tensor->name) - 1] = '\0';
    return tensor;
}

struct ggml_tensor * ggml_format_name(struct ggml_tensor * tensor, const char * fmt, ...) {
    // format into a scratch copy: the arguments may be this tensor's own name
    char buf[GGML_MAX_NAME];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    memcpy(tensor->name, buf, sizeof buf);
    return tensor;
}

// ---- element access ----

namespace {

// Truncation toward zero to a 32-bit integer, defined for every input: NaN and values outside
// the int32 range give INT32_MIN, as the processor's truncating conversion does.
inline int32_t f32_to_i32_trunc(float x) {
    if (x >= -2147483648.0f && x < 2147483648.0f) {
        return static_cast<int32_t>(x);
    }
    return INT32_MIN;
}

inline char * element_ptr(const ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<char *>(t->data) + i0 * (int64_t) t->nb[0] + i1 * (int64_t) t->nb[1] +
           i2 * (int64_t) t->nb[2] + i3 * (int64_t) t->nb[3];
}

inline int32_t read_i32(const ggml_tensor * t, const void * p) {
    switch (t->type) {
        case GGML_TYPE_I8: return *static_cast<const int8_t *>(p);
        case GGML_TYPE_I16: return *static_cast<const int16_t *>(p);
        case GGML_TYPE_I32: return *static_cast<const int32_t *>(p);
        case GGML_TYPE_F16: return f32_to_i32_trunc(GGML_FP16_TO_FP32(*static_cast<const ggml_fp16_t *>(p)));
        case GGML_TYPE_F32: return f32_to_i32_trunc(*static_cast<const float *>(p));
        default: GGML_ASSERT(false);
    }
    return 0;
}

inline float read_f32(const ggml_tensor * t, const void * p) {
    switch (t->type) {
        case GGML_TYPE_I8: return *static_cast<const int8_t *>(p);
        case GGML_TYPE_I16: return *static_cast<const int16_t *>(p);
        case GGML_TYPE_I32: return static_cast<float>(*static_cast<const int32_t *>(p));
        case GGML_TYPE_F16: return GGML_FP16_TO_FP32(*static_cast<const ggml_fp16_t *>(p));
        case GGML_TYPE_F32: return *static_cast<const float *>(p);
        default: GGML_ASSERT(false);
    }
    return 0.0f;
}

inline void write_i32(const ggml_tensor * t, void * p, int32_t v) {
    switch (t->type) {
        case GGML_TYPE_I8: *static_cast<int8_t *>(p) = static_cast<int8_t>(static_cast<uint8_t>(v)); break;
        case GGML_TYPE_I16: *static_cast<int16_t *>(p) = static_cast<int16_t>(static_cast<uint16_t>(v)); break;
        case GGML_TYPE_I32: *static_cast<int32_t *>(p) = v; break;
        case GGML_TYPE_F16: *static_cast<ggml_fp16_t *>(p) = lectern::core::fp32_to_fp16(static_cast<float>(v)); break;
        case GGML_TYPE_F32: *static_cast<float *>(p) = static_cast<float>(v); break;
        default: GGML_ASSERT(false);
    }
}

inline void write_f32(const ggml_tensor * t, void * p, float v) {
    switch (t->type) {
        case GGML_TYPE_I8:
        case GGML_TYPE_I16:
        case GGML_TYPE_I32: write_i32(t, p, f32_to_i32_trunc(v)); break;
        case GGML_TYPE_F16: *static_cast<ggml_fp16_t *>(p) = lectern::core::fp32_to_fp16(v); break;
        case GGML_TYPE_F32: *static_cast<float *>(p) = v; break;
        default: GGML_ASSERT(false);
    }
}

// The stride check a contiguous flat access makes before indexing by the element size.
inline size_t checked_element_size(const ggml_tensor * tensor) {
    switch (tensor->type) {
        case GGML_TYPE_I8: GGML_ASSERT(tensor->nb[0] == sizeof(int8_t)); return 1;
        case GGML_TYPE_I16: GGML_ASSERT(tensor->nb[0] == sizeof(int16_t)); return 2;
        case GGML_TYPE_I32: GGML_ASSERT(tensor->nb[0] == sizeof(int32_t)); return 4;
        case GGML_TYPE_F16: GGML_ASSERT(tensor->nb[0] == sizeof(ggml_fp16_t)); return 2;
        case GGML_TYPE_F32: GGML_ASSERT(tensor->nb[0] == sizeof(float)); return 4;
        default: GGML_ASSERT(false);
    }
    return 0;
}

// Every element of the tensor, addressed through all four strides.
template <typename F>
void for_each_element(const ggml_tensor * t, F && f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                char * row = element_ptr(t, 0, i1, i2, i3);
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) f(row + i0 * (int64_t) t->nb[0]);
            }
}

}  // namespace

struct ggml_tensor * ggml_set_zero(struct ggml_tensor * tensor) {
    memset(tensor->data, 0, ggml_nbytes(tensor));
    return tensor;
}

struct ggml_tensor * ggml_set_i32(struct ggml_tensor * tensor, int32_t value) {
    switch (tensor->type) {
        case GGML_TYPE_I8: case GGML_TYPE_I16: case GGML_TYPE_I32: case GGML_TYPE_F16: case GGML_TYPE_F32: break;
        default: GGML_ASSERT(false);
    }
    for_each_element(tensor, [&](char * p) { write_i32(tensor, p, value); });
    return tensor;
}

struct ggml_tensor * ggml_set_f32(struct ggml_tensor * tensor, float value) {
    switch (tensor->type) {
        case GGML_TYPE_I8: case GGML_TYPE_I16: case GGML_TYPE_I32: case GGML_TYPE_F16: case GGML_TYPE_F32: break;
        default: GGML_ASSERT(false);
    }
    for_each_element(tensor, [&](char * p) { write_f32(tensor, p, value); });
    return tensor;
}

void ggml_unravel_index(const struct ggml_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2,
                        int64_t * i3) {
    const int64_t ne2 = tensor->ne[2];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne0 = tensor->ne[0];

    const int64_t i3_ = (i / (ne2 * ne1 * ne0));
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0);

    if (i0) *i0 = i0_;
    if (i1) *i1 = i1_;
    if (i2) *i2 = i2_;
    if (i3) *i3 = i3_;
}

static void * flat_element(const struct ggml_tensor * tensor, int i) {
    if (ggml_is_contiguous(tensor)) {
        return static_cast<char *>(tensor->data) + (int64_t) i * (int64_t) checked_element_size(tensor);
    }
    int64_t id[4];
    ggml_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
    return element_ptr(tensor, id[0], id[1], id[2], id[3]);
}

int32_t ggml_get_i32_1d(const struct ggml_tensor * tensor, int i) { return read_i32(tensor, flat_element(tensor, i)); }
void ggml_set_i32_1d(const struct ggml_tensor * tensor, int i, int32_t value) {
    write_i32(tensor, flat_element(tensor, i), value);
}
float ggml_get_f32_1d(const struct ggml_tensor * tensor, int i) { return read_f32(tensor, flat_element(tensor, i)); }
void ggml_set_f32_1d(const struct ggml_tensor * tensor, int i, float value) {
    write_f32(tensor, flat_element(tensor, i), value);
}

int32_t ggml_get_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3) {
    return read_i32(tensor, element_ptr(tensor, i0, i1, i2, i3));
}
void ggml_set_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value) {
    write_i32(tensor, element_ptr(tensor, i0, i1, i2, i3), value);
}
float ggml_get_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3) {
    return read_f32(tensor, element_ptr(tensor, i0, i1, i2, i3));
}
void ggml_set_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, float value) {
    write_f32(tensor, element_ptr(tensor, i0, i1, i2, i3), value);
}

void * ggml_get_data(const struct ggml_tensor * tensor) { return tensor->data; }
float * ggml_get_data_f32(const struct ggml_tensor * tensor) { return static_cast<float *>(tensor->data); }
