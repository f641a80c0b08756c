// The codes of the second generation's 4- and 5-bit blocks as one byte per value in value order,
// from either nibble order: what the dot products and the dequantizers start from.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/quants/simd.h"

namespace lectern::v2::codes {

using namespace lectern::core::simd;

// 16 bytes of nibbles in the legacy order (byte j: values 2j, 2j + 1) to 32 bytes in value order.
inline __m256i bytes_from_nibble_pairs(__m128i v) {
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(v, m4);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), m4);
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}

struct unshuffled {
    static __m256i codes(const uint8_t * qs) { return bytes_from_nibbles_32_bcast(qs); }
};
// The unshuffled expansion puts the even values (low nibbles) in the lower half and the odd ones
// in the upper; moving the second quarter up and the third down, then interleaving the bytes of
// each half, gives value order.
struct legacy {
    static __m256i codes(const uint8_t * qs) {
        const __m256i split = _mm256_permute4x64_epi64(bytes_from_nibbles_32_bcast(qs), 0xD8);
        const __m256i weave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                               0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
        return _mm256_shuffle_epi8(split, weave);
    }
};

// The 8-byte code fields of two 16-value blocks, one after the other, in value order.
inline __m256i codes_of_two(const uint8_t * a, const uint8_t * b) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b));
    return bytes_from_nibble_pairs(_mm_unpacklo_epi64(lo, hi));
}

inline __m256i with_fifth_bits(__m256i codes, const uint8_t * qh) {
    return _mm256_or_si256(codes, _mm256_and_si256(bytes_from_bits_32(qh), _mm256_set1_epi8(0x10)));
}

}  // namespace lectern::v2::codes
