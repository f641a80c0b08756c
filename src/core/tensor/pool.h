// Contexts, pool objects and tensor creation, written once for every tensor-library generation
// whose records share this model: a context is a fixed pool of memory that objects (a header,
// then the payload) are bump-allocated from; a tensor's payload starts with its record, and its
// data follows the record unless the context has no_alloc set or a scratch buffer installed.
//
// The functions are templates over a generation's policy P, which provides (see the v3 policy in
// otherarch/ggml_v3/policy.h for a full one):
//   - the records: P::tensor, P::context, P::object, P::scratch, P::init_params; their fields are
//     named as in every generation (mem_size, objects_begin, ne, nb, view_src, ...);
//   - P::slots(): the generation's array of context slots (records with `used` and `context`) and
//     P::first_init(): the one-time work of its first context (tables, device start-up); the lock
//     and the first-init flag are pool_state<P>'s, one pair per generation;
//   - P::fn_prefix: what the messages put before a function name ("ggml_", "ggml_v3_");
//   - P::mem_align, P::max_dims, P::object_tensor, P::backend_cpu;
//   - P::traits(type) (blck_size, type_size) and P::fail(line, cond) (see core/kernels/view.h).
// A failed check reports its condition in the current library's spelling; the policy's fail()
// prints it in its generation's words.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/kernels/view.h"
#include "core/process/spin_lock.h"

