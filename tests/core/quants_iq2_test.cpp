// Two-bit lattice formats: tables, dequantizers and dot products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/quants/iq2.h"
#include "ggml-quants.h"
#include "quants_reference.h"

using namespace quants_ref;
using lectern::core::fp32_to_fp16;
using lectern::core::iq2xs_grid;
using lectern::core::iq2xxs_grid;
using lectern::core::kmask_iq2xs;
using lectern::core::ksign_bytes_iq2xs;
using lectern::core::ksigns_iq2xs;

namespace {

// Byte 0 is the least significant one. Shifting instead of reading memory makes the index
// independent of the byte order of the machine.
uint8_t grid_byte(uint64_t entry, int j) { return uint8_t(entry >> (8 * j)); }

TEST(QuantsIq2, Tables) {
    for (int j = 0; j < 8; ++j) {
        // Pins down both ends of the tables and the byte order: index 0 has the magnitude 8
        // throughout, index 511 has 43 throughout, and index 1 raises byte 0 alone.
        EXPECT_EQ(grid_byte(iq2xs_grid[511], j), 43);
        EXPECT_EQ(grid_byte(iq2xxs_grid[0], j), 8);
        EXPECT_EQ(grid_byte(iq2xs_grid[0], j), 8);
        EXPECT_EQ(grid_byte(iq2xxs_grid[1], j), j == 0 ? 43 : 8);
        EXPECT_EQ(grid_byte(iq2xs_grid[1], j), j == 0 ? 43 : 8);
    }
    for (const auto & g : iq2xxs_grid) for (int j = 0; j < 8; ++j) {
        const int b = grid_byte(g, j);
        // Grid entries hold magnitudes from these three values; the signs come from a separate
        // table.
        ASSERT_TRUE(b == 8 || b == 25 || b == 43);
    }
    // The seven index bits are kept and bit 7 is set when their number is odd. Index 1 becomes 1 +
    // 128 = 129, index 3 already has two bits and stays 3, and index 7 becomes 135.
    const uint8_t first[8] = {0, 129, 130, 3, 132, 5, 6, 135};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ksigns_iq2xs[i], first[i]);
    EXPECT_EQ(ksigns_iq2xs[127], 255);
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(__builtin_popcount(ksigns_iq2xs[i]) % 2, 0);
        EXPECT_EQ(ksigns_iq2xs[i] & 127, i);
        for (int j = 0; j < 8; ++j) {
            // The expanded table must agree with the packed sign byte: a set mask bit means -1 in
            // that position, a clear one +1.
            const int8_t b = int8_t(grid_byte(ksign_bytes_iq2xs[i], j));
            EXPECT_EQ(b, (ksigns_iq2xs[i] & kmask_iq2xs[j]) ? -1 : 1);
        }
    }
    const int8_t row1[8] = {-1, 1, 1, 1, 1, 1, 1, -1};
    for (int j = 0; j < 8; ++j) EXPECT_EQ(int8_t(grid_byte(ksign_bytes_iq2xs[1], j)), row1[j]);
}

block_iq2_xxs xxs_record_sign_case() {
    block_iq2_xxs b{};
    b.scale = fp32_to_fp16(1.0f);
    // The lowest seven bits of B are the sign index of the first eight values. Index 1 expands to
    // 129, so values 0 and 7 turn negative, while the top four bits stay 0 and give the scale
    // factor 2 * 0 + 1 = 1.
    b.codes[2] = 1;  // sub-block 0 word B = 1 (bytes 4..7 of the sub-block, little-endian)
    return b;
}

