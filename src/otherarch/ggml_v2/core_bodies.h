// The thin adapter through which v2 kernels run the shared record-free bodies (core/kernels):
// views of v2 tensors, the task of v2 compute parameters, and what the bodies read of this
// generation (its assertion, its float types, its half tables, its summation order).
#pragma once

#include "core/kernels/view.h"
#include "otherarch/ggml_v2/kernels.h"

namespace lectern::v2 {

struct body_policy {
    static constexpr int F32 = GGML_V2_TYPE_F32;
    static constexpr int F16 = GGML_V2_TYPE_F16;
    static constexpr int I16 = GGML_V2_TYPE_I16;
    static constexpr int I32 = GGML_V2_TYPE_I32;
    // The RMS norm adds its squares in index order.
    static constexpr bool rms_sum_in_order = true;
    static const core::legacy::type_traits & traits(int type) { return policy::traits(type); }
    [[noreturn]] static void fail(int line, const char * cond) { policy::fail(line, cond); }
    static float h2f(uint16_t h) { return table_f32_f16[h]; }
    static uint16_t f2h(float f) { return core::fp32_to_fp16(f); }
    static uint16_t exp_f16(uint16_t h) { return table_exp_f16[h]; }
    static uint16_t gelu_f16(uint16_t h) { return table_gelu_f16[h]; }
};

inline kernels::view as_view(const ktensor * t) {
    return {t->data, t->type, {t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, {t->nb[0], t->nb[1], t->nb[2], t->nb[3]}};
}

inline kernels::task as_task(const kparams * p) {
    return {p->ith, p->nth, static_cast<kernels::phase>(p->type), p->wsize, p->wdata};
}

}  // namespace lectern::v2