namespace lectern::core::tensor {

template <typename P>
constexpr size_t pad(size_t x) {
    return (x + P::mem_align - 1) & ~(P::mem_align - 1);
}

// Pool memory aligned to P::mem_align; NULL after a message for 0 bytes or a failed allocation.
template <typename P>
void * aligned_malloc(size_t size) {
    if (size == 0) {
        printf("WARNING: Behavior may be unexpected when allocating 0 bytes for %saligned_malloc!\n", P::fn_prefix);
        return nullptr;
    }
    void * ptr = nullptr;
    const int result = posix_memalign(&ptr, P::mem_align, size);
    if (result != 0) {
        const char * error_desc = "unknown allocation error";
        switch (result) {
            case EINVAL: error_desc = "invalid alignment value"; break;
            case ENOMEM: error_desc = "insufficient memory"; break;
        }
        printf("%saligned_malloc: %s (attempted to allocate %6.2f MB)\n", P::fn_prefix, error_desc,
               size / (1024.0 * 1024.0));
        return nullptr;
    }
    return ptr;
}

// The process state of a generation's contexts besides its slots: the lock that init and free
// (and the generation's critical section) hold, and whether the first context is still to come.
// Both are constant-initialised, so they are ready before any constructor runs.
template <typename P>
struct pool_state {
    static inline core::spin_lock lock;
    static inline bool first_call = true;
};

// Holds the generation's lock for a scope.
template <typename P>
struct locked {
    locked() { pool_state<P>::lock.lock(); }
    ~locked() { pool_state<P>::lock.unlock(); }
    locked(const locked &) = delete;
    locked & operator=(const locked &) = delete;
};

// The lowest free slot's context, set up from params; null when every slot is taken. The first
// call of the process runs the generation's first-init work, inside the lock.
template <typename P>
typename P::context * init(typename P::init_params params) {
    locked<P> guard;
    if (pool_state<P>::first_call) {
        P::first_init();
        pool_state<P>::first_call = false;
    }
    typename P::context * ctx = nullptr;
    for (auto & slot : P::slots()) {
        if (!slot.used) {
            slot.used = true;
            ctx = &slot.context;
            break;
        }
    }
    if (ctx == nullptr) {
        return nullptr;
    }
    if (params.mem_size == 0) {
        params.mem_size = P::mem_align;
    }
    const size_t mem_size = params.mem_buffer ? params.mem_size : pad<P>(params.mem_size);

    *ctx = typename P::context{};
    ctx->mem_size = mem_size;
    ctx->mem_buffer = params.mem_buffer ? params.mem_buffer : aligned_malloc<P>(mem_size);
    ctx->mem_buffer_owned = params.mem_buffer == nullptr;
    ctx->no_alloc = params.no_alloc;
    ctx->no_alloc_save = params.no_alloc;
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;
    ctx->scratch = {0, 0, nullptr};
    ctx->scratch_save = {0, 0, nullptr};

    LECTERN_KCHECK(P, ctx->mem_buffer != NULL, "ctx->mem_buffer != NULL");
    LECTERN_KCHECK(P, ((uintptr_t)(ctx->mem_buffer)) % P::mem_align == 0,
                   "((uintptr_t) (ctx->mem_buffer))%GGML_MEM_ALIGN == 0");
    return ctx;
}

// Releases a live slot's context; any other pointer (null, unknown, or freed already) changes
// nothing, so a pool is never released twice.
template <typename P>
void free_context(typename P::context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    locked<P> guard;
    for (auto & slot : P::slots()) {
        if (slot.used && &slot.context == ctx) {
            slot.used = false;
            if (ctx->mem_buffer_owned) {
                free(ctx->mem_buffer);
            }
            ctx->mem_buffer = nullptr;
            break;
        }
    }
}

template <typename P>
size_t used_mem(const typename P::context * ctx) {
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Installs a scratch buffer; returns the offset the previous one had reached (0 without one).
template <typename P>
size_t set_scratch(typename P::context * ctx, typename P::scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

template <typename P>
constexpr size_t tensor_overhead() {
    return sizeof(typename P::object) + sizeof(typename P::tensor);
}

// Appends an object of `size` bytes (rounded up to the alignment) to the pool; null after the
// pool message when it does not fit. Sizes may come from callers and be huge: the bound is tested
// without wrapping around.
template <typename P, typename Kind>
typename P::object * new_object(typename P::context * ctx, Kind type, size_t size) {
    using object = typename P::object;
    object * const obj_cur = ctx->objects_end;
    const size_t cur_end = obj_cur == nullptr ? 0 : obj_cur->offs + obj_cur->size;

    const bool too_big = size > SIZE_MAX - (P::mem_align - 1);
    const size_t size_needed = too_big ? SIZE_MAX : pad<P>(size);
    if (too_big || size_needed > ctx->mem_size || cur_end + sizeof(object) > ctx->mem_size - size_needed) {
        const size_t needed = too_big || size_needed > SIZE_MAX - cur_end ? SIZE_MAX : cur_end + size_needed;
        printf("%snew_object: not enough space in the context's memory pool (needed %zu, available %zu)\n",
               P::fn_prefix, needed, ctx->mem_size);
        return nullptr;
    }

    char * const mem_buffer = static_cast<char *>(ctx->mem_buffer);
    object * const obj_new = reinterpret_cast<object *>(mem_buffer + cur_end);
    *obj_new = object{};
    obj_new->offs = cur_end + sizeof(object);
    obj_new->size = size_needed;
    obj_new->next = nullptr;
    obj_new->type = type;

    LECTERN_KCHECK(P, ((uintptr_t)(mem_buffer + obj_new->offs)) % P::mem_align == 0,
                   "((uintptr_t) (mem_buffer + obj_new->offs))%GGML_MEM_ALIGN == 0");

    if (obj_cur != nullptr) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;
    return obj_new;
}

// A tensor record as the record-free code sees it.
template <typename T>
kernels::view as_view(const T * t) {
    static_assert(sizeof(kernels::view::ne) == sizeof(t->ne) && sizeof(kernels::view::nb) == sizeof(t->nb),
                  "a view's counts and strides are the record's");
    kernels::view v;
    v.data = t->data;
    v.type = (int)t->type;
    memcpy(v.ne, t->ne, sizeof v.ne);
    memcpy(v.nb, t->nb, sizeof v.nb);
    return v;
}

// Bytes from the first element of t to the end of its last (none when a count is zero).
template <typename P, typename T>
size_t nbytes(const T * t) {
    return kernels::nbytes<P>(as_view(t));
}

// Bytes of a row of ne elements of a type.
template <typename P, typename Type>
size_t row_size(Type type, int64_t ne) {
    const auto & tr = P::traits(type);
    return tr.type_size * (size_t)ne / (size_t)tr.blck_size;
}

// A count stored into a record field: a field narrower than the count is checked, never
// truncated silently (the records this pool serves keep 64-bit extents, so the check is free).
template <typename P, typename Field>
inline void store_count(Field & field, int64_t value) {
    if constexpr (sizeof(Field) < sizeof(int64_t) || std::is_unsigned_v<Field>) {
        const bool fits = std::is_unsigned_v<Field>
                              ? value >= 0 && (uint64_t)value <= (uint64_t)std::numeric_limits<Field>::max()
                              : value >= (int64_t)std::numeric_limits<Field>::min() &&
                                    value <= (int64_t)std::numeric_limits<Field>::max();
        LECTERN_KCHECK(P, fits, "the count fits the record's field");
    }
    field = static_cast<Field>(value);
}

// Every tensor and view is created here. A view of a view refers to the root tensor, with the
// offsets added; data goes after the record in the pool, into the scratch buffer, or nowhere
// (no_alloc, or a view of a tensor without data).
template <typename P, typename Type>
typename P::tensor * new_tensor_impl(typename P::context * ctx, Type type, int n_dims, const int64_t * ne,
                                     typename P::tensor * view_src, size_t view_offs) {
    using tensor = typename P::tensor;
    LECTERN_KCHECK(P, n_dims >= 1 && n_dims <= P::max_dims, "n_dims >= 1 && n_dims <= GGML_MAX_DIMS");

    if (view_src != nullptr && view_src->view_src != nullptr) {
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    size_t data_size = row_size<P>(type, ne[0]);
    for (int i = 1; i < n_dims; ++i) {
        LECTERN_KCHECK(P, ne[i] >= 0, "ne[i] >= 0");
        LECTERN_KCHECK(P, !__builtin_mul_overflow(data_size, (size_t)ne[i], &data_size),
                       "!__builtin_mul_overflow(data_size, (size_t) ne[i], &data_size)");
    }

    LECTERN_KCHECK(P, view_src == NULL || data_size + view_offs <= nbytes<P>(view_src),
                   "view_src == NULL || data_size + view_offs <= ggml_nbytes(view_src)");

    void * data = view_src != nullptr ? view_src->data : nullptr;
    if (data != nullptr) {
        data = static_cast<char *>(data) + view_offs;
    }

    size_t obj_alloc_size = 0;
    if (view_src == nullptr && !ctx->no_alloc) {
        if (ctx->scratch.data != nullptr) {
            if (data_size > ctx->scratch.size || ctx->scratch.offs > ctx->scratch.size - data_size) {
                printf("%snew_tensor_impl: not enough space in the scratch memory pool (needed %zu, available %zu)\n",
                       P::fn_prefix, ctx->scratch.offs + data_size, ctx->scratch.size);
                return nullptr;
            }
            data = static_cast<char *>(ctx->scratch.data) + ctx->scratch.offs;
            ctx->scratch.offs += data_size;
        } else {
            obj_alloc_size = data_size;
        }
    }

    if (obj_alloc_size > SIZE_MAX - sizeof(tensor)) {
        obj_alloc_size = SIZE_MAX - sizeof(tensor);  // cannot fit any pool: the pool message follows
    }
    auto * const obj_new = new_object<P>(ctx, P::object_tensor, sizeof(tensor) + obj_alloc_size);
    if (obj_new == nullptr) {
        return nullptr;
    }

    tensor * const result = reinterpret_cast<tensor *>(static_cast<char *>(ctx->mem_buffer) + obj_new->offs);

    if (view_src == nullptr && data == nullptr && obj_alloc_size > 0) {
        data = result + 1;
    }

    memset(static_cast<void *>(result), 0, sizeof *result);
    result->type = type;
    result->backend = P::backend_cpu;
    result->view_src = view_src;
    result->view_offs = view_offs;
    result->data = data;
    for (int i = 0; i < 4; ++i) result->ne[i] = 1;
    for (int i = 0; i < n_dims; ++i) store_count<P>(result->ne[i], ne[i]);

    const auto & tr = P::traits(type);
    result->nb[0] = tr.type_size;
    result->nb[1] = result->nb[0] * (result->ne[0] / tr.blck_size);
    for (int i = 2; i < 4; ++i) {
        result->nb[i] = result->nb[i - 1] * result->ne[i - 1];
    }

    ctx->n_objects++;
    return result;
}

template <typename P, typename Type>
typename P::tensor * new_tensor(typename P::context * ctx, Type type, int n_dims, const int64_t * ne) {
    return new_tensor_impl<P>(ctx, type, n_dims, ne, nullptr, 0);
}

// A one-element tensor that always gets pool data, whatever the context's no_alloc and scratch
// settings.
template <typename P, typename Type>
typename P::tensor * new_scalar(typename P::context * ctx, Type type) {
    ctx->no_alloc_save = ctx->no_alloc;
    ctx->no_alloc = false;
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = nullptr;

    const int64_t ne = 1;
    typename P::tensor * result = new_tensor<P>(ctx, type, 1, &ne);

    ctx->no_alloc = ctx->no_alloc_save;
    ctx->scratch = ctx->scratch_save;
    return result;
}

template <typename P>
typename P::tensor * dup_tensor(typename P::context * ctx, const typename P::tensor * src) {
    return new_tensor<P>(ctx, src->type, 4, src->ne);
}

namespace name_detail {

// Whether fmt holds nothing but text and %s and %d conversions: the formats the constructors and
// model builders name their hundreds of tensors per graph with ("%s (view)", "%s (copy of %s)",
// "layer_inp_%d"), which are written here without the stream machinery of vsnprintf.
inline bool plain_format(const char * fmt) {
    for (const char * p = fmt; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p != 's' && *p != 'd') return false;
    }
    return true;
}

// fmt of plain_format into buf (n bytes), as vsnprintf would write it: cut to n - 1 characters,
// always ended. False, with args untouched, for a null string (vsnprintf's own text is "(null)").
inline bool write_plain(char * buf, size_t n, const char * fmt, va_list args) {
    va_list ap;
    va_copy(ap, args);
    const size_t cap = n - 1;
    size_t len = 0;
    auto put = [&](char c) {
        if (len < cap) buf[len++] = c;
    };
    bool ok = true;
    for (const char * p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            put(*p);
            continue;
        }
        ++p;
        if (*p == 's') {
            const char * str = va_arg(ap, const char *);
            if (str == nullptr) {
                ok = false;
                break;
            }
            while (*str != '\0' && len < cap) buf[len++] = *str++;
        } else {
            const int v = va_arg(ap, int);
            unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
            char digits[12];
            int k = 0;
            do {
                digits[k++] = static_cast<char>('0' + u % 10);
                u /= 10;
            } while (u != 0);
            if (v < 0) put('-');
            while (k > 0) put(digits[--k]);
        }
    }
    va_end(ap);
    if (ok) buf[len] = '\0';
    return ok;
}

}  // namespace name_detail

// Formats into the 64-byte name, cut to 63 characters, the bytes past its end zero (records and
// the graph files that write them whole carry nothing else). The arguments may be the tensor's
// own name, so the text is made in a copy first.
template <typename T>
T * vformat_name(T * tensor, const char * fmt, va_list args) {
    char buf[sizeof tensor->name] = {};
    if (!name_detail::plain_format(fmt) || !name_detail::write_plain(buf, sizeof buf, fmt, args)) {
        vsnprintf(buf, sizeof buf, fmt, args);
    }
    memcpy(tensor->name, buf, sizeof buf);
    return tensor;
}

template <typename T>
T * format_name(T * tensor, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vformat_name(tensor, fmt, args);
    va_end(args);
    return tensor;
}

// Copies at most 63 bytes of the name, zero-filling the rest, and always ends it.
template <typename T>
T * set_name(T * tensor, const char * name) {
    strncpy(tensor->name, name, sizeof(tensor->name) - 1);
    tensor->name[sizeof(tensor->name) - 1] = '\0';
    return tensor;
}

template <typename P>
typename P::tensor * view_tensor(typename P::context * ctx, typename P::tensor * src) {
    typename P::tensor * result = new_tensor_impl<P>(ctx, src->type, 4, src->ne, src, 0);
    if (result == nullptr) return nullptr;
    format_name(result, "%s (view)", src->name);
    for (int i = 0; i < 4; ++i) {
        result->nb[i] = src->nb[i];
    }
    return result;
}

// ---- the tensors of a context, in creation order ----

template <typename P>
typename P::tensor * object_tensor(const typename P::context * ctx, const typename P::object * obj) {
    return reinterpret_cast<typename P::tensor *>(static_cast<char *>(ctx->mem_buffer) + obj->offs);
}

template <typename P>
typename P::tensor * first_tensor(const typename P::context * ctx) {
    for (const auto * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        if (obj->type == P::object_tensor) return object_tensor<P>(ctx, obj);
    }
    return nullptr;
}

// The tensor after t: its object header lies right before its record.
template <typename P>
typename P::tensor * next_tensor(const typename P::context * ctx, typename P::tensor * t) {
    using object = typename P::object;
    const object * obj = reinterpret_cast<const object *>(reinterpret_cast<char *>(t) - sizeof(object));
    for (obj = obj->next; obj != nullptr; obj = obj->next) {
        if (obj->type == P::object_tensor) return object_tensor<P>(ctx, obj);
    }
    return nullptr;
}

template <typename P>
size_t max_tensor_size(const typename P::context * ctx) {
    size_t max_size = 0;
    for (auto * t = first_tensor<P>(ctx); t != nullptr; t = next_tensor<P>(ctx, t)) {
        const size_t n = nbytes<P>(t);
        if (n > max_size) max_size = n;
    }
    return max_size;
}

template <typename P>
typename P::tensor * find_tensor(const typename P::context * ctx, const char * name) {
    for (auto * t = first_tensor<P>(ctx); t != nullptr; t = next_tensor<P>(ctx, t)) {
        if (strcmp(t->name, name) == 0) return t;
    }
    return nullptr;
}

// " - <prefix>object: ..." for one object, and the whole list between two framing lines.
template <typename P>
void print_object(const typename P::object * obj) {
    printf(" - %sobject: type = %d, offset = %zu, size = %zu, next = %p\n", P::fn_prefix, (int)obj->type, obj->offs,
           obj->size, (const void *)obj->next);
}

template <typename P>
void print_objects(const typename P::context * ctx) {
    printf("%sprint_objects: objects in context %p:\n", P::fn_prefix, (const void *)ctx);
    for (const auto * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        print_object<P>(obj);
    }
    printf("%sprint_objects: --- end ---\n", P::fn_prefix);
}

}  // namespace lectern::core::tensor
