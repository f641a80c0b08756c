// Rows of the 32-value types with plain codes back to floats, as templates over the record: the
// values are the same whether the record keeps its scale (and minimum) in half or in single
// precision, and only the load differs.
#pragma once

#include <cstdint>

#include "core/quants/blocks.h"

namespace lectern::core {

inline float scale_value(uint16_t h) { return half_to_float(h); }
inline float scale_value(float v) { return v; }

// (c - 8) * d; value j in the low nibble of byte j, value j + 16 in its high nibble.
template <typename Block>
inline void dequantize_rows_q4_0(const Block * x, float * y, int k) {
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; ++i, y += QK4_0) {
        const float d = scale_value(x[i].scale);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            y[j] = static_cast<float>((x[i].codes[j] & 15) - 8) * d;
            y[j + 16] = static_cast<float>((x[i].codes[j] >> 4) - 8) * d;
        }
    }
}

// c * d + m, in the q4_0 nibble order.
template <typename Block>
inline void dequantize_rows_q4_1(const Block * x, float * y, int k) {
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; ++i, y += QK4_1) {
        const float d = scale_value(x[i].scale);
        const float m = scale_value(x[i].min);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            y[j] = static_cast<float>(x[i].codes[j] & 15) * d + m;
            y[j + 16] = static_cast<float>(x[i].codes[j] >> 4) * d + m;
        }
    }
}

// q * d.
template <typename Block>
inline void dequantize_rows_q8_0(const Block * x, float * y, int k) {
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; ++i, y += QK8_0) {
        const float d = scale_value(x[i].scale);
        for (int j = 0; j < QK8_0; ++j) y[j] = static_cast<float>(x[i].codes[j]) * d;
    }
}

}  // namespace lectern::core
