// The sub-block scales of the K types as the AVX2 and AVX-512 dot products unpack them: shuffle
// masks that spread one int16 scale over a register, the 6-bit scales and minimums of q4_K /
// q5_K, and the activation code sums of 32-value sub-blocks.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/quants/blocks.h"
#include "core/quants/simd.h"

namespace lectern::core::k_scales {

// Shuffle masks, kept as constant tables so the unrolled loops load them instead of building them.
struct ShuffleMasks {
    // Group kk of a half super-block (sub-blocks of 16 values): int16 scale 2kk over the low 128
    // bits, 2kk + 1 over the high 128 bits.
    alignas(32) uint8_t group[4][32];
    // int16 scale j (0 ... 7) of the low 128 bits over every 16-bit lane.
    alignas(32) uint8_t broadcast[8][32];
};

constexpr ShuffleMasks make_shuffle_masks() {
    ShuffleMasks m{};
    for (int kk = 0; kk < 4; ++kk) {
        for (int b = 0; b < 32; ++b) {
            const int word = b < 16 ? 2 * kk : 2 * kk + 1;
            m.group[kk][b] = static_cast<uint8_t>(2 * word + (b & 1));
        }
    }
    for (int j = 0; j < 8; ++j) {
        for (int b = 0; b < 32; ++b) m.broadcast[j][b] = static_cast<uint8_t>(2 * j + (b & 1));
    }
    return m;
}

inline constexpr ShuffleMasks kMasks = make_shuffle_masks();

inline __m256i group_scale_mask(int kk) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(kMasks.group[kk])); }
inline __m256i broadcast_scale_mask(int j) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(kMasks.broadcast[j]));
}

// The sixteen int16 sub-block scales of a 256-value super-block as two halves: h[0] holds scales
// 0 ... 7 in both 128-bit lanes, h[1] scales 8 ... 15.
struct scale_halves {
    __m256i h[2];
};

inline scale_halves split_scale_halves(__m256i all_scales) {
    return {{_mm256_permute2x128_si256(all_scales, all_scales, 0x00),
             _mm256_permute2x128_si256(all_scales, all_scales, 0x11)}};
}

// Eight 6-bit scales (bytes 0..7) and eight 6-bit minimums (bytes 8..15) of q4_K / q5_K.
inline __m256i unpack_scales_mins_16(const uint8_t * sub_scales) {
    constexpr uint32_t kmask1 = 0x3f3f3f3f, kmask2 = 0x0f0f0f0f, kmask3 = 0x03030303;
    uint32_t utmp[4];
    std::memcpy(utmp, sub_scales, 12);
    utmp[3] = ((utmp[2] >> 4) & kmask2) | (((utmp[1] >> 6) & kmask3) << 4);
    const uint32_t uaux = utmp[1] & kmask1;
    utmp[1] = (utmp[2] & kmask2) | (((utmp[0] >> 6) & kmask3) << 4);
    utmp[2] = uaux;
    utmp[0] &= kmask1;
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(utmp)));
}

// T_j = B_2j + B_2j+1: the activation code sums of the eight 32-value sub-blocks.
inline __m128i sub_block_sums_32(const block_q8_K & y) {
    const __m256i q8sums = simd::loadu256(y.block_sums);
    return _mm_hadd_epi16(_mm256_castsi256_si128(q8sums), _mm256_extracti128_si256(q8sums, 1));
}

}  // namespace lectern::core::k_scales
