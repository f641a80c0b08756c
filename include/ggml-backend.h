/* lectern backend layer: buffer types, buffers, backends, the CPU backend, the registry, the
 * scheduler that spreads one graph over several backends, and graph copies between backends. */
#ifndef GGML_BACKEND_H
#define GGML_BACKEND_H

#include "ggml.h"
#include "ggml-alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Callers hold opaque handles to buffer types, buffers and backends, and each object pairs a table
   of function pointers with an untyped context that belongs to its implementation. Control goes
   from a generic call through the object's table into the implementation, which receives the
   object itself as first argument and reads its context from there. A buffer type makes buffers,
   tensors are placed in those buffers, and a backend then computes graphs over the placed tensors.
   The registry creates backends by name or index, and the scheduler splits one graph among several
   of them. */
typedef struct ggml_backend_buffer_type * ggml_backend_buffer_type_t;
typedef struct ggml_backend_buffer *      ggml_backend_buffer_t;
typedef struct ggml_backend *             ggml_backend_t;
typedef void *                            ggml_backend_graph_plan_t;
/* The three context handles are all plain void pointers, so the compiler accepts one in place of
   another. Only the implementation that filled in the matching table knows the real type to cast
   back to. */
typedef void *                            ggml_backend_buffer_type_context_t;
typedef void *                            ggml_backend_buffer_context_t;
typedef void *                            ggml_backend_context_t;

/* ---- operation tables ---- */

/* Slots marked optional may be NULL; the generic calls then give the documented default. */
struct ggml_backend_buffer_type_i {
    const char *          (*get_name)        (ggml_backend_buffer_type_t buft);
    ggml_backend_buffer_t (*alloc_buffer)    (ggml_backend_buffer_type_t buft, size_t size);
    size_t                (*get_alignment)   (ggml_backend_buffer_type_t buft);
    /* A NULL here is legal, so code holding a buffer type should ask through
       ggml_backend_buft_get_max_size; calling the slot directly would jump through a null pointer
       when it is left out. */
    size_t                (*get_max_size)    (ggml_backend_buffer_type_t buft);                 /* optional */
    /* The answer depends on the tensor because a buffer type may need more room for it than its
       plain data size, for padding as an example. Placement code has to reserve this amount, or
       neighbouring tensors could overlap. */
    size_t                (*get_alloc_size)  (ggml_backend_buffer_type_t buft, const struct ggml_tensor * tensor); /* optional */
    bool                  (*supports_backend)(ggml_backend_buffer_type_t buft, ggml_backend_t backend);
    bool                  (*is_host)         (ggml_backend_buffer_type_t buft);                 /* optional */
};

/* The table is held by value, so each buffer type carries its own set of pointers. A direct call
   names the object twice, as in buft->iface.get_alignment(buft), because C passes no implicit
   receiver. */
struct ggml_backend_buffer_type {
    struct ggml_backend_buffer_type_i  iface;
    ggml_backend_buffer_type_context_t context;
};

enum ggml_backend_buffer_usage {
    /* Zero is the neutral usage, so a zero-filled buffer record starts as ANY rather than as a
       holder of weights. */
    GGML_BACKEND_BUFFER_USAGE_ANY = 0,
    GGML_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
};

struct ggml_backend_buffer_i {
    const char * (*get_name)   (ggml_backend_buffer_t buffer);
    void         (*free_buffer)(ggml_backend_buffer_t buffer);                                  /* optional */
    void *       (*get_base)   (ggml_backend_buffer_t buffer);
    void         (*init_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);     /* optional */
    /* The offset and size are in bytes and count from the start of the tensor's data, not from the
       start of the buffer, so part of a tensor can be written without touching the rest. */
    void         (*set_tensor) (ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
    void         (*get_tensor) (ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);
    /* The bool result lets an implementation decline a pair of tensors it can't copy directly, so
       a caller must look at it before relying on dst. */
    bool         (*cpy_tensor) (ggml_backend_buffer_t buffer, const struct ggml_tensor * src, struct ggml_tensor * dst); /* optional */
    void         (*clear)      (ggml_backend_buffer_t buffer, uint8_t value);
    void         (*reset)      (ggml_backend_buffer_t buffer);                                  /* optional */
};

struct ggml_backend_buffer {
    struct ggml_backend_buffer_i   iface;
    /* The buffer keeps only a pointer to its type, so the type must outlive every buffer made from
       it. Alignment, maximum size and allocation size have no slot in the buffer's own table and
       are properties of this type. */
    ggml_backend_buffer_type_t     buft;
    ggml_backend_buffer_context_t  context;
    size_t                         size;
    enum ggml_backend_buffer_usage usage;
};

struct ggml_backend_i {
    const char * (*get_name)(ggml_backend_t backend);
    void         (*free)    (ggml_backend_t backend);

