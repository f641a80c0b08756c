// Internal records and process state of the v1 library: the object header in front of every
// pool object, the context, the 64 context slots and the three half-precision tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml_v1.h"

struct ggml_v1_object {
    size_t offs;  // pool offset of the payload, just behind this header
    size_t size;  // payload bytes: the record, and the data when it lives in the pool
    struct ggml_v1_object * next;
    char padding[8];
};

struct ggml_v1_context {
    size_t mem_size;
    void * mem_buffer;
    bool mem_buffer_owned;

    int n_objects;

    struct ggml_v1_object * objects_begin;
    struct ggml_v1_object * objects_end;

    struct ggml_v1_scratch scratch;
    struct ggml_v1_scratch scratch_save;
};

namespace lectern::v1 {

struct context_slot {
    bool used;
    ggml_v1_context context;
};

// The process-wide state, zero at load.
struct state {
    context_slot contexts[GGML_V1_MAX_CONTEXTS];
};
extern state g_state;

// Indexed by a half's bit pattern: its value, and the half roundings of GELU and exp there. Filled
// by the first ggml_v1_init of the process.
extern float table_f32_f16[1 << 16];
extern ggml_v1_fp16_t table_gelu_f16[1 << 16];
extern ggml_v1_fp16_t table_exp_f16[1 << 16];

}  // namespace lectern::v1
