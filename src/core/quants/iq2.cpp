// Dequantizers and dot products of the two-bit lattice types.
#include "core/quants/iq2.h"

#include <immintrin.h>

#include "core/quants/simd.h"

namespace lectern::core {

using namespace simd;

namespace {

// Copying the bytes out allows a read at any offset; a pointer cast would need alignment and would
// break the aliasing rules. The value takes the machine's own byte order, and the shifts in the
// callers rely on that being little-endian.
inline uint32_t load_u32(const void * p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint16_t load_u16(const void * p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight values db * grid byte, the sign flipped where the sign byte has the element's bit.
inline void expand_chunk(float db, uint64_t grid, uint8_t signs, float * y) {
    for (int j = 0; j < 8; ++j) {
        // Byte j of the grid entry, counted from the low end, belongs to element j. Grid bytes are
        // unsigned magnitudes, so the sign can come only from the mask test below.
        const float v = db * static_cast<float>((grid >> (8 * j)) & 0xFF);
        y[j] = (signs & kmask_iq2xs[j]) ? -v : v;
    }
}

}  // namespace

// Each 32 values take eight bytes: word a holds four 8-bit grid indices, word b four 7-bit sign
// codes in bits 0 to 27 and a 4-bit scale in bits 28 to 31. A remainder of k beyond whole
// super-blocks is not written.
void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; ++i) {
        const float d = half_to_float(x[i].scale);
        const uint8_t * codes = reinterpret_cast<const uint8_t *>(x[i].codes);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const uint32_t a = load_u32(codes + 8 * ib);
            const uint32_t b = load_u32(codes + 8 * ib + 4);
            // (s + 0.5) * 0.25 equals (2s + 1) / 8, the factor the dot product builds from an odd
            // integer and its final 0.125. For s = 3 both give 7/8 of d; s = 0 still gives d / 8,
            // not zero.
            const float db = ((static_cast<float>(b >> 28) + 0.5f) * d) * 0.25f;
            for (int l = 0; l < 4; ++l) {
                const uint64_t grid = iq2xxs_grid[(a >> (8 * l)) & 0xFF];
                // Seven bits are enough for eight signs because the quantizer keeps the number of
                // minus signs in a chunk even; the table lookup turns the code into the full sign
                // byte.
                const uint8_t signs = ksigns_iq2xs[(b >> (7 * l)) & 127];
                expand_chunk(db, grid, signs, y);
                y += 8;
            }
        }
    }
}

void dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; ++i) {
        const float d = half_to_float(x[i].scale);
        const uint8_t * codes = reinterpret_cast<const uint8_t *>(x[i].codes);
        for (int g = 0; g < QK_K / 32; ++g) {
            // One sub_scales byte serves 32 values: its low nibble scales chunks 0 and 1, its high
            // nibble chunks 2 and 3, which is what l / 2 selects below.
            const float db[2] = {((static_cast<float>(x[i].sub_scales[g] & 0xF) + 0.5f) * d) * 0.25f,
                                 ((static_cast<float>(x[i].sub_scales[g] >> 4) + 0.5f) * d) * 0.25f};
            for (int l = 0; l < 4; ++l) {
                const uint16_t w = load_u16(codes + 2 * (4 * g + l));
                // The low nine bits are the grid index and the upper seven the sign code: w =
                // 0x0605 gives index 5 and sign code 3.
                expand_chunk(db[l / 2], iq2xs_grid[w & 511], ksigns_iq2xs[w >> 9], y);
                y += 8;
            }
        }
    }
}