    ggml_backend_buffer_type_t (*get_default_buffer_type)(ggml_backend_t backend);

    /* optional asynchronous transfers */
    void (*set_tensor_async)(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
    /* The transfer may still be running when the call returns, so the destination memory must stay
       valid, and must not be read, until the backend has been synchronized. */
    void (*get_tensor_async)(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);
    bool (*cpy_tensor_async)(ggml_backend_t backend, const struct ggml_tensor * src, struct ggml_tensor * dst);

    /* A backend that finishes its work before each call returns has nothing to wait for and can
       leave this NULL. */
    void (*synchronize)(ggml_backend_t backend); /* optional */

    /* A plan is prepared once from a graph and can then be computed repeatedly before it is freed.
       It is an untyped pointer, so it must go back to the backend that created it. */
    ggml_backend_graph_plan_t (*graph_plan_create) (ggml_backend_t backend, const struct ggml_cgraph * cgraph);
    void                      (*graph_plan_free)   (ggml_backend_t backend, ggml_backend_graph_plan_t plan);
    void                      (*graph_plan_compute)(ggml_backend_t backend, ggml_backend_graph_plan_t plan);

    bool (*graph_compute)(ggml_backend_t backend, struct ggml_cgraph * cgraph);
    /* The operation is passed as a tensor because a graph node is a tensor that carries its own
       operation, sources and shape, all of which can decide whether the backend is able to run it. */
    bool (*supports_op)  (ggml_backend_t backend, const struct ggml_tensor * op);
};

struct ggml_backend {
    struct ggml_backend_i  iface;
    ggml_backend_context_t context;
};

/* ---- buffer types ---- */

GGML_API const char *          ggml_backend_buft_name            (ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_buffer_t ggml_backend_buft_alloc_buffer    (ggml_backend_buffer_type_t buft, size_t size);
GGML_API size_t                ggml_backend_buft_get_alignment   (ggml_backend_buffer_type_t buft);
GGML_API size_t                ggml_backend_buft_get_max_size    (ggml_backend_buffer_type_t buft);
GGML_API size_t                ggml_backend_buft_get_alloc_size  (ggml_backend_buffer_type_t buft, const struct ggml_tensor * tensor);
GGML_API bool                  ggml_backend_buft_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend);
GGML_API bool                  ggml_backend_buft_is_host         (ggml_backend_buffer_type_t buft);

/* ---- buffers ---- */

GGML_API ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft, struct ggml_backend_buffer_i iface,
                                                        ggml_backend_buffer_context_t context, size_t size);
GGML_API void   ggml_backend_buffer_free          (ggml_backend_buffer_t buffer);
GGML_API const char * ggml_backend_buffer_name    (ggml_backend_buffer_t buffer);
GGML_API void * ggml_backend_buffer_get_base      (ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_size      (ggml_backend_buffer_t buffer);
GGML_API void   ggml_backend_buffer_init_tensor   (ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);
GGML_API size_t ggml_backend_buffer_get_alignment (ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_max_size  (ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor);
GGML_API void   ggml_backend_buffer_clear         (ggml_backend_buffer_t buffer, uint8_t value);
GGML_API bool   ggml_backend_buffer_is_host       (ggml_backend_buffer_t buffer);
GGML_API void   ggml_backend_buffer_set_usage     (ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage);
GGML_API ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer);
GGML_API void   ggml_backend_buffer_reset         (ggml_backend_buffer_t buffer);
/* Neither buffer is passed, since each tensor refers to the one it lives in; both tensors must
   therefore be placed first. The result tells whether the copy was made. */
GGML_API bool   ggml_backend_buffer_copy_tensor   (const struct ggml_tensor * src, struct ggml_tensor * dst);

/* a buffer made of several buffers; it owns them */
GGML_API ggml_backend_buffer_t ggml_backend_multi_buffer_alloc_buffer(ggml_backend_buffer_t * buffers, size_t n_buffers);
GGML_API bool ggml_backend_buffer_is_multi_buffer(ggml_backend_buffer_t buffer);
/* The inner buffers have usage fields of their own, so changing only the outer record would leave
   them as they were. */
GGML_API void ggml_backend_multi_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage);

/* ---- backends ---- */

GGML_API const char * ggml_backend_name(ggml_backend_t backend);
GGML_API void         ggml_backend_free(ggml_backend_t backend);

GGML_API ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend);
GGML_API ggml_backend_buffer_t      ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size);
GGML_API size_t                     ggml_backend_get_alignment(ggml_backend_t backend);
GGML_API size_t                     ggml_backend_get_max_size(ggml_backend_t backend);

