// Internal records and process state of the v2 library: the context, the object header in front
// of every pool object, the 64 context slots and the half-precision tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml_v2.h"

struct ggml_v2_object {
    size_t offs;  // pool offset of the payload, just behind this header
    size_t size;  // payload bytes
    struct ggml_v2_object * next;
    char reserved[8];
};

struct ggml_v2_context {
    size_t mem_size;
    void * mem_buffer;
    bool mem_buffer_owned;
    bool no_alloc;

    int n_objects;

    struct ggml_v2_object * objects_begin;
    struct ggml_v2_object * objects_end;

    struct ggml_v2_scratch scratch;
    struct ggml_v2_scratch scratch_save;
};

namespace lectern::v2 {

struct context_slot {
    bool used;
    ggml_v2_context context;
};

// The process-wide state, zero at load.
struct state {
    context_slot contexts[GGML_V2_MAX_CONTEXTS];
};
extern state g_state;

// Indexed by a half's bit pattern: its value, and the half roundings of GELU, SiLU and exp there.
extern float table_f32_f16[1 << 16];
extern ggml_v2_fp16_t table_gelu_f16[1 << 16];
extern ggml_v2_fp16_t table_silu_f16[1 << 16];
extern ggml_v2_fp16_t table_exp_f16[1 << 16];

}  // namespace lectern::v2
