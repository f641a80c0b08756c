// One block of 32 floats to one record of the 32-value types, as the reference quantizers write
// it: the quantizers of every generation and the device's quantizing copies build their rows from
// these, so a device copy writes the bytes the CPU writes.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/fp16.h"
#include "core/portable.h"
#include "core/quants/block_records.h"

namespace lectern::core {

// d = the value of largest magnitude (the first of equal magnitudes) / -8; codes
// (x / d + 8.5) truncated, at most 15, value j in the low nibble of byte j, value j + 16 in its
// high nibble.
LECTERN_HDI void quantize_block_q4_0(const float * x, block_q4_0 * y) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < QK4_0; ++j) {
        const float a = fabsf(x[j]);
        if (a > amax) {
            amax = a;
            max = x[j];
        }
    }
    const float d = max * -0.125f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y->scale = fp32_to_fp16(d);
    for (int j = 0; j < QK4_0 / 2; ++j) {
        const int c0 = static_cast<int>(x[j] * id + 8.5f);
        const int c1 = static_cast<int>(x[j + 16] * id + 8.5f);
        y->codes[j] = static_cast<uint8_t>((c0 < 15 ? c0 : 15) | ((c1 < 15 ? c1 : 15) << 4));
    }
}

// d = (max - min) / 15 and m = min; codes ((x - min) / d + 0.5) truncated, at most 15.
LECTERN_HDI void quantize_block_q4_1(const float * x, block_q4_1 * y) {
    float min = 3.402823466e+38f, max = -3.402823466e+38f;
    for (int j = 0; j < QK4_1; ++j) {
        if (x[j] < min) min = x[j];
        if (x[j] > max) max = x[j];
    }
    const float d = (max - min) / 15.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y->scale = fp32_to_fp16(d);
    y->min = fp32_to_fp16(min);
    for (int j = 0; j < QK4_1 / 2; ++j) {
        const int c0 = static_cast<int>((x[j] - min) * id + 0.5f);
        const int c1 = static_cast<int>((x[j + 16] - min) * id + 0.5f);
        y->codes[j] = static_cast<uint8_t>((c0 < 15 ? c0 : 15) | ((c1 < 15 ? c1 : 15) << 4));
    }
}

// d = the largest magnitude / 127; codes x / d rounded to nearest, halves away from zero.
LECTERN_HDI void quantize_block_q8_0(const float * x, block_q8_0 * y) {
    float amax = 0.0f;
    for (int j = 0; j < QK8_0; ++j) {
        amax = fmaxf(amax, fabsf(x[j]));
    }
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y->scale = fp32_to_fp16(d);
    for (int j = 0; j < QK8_0; ++j) {
        y->codes[j] = static_cast<int8_t>(static_cast<int>(roundf(x[j] * id)));
    }
}

}  // namespace lectern::core
