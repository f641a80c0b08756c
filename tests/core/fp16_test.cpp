/*
 * Tests conversion between 32-bit floats and binary16 by round trips over the 65536 half patterns,
 * against a separate bit-level rounding routine, and by holding the portable code to the F16C
 * instructions. The portable tests compare results as integer bits, since float equality fails on
 * NaN and cannot tell the two zeros apart. Random inputs come from fixed seeds, so a failure
 * repeats. The F16C comparisons execute those instructions directly and need a CPU that has them.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/fp16.h"

using namespace lectern::core;

// Independent bit-level binary16 rounding (round to nearest, ties to even).
static uint16_t ref_fp32_to_fp16(float f) {
    uint32_t x = fp32_to_bits(f);
    uint16_t sign = (x >> 16) & 0x8000;
    uint32_t exp = (x >> 23) & 0xff;
    uint32_t man = x & 0x7fffff;
    // Without the 0x200 quiet bit, a NaN whose payload sits in the low 13 bits, such as
    // 0x7f800001, would shift to zero and become an infinity.
    if (exp == 0xff) return sign | 0x7c00 | (man ? 0x200 | (man >> 13) : 0);
    int32_t e = int32_t(exp) - 127 + 15;
    if (e >= 31) return sign | 0x7c00;
    if (e <= 0) {
        // Anything below 2^-25, half the smallest subnormal, rounds to a signed zero. At e = -10
        // the shift is 24, so exactly 2^-25 is a tie that stays at even zero.
        if (e < -10) return sign;
        man |= 0x800000;
        int shift = 14 - e;
        uint32_t h = man >> shift;
        uint32_t rem = man & ((1u << shift) - 1);
        uint32_t half = 1u << (shift - 1);
        if (rem > half || (rem == half && (h & 1))) h++;
        return sign | h;
    }
    uint32_t h = (uint32_t(e) << 10) | (man >> 13);
    uint32_t rem = man & 0x1fff;
    // A carry out of the mantissa moves into the exponent: 65520 gives h = 0x7bff with rem =
    // 0x1000, a tie on an odd h, so it becomes 0x7c00, infinity.
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) h++;
    return sign | h;
}

TEST(Fp16, EveryHalfRoundTrips) {
    for (uint32_t h = 0; h < 65536; ++h) {
        float f = fp16_to_fp32(uint16_t(h));
        if (std::isnan(f)) {
            EXPECT_TRUE(std::isnan(fp16_to_fp32(fp32_to_fp16(f))));
            continue;
        }
        EXPECT_EQ(fp32_to_fp16(f), h) << h;
    }
}

TEST(Fp16, NarrowingMatchesBitLevelReference) {
    const float edges[] = {65520.0f, 65519.0f, 65504.0f, 1.0f, -0.0f, 5.9604645e-8f, 2.9802322e-8f,
                           2.9802326e-8f, 6.1035156e-5f, 6.1035152e-5f, 1e-10f, 1e10f, 0.333333f,
                           1.0009765625f, 1.00048828125f, 1.00146484375f, -2.5f, INFINITY, -INFINITY};
    for (float f : edges) EXPECT_EQ(fp32_to_fp16(f), ref_fp32_to_fp16(f)) << f;
    uint32_t seed = 12345;
    for (int i = 0; i < 200000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        float f = fp32_from_bits(seed);
        if (std::isnan(f)) continue;
        ASSERT_EQ(fp32_to_fp16(f), ref_fp32_to_fp16(f)) << f;
    }
    EXPECT_EQ(fp32_to_fp16(65520.0f), 0x7c00);
    EXPECT_EQ(fp32_to_fp16(1.0f), 0x3c00);
    EXPECT_EQ(fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
}

TEST(Fp16, RowConversionEqualsElementwise) {
    float x[13];
    for (int i = 0; i < 13; ++i) x[i] = 0.37f * float(i) - 2.1f;
    uint16_t y[13];
    fp32_to_fp16_row(x, y, 13);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(y[i], fp32_to_fp16(x[i]));
}

// The portable path (device code, builds without F16C) against F16C, bit for bit: every half,
// and floats around every rounding boundary plus a large random sample (NaN payloads,
// infinities, float and half subnormals, exact ties).
TEST(Fp16, PortablePathMatchesF16cOnEveryHalf) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const float hw = _cvtsh_ss(uint16_t(h));
        ASSERT_EQ(fp32_to_bits(fp16_to_fp32_portable(uint16_t(h))), fp32_to_bits(hw)) << std::hex << h;
        ASSERT_EQ(fp32_to_fp16_portable(hw), _cvtss_sh(hw, 0)) << std::hex << h;
    }
}

TEST(Fp16, PortableNarrowingMatchesF16c) {
    auto check = [](uint32_t bits) {
        const float f = fp32_from_bits(bits);
        ASSERT_EQ(fp32_to_fp16_portable(f), _cvtss_sh(f, 0)) << std::hex << bits;
    };
    // Between every pair of adjacent positive halves (and past the largest): the exact midpoint
    // (a tie) and its float neighbours, with both signs.
    for (uint32_t h = 0; h < 0x7c00; ++h) {
        const double lo = _cvtsh_ss(uint16_t(h));
        // The half after 0x7bff is infinity, which gives no finite midpoint; 65536 takes its place
        // as the next step, putting the tie at 65520.
        const double hi = h == 0x7bff ? 65536.0 : double(_cvtsh_ss(uint16_t(h + 1)));
        const uint32_t mid = fp32_to_bits(float((lo + hi) / 2));
        for (uint32_t b : {mid - 1, mid, mid + 1}) {
            check(b);
            check(b | 0x80000000u);
        }
    }
    // Infinities, NaNs of every quiet/signalling form, float subnormals, the overflow edge.
    for (uint32_t b : {0x7f800000u, 0xff800000u, 0x7f800001u, 0x7fc00000u, 0x7fbfffffu, 0xffc02001u, 0x7f802000u,
                       0x00000001u, 0x807fffffu, 0x477fefffu, 0x477ff000u, 0x477ff001u, 0x47800000u, 0x7f7fffffu,
                       0x33000000u, 0x33000001u, 0x32ffffffu, 0x00000000u, 0x80000000u}) {
        check(b);
    }
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < (1 << 24); ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The high half is used because the low bits of such a generator modulo 2^64 repeat with
        // short periods.
        check(uint32_t(seed >> 32));
    }
}

TEST(Fp16, PortableRowsMatchTheVectorRows) {
    std::vector<float> x(1000);
    uint32_t seed = 7;
    for (auto & v : x) {
        seed = seed * 1664525u + 1013904223u;
        // Keeps the sign and forces the exponent field into 96..127, so magnitudes run from 2^-31
        // to just under 2, covering half zeros, subnormals and normals but no NaN.
        v = fp32_from_bits((seed & 0x8fffffffu) | 0x30000000u);  // values around the half range
    }
    std::vector<uint16_t> h(x.size());
    fp32_to_fp16_row(x.data(), h.data(), int64_t(x.size()));
    std::vector<float> y(x.size());
    fp16_to_fp32_row(h.data(), y.data(), int64_t(x.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(h[i], fp32_to_fp16_portable(x[i])) << i;
        ASSERT_EQ(fp32_to_bits(y[i]), fp32_to_bits(fp16_to_fp32_portable(h[i]))) << i;
    }
}
