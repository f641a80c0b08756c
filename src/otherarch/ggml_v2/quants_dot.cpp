// Dot products of the second generation's weight blocks with its activation blocks (AVX2 + FMA).
//
// Every pairing runs one step per 32 activation values: the weight codes are expanded to one
// byte per value in value order (from either nibble order, with the fifth bits where the type
// has them), multiplied with the activation codes into eight exact 32-bit lane sums (lane l holds
// the products of values 4l ... 4l + 3), and added to eight float lanes with one fused
// multiply-add by the step's scale per lane. For q4_2 and q4_3 a step covers two weight blocks,
// the first in lanes 0 ... 3 and the second in lanes 4 ... 7, so each lane has its own block's
// scale. The lanes are reduced as ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)); the minimum
// terms of the types with a minimum are summed apart, one step after the other, and added last.
#include <immintrin.h>

#include "core/quants/block_readers.h"
#include "core/quants/quants.h"
#include "core/quants/simd.h"
#include "otherarch/ggml_v2/quants.h"
#include "otherarch/ggml_v2/quants_simd.h"

namespace core = lectern::core;

namespace lectern::v2::rows {

namespace {

using namespace core::simd;
using namespace codes;

// Lane sums of (c - off) x q: c x q - off x q, both exact in the 16-bit pair sums.
inline __m256i lanes_with_offset(__m256i c, __m256i q, int off) {
    const __m256i o = _mm256_set1_epi8(static_cast<char>(off));
    const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(c, q), _mm256_maddubs_epi16(o, q));
    return _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
}

inline __m256 lanes_of(float d) { return _mm256_set1_ps(d); }

// The weight side of a pairing: Act, the activation record; scales, the lane scales of step i;
// lanes, the exact lane sums of step i; and with kMin, the minimum term of step i.

// q4_0 and q5_0 (kFifth): codes less their offset, against q8_0.
template <typename Block, class Layout, bool kFifth>
struct offset_q8_0 {
    using Act = ggml_v2_block_q8_0;
    static constexpr bool kMin = false;
    static __m256 scales(const Block * x, const Act & y, int i) { return lanes_of(core::scale_value(x[i].scale) * y.scale); }
    static __m256i lanes(const Block * x, const Act & y, int i) {
        __m256i c = Layout::codes(x[i].codes);
        if constexpr (kFifth) c = with_fifth_bits(c, x[i].high_bits);
        return lanes_with_offset(c, loadu256(y.codes), kFifth ? 16 : 8);
    }
};

// q4_1 and q5_1 (kFifth): unsigned codes, and the minimum times the activation's scaled code sum
// (q8_1's one sum, or q8_1b's two).
template <typename Block, class Layout, bool kFifth, typename ActBlock>
struct min_q8_1 {
    using Act = ActBlock;
    static constexpr bool kMin = true;
    static __m256 scales(const Block * x, const Act & y, int i) { return lanes_of(core::scale_value(x[i].scale) * y.scale); }
    static __m256i lanes(const Block * x, const Act & y, int i) {
        __m256i c = Layout::codes(x[i].codes);
        if constexpr (kFifth) c = with_fifth_bits(c, x[i].high_bits);
        return mul_sum_us8_pairs(c, loadu256(y.codes));
    }
    static float min_term(const Block * x, const Act & y, int i) {
        if constexpr (sizeof(Act) == sizeof(ggml_v2_block_q8_1b)) {
            return core::scale_value(x[i].min) * (y.sum0 + y.sum1);
        } else {
            return core::scale_value(x[i].min) * y.sum;
        }
    }
};

struct q8_0_q8_0 {
    using Act = ggml_v2_block_q8_0;
    static constexpr bool kMin = false;
    static __m256 scales(const ggml_v2_block_q8_0 * x, const Act & y, int i) { return lanes_of(x[i].scale * y.scale); }
    static __m256i lanes(const ggml_v2_block_q8_0 * x, const Act & y, int i) {
        return mul_sum_i8_pairs(loadu256(x[i].codes), loadu256(y.codes));
    }
};

// Blocks 2i and 2i + 1 against activation block i.
struct q4_2_q8_0 {
    using Act = ggml_v2_block_q8_0;
    static constexpr bool kMin = false;
    static __m256 scales(const ggml_v2_block_q4_2 * x, const Act & y, int i) {
        return _mm256_mul_ps(broadcast_half_pair(&x[2 * i].scale, &x[2 * i + 1].scale), _mm256_set1_ps(y.scale));
    }
    static __m256i lanes(const ggml_v2_block_q4_2 * x, const Act & y, int i) {
        return lanes_with_offset(codes_of_two(x[2 * i].codes, x[2 * i + 1].codes), loadu256(y.codes), 8);
    }
};

struct q4_3_q8_1b {
    using Act = ggml_v2_block_q8_1b;
    static constexpr bool kMin = true;
    static __m256 scales(const ggml_v2_block_q4_3 * x, const Act & y, int i) {
        return _mm256_mul_ps(broadcast_half_pair(&x[2 * i].scale, &x[2 * i + 1].scale), _mm256_set1_ps(y.scale));
    }
    static __m256i lanes(const ggml_v2_block_q4_3 * x, const Act & y, int i) {
        return mul_sum_us8_pairs(codes_of_two(x[2 * i].codes, x[2 * i + 1].codes), loadu256(y.codes));
    }
    static float min_term(const ggml_v2_block_q4_3 * x, const Act & y, int i) {
        return core::half_to_float(x[2 * i].min) * y.sum0 + core::half_to_float(x[2 * i + 1].min) * y.sum1;
    }
};

template <class P, typename Block>
inline void dot(int n, float * s, const void * vx, const void * vy) {
    const int steps = n / 32;
    const Block * x = static_cast<const Block *>(vx);
    const auto * y = static_cast<const typename P::Act *>(vy);
    __m256 acc = _mm256_setzero_ps();
    float summs = 0.0f;
    for (int i = 0; i < steps; ++i) {
        acc = _mm256_fmadd_ps(P::scales(x, y[i], i), _mm256_cvtepi32_ps(P::lanes(x, y[i], i)), acc);
        if constexpr (P::kMin) summs = summs + P::min_term(x, y[i], i);
    }
    if constexpr (P::kMin) {
        *s = hsum_float_8(acc) + summs;
    } else {
        *s = hsum_float_8(acc);
    }
}

}  // namespace