/* The source memory must stay alive and unchanged until the backend is synchronized, because the
   bytes may be read after this call has returned. */
GGML_API void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);
/* There is no backend argument: the transfer goes through the buffer the tensor is placed in, so a
   tensor without a buffer can't be written this way. */
GGML_API void ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);

/* Waits for the backend's pending asynchronous work; call it before reading results or reusing
   memory given to an async transfer. */
GGML_API void ggml_backend_synchronize(ggml_backend_t backend);

GGML_API ggml_backend_graph_plan_t ggml_backend_graph_plan_create (ggml_backend_t backend, struct ggml_cgraph * cgraph);
GGML_API void                      ggml_backend_graph_plan_free   (ggml_backend_t backend, ggml_backend_graph_plan_t plan);
GGML_API void                      ggml_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan);
GGML_API bool                      ggml_backend_graph_compute     (ggml_backend_t backend, struct ggml_cgraph * cgraph);
GGML_API bool                      ggml_backend_supports_op       (ggml_backend_t backend, const struct ggml_tensor * op);

/* tensor copy between backends */
GGML_API void ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst);
GGML_API void ggml_backend_tensor_copy_async(ggml_backend_t backend, struct ggml_tensor * src, struct ggml_tensor * dst);

/* placement of a tensor or a view inside a buffer */
GGML_API void ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, void * addr);
/* A view owns no memory: its address is that of the viewed tensor plus the view offset. The viewed
   tensor therefore has to be placed before its views are initialized. */
GGML_API void ggml_backend_view_init(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);

/* ---- CPU backend ---- */

GGML_API ggml_backend_t ggml_backend_cpu_init(void);
GGML_API bool           ggml_backend_is_cpu(ggml_backend_t backend);
GGML_API void           ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads);

/* a buffer over caller memory; the memory stays the caller's */
GGML_API ggml_backend_buffer_t      ggml_backend_cpu_buffer_from_ptr(void * ptr, size_t size);
GGML_API ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void);

/* ---- backend registry ---- */

#define GGML_MAX_BACKENDS_REG 16

/* The params text varies with each creation request, while user_data is the pointer given once at
   registration, so one function can serve several registered names. */
typedef ggml_backend_t (*ggml_backend_init_fn)(const char * params, void * user_data);

GGML_API void ggml_backend_register(const char * name, ggml_backend_init_fn init_fn,
                                    ggml_backend_buffer_type_t default_buffer_type, void * user_data);

GGML_API size_t                     ggml_backend_reg_get_count(void);
/* The result is unsigned, so a failed search can't be detected by testing for a negative index. */
GGML_API size_t                     ggml_backend_reg_find_by_name(const char * name);
/* With "name:params" the part before the colon selects the registered entry and the rest goes to
   its init function: "dev:x=1" picks "dev" and passes "x=1". */
