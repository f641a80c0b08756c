// Block layouts, the shared helpers and the 32-value quantizers and dequantizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/quants/blocks.h"
#include "ggml-quants.h"
#include "quants_reference.h"

using namespace quants_ref;
using lectern::core::round_nearest_even;
using lectern::core::unpack_scale_min;

TEST(QuantsHelpers, RoundNearestEvenHalvesToEven) {
    // The ties cover both signs and both parities: 2.5 goes down to 2 but 3.5 up to 4. The last
    // pair, 4194303, is 2^22 - 1, the largest whole number below the supported limit.
    struct { float v; int want; } cases[] = {
        {2.5f, 2}, {3.5f, 4}, {-2.5f, -2}, {-0.4f, 0}, {0.5f, 0}, {1.5f, 2}, {-1.5f, -2},
        {0.0f, 0}, {-0.0f, 0}, {126.7f, 127}, {-127.2f, -127}, {4194303.0f, 4194303}, {-4194303.0f, -4194303},
    };
    for (const auto & c : cases) EXPECT_EQ(round_nearest_even(c.v), c.want) << c.v;
    // Agrees with the FPU's default rounding everywhere below 2^22.
    std::mt19937 rng(7);
    // The range stays just inside 2^22 = 4194304. Floats above 2^21 are 0.25 apart, so the random
    // draws can also hit exact halves, where the two roundings could differ.
    std::uniform_real_distribution<float> dist(-4.0e6f, 4.0e6f);
    for (int i = 0; i < 10000; ++i) {
        const float v = dist(rng);
        EXPECT_EQ(round_nearest_even(v), int(std::nearbyint(v))) << v;
    }
}

// Eight sub-blocks with a six-bit scale and a six-bit minimum each take 96 bits, exactly the 12
// bytes of q. Every bit pattern is therefore a valid input, and random bytes can be compared with
// the reference unpacker directly.
TEST(QuantsHelpers, UnpackScaleMinMatchesBitLayout) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        uint8_t q[12];
        for (auto & b : q) b = uint8_t(rng());
        for (int j = 0; j < 8; ++j) {
            uint8_t s, m;
            unpack_scale_min(j, q, &s, &m);
            int rs, rm;
            scale_min_K(q, j, rs, rm);
            EXPECT_EQ(s, rs);
            EXPECT_EQ(m, rm);
        }
    }
    // Sub-block 5: scale = low nibble of byte 9 + bits 6,7 of byte 1; minimum = high nibble of
    // byte 9 + bits 6,7 of byte 5.
    uint8_t q[12] = {};
    q[9] = 0xA3;
    q[1] = 0x80;
    q[5] = 0x40;
    uint8_t s, m;
    unpack_scale_min(5, q, &s, &m);
    // Byte 1 = 0x80 has 2 in its top two bits and byte 5 = 0x40 has 1, so the results are 3 + 32 =
    // 35 and 10 + 16 = 26.
    EXPECT_EQ(s, 0x3 + 16 * 2);
    EXPECT_EQ(m, 0xA + 16 * 1);
}

