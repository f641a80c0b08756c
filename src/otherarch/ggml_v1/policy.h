// The v1 generation's policy: what the legacy record family's templates (core/legacy) need to act
// as this generation, checked member by member by core::legacy::checklist.
//   records    ggml_v1_tensor (160 bytes, 32-bit extents, no names, no reserved bytes),
//              ggml_v1_object (32 bytes), ggml_v1_context without no_alloc, ggml_v1_scratch,
//              ggml_v1_init_params; the pool size is taken as given;
//   constants  fn_prefix "ggml_v1_", the type numbers, op_none;
//   tables     traits(type): sizes and block sizes of the 7 types (the two 4-bit types keep
//              their scales per row, apart from the codes: no core layout); h2f is the
//              half-to-float table, f2h the processor's conversion;
//   state      the 64 slots; first_init fills the half tables; nothing happens on every init;
//   sink       fail: "GGML_V1_ASSERT: otherarch/ggml_v1:<line>: <cond>" with shared conditions
//              in v1's spelling, no flush, no stack trace, abort.
#pragma once

#include <cstdint>

#include "core/fp16.h"
#include "core/legacy/family.h"
#include "otherarch/ggml_v1/ggml_v1-impl.h"

namespace lectern::v1 {

extern const core::legacy::type_traits type_traits[GGML_V1_TYPE_COUNT];

struct policy {
    // ---- records ----
    using tensor = ggml_v1_tensor;
    using context = ggml_v1_context;
    using object = ggml_v1_object;
    using scratch = ggml_v1_scratch;
    using init_params = ggml_v1_init_params;
    using extent = int32_t;
    static constexpr size_t tensor_bytes = 160;
    static constexpr size_t object_bytes = 32;
    static constexpr bool has_names = false;
    static constexpr bool has_reserved = false;
    static constexpr bool has_no_alloc = false;
    static constexpr bool round_mem_size = false;

    // ---- constants ----
    static constexpr const char * fn_prefix = "ggml_v1_";
    static constexpr size_t mem_align = GGML_V1_MEM_ALIGN;
    static constexpr int max_dims = GGML_V1_MAX_DIMS;
    static constexpr int max_opt = GGML_V1_MAX_OPT;
    static constexpr int max_contexts = GGML_V1_MAX_CONTEXTS;
    static constexpr int type_count = GGML_V1_TYPE_COUNT;
    static constexpr int F32 = GGML_V1_TYPE_F32;
    static constexpr int F16 = GGML_V1_TYPE_F16;
    static constexpr int I8 = GGML_V1_TYPE_I8;
    static constexpr int I16 = GGML_V1_TYPE_I16;
    static constexpr int I32 = GGML_V1_TYPE_I32;
    static constexpr ggml_v1_op op_none = GGML_V1_OP_NONE;

    // ---- tables ----
    // Unchecked: the type must be one of the 7 (the creators check).
    static const core::legacy::type_traits & traits(int type) { return type_traits[type]; }
    static float h2f(uint16_t h) { return table_f32_f16[h]; }
    static uint16_t f2h(float f) { return core::fp32_to_fp16(f); }

    // ---- state ----
    static auto & slots() { return g_state.contexts; }
    static void first_init();  // context.cpp
    static void every_init() {}

    // ---- sink ----
    [[noreturn]] static void fail(int line, const char * cond);  // assert.cpp
};

static_assert(core::legacy::checklist<policy>::ok);

}  // namespace lectern::v1
