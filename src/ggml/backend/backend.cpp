// Backend layer: generic calls through the operation tables, tensor data transfer and placement,
// the CPU buffer type and its buffers, buffers over caller memory, and multi-buffers.
#define GGML_ASSERT_FILE "ggml-backend"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-backend.h"
#include "ggml/backend/backend-impl.h"
#include "ggml/ggml-impl.h"

// ---- buffer types ----

extern "C" {

const char * ggml_backend_buft_name(ggml_backend_buffer_type_t buft) { return buft->iface.get_name(buft); }

// A NULL result from the type is passed through, so callers must check it before using the buffer.
ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    return buft->iface.alloc_buffer(buft, size);
}

size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft) { return buft->iface.get_alignment(buft); }

size_t ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft) {
    if (buft->iface.get_max_size) return buft->iface.get_max_size(buft);
    // A type that states no limit is treated as unlimited, so splitting by size never takes place
    // for it.
    return SIZE_MAX;
}

size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, const struct ggml_tensor * tensor) {
    // A type may ask for a different size than the tensor's plain byte count, so code that
    // reserves memory should call this and not ggml_nbytes.
    if (buft->iface.get_alloc_size) return buft->iface.get_alloc_size(buft, tensor);
    return ggml_nbytes(tensor);
}

bool ggml_backend_buft_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    return buft->iface.supports_backend(buft, backend);
}

bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft) {
    if (buft->iface.is_host) return buft->iface.is_host(buft);
    // A type that doesn't say counts as not host memory. The copy functions then go through its
    // get and set operations instead of using the pointer directly.
    return false;
}

// ---- buffers ----

ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft, struct ggml_backend_buffer_i iface,
                                               ggml_backend_buffer_context_t context, size_t size) {
    // Allocates only the handle. The storage behind context is the creator's business, and is
    // released through the interface's free_buffer if there is one.
    ggml_backend_buffer_t buffer = static_cast<ggml_backend_buffer_t>(malloc(sizeof(struct ggml_backend_buffer)));
    GGML_ASSERT(buffer != NULL);
    // The operation table is copied into the buffer, so the caller's table needn't live as long.
    buffer->iface = iface;
    buffer->buft = buft;
    buffer->context = context;
    buffer->size = size;
    buffer->usage = GGML_BACKEND_BUFFER_USAGE_ANY;
    return buffer;
}

void ggml_backend_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer == NULL) return;
    // The interface frees what context points to first, because the handle it reads that from goes
    // away on the next line. Buffers over caller memory have no such operation and lose just the
    // handle.
    if (buffer->iface.free_buffer != NULL) buffer->iface.free_buffer(buffer);
    free(buffer);
}

const char * ggml_backend_buffer_name(ggml_backend_buffer_t buffer) { return buffer->iface.get_name(buffer); }

size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer) { return buffer->size; }

ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer) { return buffer->buft; }

// Multi-buffers have no get_base, so they end in the assertion: a single allocator can't work
// across them, and each inner buffer needs its own.
void * ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer) {
    void * base = buffer->iface.get_base ? buffer->iface.get_base(buffer) : NULL;
    GGML_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

void ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    // An optional hook. CPU buffers leave it out, so placing a tensor there just sets its fields.
    if (buffer->iface.init_tensor) buffer->iface.init_tensor(buffer, tensor);
}

void ggml_backend_buffer_reset(ggml_backend_buffer_t buffer) {
    if (buffer->iface.reset) buffer->iface.reset(buffer);
}

void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) { buffer->iface.clear(buffer, value); }

size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer) {
    // Alignment, largest size, tensor size and the host property all come from the buffer's type,
    // not from the buffer itself.
    return ggml_backend_buft_get_alignment(buffer->buft);
}

size_t ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer) {
    return ggml_backend_buft_get_max_size(buffer->buft);
}

size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor) {
    return ggml_backend_buft_get_alloc_size(buffer->buft, tensor);
}

bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer) { return ggml_backend_buft_is_host(buffer->buft); }

void ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage) {
    buffer->usage = usage;
    // The setting is handed on to the inner buffers, because tensors point to those and not to the
    // wrapper.
    if (ggml_backend_buffer_is_multi_buffer(buffer)) ggml_backend_multi_buffer_set_usage(buffer, usage);
}

}  // extern "C"

// ---- tensor data ----

namespace {

// The buffer that holds a tensor's bytes: the view source's for a view.
ggml_backend_buffer_t holding_buffer(const ggml_tensor * t) {
    // A view's own buffer field can be unset, or name another buffer than the one its source lies
    // in, so the source decides.
    return t->view_src ? t->view_src->buffer : t->buffer;
}

// Stops the program unless the range lies within the tensor. The line and condition come from the
// caller, so the report points there and not at this helper.
void check_bounds(const ggml_tensor * tensor, size_t offset, size_t size, int line, const char * cond) {
    const size_t nbytes = ggml_nbytes(tensor);
    // written so that a huge offset or size cannot wrap around
    if (!(size <= nbytes && offset <= nbytes - size)) ggml_assert_fail(GGML_ASSERT_FILE, line, cond);
}

// Macros rather than functions, so that __LINE__ is the line of the check in the calling function.
#define CHECK_WRITE_BOUNDS(t, off, sz) \
    check_bounds(t, off, sz, __LINE__, "offset + size <= ggml_nbytes(tensor) && \"tensor write out of bounds\"")
#define CHECK_READ_BOUNDS(t, off, sz) \
    check_bounds(t, off, sz, __LINE__, "offset + size <= ggml_nbytes(tensor) && \"tensor read out of bounds\"")

}  // namespace

// Strides are compared along with the counts: a tensor and its transpose can have equal counts and
// different strides. Copies between equal layouts can then move the bytes as one block.
bool lectern_same_layout(const ggml_tensor * a, const ggml_tensor * b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    }
    return true;
}

extern "C" {

// Writes size bytes at a byte offset within the tensor. It stops the program if the tensor has no
// address or no holding buffer, or if the range goes past its end.
void ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    ggml_backend_buffer_t buf = holding_buffer(tensor);
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(buf != NULL && "tensor buffer not set");
    CHECK_WRITE_BOUNDS(tensor, offset, size);
    // the holding buffer's own operation: a view placed without a buffer of its own is served too
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

void ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    ggml_backend_buffer_t buf = holding_buffer(tensor);
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(buf != NULL && "tensor buffer not set");
    CHECK_READ_BOUNDS(tensor, offset, size);
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

// Falls back to the blocking write when the backend has no asynchronous one. With an asynchronous
// one, the caller should keep data unchanged until ggml_backend_synchronize, as the copy may still
// be running on return.
void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset,
                                   size_t size) {
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    CHECK_WRITE_BOUNDS(tensor, offset, size);
    if (backend->iface.set_tensor_async == NULL) {
        ggml_backend_tensor_set(tensor, data, offset, size);
    } else {
        backend->iface.set_tensor_async(backend, tensor, data, offset, size);
    }
}

// Counterpart of the asynchronous write. Until ggml_backend_synchronize returns, the contents of
// data shouldn't be relied on, unless the backend lacks the operation and the blocking read was
// used.
void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset,
                                   size_t size) {
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    CHECK_READ_BOUNDS(tensor, offset, size);
    if (backend->iface.get_tensor_async == NULL) {
        ggml_backend_tensor_get(tensor, data, offset, size);
    } else {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
    }
}

// Tries a copy directly between buffers. False means that no direct copy was made, and the caller
// must move the bytes some other way; it is also the answer when either side has no buffer or no
// copy operation.
bool ggml_backend_buffer_copy_tensor(const struct ggml_tensor * src, struct ggml_tensor * dst) {
    ggml_backend_buffer_t dst_buf = holding_buffer(dst);
    ggml_backend_buffer_t src_buf = src->buffer ? src->buffer : holding_buffer(src);
    if (dst_buf && dst_buf->iface.cpy_tensor && src_buf && src_buf->iface.cpy_tensor) {
        return src_buf->iface.cpy_tensor(dst_buf, src, dst);
    }
    return false;
}