// Single values placed in records decode where the layout says.
TEST(QuantsLayout, ValuePlacement) {
    {
        block_q4_0 b{};
        b.scale = lectern::core::fp32_to_fp16(1.0f);
        // Code 8 stands for zero, so filling with 0x88 makes each value that is not set explicitly
        // decode to 0.
        std::memset(b.codes, 0x88, 16);
        // The low nibble belongs to value 0 and the high nibble to value 16, which is why one byte
        // changes y[0] and y[16] but leaves y[1] alone.
        b.codes[0] = 0x9F;
        float y[32];
        dequantize_row_q4_0(&b, y, 32);
        EXPECT_EQ(y[0], 7.0f);   // code 15
        EXPECT_EQ(y[16], 1.0f);  // code 9
        EXPECT_EQ(y[1], 0.0f);
    }
    {
        // Byte 2 bit 0 of the unaligned high_bits field is the fifth bit of value 16.
        std::vector<uint8_t> raw(1 + sizeof(block_q5_0));
        block_q5_0 b{};
        b.scale = lectern::core::fp32_to_fp16(1.0f);
        b.high_bits[2] = 1;
        // Copying to offset 1 puts the record at an odd address, so the dequantizer must cope with
        // fields that are not aligned.
        std::memcpy(raw.data() + 1, &b, sizeof b);
        float y[32];
        dequantize_row_q5_0(reinterpret_cast<const block_q5_0 *>(raw.data() + 1), y, 32);
        EXPECT_EQ(y[16], 0.0f);   // code 16
        EXPECT_EQ(y[0], -16.0f);  // code 0
    }
    {
        // q3_K value 37: low bits 2,3 of codes byte 5, third bit = bit 1 of high_mask byte 5,
        // sub-block 2: low nibble of sub_scales byte 2, top bits 0,1 of byte 10.
        block_q3_K b{};
        b.scale = lectern::core::fp32_to_fp16(1.0f);
        // Every stored scale u = 32 (s = 0) except sub-block 2: u = 37 = 0b10'0101.
        for (int j = 0; j < 16; ++j) {
            // The six-bit scales are stored with 32 added, so 37 means 5 and 32 means 0. A zeroed
            // sub_scales would mean -32 in each sub-block, not 0.
            const int u = j == 2 ? 37 : 32;
            // The low four bits of sub-blocks 0 to 7 go in the low nibbles of bytes 0 to 7, those
            // of 8 to 15 in the high nibbles. The top two bits follow in bytes 8 to 11, four
            // sub-blocks to a byte; for j = 2 that is byte 10 with shift 0.
            if (j < 8) b.sub_scales[j] |= uint8_t(u & 15); else b.sub_scales[j - 8] |= uint8_t((u & 15) << 4);
            b.sub_scales[8 + j % 4] |= uint8_t((u >> 4) << (2 * (j / 4)));
        }
        EXPECT_EQ(b.sub_scales[2] & 15, 5);
        EXPECT_EQ(b.sub_scales[10] & 3, 2);
        // Values are interleaved in steps of 32: 37 = 32 + 5 selects byte 5 and the second
        // position within it, both for the two-bit field here and for the single bit in high_mask.
        b.codes[5] = 0x2 << 2;     // low bits 2
        b.high_mask[5] = 1 << 1;   // third bit set
        float y[256];
        dequantize_row_q3_K(&b, y, 256);
        // The code is 2 from the low bits plus 4 from the third bit, and 4 is subtracted as the
        // zero point, giving 5 * 2 = 10. Value 36 shares the sub-block but has code 0, hence -20.
        EXPECT_EQ(y[37], 5.0f * (6 - 4));
        EXPECT_EQ(y[36], 5.0f * -4);
        EXPECT_EQ(y[0], 0.0f);
    }
    {
        // q6_K value 200: high nibble of low_bits byte 72, bits 4,5 of high_bits byte 40,
        // scale sub_scales byte 12.
        block_q6_K b{};
        b.scale = lectern::core::fp32_to_fp16(1.0f);
        // Value 200 lies in the second group of 128 at position 72. Positions from 64 on use the
        // high nibbles, so its low bits are in byte 64 + 8. Its top bits are in byte 32 + 8 at
        // shift 2 * (72 / 32) = 4, and its scale is number 200 / 16 = 12.
        b.low_bits[72] = 0x70;
        b.high_bits[40] = 0x3 << 4;
        b.sub_scales[12] = 2;
        float y[256];
        dequantize_row_q6_K(&b, y, 256);
        // The six-bit code is 3 * 16 + 7 = 55, and 32 is its zero point, so the result is 2 * 23 =
        // 46.
        EXPECT_EQ(y[200], 2.0f * (0x37 - 32));
        EXPECT_EQ(code_q6_K(b, 200), 0x37);
    }
}

// ---- 32-value types ----