TEST(QuantsIq2, DequantizeCases) {
    float y[256];
    {
        // Zero codes and scales, non-zero super-scale: d / 8 * 8 = d everywhere.
        block_iq2_xxs a{};
        a.scale = fp32_to_fp16(0.75f);
        dequantize_row_iq2_xxs(&a, y, 256);
        for (float v : y) ASSERT_EQ(v, 0.75f);
        block_iq2_xs b{};
        b.scale = fp32_to_fp16(0.75f);
        dequantize_row_iq2_xs(&b, y, 256);
        for (float v : y) ASSERT_EQ(v, 0.75f);
        // With a zero super-scale the grid magnitudes of 8 no longer matter and the output must be
        // zero.
        a.scale = 0;
        dequantize_row_iq2_xxs(&a, y, 256);
        for (float v : y) ASSERT_EQ(v, 0.0f);
    }
    const float chunk0[8] = {-1, 1, 1, 1, 1, 1, 1, -1};
    {
        block_iq2_xxs a = xxs_record_sign_case();
        dequantize_row_iq2_xxs(&a, y, 256);
        for (int e = 0; e < 256; ++e) ASSERT_EQ(y[e], e < 8 ? chunk0[e] : 1.0f) << e;
    }
    {
        block_iq2_xs b{};
        b.scale = fp32_to_fp16(1.0f);
        // In this format the low nine bits select the grid entry and the top seven the signs, so
        // 0x0200 is grid entry 0 with sign index 1, the same pattern as the xxs record.
        b.codes[0] = 0x0200;
        dequantize_row_iq2_xs(&b, y, 256);
        for (int e = 0; e < 256; ++e) ASSERT_EQ(y[e], e < 8 ? chunk0[e] : 1.0f) << e;
        b.codes[0] = 0;
        // The low nibble covers values 0..15 and the high nibble values 16..31, so the factors are
        // 2 * 0 + 1 = 1 and 2 * 1 + 1 = 3.
        b.sub_scales[0] = 0x10;
        dequantize_row_iq2_xs(&b, y, 256);
        for (int e = 0; e < 32; ++e) ASSERT_EQ(y[e], e < 16 ? 1.0f : 3.0f) << e;  // db 0.125, 0.375 times 8
    }
    {
        // k below one block writes nothing.
        block_iq2_xxs a = xxs_record_sign_case();
        // Eight floats are enough because 255 values contain no whole block; asking for 256 would
        // write past this array.
        float z[8] = {5, 5, 5, 5, 5, 5, 5, 5};
        dequantize_row_iq2_xxs(&a, z, 255);
        for (float v : z) ASSERT_EQ(v, 5.0f);
    }
}

TEST(QuantsIq2, DotKnownValue) {
    block_iq2_xxs a = xxs_record_sign_case();
    block_q8_K y{};
    y.scale = 1.0f;
    for (auto & c : y.codes) c = 1;
    float s = -1;
    ggml_vec_dot_iq2_xxs_q8_K(256, &s, &a, &y);
    // Two of the 256 weights are -1 and the other 254 are +1, so the dot is 254 - 2 = 252.
    EXPECT_EQ(s, 252.0f);
    ggml_vec_dot_iq2_xxs_q8_K(255, &s, &a, &y);
    EXPECT_EQ(s, 0.0f);
    block_iq2_xs b{};
    // Reset so that the 0 expected below must have been written by the call.
    s = -1;
    ggml_vec_dot_iq2_xs_q8_K(128, &s, &b, &y);
    EXPECT_EQ(s, 0.0f);
}

// Largest products: all grid bytes 43, every sign negative, scale 31, activation codes 127.
TEST(QuantsIq2, ExtremeCodesDoNotSaturate) {
    block_iq2_xs b;
    b.scale = fp32_to_fp16(1.0f);
    // 0xFFFF selects grid entry 511 and sign index 127, whose sign byte 255 makes all eight values
    // negative.
    for (int c = 0; c < 32; ++c) b.codes[c] = 0xFFFF;
    // Nibbles of 15 give the largest factor, 2 * 15 + 1 = 31.
    std::memset(b.sub_scales, 0xFF, sizeof b.sub_scales);
    block_q8_K y{};
    y.scale = 1.0f;
    std::memset(y.codes, 127, sizeof y.codes);
    float s;
    ggml_vec_dot_iq2_xs_q8_K(256, &s, &b, &y);
    // 256 equal terms times 0.125 leave the factor 32, so the result is -5417312. Its magnitude is
    // below 2^24 and float holds it exactly. One scaled product, 43 * 127 * 31 = 169291, already
    // exceeds 16 bits.
    EXPECT_EQ(s, -32.0f * 43 * 127 * 31);
}

// Exact integer products p_e = G * q * sign * (2s + 1), lanes by (e mod 32) / 4, fma per block,
// 0.125 times the fixed reduction.
template <typename Decode>
float iq2_model(int nb, const std::vector<block_q8_K> & y, Decode decode) {
    LaneAccumulator acc;
    for (int i = 0; i < nb; ++i) {
        int64_t prod[256];
        float d;
        // The decoder supplies the block scale and the signed integer weights; the activation
        // codes are multiplied in afterwards, so both formats share this code.
        decode(i, d, prod);
        for (int e = 0; e < 256; ++e) prod[e] *= y[i].codes[e];
        acc.add_block(d * y[i].scale, prod, 256);
    }
    // The factor is applied once, after the reduction. As a power of two it changes no significant
    // bits in the normal range.
    return 0.125f * acc.reduce();
}

