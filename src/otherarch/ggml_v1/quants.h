// The v1 4-bit rows. A row of k values holds k / 32 whole blocks (the rest of the row has no
// storage): first every block's f32 scale (q4_0) or f32 minimum and then every f32 scale (q4_1),
// then 16 code bytes per block, byte j of block b carrying value 32b + 2j in its low nibble and
// 32b + 2j + 1 in its high one.
#pragma once

#include <cstdint>
#include <cstring>

namespace lectern::v1 {

// (q - 8) * d, the difference formed in integers.
inline void dequantize_row_q4_0(const void * row, float * y, int k) {
    const int nb = k / 32;
    const char * base = static_cast<const char *>(row);
    const uint8_t * codes = reinterpret_cast<const uint8_t *>(base + 4 * nb);
    for (int b = 0; b < nb; ++b) {
        float d;
        memcpy(&d, base + 4 * b, sizeof d);
        for (int j = 0; j < 16; ++j) {
            const uint8_t q = codes[16 * b + j];
            y[32 * b + 2 * j] = (float)((int)(q & 0x0F) - 8) * d;
            y[32 * b + 2 * j + 1] = (float)((int)(q >> 4) - 8) * d;
        }
    }
}

// q * d + m, the product and the sum each rounded on their own.
inline void dequantize_row_q4_1(const void * row, float * y, int k) {
    const int nb = k / 32;
    const char * base = static_cast<const char *>(row);
    const uint8_t * codes = reinterpret_cast<const uint8_t *>(base + 8 * nb);
    for (int b = 0; b < nb; ++b) {
        float m, d;
        memcpy(&m, base + 4 * b, sizeof m);
        memcpy(&d, base + 4 * (nb + b), sizeof d);
        for (int j = 0; j < 16; ++j) {
            const uint8_t q = codes[16 * b + j];
            const float p0 = (float)(q & 0x0F) * d;
            const float p1 = (float)(q >> 4) * d;
            y[32 * b + 2 * j] = p0 + m;
            y[32 * b + 2 * j + 1] = p1 + m;
        }
    }
}

}  // namespace lectern::v1
