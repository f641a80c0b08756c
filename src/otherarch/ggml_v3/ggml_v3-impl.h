// Internal records and functions of the v3 tensor library shared by its modules (not part of the
// public ABI): the task record, the process-wide state, the activation tables, pool objects and
// tensor creation, the operation parameters and the fatal assertion.
#pragma once

#include <cstring>

#include "ggml_v3.h"

// ---- the fatal assertion ----

// Flushes stdout, prints "GGML_V3_ASSERT: otherarch/ggml_v3.c:<line>: <cond>" and a stack trace
// to stderr, and aborts.
[[noreturn]] void ggml_v3_assert_fail(int line, const char * cond);

#define GGML_V3_ASSERT(x)                                      \
    do {                                                       \
        if (!(x)) ggml_v3_assert_fail(__LINE__, #x);           \
    } while (0)

// ---- one task of one node, as the executor hands it to the CPU kernels and the CUDA hook ----

enum ggml_v3_task_type {
    GGML_V3_TASK_INIT = 0,
    GGML_V3_TASK_COMPUTE,
    GGML_V3_TASK_FINALIZE,
};

struct ggml_v3_compute_params {
    enum ggml_v3_task_type type;
    int ith, nth;  // index of this task and the number of tasks sharing the node
    size_t wsize;  // bytes of the shared work buffer
    void * wdata;  // the work buffer
};

// ---- process-wide state ----

#define GGML_V3_NUMA_MAX_NODES 8
#define GGML_V3_NUMA_MAX_CPUS  512

struct ggml_v3_numa_node {
    uint32_t cpus[GGML_V3_NUMA_MAX_CPUS];  // hardware threads on this node
    uint32_t n_cpus;
};

struct ggml_v3_numa_nodes {
    struct ggml_v3_numa_node nodes[GGML_V3_NUMA_MAX_NODES];
    uint32_t n_nodes;
    uint32_t total_cpus;  // hardware threads on the system
};

struct ggml_v3_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    bool   no_alloc_save;  // no_alloc while a scalar tensor is created
    int    n_objects;      // tensors created here (views included)

    struct ggml_v3_object * objects_begin;
    struct ggml_v3_object * objects_end;

    struct ggml_v3_scratch scratch;
    struct ggml_v3_scratch scratch_save;
};

struct ggml_v3_context_slot {
    bool used;
    struct ggml_v3_context context;
};

struct ggml_v3_state {
    struct ggml_v3_context_slot contexts[GGML_V3_MAX_CONTEXTS];
    struct ggml_v3_numa_nodes numa;
};

// Zero at load and cleared again by the first ggml_v3_init (which also empties the NUMA layout),
// so NUMA discovery must run after it.
extern struct ggml_v3_state g_v3_state;

// Which operations run an INIT or a FINALIZE phase besides COMPUTE, copied from the operation
// table by the first ggml_v3_init.
extern bool GGML_V3_OP_HAS_INIT[GGML_V3_OP_COUNT];
extern bool GGML_V3_OP_HAS_FINALIZE[GGML_V3_OP_COUNT];

// Four activation tables indexed by a half bit pattern, filled by the first ggml_v3_init.
extern ggml_v3_fp16_t ggml_v3_table_gelu_f16[1 << 16];
extern ggml_v3_fp16_t ggml_v3_table_gelu_quick_f16[1 << 16];
extern ggml_v3_fp16_t ggml_v3_table_silu_f16[1 << 16];
extern ggml_v3_fp16_t ggml_v3_table_exp_f16[1 << 16];

// The library's process-wide lock: ggml_v3_init and ggml_v3_free run inside it.
void ggml_v3_critical_section_start(void);
void ggml_v3_critical_section_end(void);

// NUMA discovery below a given sysfs root ("/sys/devices/system" normally) and balancing file,
// so that other layouts can be examined; and forgetting the layout, as the first ggml_v3_init does.
void ggml_v3_numa_init_at(const char * sysfs_root, const char * balancing_path);
void ggml_v3_numa_clear(void);