void vec_dot_q4_0_q8_0_legacy(int n, float * s, const void * x, const void * y) {
    dot<offset_q8_0<ggml_v2_block_q4_0, legacy, false>, ggml_v2_block_q4_0>(n, s, x, y);
}
void vec_dot_q4_0_q8_0_unshuffled(int n, float * s, const void * x, const void * y) {
    dot<offset_q8_0<ggml_v2_block_q4_0, unshuffled, false>, ggml_v2_block_q4_0>(n, s, x, y);
}
void vec_dot_q5_0_q8_0_legacy(int n, float * s, const void * x, const void * y) {
    dot<offset_q8_0<block_q5_0, legacy, true>, block_q5_0>(n, s, x, y);
}
void vec_dot_q5_0_q8_0_unshuffled(int n, float * s, const void * x, const void * y) {
    dot<offset_q8_0<block_q5_0, unshuffled, true>, block_q5_0>(n, s, x, y);
}
void vec_dot_q4_1_q8_1b(int n, float * s, const void * x, const void * y) {
    dot<min_q8_1<ggml_v2_block_q4_1, legacy, false, ggml_v2_block_q8_1b>, ggml_v2_block_q4_1>(n, s, x, y);
}
void vec_dot_q4_1_q8_1(int n, float * s, const void * x, const void * y) {
    dot<min_q8_1<ggml_v2_block_q4_1, unshuffled, false, ggml_v2_block_q8_1>, ggml_v2_block_q4_1>(n, s, x, y);
}
void vec_dot_q5_1_q8_1b(int n, float * s, const void * x, const void * y) {
    dot<min_q8_1<block_q5_1, legacy, true, ggml_v2_block_q8_1b>, block_q5_1>(n, s, x, y);
}
// The current library's records and pairing.
void vec_dot_q5_1_q8_1(int n, float * s, const void * x, const void * y) { core::vec_dot_q5_1_q8_1(n, s, x, y); }
void vec_dot_q8_0_q8_0(int n, float * s, const void * x, const void * y) {
    dot<q8_0_q8_0, ggml_v2_block_q8_0>(n, s, x, y);
}
void vec_dot_q4_2_q8_0(int n, float * s, const void * x, const void * y) {
    dot<q4_2_q8_0, ggml_v2_block_q4_2>(n, s, x, y);
}
void vec_dot_q4_3_q8_1b(int n, float * s, const void * x, const void * y) {
    dot<q4_3_q8_1b, ggml_v2_block_q4_3>(n, s, x, y);
}

}  // namespace lectern::v2::rows
