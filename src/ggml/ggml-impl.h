// Internal records of the tensor library shared by its modules (not part of the public ABI).
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_compute_params {
    enum ggml_task_type type;
    int ith, nth;       // index of this task and the number of tasks sharing the node
    size_t wsize;       // bytes of the shared work buffer
    void * wdata;       // the work buffer
};

// ---- process-wide state ----

#define GGML_NUMA_MAX_NODES 8
#define GGML_NUMA_MAX_CPUS  512

struct ggml_numa_node {
    uint32_t cpus[GGML_NUMA_MAX_CPUS];  // hardware threads on this node
    uint32_t n_cpus;
};

struct ggml_numa_nodes {
    struct ggml_numa_node nodes[GGML_NUMA_MAX_NODES];
    uint32_t n_nodes;
    uint32_t total_cpus;  // hardware threads on the system
};

struct ggml_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    bool   no_alloc_save;  // no_alloc while a scalar tensor is created
    int    n_objects;      // tensors created here (views included)

    struct ggml_object * objects_begin;
    struct ggml_object * objects_end;

    struct ggml_scratch scratch;
    struct ggml_scratch scratch_save;
};

struct ggml_context_container {
    bool used;
    struct ggml_context context;
};

struct ggml_state {
    struct ggml_context_container contexts[GGML_MAX_CONTEXTS];
    struct ggml_numa_nodes numa;
};

// Cleared by the first ggml_init (which also empties the NUMA layout), so NUMA discovery
// must run after it.
extern struct ggml_state g_state;

// Which operations run an INIT or a FINALIZE phase besides COMPUTE: a copy of the operation
// table's phase columns (ggml/op_table.h), filled by the first ggml_init.
extern bool GGML_OP_HAS_INIT[GGML_OP_COUNT];
extern bool GGML_OP_HAS_FINALIZE[GGML_OP_COUNT];

// The library's process-wide lock: ggml_init, ggml_free and the quantization tables' set-up
// and release run inside it. It spins with sched_yield and never blocks.
void ggml_critical_section_start(void);
void ggml_critical_section_end(void);

// Four activation tables indexed by a half bit pattern, filled by the first ggml_init.
extern ggml_fp16_t ggml_table_gelu_f16[1 << 16];
extern ggml_fp16_t ggml_table_gelu_quick_f16[1 << 16];
extern ggml_fp16_t ggml_table_silu_f16[1 << 16];
extern ggml_fp16_t ggml_table_exp_f16[1 << 16];

#define GGML_FP16_TO_FP32(x) (ggml_table_f32_f16[(uint16_t)(x)])

// ---- pool objects and tensor creation ----

// 16-byte aligned heap memory; prints the reason and gives NULL on failure or for 0 bytes.
void * ggml_aligned_malloc(size_t size);
void   ggml_aligned_free(void * ptr, size_t size);

// Appends an object of `size` bytes (rounded up to 16) to the pool; NULL after the pool message.
struct ggml_object * ggml_new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size);

// Every tensor and view is created here. A view of a view refers to the root tensor.
struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                          const int64_t * ne, struct ggml_tensor * view_src, size_t view_offs);

// ---- pointer set of graphs, backward pass, allocator and scheduler ----

#define GGML_HASHTABLE_FULL           ((size_t) -1)
#define GGML_HASHTABLE_ALREADY_EXISTS ((size_t) -2)

// Smallest of a table of primes not below min_sz (min_sz with its lowest bit set past the table).
size_t ggml_hash_size(size_t min_sz);
// A zeroed set on the heap; the caller releases keys with free().
struct ggml_hash_set ggml_hash_set_new(size_t size);
size_t ggml_hash_find(const struct ggml_hash_set hash_set, struct ggml_tensor * key);
bool   ggml_hash_contains(const struct ggml_hash_set hash_set, struct ggml_tensor * key);
size_t ggml_hash_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key);
size_t ggml_hash_find_or_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key);

#ifdef __cplusplus
}
#endif

// ---- op_params: 16 signed 32-bit slots; a 64-bit value takes two slots, low half first ----
#include <string.h>

static inline void ggml_set_op_params(struct ggml_tensor * tensor, const void * params, size_t params_size) {
    GGML_ASSERT(tensor != NULL);
    GGML_ASSERT(params_size <= GGML_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

static inline int32_t ggml_get_op_params_i32(const struct ggml_tensor * tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    return tensor->op_params[i];
}

static inline void ggml_set_op_params_i32(struct ggml_tensor * tensor, uint32_t i, int32_t value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = value;
}

static inline float ggml_get_op_params_f32(const struct ggml_tensor * tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(float));
    float v;
    memcpy(&v, &tensor->op_params[i], sizeof v);
    return v;
}

static inline void ggml_set_op_params_f32(struct ggml_tensor * tensor, uint32_t i, float value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(float));
    memcpy(&tensor->op_params[i], &value, sizeof value);
}

// Slots i and i + 1, low half in slot i.
static inline uint64_t ggml_get_op_params_u64(const struct ggml_tensor * tensor, uint32_t i) {
    GGML_ASSERT(i + 1 < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    uint64_t lo = (uint32_t) tensor->op_params[i];
    uint64_t hi = (uint32_t) tensor->op_params[i + 1];
    return lo | (hi << 32);
}

static inline void ggml_set_op_params_u64(struct ggml_tensor * tensor, uint32_t i, uint64_t value) {
    GGML_ASSERT(i + 1 < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i]     = (int32_t) (uint32_t) (value & 0xffffffffu);
    tensor->op_params[i + 1] = (int32_t) (uint32_t) (value >> 32);
}

static inline void * ggml_get_op_params_ptr(const struct ggml_tensor * tensor, uint32_t i) {
    return (void *) (uintptr_t) ggml_get_op_params_u64(tensor, i);
}

static inline void ggml_set_op_params_ptr(struct ggml_tensor * tensor, uint32_t i, const void * ptr) {
    ggml_set_op_params_u64(tensor, i, (uint64_t) (uintptr_t) ptr);
}

// A boolean takes the first byte of its slot; the other three bytes stay zero.
static inline bool ggml_get_op_params_bool(const struct ggml_tensor * tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    return ((const uint8_t *) &tensor->op_params[i])[0] != 0;
}

static inline void ggml_set_op_params_bool(struct ggml_tensor * tensor, uint32_t i, bool value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = 0;
    ((uint8_t *) &tensor->op_params[i])[0] = value ? 1 : 0;
}