// ---- pool objects and tensor creation ----

// 16-byte aligned heap memory; prints the reason and gives NULL on failure or for 0 bytes.
void * ggml_v3_aligned_malloc(size_t size);

// Appends an object of `size` bytes (rounded up to 16) to the pool; NULL after the pool message.
struct ggml_v3_object * ggml_v3_new_object(struct ggml_v3_context * ctx, enum ggml_v3_object_type type, size_t size);

// Every tensor and view is created here. A view of a view refers to the root tensor.
struct ggml_v3_tensor * ggml_v3_new_tensor_impl(struct ggml_v3_context * ctx, enum ggml_v3_type type, int n_dims,
                                                const int64_t * ne, struct ggml_v3_tensor * view_src, size_t view_offs);

// ---- the visited-tensor set of graphs ----

#define GGML_V3_HASHTABLE_FULL           ((size_t) -1)
#define GGML_V3_HASHTABLE_ALREADY_EXISTS ((size_t) -2)

// Smallest of a table of primes not below min_sz (min_sz with its lowest bit set past the table).
size_t ggml_v3_hash_size(size_t min_sz);
size_t ggml_v3_hash_find(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
bool   ggml_v3_hash_contains(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
size_t ggml_v3_hash_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
size_t ggml_v3_hash_find_or_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);

// ---- op_params: 16 signed 32-bit slots, floats stored bit for bit ----

inline void ggml_v3_set_op_params(struct ggml_v3_tensor * tensor, const void * params, size_t params_size) {
    GGML_V3_ASSERT(tensor != NULL);
    GGML_V3_ASSERT(params_size <= GGML_V3_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

inline int32_t ggml_v3_get_op_params_i32(const struct ggml_v3_tensor * tensor, uint32_t i) {
    GGML_V3_ASSERT(i < GGML_V3_MAX_OP_PARAMS / sizeof(int32_t));
    return tensor->op_params[i];
}

inline void ggml_v3_set_op_params_i32(struct ggml_v3_tensor * tensor, uint32_t i, int32_t value) {
    GGML_V3_ASSERT(i < GGML_V3_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = value;
}

inline float ggml_v3_get_op_params_f32(const struct ggml_v3_tensor * tensor, uint32_t i) {
    GGML_V3_ASSERT(i < GGML_V3_MAX_OP_PARAMS / sizeof(float));
    float v;
    memcpy(&v, &tensor->op_params[i], sizeof v);
    return v;
}

inline void ggml_v3_set_op_params_f32(struct ggml_v3_tensor * tensor, uint32_t i, float value) {
    GGML_V3_ASSERT(i < GGML_V3_MAX_OP_PARAMS / sizeof(float));
    memcpy(&tensor->op_params[i], &value, sizeof value);
}

// ---- planning and the CPU dispatcher ----

// The tasks that share a node's work on n_threads threads.
int ggml_v3_get_n_tasks(struct ggml_v3_tensor * node, int n_threads);

// One phase of one node on the CPU, for the task in params.
void ggml_v3_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor);

// ---- the executor's offer of a node to the device ----

// What the v3 executor calls for every phase of every node before the CPU kernel: the test hook
// while one is set, else ggml_v3_cuda_compute_forward. True: the CPU kernel must not run.
bool ggml_v3_offer_to_device(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * node);

// A test seam in place of the CUDA code; returns the previous hook (null: the CUDA code).
typedef bool (*ggml_v3_forward_hook_t)(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * node);
ggml_v3_forward_hook_t ggml_v3_set_forward_hook(ggml_v3_forward_hook_t hook);

// Whether any offer can be taken: a test hook is set or the v3 CUDA code found a device. While it
// is false every node is the CPU's, and the executor may cut and join the CPU's work freely.
bool ggml_v3_device_may_take(void);
