// Contexts, pool objects and tensor creation of the legacy record family (core/legacy/family.h).
//
// A context is a fixed pool. Objects follow each other from its start without gaps: a header of
// P::object_bytes, then the payload: the tensor record of P::tensor_bytes and, for a tensor whose
// data lives in the pool, the data rounded up to P::mem_align. Data goes into the caller's
// scratch buffer instead while one is set, and nowhere for a tensor made over existing data or in
// a no_alloc context. Exhaustion prints one of two messages on standard output and yields no
// tensor, leaving the context and the scratch offset as they were.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kernels/view.h"
#include "core/legacy/family.h"
#include "core/tensor/pool.h"

namespace lectern::core::legacy {

// The critical section of init and free and the first-call flag are the ones every generation
// keeps (core::tensor::pool_state<P>); so are releasing a context, the high-water mark and
// installing a scratch buffer: a pointer that is no live slot's context is ignored on release,
// and set_scratch returns the offset the previous buffer had reached (0 without one).
using core::tensor::free_context;
using core::tensor::pool_state;
using core::tensor::set_scratch;
using core::tensor::used_mem;

// x rounded up to the alignment; a size too large to round stays too large for any pool.
template <typename P>
constexpr size_t round_up(size_t x) {
    return x > SIZE_MAX - (P::mem_align - 1) ? SIZE_MAX & ~(P::mem_align - 1) : (x + P::mem_align - 1) & ~(P::mem_align - 1);
}

// A count stored in the record's extent width; a count the width cannot hold is refused rather
// than wrapped.
template <typename P>
typename P::extent narrow_count(int64_t n) {
    using E = typename P::extent;
    if constexpr (sizeof(E) < sizeof(int64_t)) {
        LECTERN_KCHECK(P, n >= INT32_MIN && n <= INT32_MAX, "ne[i] fits the tensor's extent");
    }
    return static_cast<E>(n);
}

// The lowest free slot's context, or null when all are taken (silently). The first call of the
// process runs the generation's one-time work and clears every slot; every call runs its per-call
// work (the offload start-up of v2); both inside the critical section.
template <typename P>
typename P::context * init(typename P::init_params params) {
    core::tensor::locked<P> guard;
    if (pool_state<P>::first_call) {
        P::first_init();
        for (auto & slot : P::slots()) {
            memset(static_cast<void *>(&slot), 0, sizeof slot);
        }
        pool_state<P>::first_call = false;
    }
    P::every_init();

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

    const size_t mem_size = P::round_mem_size ? round_up<P>(params.mem_size) : params.mem_size;
    *ctx = typename P::context{};
    ctx->mem_size = mem_size;
    ctx->mem_buffer_owned = params.mem_buffer == nullptr;
    if (params.mem_buffer != nullptr) {
        ctx->mem_buffer = params.mem_buffer;
    } else {
        void * p = nullptr;
        ctx->mem_buffer = posix_memalign(&p, P::mem_align, mem_size) == 0 ? p : nullptr;
    }
    if constexpr (P::has_no_alloc) {
        ctx->no_alloc = params.no_alloc;
    }
    LECTERN_KCHECK(P, ctx->mem_buffer != NULL, "ctx->mem_buffer != NULL");
    LECTERN_KCHECK(P, ((uintptr_t)(ctx->mem_buffer)) % P::mem_align == 0,
                   "((uintptr_t) (ctx->mem_buffer))%GGML_MEM_ALIGN == 0");
    return ctx;
}

template <typename P>
void scratch_save(typename P::context * ctx) {
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = nullptr;
}

template <typename P>
void scratch_load(typename P::context * ctx) {
    ctx->scratch = ctx->scratch_save;
}

// ---- sizes ----

template <typename T>
int64_t nelements(const T * t) {
    return (int64_t)t->ne[0] * (int64_t)t->ne[1] * (int64_t)t->ne[2] * (int64_t)t->ne[3];
}

// Rows as a 32-bit count; a tensor with more rows than that is refused, not miscounted.
template <typename P, typename T>
int nrows(const T * t) {
    const int64_t n = (int64_t)t->ne[1] * (int64_t)t->ne[2] * (int64_t)t->ne[3];
    LECTERN_KCHECK(P, n <= INT32_MAX, "ggml_nrows(tensor) <= INT32_MAX");
    return (int)n;
}

// Bytes of the elements as if packed: nelements x bytes per block / block size.
template <typename P, typename T>
size_t nbytes(const T * t) {
    const auto & tr = P::traits((int)t->type);
    return (size_t)nelements(t) * tr.type_size / (size_t)tr.blck_size;
}

// Bytes from the first element to the end of the last, through the strides: what a view of t may
// reach (none for an empty tensor).
template <typename P, typename T>
size_t extent_bytes(const T * t) {
    kernels::view v{};
    v.type = (int)t->type;
    for (int i = 0; i < 4; ++i) {
        v.ne[i] = t->ne[i];
        v.nb[i] = t->nb[i];
    }
    return kernels::nbytes<P>(v);
}

// Packed strides of a record of the given type over its counts.
template <typename P, typename T>
void set_packed_strides(T * t) {
    const auto & tr = P::traits((int)t->type);
    t->nb[0] = tr.type_size;
    t->nb[1] = t->nb[0] * (size_t)(t->ne[0] / tr.blck_size);
    for (int i = 2; i < 4; ++i) {
        t->nb[i] = t->nb[i - 1] * (size_t)t->ne[i - 1];
    }
}

// ---- tensor creation ----

// Where a new tensor's data comes from: the creation rules (pool, scratch, or none with no_alloc),
// or a given address (possibly null) with nothing allocated.
enum class place { allocate, at };

template <typename P>
typename P::tensor * new_tensor(typename P::context * ctx, int type, int n_dims, const int64_t * ne, place where,
                                void * data) {
    using tensor = typename P::tensor;
    using object = typename P::object;
    LECTERN_KCHECK(P, n_dims >= 1 && n_dims <= P::max_dims, "n_dims >= 1 && n_dims <= GGML_MAX_DIMS");
    LECTERN_KCHECK(P, type >= 0 && type < P::type_count, "type >= 0 && type < GGML_TYPE_COUNT");
    for (int i = 0; i < n_dims; ++i) {
        (void)narrow_count<P>(ne[i]);
    }

    bool no_alloc = false;
    if constexpr (P::has_no_alloc) {
        no_alloc = ctx->no_alloc;
    }
    const bool with_data = where == place::allocate && !no_alloc;

    // Data bytes: whole blocks of a row, times the other counts; a size that overflows cannot fit.
    size_t data_bytes = 0;
    if (with_data) {
        const auto & tr = P::traits(type);
        bool overflow = ne[0] < 0 || __builtin_mul_overflow((size_t)(ne[0] / tr.blck_size), tr.type_size, &data_bytes);
        for (int i = 1; i < n_dims && !overflow; ++i) {
            overflow = ne[i] < 0 || __builtin_mul_overflow(data_bytes, (size_t)ne[i], &data_bytes);
        }
        data_bytes = overflow ? SIZE_MAX : round_up<P>(data_bytes);
    }

    const size_t cur_end = used_mem<P>(ctx);
    const size_t header = P::object_bytes;
    const bool to_scratch = with_data && ctx->scratch.data != nullptr;
    size_t payload = P::tensor_bytes;
    if (to_scratch) {
        if (data_bytes > ctx->scratch.size || ctx->scratch.offs > ctx->scratch.size - data_bytes) {
            printf("%snew_tensor_impl: not enough space in the scratch memory\n", P::fn_prefix);
            return nullptr;
        }
    } else if (with_data) {
        payload = data_bytes > SIZE_MAX - payload ? SIZE_MAX : payload + data_bytes;
    }
    if (payload > ctx->mem_size || cur_end + header > ctx->mem_size - payload) {
        const bool wraps = payload > SIZE_MAX - header || cur_end > SIZE_MAX - header - payload;
        printf("%snew_tensor_impl: not enough space in the context's memory pool (needed %zu, available %zu)\n",
               P::fn_prefix, wraps ? SIZE_MAX : cur_end + payload + header, ctx->mem_size);
        return nullptr;
    }

    char * const mem_buffer = static_cast<char *>(ctx->mem_buffer);
    object * const obj = reinterpret_cast<object *>(mem_buffer + cur_end);
    memset(static_cast<void *>(obj), 0, sizeof *obj);
    obj->offs = cur_end + header;
    obj->size = payload;
    obj->next = nullptr;
    if (ctx->objects_end != nullptr) {
        ctx->objects_end->next = obj;
    } else {
        ctx->objects_begin = obj;
    }
    ctx->objects_end = obj;

    tensor * const result = reinterpret_cast<tensor *>(mem_buffer + obj->offs);
    LECTERN_KCHECK(P, ((uintptr_t)(result)) % P::mem_align == 0, "((uintptr_t) (result))%GGML_MEM_ALIGN == 0");

    if (to_scratch) {
        data = static_cast<char *>(ctx->scratch.data) + ctx->scratch.offs;
        ctx->scratch.offs += data_bytes;
    } else if (with_data) {
        data = reinterpret_cast<char *>(result) + P::tensor_bytes;
    }

    memset(static_cast<void *>(result), 0, sizeof *result);
    result->type = static_cast<decltype(result->type)>(type);
    result->op = P::op_none;
    result->n_dims = n_dims;
    for (int i = 0; i < 4; ++i) {
        result->ne[i] = i < n_dims ? narrow_count<P>(ne[i]) : 1;
    }
    set_packed_strides<P>(result);
    result->data = data;

    ctx->n_objects++;
    return result;
}

// A record's counts, widened to the 64 bits the creators take.
template <typename T>
void counts_of(const T * t, int64_t ne[4]) {
    for (int i = 0; i < 4; ++i) {
        ne[i] = t->ne[i];
    }
}

// Same type and shape, packed strides, data of its own by the creation rules.
template <typename P>
typename P::tensor * dup_tensor(typename P::context * ctx, const typename P::tensor * src) {
    int64_t ne[4];
    counts_of(src, ne);
    return new_tensor<P>(ctx, (int)src->type, src->n_dims, ne, place::allocate, nullptr);
}

// A record over src's data: same type and shape, src's strides.
template <typename P>
typename P::tensor * view_tensor(typename P::context * ctx, const typename P::tensor * src) {
    int64_t ne[4];
    counts_of(src, ne);
    typename P::tensor * result = new_tensor<P>(ctx, (int)src->type, src->n_dims, ne, place::at, src->data);
    if (result != nullptr) {
        memcpy(result->nb, src->nb, sizeof result->nb);
    }
    return result;
}

// A 1-d tensor of n elements that always gets data in the pool, whatever the scratch buffer and
// no_alloc say: parameter records and single values that must outlive scratch reuse and that are
// written at once. The scratch buffer is set aside and put back as scratch_save and scratch_load
// would, but in a copy of its own, so a caller's own scratch_save stays as it was.
template <typename P>
typename P::tensor * new_pool_tensor(typename P::context * ctx, int type, int64_t n) {
    bool no_alloc = false;
    if constexpr (P::has_no_alloc) {
        no_alloc = ctx->no_alloc;
        ctx->no_alloc = false;
    }
    const typename P::scratch saved = ctx->scratch;
    ctx->scratch.data = nullptr;
    typename P::tensor * result = new_tensor<P>(ctx, type, 1, &n, place::allocate, nullptr);
    ctx->scratch = saved;
    if constexpr (P::has_no_alloc) {
        ctx->no_alloc = no_alloc;
    }
    return result;
}

// ---- listing ----

template <typename P>
void print_object(const typename P::object * obj) {
    printf(" - %sobject: offset = %zu, size = %zu, next = %p\n", P::fn_prefix, obj->offs, obj->size,
           static_cast<const void *>(obj->next));
}

template <typename P>
void print_objects(const typename P::context * ctx) {
    printf("%sprint_objects: objects in context %p:\n", P::fn_prefix, static_cast<const void *>(ctx));
    for (const auto * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        print_object<P>(obj);
    }
    printf("%sprint_objects: --- end ---\n", P::fn_prefix);
}

}  // namespace lectern::core::legacy