// Copies by the cheapest route available: straight from host memory, straight into host memory,
// directly between the buffers, and last through a temporary block. A tensor copied onto itself is
// left alone.
void ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst) {
    GGML_ASSERT(lectern_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) return;
    // One side in host memory is enough, since its data pointer can serve as the plain memory
    // argument of the other side's set or get.
    if (ggml_backend_buffer_is_host(holding_buffer(src))) {
        ggml_backend_tensor_set(dst, src->data, 0, ggml_nbytes(src));
    } else if (ggml_backend_buffer_is_host(holding_buffer(dst))) {
        ggml_backend_tensor_get(src, dst->data, 0, ggml_nbytes(src));
    } else if (!ggml_backend_buffer_copy_tensor(src, dst)) {
        const size_t nbytes = ggml_nbytes(src);
        // malloc(0) may return NULL, which would look like a failure for an empty tensor, so at
        // least one byte is requested.
        void * block = malloc(nbytes ? nbytes : 1);
        if (block == NULL) {
            fprintf(stderr, "%s: failed to allocate %zu bytes for a tensor copy\n", "ggml_backend_tensor_copy", nbytes);
            GGML_ASSERT(block != NULL && "failed to allocate the copy block");
        }
        ggml_backend_tensor_get(src, block, 0, nbytes);
        ggml_backend_tensor_set(dst, block, 0, nbytes);
        free(block);
    }
}

// Queues the copy on the backend when its operation accepts it. When it doesn't, a source in host
// memory still goes through the asynchronous write, and anything else is copied before this
// returns.
void ggml_backend_tensor_copy_async(ggml_backend_t backend, struct ggml_tensor * src, struct ggml_tensor * dst) {
    GGML_ASSERT(lectern_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) return;
    ggml_backend_buffer_t src_buf = holding_buffer(src);
    ggml_backend_buffer_t dst_buf = holding_buffer(dst);
    // The backend is asked only if it can work with the buffer types on both sides.
    if (ggml_backend_buft_supports_backend(src_buf->buft, backend) &&
        ggml_backend_buft_supports_backend(dst_buf->buft, backend) && backend->iface.cpy_tensor_async != NULL) {
        // The operation may decline by returning false, and then the routes below are tried.
        if (backend->iface.cpy_tensor_async(backend, src, dst)) return;
    }
    if (ggml_backend_buffer_is_host(src_buf)) {
        ggml_backend_tensor_set_async(backend, dst, src->data, 0, ggml_nbytes(src));
    } else {
        ggml_backend_tensor_copy(src, dst);
    }
}

// ---- placement ----

void ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, void * addr) {
    // The tensor must be new: no buffer, no address, and not a view. Placing it a second time
    // would silently cut it off from its first memory.
    GGML_ASSERT(tensor->buffer == NULL);
    GGML_ASSERT(tensor->data == NULL);
    GGML_ASSERT(tensor->view_src == NULL);
    GGML_ASSERT(addr >= ggml_backend_buffer_get_base(buffer));
    // The end is computed with the type's allocation size, which can exceed the tensor's byte
    // count, so any extra room must fit in the buffer too.
    GGML_ASSERT((char *)addr + ggml_backend_buffer_get_alloc_size(buffer, tensor) <= (char *)ggml_backend_buffer_get_base(buffer) + ggml_backend_buffer_get_size(buffer));
    tensor->buffer = buffer;
    tensor->data = addr;
    ggml_backend_buffer_init_tensor(buffer, tensor);
}