// Works in integers inside a super-block and goes to float once per block, when both block scales
// are applied. Values beyond the last whole super-block do not enter the sum.
void vec_dot_iq2_xxs_q8_K(int n, float * s, const void * vx, const void * vy) {
    const int nb = n / QK_K;
    const block_iq2_xxs * x = static_cast<const block_iq2_xxs *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    const long long * grid = reinterpret_cast<const long long *>(iq2xxs_grid.data());
    const long long * sign_rows = reinterpret_cast<const long long *>(ksign_bytes_iq2xs.data());
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = half_to_float(x[i].scale) * y[i].scale;
        const uint8_t * codes = reinterpret_cast<const uint8_t *>(x[i].codes);
        const int8_t * q8 = y[i].codes;
        __m256i sumi1 = _mm256_setzero_si256();
        __m256i sumi2 = _mm256_setzero_si256();
        // Two sub-blocks (64 values) per step.
        for (int ib = 0; ib < QK_K / 32; ib += 2) {
            uint32_t aux[4];
            std::memcpy(aux, codes + 8 * ib, 16);
            const __m256i q8_1 = loadu256(q8 + 32 * ib);
            const __m256i q8_2 = loadu256(q8 + 32 * ib + 32);
            // _mm256_set_epi64x takes the highest lane first, so chunk 0 is the last argument and
            // lines up with the first eight q8 codes. The sign rows below follow the same order.
            const __m256i g1 = _mm256_set_epi64x(grid[aux[0] >> 24], grid[(aux[0] >> 16) & 0xFF],
                                                 grid[(aux[0] >> 8) & 0xFF], grid[aux[0] & 0xFF]);
            const __m256i g2 = _mm256_set_epi64x(grid[aux[2] >> 24], grid[(aux[2] >> 16) & 0xFF],
                                                 grid[(aux[2] >> 8) & 0xFF], grid[aux[2] & 0xFF]);
            const __m256i s1 = _mm256_set_epi64x(sign_rows[(aux[1] >> 21) & 127], sign_rows[(aux[1] >> 14) & 127],
                                                 sign_rows[(aux[1] >> 7) & 127], sign_rows[aux[1] & 127]);
            const __m256i s2 = _mm256_set_epi64x(sign_rows[(aux[3] >> 21) & 127], sign_rows[(aux[3] >> 14) & 127],
                                                 sign_rows[(aux[3] >> 7) & 127], sign_rows[aux[3] & 127]);
            // maddubs needs its first operand unsigned and its second signed. The lattice signs
            // are therefore moved onto the q8 codes, and the grid magnitudes stay as they are.
            const __m256i p1 = _mm256_maddubs_epi16(g1, _mm256_sign_epi8(q8_1, s1));
            const __m256i p2 = _mm256_maddubs_epi16(g2, _mm256_sign_epi8(q8_2, s2));
            // The multiplier 2s + 1 is at most 31, so it fits a 16-bit lane; madd then widens the
            // products to 32 bits as it adds neighbouring pairs.
            const short ls1 = static_cast<short>(2 * (aux[1] >> 28) + 1);
            const short ls2 = static_cast<short>(2 * (aux[3] >> 28) + 1);
            sumi1 = _mm256_add_epi32(sumi1, _mm256_madd_epi16(p1, _mm256_set1_epi16(ls1)));
            sumi2 = _mm256_add_epi32(sumi2, _mm256_madd_epi16(p2, _mm256_set1_epi16(ls2)));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(_mm256_add_epi32(sumi1, sumi2)), acc);
    }
    *s = 0.125f * hsum_float_8(acc);
}