TEST(Quants32, ZeroBlocks) {
    float x[32] = {};
    float y[32];
    block_q4_0 a;
    quantize_row_q4_0_reference(x, &a, 32);
    EXPECT_EQ(a.scale, 0x8000);  // 0 * -0.125 is a negative zero
    for (uint8_t c : a.codes) EXPECT_EQ(c, 0x88);
    dequantize_row_q4_0(&a, y, 32);
    for (float v : y) EXPECT_EQ(v, 0.0f);

    block_q5_0 b;
    quantize_row_q5_0_reference(x, &b, 32);
    EXPECT_EQ(b.scale, 0x8000);
    for (uint8_t c : b.codes) EXPECT_EQ(c, 0);
    // The zero code is 16 here: the low nibbles are all 0 and the fifth bit is set for each of the
    // 32 values.
    EXPECT_EQ(u32le(b.high_bits), 0xFFFFFFFFu);
    dequantize_row_q5_0(&b, y, 32);
    for (float v : y) EXPECT_EQ(v, 0.0f);

    block_q4_1 c;
    quantize_row_q4_1_reference(x, &c, 32);
    // The types with a minimum store the range instead. An all-zero block has range 0, so scale,
    // minimum and codes are all 0, unlike the centred codes above.
    EXPECT_EQ(c.scale, 0);
    EXPECT_EQ(c.min, 0);
    for (uint8_t v : c.codes) EXPECT_EQ(v, 0);

    block_q5_1 d;
    quantize_row_q5_1_reference(x, &d, 32);
    EXPECT_EQ(d.scale, 0);
    EXPECT_EQ(d.min, 0);
    EXPECT_EQ(u32le(d.high_bits), 0u);

    // The first pass takes the reference quantizers and the second the fast ones; both must handle
    // a largest magnitude of 0 without dividing by it.
    for (int fast = 0; fast < 2; ++fast) {
        block_q8_0 e;
        block_q8_1 f;
        if (fast) {
            quantize_row_q8_0(x, &e, 32);
            quantize_row_q8_1(x, &f, 32);
        } else {
            quantize_row_q8_0_reference(x, &e, 32);
            quantize_row_q8_1_reference(x, &f, 32);
        }
        EXPECT_EQ(e.scale, 0);
        EXPECT_EQ(f.scale, 0.0f);
        EXPECT_EQ(f.sum, 0.0f);
        for (int j = 0; j < 32; ++j) {
            EXPECT_EQ(e.codes[j], 0);
            EXPECT_EQ(f.codes[j], 0);
        }
    }
}

TEST(Quants32, ConstantBlockQ4_1) {
    float x[32];
    std::fill(x, x + 32, 5.0f);
    block_q4_1 b;
    quantize_row_q4_1_reference(x, &b, 32);
    EXPECT_EQ(h2f(b.scale), 0.0f);
    EXPECT_EQ(h2f(b.min), 5.0f);
    float y[32];
    dequantize_row_q4_1(&b, y, 32);
    for (float v : y) EXPECT_EQ(v, 5.0f);
}

TEST(Quants32, SymmetricTiesAndSign) {
    float x[32] = {};
    x[3] = 2.0f;
    x[7] = -2.0f;
    block_q4_0 b;
    quantize_row_q4_0_reference(x, &b, 32);
    // The scale is the signed extreme divided by -8: 2 / -8 = -0.25. The winning extreme then gets
    // code 0 and decodes exactly as -8 * -0.25 = 2.
    EXPECT_EQ(h2f(b.scale), -0.25f);  // the first of the tied magnitudes wins
    EXPECT_EQ(code_q4_0(b, 3), 0);
    // -2 / -0.25 + 8 = 16 does not fit in four bits and is clipped to 15, so this value comes back
    // as 7 * -0.25 = -1.75.
    EXPECT_EQ(code_q4_0(b, 7), 15);
    float y[32];
    dequantize_row_q4_0(&b, y, 32);
    EXPECT_EQ(y[3], 2.0f);
    EXPECT_EQ(y[7], -1.75f);

    x[3] = 1.0f;
    x[7] = -4.0f;
    quantize_row_q4_0_reference(x, &b, 32);
    // Now the negative value is the extreme, so the scale turns positive: -4 / -8 = 0.5.
    EXPECT_EQ(h2f(b.scale), 0.5f);
}

TEST(Quants32, WholeBlocksOnly) {
    std::vector<float> x = random_row(64, 11);
    std::vector<uint8_t> out(2 * sizeof(block_q4_0), 0xAB);
    // 48 values are one whole block and a half. The second record must keep its fill bytes, so the
    // trailing 16 values are dropped, not padded.
    quantize_row_q4_0_reference(x.data(), reinterpret_cast<block_q4_0 *>(out.data()), 48);
    for (size_t i = sizeof(block_q4_0); i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB);
    std::vector<uint8_t> none(sizeof(block_q8_1), 0xCD);
    quantize_row_q8_1(x.data(), reinterpret_cast<block_q8_1 *>(none.data()), 31);
    quantize_row_q8_0_reference(x.data(), reinterpret_cast<block_q8_0 *>(none.data()), 31);
    for (uint8_t v : none) ASSERT_EQ(v, 0xCD);
    float y[40];
    std::fill(y, y + 40, 9.0f);
    dequantize_row_q4_0(reinterpret_cast<const block_q4_0 *>(out.data()), y, 31);
    for (float v : y) ASSERT_EQ(v, 9.0f);
}