// Places a view at its source's address plus view_offs and takes over the source's backend field.
// The source must be placed first. The buffer given here becomes the view's own and its
// init_tensor hook is run, but the bytes stay with the source.
void ggml_backend_view_init(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->buffer == NULL);
    GGML_ASSERT(tensor->view_src != NULL);
    GGML_ASSERT(tensor->view_src->buffer != NULL);
    GGML_ASSERT(tensor->view_src->data != NULL);
    tensor->buffer = buffer;
    tensor->data = static_cast<char *>(tensor->view_src->data) + tensor->view_offs;
    tensor->backend = tensor->view_src->backend;
    ggml_backend_buffer_init_tensor(buffer, tensor);
}

// ---- backends ----

const char * ggml_backend_name(ggml_backend_t backend) {
    // NULL is accepted, so messages can name a backend that hasn't been assigned.
    if (backend == NULL) return "NULL";
    return backend->iface.get_name(backend);
}

void ggml_backend_free(ggml_backend_t backend) {
    if (backend == NULL) return;
    backend->iface.free(backend);
}

ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend) {
    return backend->iface.get_default_buffer_type(backend);
}

// Uses the backend's default buffer type, as do the alignment and size queries below. The result
// is NULL when that type can't provide the memory.
ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size) {
    return ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(backend), size);
}

size_t ggml_backend_get_alignment(ggml_backend_t backend) {
    return ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(backend));
}

size_t ggml_backend_get_max_size(ggml_backend_t backend) {
    return ggml_backend_buft_get_max_size(ggml_backend_get_default_buffer_type(backend));
}

void ggml_backend_synchronize(ggml_backend_t backend) {
    // A backend without this operation is taken to have no work outstanding.
    if (backend->iface.synchronize == NULL) return;
    backend->iface.synchronize(backend);
}

// The plan functions call the backend's operations without testing for them, so they are for
// backends that provide plans. A plan must be freed through the backend that created it.
ggml_backend_graph_plan_t ggml_backend_graph_plan_create(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    return backend->iface.graph_plan_create(backend, cgraph);
}

void ggml_backend_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    backend->iface.graph_plan_free(backend, plan);
}

void ggml_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    backend->iface.graph_plan_compute(backend, plan);
}

bool ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    return backend->iface.graph_compute(backend, cgraph);
}

bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    return backend->iface.supports_op(backend, op);
}

}  // extern "C"

// ---- the CPU buffer type and its buffers ----

namespace {

const char * cpu_buffer_name(ggml_backend_buffer_t) { return "CPU"; }
// The context of a CPU buffer is the memory block itself, so base, free and clear all use that one
// pointer.
void * cpu_buffer_get_base(ggml_backend_buffer_t buffer) { return buffer->context; }
// Releases the block that cpu_buft_alloc_buffer got from malloc. The handle is freed afterwards by
// ggml_backend_buffer_free.
void cpu_buffer_free(ggml_backend_buffer_t buffer) { free(buffer->context); }

void cpu_buffer_set_tensor(ggml_backend_buffer_t, struct ggml_tensor * tensor, const void * data, size_t offset,
                           size_t size) {
    // The address comes from the tensor, not from the buffer, so views work with no extra step.
    // The range was already checked by ggml_backend_tensor_set.
    memcpy(static_cast<char *>(tensor->data) + offset, data, size);
}

void cpu_buffer_get_tensor(ggml_backend_buffer_t, const struct ggml_tensor * tensor, void * data, size_t offset,
                           size_t size) {
    memcpy(data, static_cast<const char *>(tensor->data) + offset, size);
}

bool cpu_buffer_cpy_tensor(ggml_backend_buffer_t, const struct ggml_tensor * src, struct ggml_tensor * dst) {
    ggml_backend_buffer_t sb = holding_buffer(src);
    if (sb && ggml_backend_buffer_is_host(sb)) {
        memcpy(dst->data, src->data, ggml_nbytes(src));
        return true;
    }
    return false;
}

// Overwrites the buffer's full size, including the spare bytes added for alignment.
void cpu_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) { memset(buffer->context, value, buffer->size); }

