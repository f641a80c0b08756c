// The v1 4-bit rows. A row of k values holds k / 32 whole blocks (the rest of the row has no
// storage): first every block's f32 scale (q4_0) or f32 minimum and then every f32 scale (q4_1),
// then 16 code bytes per block, byte j of block b carrying value 32b + 2j in its low nibble and
// 32b + 2j + 1 in its high one.
#pragma once

#include <cmath>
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

// roundf(v) + bias as a 4-bit code. A block holding an infinity or a NaN gives products that are
// NaN or out of range; those are clamped so that a code never spills into its neighbour's nibble.
inline uint8_t q4_code(float v, int bias) {
    float r = roundf(v) + (float)bias;
    if (!(r >= 0.0f)) r = 0.0f;
    if (r > 15.0f) r = 15.0f;
    return (uint8_t)(int)r;
}

// d = amax / 7 per block, codes round(x / d) + 8.
inline void quantize_row_q4_0(const float * x, void * row, int k) {
    const int nb = k / 32;
    char * base = static_cast<char *>(row);
    uint8_t * codes = reinterpret_cast<uint8_t *>(base + 4 * nb);
    for (int b = 0; b < nb; ++b) {
        const float * xb = x + 32 * b;
        float amax = 0.0f;
        for (int i = 0; i < 32; ++i) {
            const float a = fabsf(xb[i]);
            if (a > amax) amax = a;
        }
        const float d = amax / 7.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        memcpy(base + 4 * b, &d, sizeof d);
        for (int j = 0; j < 16; ++j) {
            const uint8_t q0 = q4_code(xb[2 * j] * id, 8);
            const uint8_t q1 = q4_code(xb[2 * j + 1] * id, 8);
            codes[16 * b + j] = (uint8_t)(q0 | (q1 << 4));
        }
    }
}

// d = (max - min) / 15 per block, codes round((x - min) / d); the minimums before the scales.
inline void quantize_row_q4_1(const float * x, void * row, int k) {
    const int nb = k / 32;
    char * base = static_cast<char *>(row);
    uint8_t * codes = reinterpret_cast<uint8_t *>(base + 8 * nb);
    for (int b = 0; b < nb; ++b) {
        const float * xb = x + 32 * b;
        float mn = 3.402823466e+38f, mx = -3.402823466e+38f;
        for (int i = 0; i < 32; ++i) {
            if (xb[i] < mn) mn = xb[i];
            if (xb[i] > mx) mx = xb[i];
        }
        const float d = (mx - mn) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        memcpy(base + 4 * b, &mn, sizeof mn);
        memcpy(base + 4 * (nb + b), &d, sizeof d);
        for (int j = 0; j < 16; ++j) {
            const uint8_t q0 = q4_code((xb[2 * j] - mn) * id, 0);
            const uint8_t q1 = q4_code((xb[2 * j + 1] - mn) * id, 0);
            codes[16 * b + j] = (uint8_t)(q0 | (q1 << 4));
        }
    }
}

}  // namespace lectern::v1
