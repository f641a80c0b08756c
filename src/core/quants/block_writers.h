// One block of 32 floats to one record of the 32-value types, as the reference quantizers write
// it: the quantizers of every generation and the device's quantizing copies build their rows from
// these, so a device copy writes the bytes the CPU writes.
//
// The writers are templates over the record: the codes are the same whether the record keeps its
// scale (and minimum) in half or in single precision, and only the store differs. The codes are
// always computed from the unrounded single-precision scale.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/fp16.h"
#include "core/portable.h"
#include "core/quants/block_records.h"

namespace lectern::core {

// The stored form of a scale or minimum: half precision rounds to nearest even, single precision
// keeps the value. (The records are packed, so the fields are assigned, never bound by reference.)
template <typename Field>
LECTERN_HDI Field scale_field(float v);
template <>
LECTERN_HDI uint16_t scale_field<uint16_t>(float v) { return fp32_to_fp16(v); }
template <>
LECTERN_HDI float scale_field<float>(float v) { return v; }

// d = the value of largest magnitude (the first of equal magnitudes) / -8; codes
// (x / d + 8.5) truncated, at most 15, value j in the low nibble of byte j, value j + 16 in its
// high nibble.
template <typename Block>
LECTERN_HDI void quantize_block_q4_0(const float * x, Block * y) {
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
    y->scale = scale_field<decltype(y->scale)>(d);
    for (int j = 0; j < QK4_0 / 2; ++j) {
        const int c0 = static_cast<int>(x[j] * id + 8.5f);
        const int c1 = static_cast<int>(x[j + 16] * id + 8.5f);
        y->codes[j] = static_cast<uint8_t>((c0 < 15 ? c0 : 15) | ((c1 < 15 ? c1 : 15) << 4));
    }
}

// d = (max - min) / 15 and m = min; codes ((x - min) / d + 0.5) truncated, at most 15.
template <typename Block>
LECTERN_HDI void quantize_block_q4_1(const float * x, Block * y) {
    float min = 3.402823466e+38f, max = -3.402823466e+38f;
    for (int j = 0; j < QK4_1; ++j) {
        if (x[j] < min) min = x[j];
        if (x[j] > max) max = x[j];
    }
    const float d = (max - min) / 15.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y->scale = scale_field<decltype(y->scale)>(d);
    y->min = scale_field<decltype(y->min)>(min);
    for (int j = 0; j < QK4_1 / 2; ++j) {
        const int c0 = static_cast<int>((x[j] - min) * id + 0.5f);
        const int c1 = static_cast<int>((x[j + 16] - min) * id + 0.5f);
        y->codes[j] = static_cast<uint8_t>((c0 < 15 ? c0 : 15) | ((c1 < 15 ? c1 : 15) << 4));
    }
}

// d = the largest magnitude / 127; codes x / d rounded to nearest, halves away from zero.
template <typename Block>
LECTERN_HDI void quantize_block_q8_0(const float * x, Block * y) {
    float amax = 0.0f;
    for (int j = 0; j < QK8_0; ++j) {
        amax = fmaxf(amax, fabsf(x[j]));
    }
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y->scale = scale_field<decltype(y->scale)>(d);
    for (int j = 0; j < QK8_0; ++j) {
        y->codes[j] = static_cast<int8_t>(static_cast<int>(roundf(x[j] * id)));
    }
}

}  // namespace lectern::core