// Operations for memory this code allocated itself. The missing init_tensor and reset are
// optional, and their callers test for them.
const struct ggml_backend_buffer_i cpu_buffer_i = {
    /* .get_name    = */ cpu_buffer_name,
    /* .free_buffer = */ cpu_buffer_free,
    /* .get_base    = */ cpu_buffer_get_base,
    /* .init_tensor = */ NULL,
    /* .set_tensor  = */ cpu_buffer_set_tensor,
    /* .get_tensor  = */ cpu_buffer_get_tensor,
    /* .cpy_tensor  = */ cpu_buffer_cpy_tensor,
    /* .clear       = */ cpu_buffer_clear,
    /* .reset       = */ NULL,
};

// over caller memory: nothing of the memory is ever released
const struct ggml_backend_buffer_i cpu_buffer_from_ptr_i = {
    /* .get_name    = */ cpu_buffer_name,
    /* .free_buffer = */ NULL,
    /* .get_base    = */ cpu_buffer_get_base,
    /* .init_tensor = */ NULL,
    /* .set_tensor  = */ cpu_buffer_set_tensor,
    /* .get_tensor  = */ cpu_buffer_get_tensor,
    /* .cpy_tensor  = */ cpu_buffer_cpy_tensor,
    /* .clear       = */ cpu_buffer_clear,
    /* .reset       = */ NULL,
};

// Alignment, in bytes, of tensors in CPU buffers, and also the spare room added to each
// allocation.
const size_t CPU_TENSOR_ALIGNMENT = 64;

const char * cpu_buft_name(ggml_backend_buffer_type_t) { return "CPU"; }

ggml_backend_buffer_t cpu_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    // room for the allocators to start at the first 64-byte aligned address
    if (size > SIZE_MAX - CPU_TENSOR_ALIGNMENT) return NULL;
    // malloc may return an address that isn't a multiple of 64, and the first such multiple is at
    // most 63 bytes in. A request for 1000 bytes allocates 1064, so the full 1000 remain after the
    // allocator has skipped to it.
    size += CPU_TENSOR_ALIGNMENT;
    void * data = malloc(size);
    if (data == NULL) {
        fprintf(stderr, "%s: failed to allocate buffer of size %zu\n", "ggml_backend_cpu_buffer_type_alloc_buffer", size);
        return NULL;
    }
    // The buffer reports the enlarged size, which is right for the tensor allocator: it subtracts
    // the skipped bytes itself.
    return ggml_backend_buffer_init(buft, cpu_buffer_i, data, size);
}

size_t cpu_buft_alignment(ggml_backend_buffer_type_t) { return CPU_TENSOR_ALIGNMENT; }

bool cpu_buft_supports_backend(ggml_backend_buffer_type_t, ggml_backend_t backend) {
    return ggml_backend_is_cpu(backend);
}

bool cpu_buft_is_host(ggml_backend_buffer_type_t) { return true; }

// The type has no size limit and no special tensor sizes, so the generic functions fall back to
// SIZE_MAX and ggml_nbytes.
struct ggml_backend_buffer_type cpu_buffer_type = {
    /* .iface = */ {
        /* .get_name         = */ cpu_buft_name,
        /* .alloc_buffer     = */ cpu_buft_alloc_buffer,
        /* .get_alignment    = */ cpu_buft_alignment,
        /* .get_max_size     = */ NULL,
        /* .get_alloc_size   = */ NULL,
        /* .supports_backend = */ cpu_buft_supports_backend,
        /* .is_host          = */ cpu_buft_is_host,
    },
    /* .context = */ NULL,
};

}  // namespace

extern "C" {

// Returns the same static object on each call, so it must not be freed.
ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void) { return &cpu_buffer_type; }

// Wraps memory the caller keeps and must hold on to for as long as the buffer is used. No bytes
// are added for alignment, so an allocator may lose up to 63 of them at the start when it aligns
// to 64.
ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    return ggml_backend_buffer_init(&cpu_buffer_type, cpu_buffer_from_ptr_i, ptr, size);
}

}  // extern "C"

// ---- multi-buffers ----

