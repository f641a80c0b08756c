// AVX2 helpers of the quantized dot products.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace lectern::core::simd {

// ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)): the fixed final reduction of eight lanes.
inline float hsum_float_8(__m256 x) {
    __m128 r = _mm_add_ps(_mm256_extractf128_ps(x, 1), _mm256_castps256_ps128(x));
    r = _mm_add_ps(r, _mm_movehl_ps(r, r));
    r = _mm_add_ss(r, _mm_movehdup_ps(r));
    return _mm_cvtss_f32(r);
}

// (a0 + a2) + (a1 + a3).
inline float hsum_float_4(__m128 x) {
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

inline int hsum_i32_8(__m256i a) {
    __m128i s = _mm_add_epi32(_mm256_extracti128_si256(a, 1), _mm256_castsi256_si128(a));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 1));
    return _mm_cvtsi128_si32(s);
}

inline __m256i loadu256(const void * p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
inline __m128i loadu128(const void * p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }

// A half-precision value widened into all eight lanes: one broadcast load and one conversion,
// with no trip through a general-purpose register.
inline __m256 broadcast_half(const void * p) {
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return _mm256_cvtph_ps(_mm_set1_epi16(static_cast<short>(h)));
}

// Two half-precision values widened into lanes 0..3 (a) and 4..7 (b); b may be null for zeros.
inline __m256 broadcast_half_pair(const void * a, const void * b) {
    uint16_t ha, hb = 0;
    std::memcpy(&ha, a, sizeof ha);
    if (b) std::memcpy(&hb, b, sizeof hb);
    const __m128i v = _mm_cvtsi32_si128(static_cast<int>(uint32_t(ha) | (uint32_t(hb) << 16)));
    return _mm256_cvtph_ps(_mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3)));
}

// The bits of a half-precision value.
inline uint16_t half_bits(const void * p) {
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

// Lane k (0 ... 3) of each 128-bit half of x over that half.
inline __m256 spread_lane(__m256 x, int k) {
    switch (k) {
    case 0: return _mm256_permute_ps(x, 0x00);
    case 1: return _mm256_permute_ps(x, 0x55);
    case 2: return _mm256_permute_ps(x, 0xAA);
    default: return _mm256_permute_ps(x, 0xFF);
    }
}

// 16 bytes at lo into the low half and 16 bytes at hi into the high half; hi may be null for zeros.
inline __m256i load_halves(const void * lo, const void * hi) {
    if (!hi) return _mm256_zextsi128_si256(loadu128(lo));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(loadu128(lo)), loadu128(hi), 1);
}

// 16 bytes of nibbles to 32 bytes: low nibbles (values 0..15) then high nibbles (values 16..31),
// from one broadcast load whose upper 128 bits are shifted by four.
inline __m256i bytes_from_nibbles_32_bcast(const uint8_t * p) {
    const __m256i both = _mm256_broadcastsi128_si256(loadu128(p));
    const __m256i bytes = _mm256_srlv_epi64(both, _mm256_set_epi64x(4, 4, 0, 0));
    return _mm256_and_si256(bytes, _mm256_set1_epi8(0x0F));
}

// Bit e of a 32-bit little-endian mask to byte e: 0xFF when set, 0 when clear.
inline __m256i bytes_from_bits_32(const uint8_t * p) {
    uint32_t x32;
    std::memcpy(&x32, p, sizeof x32);
    const __m256i shuf = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
    __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(x32)), shuf);
    bytes = _mm256_or_si256(bytes, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi64x(-1));
}

// Unsigned bytes x signed bytes, summed in fours into eight 32-bit lanes (lane l: bytes 4l..4l+3).
inline __m256i mul_sum_us8_pairs(__m256i ax, __m256i sy) {
    const __m256i dot = _mm256_maddubs_epi16(ax, sy);
    return _mm256_madd_epi16(dot, _mm256_set1_epi16(1));
}

// Signed bytes x signed bytes: the weight's sign moves onto the activation.
inline __m256i mul_sum_i8_pairs(__m256i x, __m256i y) {
    const __m256i ax = _mm256_sign_epi8(x, x);
    const __m256i sy = _mm256_sign_epi8(y, x);
    return mul_sum_us8_pairs(ax, sy);
}

}  // namespace lectern::core::simd
