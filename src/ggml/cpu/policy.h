// The current library's side of the record-free kernel bodies: its policy (failure report, half
// table, traits, type numbers) and the conversion of its tensor records and task parameters into
// the views and tasks the bodies take.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "core/kernels/view.h"
#include "ggml/cpu/kernel.h"
#include "ggml/ggml-impl.h"

namespace lectern::cpu {

struct ggml_policy {
    static constexpr const char * assert_file = "ggml";

    [[noreturn]] static void fail(int line, const char * cond) {
        ggml_assert_fail(assert_file, line, cond);
        __builtin_unreachable();
    }
    static float h2f(uint16_t h) { return ggml_table_f32_f16[h]; }
    static uint16_t f2h(float f) { return lectern::core::fp32_to_fp16(f); }
    static ggml_type_traits_t traits(int type) { return ggml_internal_get_type_traits((ggml_type)type); }
    // e^x of a half, rounded to half, from the table the first context fills.
    static uint16_t exp_f16(uint16_t h) { return ggml_table_exp_f16[h]; }
    // A block-quantized storage type (with a dequantizer), as opposed to q8_1 and q8_K.
    static bool is_block_storage(int type) { return is_block_storage_type((ggml_type)type); }

    static constexpr int F32 = GGML_TYPE_F32;
    static constexpr int F16 = GGML_TYPE_F16;
    static constexpr int Q8_K = GGML_TYPE_Q8_K;
    static constexpr int I8 = GGML_TYPE_I8;
    static constexpr int I16 = GGML_TYPE_I16;
    static constexpr int I32 = GGML_TYPE_I32;
    static constexpr int Q8_1 = GGML_TYPE_Q8_1;
    // The GELU of a half, rounded to half, from the table the first context fills.
    static uint16_t gelu_f16(uint16_t h) { return ggml_table_gelu_f16[h]; }
    static constexpr int Q4_0 = GGML_TYPE_Q4_0;
    static constexpr int Q8_0 = GGML_TYPE_Q8_0;
    static constexpr int Q4_K = GGML_TYPE_Q4_K;
    static constexpr int Q6_K = GGML_TYPE_Q6_K;

    // ---- the planner's constants (core/exec/plan_rules.h) ----
    // A soft-max gets a task per row, up to one per thread.
    static constexpr int max_row_tasks = 1 << 30;
    static constexpr int unary_kinds = GGML_UNARY_OP_COUNT;
    static bool unary_all(int kind);  // by the unary table (op_table.h)
    // MUL_MAT_ID reserves room for the converted input twice over.
    static constexpr bool mul_mat_id_spare_copy = true;

};

inline lectern::kernels::view view_of(const ggml_tensor * t) {
    static_assert(sizeof(lectern::kernels::view::ne) == sizeof(t->ne) && sizeof(lectern::kernels::view::nb) == sizeof(t->nb),
                  "a view's counts and strides are the record's");
    lectern::kernels::view v;
    v.data = t->data;
    v.type = (int)t->type;
    // Whole arrays, not a loop: a kernel call builds two to four views, and -O2 keeps the loop.
    std::memcpy(v.ne, t->ne, sizeof v.ne);
    std::memcpy(v.nb, t->nb, sizeof v.nb);
    return v;
}

inline lectern::kernels::task task_of(const ggml_compute_params * p) {
    return {p->ith, p->nth, (lectern::kernels::phase)p->type, p->wsize, p->wdata};
}

}  // namespace lectern::cpu