namespace {

// The wrapper owns both the inner buffers and its copy of the pointer array.
struct multi_buffer_context {
    ggml_backend_buffer_t * buffers;
    size_t                  n_buffers;
};

const char * multi_buffer_name(ggml_backend_buffer_t buffer) {
    multi_buffer_context * ctx = static_cast<multi_buffer_context *>(buffer->context);
    // Borrows the name of the first buffer, which exists because an empty list is refused on
    // creation.
    return ctx->buffers[0]->iface.get_name(ctx->buffers[0]);
}

// Frees the inner buffers before the array that lists them. Tensors in any of them lose their
// memory, so nobody else may free these buffers separately.
void multi_buffer_free(ggml_backend_buffer_t buffer) {
    multi_buffer_context * ctx = static_cast<multi_buffer_context *>(buffer->context);
    for (size_t i = 0; i < ctx->n_buffers; ++i) ggml_backend_buffer_free(ctx->buffers[i]);
    free(ctx->buffers);
    free(ctx);
}

void multi_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    multi_buffer_context * ctx = static_cast<multi_buffer_context *>(buffer->context);
    for (size_t i = 0; i < ctx->n_buffers; ++i) ggml_backend_buffer_clear(ctx->buffers[i], value);
}

// Only the operations that make sense for the group are set. There is no single base address, and
// tensors are read and written through the inner buffer they point to.
const struct ggml_backend_buffer_i multi_buffer_i = {
    /* .get_name    = */ multi_buffer_name,
    /* .free_buffer = */ multi_buffer_free,
    /* .get_base    = */ NULL,
    /* .init_tensor = */ NULL,
    /* .set_tensor  = */ NULL,
    /* .get_tensor  = */ NULL,
    /* .cpy_tensor  = */ NULL,
    /* .clear       = */ multi_buffer_clear,
    /* .reset       = */ NULL,
};

}  // namespace

extern "C" {

// Groups buffers under one handle. The array is copied and can be freed by the caller, while the
// buffers themselves now belong to the result and go when it is freed.
ggml_backend_buffer_t ggml_backend_multi_buffer_alloc_buffer(ggml_backend_buffer_t * buffers, size_t n_buffers) {
    GGML_ASSERT(n_buffers > 0);
    multi_buffer_context * ctx = static_cast<multi_buffer_context *>(malloc(sizeof(multi_buffer_context)));
    GGML_ASSERT(ctx != NULL);
    ctx->buffers = static_cast<ggml_backend_buffer_t *>(malloc(n_buffers * sizeof(ggml_backend_buffer_t)));
    GGML_ASSERT(ctx->buffers != NULL);
    ctx->n_buffers = n_buffers;
    // The group's size is the sum over its buffers, for example 768 + 384 = 1152, and doesn't
    // describe one contiguous block.
    size_t total = 0;
    for (size_t i = 0; i < n_buffers; ++i) {
        ctx->buffers[i] = buffers[i];
        total += buffers[i]->size;
    }
    // The type is taken from the first buffer, so queries such as alignment and host memory answer
    // for that one; the buffers are expected to share a type.
    return ggml_backend_buffer_init(buffers[0]->buft, multi_buffer_i, ctx, total);
}

bool ggml_backend_buffer_is_multi_buffer(ggml_backend_buffer_t buffer) {
    // The name function serves as the marker, since no other operation table in this layer uses
    // it. A buffer interface that set the same function would be taken for a multi-buffer, and its
    // context read as one.
    return buffer->iface.get_name == multi_buffer_name;
}

void ggml_backend_multi_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage) {
    GGML_ASSERT(ggml_backend_buffer_is_multi_buffer(buffer));
    multi_buffer_context * ctx = static_cast<multi_buffer_context *>(buffer->context);
    // Goes through the general setter, so an inner buffer that is itself a group passes the
    // setting further down. The wrapper's own field is set by ggml_backend_buffer_set_usage, which
    // is the function to call from outside.
    for (size_t i = 0; i < ctx->n_buffers; ++i) ggml_backend_buffer_set_usage(ctx->buffers[i], usage);
}

}  // extern "C"
