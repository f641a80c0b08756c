// The v2 generation's policy: what the legacy record family's templates (core/legacy) need to act
// as this generation, checked member by member by core::legacy::checklist.
//   records    ggml_v2_tensor (224 bytes, 64-bit extents, 32-byte names, reserved bytes for the
//              backward pass), ggml_v2_object (32 bytes), ggml_v2_context with no_alloc,
//              ggml_v2_scratch, ggml_v2_init_params; the pool size is rounded up to 16 bytes;
//   constants  fn_prefix "ggml_v2_", the type numbers, op_none;
//   tables     traits(type): sizes, block sizes, names and the quantized flag of the 14 types,
//              each with whether its layout is core's (the block formats of this generation have
//              their own scales and nibble orders: none of them is); h2f is the half-to-float
//              table, f2h the processor's conversion;
//   state      the 64 slots; first_init fills the half tables; every_init starts the offload
//              variant the layout switch selects;
//   sink       fail: "GGML_V2_ASSERT: otherarch/ggml_v2:<line>: <cond>" with shared conditions
//              in v2's spelling, no flush, no stack trace, abort.
#pragma once

#include <cstdint>

#include "core/fp16.h"
#include "core/legacy/family.h"
#include "otherarch/ggml_v2/ggml_v2-impl.h"

namespace lectern::v2 {

extern const core::legacy::type_traits type_traits[GGML_V2_TYPE_COUNT];

struct policy {
    // ---- records ----
    using tensor = ggml_v2_tensor;
    using context = ggml_v2_context;
    using object = ggml_v2_object;
    using scratch = ggml_v2_scratch;
    using init_params = ggml_v2_init_params;
    using extent = int64_t;
    static constexpr size_t tensor_bytes = 224;
    static constexpr size_t object_bytes = 32;
    static constexpr bool has_names = true;
    static constexpr bool has_reserved = true;
    static constexpr bool has_no_alloc = true;
    static constexpr bool round_mem_size = true;

    // ---- constants ----
    static constexpr const char * fn_prefix = "ggml_v2_";
    static constexpr size_t mem_align = GGML_V2_MEM_ALIGN;
    static constexpr int max_dims = GGML_V2_MAX_DIMS;
    static constexpr int max_opt = GGML_V2_MAX_OPT;
    static constexpr int max_contexts = GGML_V2_MAX_CONTEXTS;
    static constexpr int type_count = GGML_V2_TYPE_COUNT;
    static constexpr int F32 = GGML_V2_TYPE_F32;
    static constexpr int F16 = GGML_V2_TYPE_F16;
    static constexpr int I8 = GGML_V2_TYPE_I8;
    static constexpr int I16 = GGML_V2_TYPE_I16;
    static constexpr int I32 = GGML_V2_TYPE_I32;
    static constexpr ggml_v2_op op_none = GGML_V2_OP_NONE;

    // ---- tables ----
    // Unchecked: the type must be one of the 14 (the creators check).
    static const core::legacy::type_traits & traits(int type) { return type_traits[type]; }
    static float h2f(uint16_t h) { return table_f32_f16[h]; }
    static uint16_t f2h(float f) { return core::fp32_to_fp16(f); }

    // ---- state ----
    static auto & slots() { return g_state.contexts; }
    static void first_init();  // context.cpp
    static void every_init();  // context.cpp

    // ---- sink ----
    [[noreturn]] static void fail(int line, const char * cond);  // assert.cpp
};

static_assert(core::legacy::checklist<policy>::ok);

}  // namespace lectern::v2