TEST(Quants32, Q8HalfRoundingOfFastAndReference) {
    float x[32] = {};
    // A largest magnitude of 127 makes the scale exactly 1, so 2.5 and -2.5 reach the rounding
    // step as true ties. The reference rounds them away from zero, the fast version to even.
    x[0] = 127.0f;
    x[1] = 2.5f;
    x[2] = -2.5f;
    block_q8_0 r, f;
    quantize_row_q8_0_reference(x, &r, 32);
    quantize_row_q8_0(x, &f, 32);
    EXPECT_EQ(r.scale, f.scale);
    EXPECT_EQ(r.codes[1], 3);
    EXPECT_EQ(f.codes[1], 2);
    EXPECT_EQ(r.codes[2], -3);
    EXPECT_EQ(f.codes[2], -2);
    EXPECT_EQ(r.codes[0], 127);
    EXPECT_EQ(f.codes[0], 127);
}

// The vectorized activation quantizers against a scalar model of their own rule:
// multiplier 127 / amax, halves to even.
TEST(Quants32, FastQ8MatchesScalarModel) {
    for (uint32_t seed = 0; seed < 20; ++seed) {
        std::vector<float> x = random_row(32 * 9, seed, seed % 2 ? 1e-3f : 30.0f);
        // One all-zero block between nonzero ones checks that the zero case is handled per block
        // and does not disturb its neighbours.
        if (seed == 5) std::fill(x.begin() + 32, x.begin() + 64, 0.0f);
        std::vector<block_q8_0> a(9);
        std::vector<block_q8_1> b(9);
        quantize_row_q8_0(x.data(), a.data(), int(x.size()));
        quantize_row_q8_1(x.data(), b.data(), int(x.size()));
        for (int i = 0; i < 9; ++i) {
            const float * v = x.data() + 32 * i;
            float amax = 0;
            for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(v[j]));
            const float d = amax / 127.0f;
            // The multiplier is computed straight from amax, not as 1 / d: the extra rounding in d
            // could move a value across a tie and change its code.
            const float m = amax != 0.0f ? 127.0f / amax : 0.0f;
            int sum = 0;
            // The first type stores its scale in half precision, the second keeps the full float
            // d, so the two are checked differently.
            ASSERT_EQ(a[i].scale, lectern::core::fp32_to_fp16(d));
            ASSERT_EQ(b[i].scale, d);
            for (int j = 0; j < 32; ++j) {
                const int c = int(std::nearbyint(v[j] * m));
                ASSERT_EQ(a[i].codes[j], c) << seed << " " << i << " " << j;
                ASSERT_EQ(b[i].codes[j], c);
                sum += c;
            }
            // The codes are added as integers and multiplied once by the unrounded d, which is why
            // exact equality can be asked for.
            ASSERT_EQ(b[i].sum, float(sum) * d);
        }
    }
}

TEST(Quants32, Q8_1SumMatchesCodes) {
    std::vector<float> x = random_row(32 * 4, 5);
    std::vector<block_q8_1> b(4);
    quantize_row_q8_1_reference(x.data(), b.data(), 128);
    for (const auto & blk : b) {
        int sum = 0;
        for (int8_t c : blk.codes) sum += c;
        EXPECT_EQ(blk.sum, float(sum) * blk.scale);
    }
}

