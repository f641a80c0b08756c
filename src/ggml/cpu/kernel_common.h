// Small helpers of the row, reduction, rearrangement, normalisation and rotary kernels, on top
// of the shared kernel helpers and row primitives.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "ggml/cpu/kernel.h"
#include "ggml/cpu/vec.h"
#include "ggml/ggml-impl.h"

namespace lectern::cpu {

inline bool is_compute(const ggml_compute_params * p) { return p->type == GGML_TASK_COMPUTE; }

// Every count of b is a multiple of a's, and a has no empty dimension.
inline bool can_repeat_nonempty(const ggml_tensor * a, const ggml_tensor * b) {
    for (int i = 0; i < 4; ++i) {
        if (a->ne[i] == 0 || b->ne[i] % a->ne[i] != 0) return false;
    }
    return true;
}

inline int32_t param_i32(const ggml_tensor * t, int i) { return t->op_params[i]; }
inline float param_f32(const ggml_tensor * t, int i) { return op_param_f32(t, i); }

inline float h2f(ggml_fp16_t h) { return ggml_table_f32_f16[h]; }
inline ggml_fp16_t f2h(float f) { return lectern::core::fp32_to_fp16(f); }

using lectern::vec::sum_f64;
using lectern::vec::sum_sq_f64;
using lectern::vec::sum_sq_f64_lanes;

}  // namespace lectern::cpu
