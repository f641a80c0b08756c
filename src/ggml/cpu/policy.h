// The current library's side of the record-free kernel bodies: its policy (failure report, half
// table, traits, type numbers) and the conversion of its tensor records and task parameters into
// the views and tasks the bodies take.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "core/kernels/policy_check.h"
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

    // ---- layouts ----
    // Every type is stored in core's block layout of its name: core's hand-written kernels run
    // on all of them.
    static constexpr bool core_layout(int type) { return type >= 0 && type < GGML_TYPE_COUNT; }

    // ---- what the kernels take (core/kernels/common.h) ----
    // Every quantizer writes its rows (the lattice types are kept from copies by the backend's
    // supports rule, not by the kernel).
    static constexpr bool unwritable(int) { return false; }
    // Copies out of a block-quantized type into f32 dequantize.
    static constexpr bool dup_dequantizes = true;
    // ADD1 on q8_1 reaches the refusal that names its missing dequantizer.
    static constexpr bool add1_takes_q8_1 = true;

    // ---- orders the kernels follow (core/kernels/orders.h) ----
    // The RMS norm and the soft-max sum in eight running lanes.
    static constexpr bool rms_sum_in_order = false;
    static constexpr bool softmax_sum_in_order = false;
    // The rotary kernels keep the angles of the last position per thread.
    static constexpr bool rope_angle_cache = true;
};

static_assert(lectern::kernels::kernel_policy_complete<ggml_policy>());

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
