// The histogram quantizers of the file quantizers: n floats quantized k at a time with a row
// quantizer, and the codes of the 32-value formats counted into 16 buckets. Every generation that
// offers these entry points calls this one loop; each checks its own preconditions (k > 0,
// n >= 0) in its own words before it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/quants/blocks.h"

namespace lectern::core {

namespace histogram_detail {

inline void count(int64_t * hist, int bucket) { ++hist[bucket]; }

}  // namespace histogram_detail

// The bucket of a code: the 4-bit code itself; a 5-bit code halved; a signed 8-bit code divided
// by 16 (toward zero) and moved up by 8. The nibble formats count the low nibble of a byte before
// its high nibble, byte by byte.
inline void count_codes(const block_q4_0 & y, int64_t * hist) {
    for (int j = 0; j < 16; ++j) {
        histogram_detail::count(hist, y.codes[j] & 15);
        histogram_detail::count(hist, y.codes[j] >> 4);
    }
}

inline void count_codes(const block_q4_1 & y, int64_t * hist) {
    for (int j = 0; j < 16; ++j) {
        histogram_detail::count(hist, y.codes[j] & 15);
        histogram_detail::count(hist, y.codes[j] >> 4);
    }
}

template <typename Block>
inline void count_five_bit_codes(const Block & y, int64_t * hist) {
    uint32_t qh;
    std::memcpy(&qh, y.high_bits, sizeof qh);
    for (int j = 0; j < 16; ++j) {
        const int c0 = (y.codes[j] & 15) | (((qh >> j) & 1) << 4);
        const int c1 = (y.codes[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
        histogram_detail::count(hist, c0 / 2);
        histogram_detail::count(hist, c1 / 2);
    }
}

inline void count_codes(const block_q5_0 & y, int64_t * hist) { count_five_bit_codes(y, hist); }
inline void count_codes(const block_q5_1 & y, int64_t * hist) { count_five_bit_codes(y, hist); }

inline void count_codes(const block_q8_0 & y, int64_t * hist) {
    for (int j = 0; j < 32; ++j) histogram_detail::count(hist, y.codes[j] / 16 + 8);
}

// n floats as rows of k values: each row is quantized into the records that start at record
// b / QK of dst (b its first value), then count(record) is called for each of its whole records.
// A short last row is quantized as far as the input goes, never read beyond n. Offsets are 64-bit.
// Returns the bytes of n / QK records. Requires k > 0.
template <typename Block, int QK, typename Quantize, typename Count>
inline size_t quantize_rows_each(const float * src, void * dst, int n, int k, Quantize quantize, Count count) {
    Block * out = static_cast<Block *>(dst);
    for (int64_t b = 0; b < n; b += k) {
        const int len = static_cast<int>(n - b < k ? n - b : k);
        Block * y = out + b / QK;
        quantize(src + b, y, len);
        for (int j = 0; j < len / QK; ++j) count(y[j]);
    }
    return static_cast<size_t>(n / QK) * sizeof(Block);
}

// The same loop with the codes of the counted formats added to hist when it is not null.
template <typename Block, int QK, void (*Quantize)(const float *, Block *, int), bool kCounted = true>
inline size_t quantize_rows_counted(const float * src, void * dst, int n, int k, int64_t * hist) {
    const bool counted = kCounted && hist;
    return quantize_rows_each<Block, QK>(src, dst, n, k, Quantize, [&](const Block & y) {
        if constexpr (kCounted) {
            if (counted) count_codes(y, hist);
        }
    });
}

// The same loop for a format without a histogram (the 256-value formats leave it untouched).
template <typename Block, int QK, void (*Quantize)(const float *, Block *, int)>
inline size_t quantize_rows(const float * src, void * dst, int n, int k) {
    return quantize_rows_counted<Block, QK, Quantize, false>(src, dst, n, k, nullptr);
}

}  // namespace lectern::core