// Follows the same steps as the iq2_xxs product, but the scale changes every 16 values, so the
// multipliers of a 32-value vector come from a byte shuffle instead of one broadcast number.
void vec_dot_iq2_xs_q8_K(int n, float * s, const void * vx, const void * vy) {
    const int nb = n / QK_K;
    const block_iq2_xs * x = static_cast<const block_iq2_xs *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    const long long * grid = reinterpret_cast<const long long *>(iq2xs_grid.data());
    const long long * sign_rows = reinterpret_cast<const long long *>(ksign_bytes_iq2xs.data());
    const __m128i m4 = _mm_set1_epi8(0xF);
    const __m128i m1 = _mm_set1_epi8(1);
    // Spreads the odd scale bytes of group g over its 16-bit products: the low nibble's byte over
    // the first 16 values (low 128 bits), the high nibble's byte over the next 16.
    __m256i scale_shuffle[8];
    // The 0x80 in the upper index byte makes the shuffle write zero there, which widens the chosen
    // byte to a 16-bit number. For g = 3 the indices are 6 and 7, the low and high nibble of
    // sub_scales[3].
    for (int g = 0; g < 8; ++g) {
        scale_shuffle[g] = _mm256_set_m128i(_mm_set1_epi16(static_cast<short>(0x8000 | (2 * g + 1))),
                                            _mm_set1_epi16(static_cast<short>(0x8000 | (2 * g))));
    }
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = half_to_float(x[i].scale) * y[i].scale;
        const uint8_t * codes = reinterpret_cast<const uint8_t *>(x[i].codes);
        const int8_t * q8 = y[i].codes;
        // 2s + 1 for the sixteen nibbles, in order lo0, hi0, lo1, hi1, ...
        const __m128i sc8 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(x[i].sub_scales));
        // There is no 8-bit shift, so the 16-bit one pulls in bits from the neighbouring byte; the
        // mask after it removes them.
        const __m128i nib = _mm_unpacklo_epi8(_mm_and_si128(sc8, m4), _mm_and_si128(_mm_srli_epi16(sc8, 4), m4));
        // A nibble is at most 15, so shifting left by one stays inside its byte: 15 becomes 30,
        // then 31.
        const __m128i odd = _mm_or_si128(_mm_slli_epi16(nib, 1), m1);
        // The shuffle works within each 128-bit half, so both halves need all sixteen multipliers.
        const __m256i odd256 = _mm256_set_m128i(odd, odd);
        __m256i sumi1 = _mm256_setzero_si256();
        __m256i sumi2 = _mm256_setzero_si256();
        for (int g = 0; g < QK_K / 32; g += 2) {
            uint16_t w[8];
            std::memcpy(w, codes + 8 * g, 16);
            const __m256i q8_1 = loadu256(q8 + 32 * g);
            const __m256i q8_2 = loadu256(q8 + 32 * g + 32);
            const __m256i g1 = _mm256_set_epi64x(grid[w[3] & 511], grid[w[2] & 511], grid[w[1] & 511], grid[w[0] & 511]);
            const __m256i g2 = _mm256_set_epi64x(grid[w[7] & 511], grid[w[6] & 511], grid[w[5] & 511], grid[w[4] & 511]);
            const __m256i s1 = _mm256_set_epi64x(sign_rows[w[3] >> 9], sign_rows[w[2] >> 9], sign_rows[w[1] >> 9],
                                                 sign_rows[w[0] >> 9]);
            const __m256i s2 = _mm256_set_epi64x(sign_rows[w[7] >> 9], sign_rows[w[6] >> 9], sign_rows[w[5] >> 9],
                                                 sign_rows[w[4] >> 9]);
            const __m256i p1 = _mm256_maddubs_epi16(g1, _mm256_sign_epi8(q8_1, s1));
            const __m256i p2 = _mm256_maddubs_epi16(g2, _mm256_sign_epi8(q8_2, s2));
            const __m256i sc1 = _mm256_shuffle_epi8(odd256, scale_shuffle[g]);
            const __m256i sc2 = _mm256_shuffle_epi8(odd256, scale_shuffle[g + 1]);
            sumi1 = _mm256_add_epi32(sumi1, _mm256_madd_epi16(p1, sc1));
            sumi2 = _mm256_add_epi32(sumi2, _mm256_madd_epi16(p2, sc2));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(_mm256_add_epi32(sumi1, sumi2)), acc);
    }
    *s = 0.125f * hsum_float_8(acc);
}

}  // namespace lectern::core