// dequantize(quantize(x)) within each format's error bound, for every block of random rows.
TEST(Quants32, RoundTripErrorBounds) {
    const int nb = 64, n = 32 * nb;
    for (uint32_t seed = 0; seed < 4; ++seed) {
        std::vector<float> x = random_row(n, 100 + seed, seed == 3 ? 1000.0f : 1.0f);
        std::vector<float> y(n);
        // A half has 11 significant bits, so rounding to it costs at most 2^-11 in relative terms
        // for normal values; 1/1024 is twice that.
        const float hr = 1.0f / 1024.0f;  // relative error of a half-precision field, with margin
        {
            std::vector<block_q4_0> q(nb);
            quantize_row_q4_0_reference(x.data(), q.data(), n);
            dequantize_row_q4_0(q.data(), y.data(), n);
            for (int i = 0; i < nb; ++i) {
                const float d = std::fabs(h2f(q[i].scale));
                for (int j = 0; j < 32; ++j) {
                    const int e = 32 * i + j;
                    // Clipped opposite extreme: up to one step; others half a step.
                    ASSERT_LE(std::fabs(x[e] - y[e]), d * (1.0f + 8 * hr)) << e;
                }
            }
        }
        {
            std::vector<block_q5_0> q(nb);
            quantize_row_q5_0_reference(x.data(), q.data(), n);
            dequantize_row_q5_0(q.data(), y.data(), n);
            for (int i = 0; i < nb; ++i) {
                const float d = std::fabs(h2f(q[i].scale));
                for (int j = 0; j < 32; ++j) ASSERT_LE(std::fabs(x[32 * i + j] - y[32 * i + j]), d * (1.0f + 16 * hr));
            }
        }
        {
            std::vector<block_q4_1> q(nb);
            quantize_row_q4_1_reference(x.data(), q.data(), n);
            dequantize_row_q4_1(q.data(), y.data(), n);
            for (int i = 0; i < nb; ++i) {
                const float d = h2f(q[i].scale), m = std::fabs(h2f(q[i].min));
                for (int j = 0; j < 32; ++j) {
                    // Half a step comes from rounding the code, up to 15 times the scale's own
                    // error from the largest code, and m * hr from the stored minimum. The
                    // five-bit version below allows 31 in place of 15.
                    ASSERT_LE(std::fabs(x[32 * i + j] - y[32 * i + j]), d * (0.5f + 15 * hr) + m * hr);
                }
            }
        }
        {
            std::vector<block_q5_1> q(nb);
            quantize_row_q5_1_reference(x.data(), q.data(), n);
            dequantize_row_q5_1(q.data(), y.data(), n);
            for (int i = 0; i < nb; ++i) {
                const float d = h2f(q[i].scale), m = std::fabs(h2f(q[i].min));
                for (int j = 0; j < 32; ++j) {
                    ASSERT_LE(std::fabs(x[32 * i + j] - y[32 * i + j]), d * (0.5f + 31 * hr) + m * hr);
                }
            }
        }
        for (int fast = 0; fast < 2; ++fast) {
            std::vector<block_q8_0> q(nb);
            if (fast) quantize_row_q8_0(x.data(), q.data(), n); else quantize_row_q8_0_reference(x.data(), q.data(), n);
            dequantize_row_q8_0(q.data(), y.data(), n);
            for (int i = 0; i < nb; ++i) {
                const float d = h2f(q[i].scale);
                // Codes reach 127, so the scale error may add 127/1024, about 0.12 of a step, to
                // the half step of rounding.
                for (int j = 0; j < 32; ++j) ASSERT_LE(std::fabs(x[32 * i + j] - y[32 * i + j]), d * (0.5f + 127 * hr));
            }
        }
    }
}

// The reference quantizers follow their rounding rules code by code: a plain restatement would
// prove nothing, so check the codes against what the stored fields and the unrounded block
// statistics imply, using the dequantized values' order.
TEST(Quants32, CodesAreMonotoneInValues) {
    std::vector<float> x = random_row(32 * 32, 77);
    std::vector<block_q4_1> q(32);
    quantize_row_q4_1_reference(x.data(), q.data(), int(x.size()));
    for (int i = 0; i < 32; ++i) {
        for (int a = 0; a < 32; ++a) {
            for (int b = 0; b < 32; ++b) {
                // Equal values are skipped, and the check allows equal codes because nearby values
                // can share one. The order holds because this type's scale is never negative; a
                // symmetric type with a negative scale would reverse it.
                if (x[32 * i + a] < x[32 * i + b]) {
                    ASSERT_LE(code_q4_1(q[i], a), code_q4_1(q[i], b));
                }
            }
        }
        // The block minimum gets code 0, the maximum code 15.
        const float * v = x.data() + 32 * i;
        const int imin = int(std::min_element(v, v + 32) - v), imax = int(std::max_element(v, v + 32) - v);
        // The codes count steps up from the minimum, with the range split into 15 steps, so the
        // two extremes land on the ends of the code range.
        EXPECT_EQ(code_q4_1(q[i], imin), 0);
        EXPECT_EQ(code_q4_1(q[i], imax), 15);
    }
}