GGML_API ggml_backend_t             ggml_backend_reg_init_backend_from_str(const char * backend_str); /* "name" or "name:params" */
GGML_API const char *               ggml_backend_reg_get_name(size_t i);
GGML_API ggml_backend_t             ggml_backend_reg_init_backend(size_t i, const char * params);
GGML_API ggml_backend_buffer_type_t ggml_backend_reg_get_default_buffer_type(size_t i);
GGML_API ggml_backend_buffer_t      ggml_backend_reg_alloc_buffer(size_t i, size_t size);

/* ---- backend scheduler ---- */

#define GGML_MAX_BACKENDS     16
#define GGML_MAX_SPLITS       256
/* This limit applies to each split separately: at both limits, 256 splits with 16 inputs each make
   4096 split inputs for one graph. */
#define GGML_MAX_SPLIT_INPUTS 16

typedef struct ggml_backend_sched * ggml_backend_sched_t;

/* Asked with ask == true before a node runs: whether the caller wants to see its result.
 * Called with ask == false after it has run; returning false stops the rest of the split. */
typedef bool (*ggml_backend_sched_eval_callback)(struct ggml_tensor * t, bool ask, void * user_data);

/* backends in priority order, the lowest (usually the CPU) last; bufts may be NULL (each backend's
 * default buffer type). NULL when a buffer type can't give the measuring allocator its buffer. */
GGML_API ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, ggml_backend_buffer_type_t * bufts,
                                                     int n_backends, size_t graph_size);
GGML_API void ggml_backend_sched_free(ggml_backend_sched_t sched);

/* sizes the compute buffers from a worst-case graph; once. A compute buffer that can't be had is
 * reported on standard error and leaves that backend without one (get_buffer gives NULL). */
GGML_API void ggml_backend_sched_init_measure(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph);

GGML_API int                   ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched);
GGML_API ggml_tallocr_t        ggml_backend_sched_get_tallocr(ggml_backend_sched_t sched, ggml_backend_t backend);
GGML_API ggml_backend_buffer_t ggml_backend_sched_get_buffer (ggml_backend_sched_t sched, ggml_backend_t backend);

/* The choice has to be made before the graph is computed, since that is when nodes are divided
   among the backends. */
GGML_API void           ggml_backend_sched_set_node_backend(ggml_backend_sched_t sched, struct ggml_tensor * node, ggml_backend_t backend);
GGML_API ggml_backend_t ggml_backend_sched_get_node_backend(ggml_backend_sched_t sched, struct ggml_tensor * node);

/* Nothing is returned, so a caller can't learn from this call itself whether every split
   succeeded. */
GGML_API void ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph);
GGML_API void ggml_backend_sched_reset(ggml_backend_sched_t sched);
GGML_API void ggml_backend_sched_set_eval_callback(ggml_backend_sched_t sched, ggml_backend_sched_eval_callback callback,
                                                   void * user_data);

/* ---- graph copy and backend comparison ---- */

struct ggml_backend_graph_copy {
    /* The record is returned and freed by value and holds everything the copied graph depends on.
       Keep it whole until ggml_backend_graph_copy_free; keeping just the graph pointer would lose
       the handles needed to release the buffer and both contexts. */
    ggml_backend_buffer_t buffer;
    struct ggml_context * ctx_allocated;
    struct ggml_context * ctx_unallocated;
    struct ggml_cgraph *  graph;
};

/* The function has the same name as the struct. C keeps struct tags apart, but in C++ the function
   hides the type, so the struct keyword must stay wherever the type is meant. */
GGML_API struct ggml_backend_graph_copy ggml_backend_graph_copy(ggml_backend_t backend, struct ggml_cgraph * graph);
GGML_API void                           ggml_backend_graph_copy_free(struct ggml_backend_graph_copy copy);

/* t1 and t2 are the results for one node index from the first and the second backend, which lets
   the callback apply its own tolerance instead of requiring identical bytes. */
typedef bool (*ggml_backend_eval_callback)(int node_index, struct ggml_tensor * t1, struct ggml_tensor * t2, void * user_data);

/* false when the graph could not be copied onto backend2 */
GGML_API bool ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2, struct ggml_cgraph * graph,
                                                 ggml_backend_eval_callback callback, void * user_data);

#ifdef __cplusplus
}
#endif

#endif /* GGML_BACKEND_H */