TEST(QuantsIq2, DotsMatchModelAndDequantizedReference) {
    std::mt19937 rng(42);
    for (int nb : {1, 3, 8}) {
        const int n = 256 * nb;
        std::vector<block_iq2_xxs> a(nb);
        std::vector<block_iq2_xs> b(nb);
        for (int i = 0; i < nb; ++i) {
            // Any 16-bit pattern is valid: the index fields span exactly the grid and sign tables,
            // so random codes cannot read out of bounds.
            for (int c = 0; c < 32; ++c) a[i].codes[c] = uint16_t(rng());
            for (int c = 0; c < 32; ++c) b[i].codes[c] = uint16_t(rng());
            for (auto & c : b[i].sub_scales) c = uint8_t(rng());
            a[i].scale = fp32_to_fp16(std::uniform_real_distribution<float>(-0.1f, 0.1f)(rng));
            b[i].scale = fp32_to_fp16(std::uniform_real_distribution<float>(-0.1f, 0.1f)(rng));
        }
        std::vector<float> act = random_row(n, rng());
        std::vector<block_q8_K> y(nb);
        quantize_row_q8_K(act.data(), y.data(), n);

        const float ma = iq2_model(nb, y, [&](int i, float & d, int64_t * p) {
            d = h2f(a[i].scale);
            for (int ib = 0; ib < 8; ++ib) {
                const uint32_t A = a[i].codes[4 * ib] | uint32_t(a[i].codes[4 * ib + 1]) << 16;
                // Four sign indices of seven bits fill bits 0..27 and the scale takes bits 28..31.
                // Word A holds four grid indices of eight bits.
                const uint32_t B = a[i].codes[4 * ib + 2] | uint32_t(a[i].codes[4 * ib + 3]) << 16;
                const int ls = 2 * int(B >> 28) + 1;
                for (int l = 0; l < 4; ++l) {
                    const uint64_t g = iq2xxs_grid[(A >> (8 * l)) & 255];
                    const uint8_t sg = ksigns_iq2xs[(B >> (7 * l)) & 127];
                    for (int j = 0; j < 8; ++j) {
                        // Position 32 * ib + 8 * l + j restores the row order: ib = 2, l = 1, j =
                        // 3 is value 75.
                        p[32 * ib + 8 * l + j] = int64_t(grid_byte(g, j)) * ((sg >> j) & 1 ? -1 : 1) * ls;
                    }
                }
            }
        });
        const float mb = iq2_model(nb, y, [&](int i, float & d, int64_t * p) {
            d = h2f(b[i].scale);
            for (int c = 0; c < 32; ++c) {
                const uint16_t w = b[i].codes[c];
                // Two neighbouring codes, 16 values, share a nibble. For c = 6 the remainder is 2,
                // so the scale is the high nibble of sub_scales[1].
                const int sc = (c % 4) < 2 ? (b[i].sub_scales[c / 4] & 15) : (b[i].sub_scales[c / 4] >> 4);
                const uint64_t g = iq2xs_grid[w & 511];
                const uint8_t sg = ksigns_iq2xs[w >> 9];
                for (int j = 0; j < 8; ++j) p[8 * c + j] = int64_t(grid_byte(g, j)) * ((sg >> j) & 1 ? -1 : 1) * (2 * sc + 1);
            }
        });
        float sa, sb;
        ggml_vec_dot_iq2_xxs_q8_K(n, &sa, a.data(), y.data());
        ggml_vec_dot_iq2_xs_q8_K(n, &sb, b.data(), y.data());
        // The integer model demands bit equality. The dequantized dot below gets a tolerance
        // relative to the absolute term sum, because it rounds each weight separately.
        EXPECT_EQ(sa, ma) << nb;
        EXPECT_EQ(sb, mb) << nb;

        std::vector<float> wa(n), wb(n);
        dequantize_row_iq2_xxs(a.data(), wa.data(), n);
        dequantize_row_iq2_xs(b.data(), wb.data(), n);
        double ra = 0, rb = 0, maga = 0, magb = 0;
        for (int e = 0; e < n; ++e) {
            const double yv = double(y[e / 256].scale) * y[e / 256].codes[e % 256];
            ra += wa[e] * yv;
            rb += wb[e] * yv;
            maga += std::fabs(wa[e] * yv);
            magb += std::fabs(wb[e] * yv);
        }
        EXPECT_NEAR(sa, ra, 1e-5 * maga);
        EXPECT_NEAR(sb, rb, 1e-5 * magb);
    }
}

}  // namespace
