// The second generation's block formats: golden bytes of the edge cases, the two nibble orders,
// the round trip of every quantizer, and the bytes shared with the current library.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-quants.h"
#include "quants_model.h"

namespace {

using namespace v2_model;
namespace rows = lectern::v2::rows;

// Compares floats by their exact bits, which separates -0.0 from 0.0 where == would not. Copying
// through memcpy avoids an invalid pointer cast.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Every quantizer of every type and layout, by name.
struct Quantizer {
    const char * name;
    ggml_v2_type type;
    // Passed to table() to get the dequantizer that reads the same nibble order this quantizer
    // writes. A mismatch would return the values in the wrong positions.
    bool unshuffled;
    void (*quantize)(const float *, void *, int);
};

// The order matters: ConstantBlocksKeepTheirValueInTheMinimum picks entries 3, 4, 5, 7, 10 and 11
// by index, so a new entry belongs at the end.
const Quantizer kQuantizers[] = {
    {"q4_0_ref_unshuffled", GGML_V2_TYPE_Q4_0, true, rows::quantize_q4_0_reference_unshuffled},
    {"q4_0_ref_legacy", GGML_V2_TYPE_Q4_0, false, rows::quantize_q4_0_reference_legacy},
    {"q4_0_fast_legacy", GGML_V2_TYPE_Q4_0, false, rows::quantize_q4_0_fast_legacy},
    {"q4_1_ref_unshuffled", GGML_V2_TYPE_Q4_1, true, rows::quantize_q4_1_reference_unshuffled},
    {"q4_1_ref_legacy", GGML_V2_TYPE_Q4_1, false, rows::quantize_q4_1_reference_legacy},
    {"q4_1_fast_legacy", GGML_V2_TYPE_Q4_1, false, rows::quantize_q4_1_fast_legacy},
    {"q4_2_ref", GGML_V2_TYPE_Q4_2, false, rows::quantize_q4_2_reference},
    {"q4_3_ref", GGML_V2_TYPE_Q4_3, false, rows::quantize_q4_3_reference},
    {"q5_0_ref_unshuffled", GGML_V2_TYPE_Q5_0, true, rows::quantize_q5_0_reference_unshuffled},
    {"q5_0_ref_legacy", GGML_V2_TYPE_Q5_0, false, rows::quantize_q5_0_reference_legacy},
    {"q5_1_ref_unshuffled", GGML_V2_TYPE_Q5_1, true, rows::quantize_q5_1_reference_unshuffled},
    {"q5_1_ref_legacy", GGML_V2_TYPE_Q5_1, false, rows::quantize_q5_1_reference_legacy},
    {"q8_0_ref", GGML_V2_TYPE_Q8_0, false, rows::quantize_q8_0_reference},
    {"q8_0_fast", GGML_V2_TYPE_Q8_0, false, rows::quantize_q8_0_fast},
};

// All-zero blocks: the signed-maximum types store d = -0.0 with the middle code, the others 0.
struct ZeroCase {
    const char * name;
    void (*quantize)(const float *, void *, int);
    // The length is used as well as the content: the test derives the number of values to quantize
    // from it.
    std::vector<uint8_t> bytes;  // one block
};

// Joins the fields of a block in storage order, so a golden block reads as scale, then high bits
// if present, then codes.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto & p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}
std::vector<uint8_t> fill(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }
// Little-endian, so the sign bit sits in the last byte. The maximum 0.0 divided by a negative
// number gives -0.0, which is why the sign bit is set in an all-zero block.
const std::vector<uint8_t> kF32MinusZero = {0x00, 0x00, 0x00, 0x80};
const std::vector<uint8_t> kF16MinusZero = {0x00, 0x80};

TEST(V2QuantBlocks, AllZeroBlocksGoldenBytes) {
    // Middle code 8 in both nibbles is 0x88, whichever order is used. For q5_0 the middle code is
    // 16, so its fifth bit is set, giving four 0xFF bytes, and its nibbles are 0.
    const ZeroCase cases[] = {
        {"q4_0 unshuffled", rows::quantize_q4_0_reference_unshuffled, concat({kF32MinusZero, fill(16, 0x88)})},
        {"q4_0 legacy", rows::quantize_q4_0_reference_legacy, concat({kF32MinusZero, fill(16, 0x88)})},
        {"q4_0 legacy fast", rows::quantize_q4_0_fast_legacy, concat({kF32MinusZero, fill(16, 0x88)})},
        {"q4_2", rows::quantize_q4_2_reference, concat({kF16MinusZero, fill(8, 0x88)})},
        {"q5_0 unshuffled", rows::quantize_q5_0_reference_unshuffled, concat({kF16MinusZero, fill(4, 0xFF), fill(16, 0)})},
        {"q5_0 legacy", rows::quantize_q5_0_reference_legacy, concat({kF16MinusZero, fill(4, 0xFF), fill(16, 0)})},
        {"q4_1 unshuffled", rows::quantize_q4_1_reference_unshuffled, fill(24, 0)},
        {"q4_1 legacy", rows::quantize_q4_1_reference_legacy, fill(24, 0)},
        {"q4_1 legacy fast", rows::quantize_q4_1_fast_legacy, fill(24, 0)},
        {"q4_3", rows::quantize_q4_3_reference, fill(12, 0)},
        {"q5_1 unshuffled", rows::quantize_q5_1_reference_unshuffled, fill(24, 0)},
        {"q5_1 legacy", rows::quantize_q5_1_reference_legacy, fill(24, 0)},
        {"q8_0 ref", rows::quantize_q8_0_reference, fill(36, 0)},
        {"q8_0 fast", rows::quantize_q8_0_fast, fill(36, 0)},
        {"q8_1 ref", rows::quantize_q8_1_reference, fill(40, 0)},
        {"q8_1 fast", rows::quantize_q8_1_fast, fill(40, 0)},
        {"q8_1b ref", rows::quantize_q8_1b_reference, fill(44, 0)},
        {"q8_1b fast", rows::quantize_q8_1b_fast, fill(44, 0)},
    };
    const std::vector<float> zeros(32, 0.0f);
    for (const ZeroCase & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out(64, 0xAB);
        // Blocks of 10 and 12 bytes are the 16-value formats q4_2 and q4_3. Giving them 32 values
        // would fill a second block and trip the guard byte check; a new 16-value format of
        // another size has to be added here.
        const int k = c.bytes.size() == 10 || c.bytes.size() == 12 ? 16 : 32;
        c.quantize(zeros.data(), out.data(), k);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.bytes.size()), c.bytes);
        EXPECT_EQ(out[c.bytes.size()], 0xAB) << "wrote past its block";
    }
    // ... and every dequantizer gives zeros back.
    for (const Quantizer & q : kQuantizers) {
        SCOPED_TRACE(q.name);
        std::vector<uint8_t> blk(64);
        q.quantize(zeros.data(), blk.data(), 32);
        // Starting from 1 exposes values the dequantizer skipped. The comparison below is by
        // value, so a -0.0 that comes from the negative zero scale passes as zero.
        std::vector<float> y(32, 1.0f);
        table(q.unshuffled, q.type).dequantize_row(blk.data(), y.data(), 32);
        for (float v : y) EXPECT_EQ(v, 0.0f);
    }
}

// When all values are equal the range is zero, so the scale is 0 and the result rests on the
// minimum alone: 0 * 0 + min. The inverse scale must not become a division by zero.
TEST(V2QuantBlocks, ConstantBlocksKeepTheirValueInTheMinimum) {
    // 0.3 has no exact half representation, so the types with a half minimum return the rounded
    // value and q4_1 returns v itself. Their expectations below differ for that reason.
    const float v = 0.3f;
    const std::vector<float> x(32, v);
    struct Case {
        const char * name;
        Quantizer q;
        float expect;
    } cases[] = {
        {"q4_1 unshuffled", kQuantizers[3], v},
        {"q4_1 legacy", kQuantizers[4], v},
        {"q4_1 legacy fast", kQuantizers[5], v},
        {"q4_3", kQuantizers[7], h2f(lectern::core::fp32_to_fp16(v))},
        {"q5_1 unshuffled", kQuantizers[10], h2f(lectern::core::fp32_to_fp16(v))},
        {"q5_1 legacy", kQuantizers[11], h2f(lectern::core::fp32_to_fp16(v))},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> blk(64, 0xAB);
        c.q.quantize(x.data(), blk.data(), 32);
        std::vector<float> y(32);
        table(c.q.unshuffled, c.q.type).dequantize_row(blk.data(), y.data(), 32);
        // Compared bit for bit, as nothing but the storage of the minimum may change the value.
        for (float got : y) EXPECT_EQ(bits(got), bits(c.expect));
        // d = 0 and every code 0
        if (c.q.type == GGML_V2_TYPE_Q4_1) {
            // The raw bytes are copied into a real block object so its fields can be read without
            // relying on the buffer's alignment.
            ggml_v2_block_q4_1 b;
            std::memcpy(&b, blk.data(), sizeof b);
            EXPECT_EQ(b.scale, 0.0f);
            EXPECT_EQ(b.min, v);
            for (uint8_t c8 : b.codes) EXPECT_EQ(c8, 0);
        }
    }
}

// -1 then +1, the rest zero: the reference quantizers keep the first of equal magnitudes
// (d = +0.125); the legacy fast quantizer prefers the positive side (d = -0.125).
TEST(V2QuantBlocks, EqualMagnitudesChooseTheSignByQuantizer) {
    // Dividing the chosen extreme by -8 gives the scale: -1 / -8 = 0.125, and 1 / -8 = -0.125. The
    // sign of the scale therefore shows which of the two values was chosen.
    std::vector<float> x(32, 0.0f);
    x[0] = -1.0f;
    x[1] = 1.0f;
    const struct {
        void (*quantize)(const float *, void *, int);
        float d;
        const char * name;
    } cases[] = {{rows::quantize_q4_0_reference_unshuffled, 0.125f, "ref unshuffled"},
                 {rows::quantize_q4_0_reference_legacy, 0.125f, "ref legacy"},
                 {rows::quantize_q4_0_fast_legacy, -0.125f, "fast legacy"}};
    for (const auto & c : cases) {
        ggml_v2_block_q4_0 b;
        c.quantize(x.data(), &b, 32);
        EXPECT_EQ(b.scale, c.d) << c.name;
    }
    // 32 values make two q4_2 blocks, so the array needs two elements. The -1 and +1 both lie in
    // the first, and 0.125 is a power of two that a half stores exactly.
    ggml_v2_block_q4_2 b2[2];
    rows::quantize_q4_2_reference(x.data(), b2, 32);
    EXPECT_EQ(h2f(b2[0].scale), 0.125f);
}

// A value whose scaled form is exactly -2.5: trunc(-2.5 + 8.5) = 6, roundf(-2.5) + 8 = 5,
// rne(-2.5) + 8 = 6.
TEST(V2QuantBlocks, HalfIntegerScaledValueRoundsByQuantizer) {
    // The scale must come out as exactly -1, so the scaled 2.5 is a true half and the rounding
    // rule alone decides the code.
    std::vector<float> x(32, 0.0f);
    x[0] = 8.0f;  // max-signed 8: d = -1, id = -1; h = 8: multiplier -1
    x[2] = 2.5f;
    const struct {
        void (*quantize)(const float *, void *, int);
        bool unshuffled;
        int code;
    } cases[] = {{rows::quantize_q4_0_reference_unshuffled, true, 6},
                 {rows::quantize_q4_0_reference_legacy, false, 5},
                 {rows::quantize_q4_0_fast_legacy, false, 6}};
    for (const auto & c : cases) {
        ggml_v2_block_q4_0 b;
        c.quantize(x.data(), &b, 32);
        EXPECT_EQ(b.scale, -1.0f);
        EXPECT_EQ(nibble(c.unshuffled, b.codes, 2), c.code);
        // The largest value takes code 0: 8 * -1 = -8, and adding 8 gives 0 under all three
        // rounding rules.
        EXPECT_EQ(nibble(c.unshuffled, b.codes, 0), 0);
    }
}

// The same bytes read in the two orders: value 1 is the high nibble of byte 0 (legacy) or the
// low nibble of byte 1 (unshuffled).
TEST(V2QuantBlocks, SameBytesDequantizeInTheLayoutsOrder) {
    // Byte j holds j in its low nibble and 15 - j in its high one, so byte 0 is 0xF0 and byte 1 is
    // 0xE1. With scale 1 the decoded value is the code minus 8, so value 1 is 7 in the legacy
    // order and -7 in the unshuffled one.
    ggml_v2_block_q4_0 b;
    b.scale = 1.0f;
    for (int j = 0; j < 16; ++j) b.codes[j] = static_cast<uint8_t>(j | ((15 - j) << 4));
    float legacy[32], unshuffled[32];
    ggml_v2_quantize_fns_legacy[GGML_V2_TYPE_Q4_0].dequantize_row(&b, legacy, 32);
    ggml_v2_quantize_fns_unshuffled[GGML_V2_TYPE_Q4_0].dequantize_row(&b, unshuffled, 32);
    EXPECT_EQ(legacy[1], float((b.codes[0] >> 4) - 8));
    EXPECT_EQ(unshuffled[1], float((b.codes[1] & 15) - 8));
    for (int e = 0; e < 32; ++e) {
        // Checks all 32 positions through nibble(), the helper other tests use to read codes, so
        // both the tables and the helper agree on the order.
        EXPECT_EQ(legacy[e], float(nibble(false, b.codes, e) - 8));
        EXPECT_EQ(unshuffled[e], float(nibble(true, b.codes, e) - 8));
    }
}

// Every quantizer against its format's value table: a random row comes back within half a code
// step (plus the half rounding of the stored scale), in value order.
TEST(V2QuantBlocks, EveryQuantizerRoundTripsWithinAStep) {
    // 256 values give 8 blocks of 32 or 16 blocks of 16, with no remainder for either length.
    const int n = 256;
    const std::vector<float> x = random_row(n, 7);
    for (const Quantizer & q : kQuantizers) {
        SCOPED_TRACE(q.name);
        std::vector<uint8_t> blk(row_bytes(q.type, n));
        q.quantize(x.data(), blk.data(), n);
        std::vector<float> y(n);
        table(q.unshuffled, q.type).dequantize_row(blk.data(), y.data(), n);
        const int L = block_len(q.type);
        for (int b = 0; b < n / L; ++b) {
            // The extremes are taken per block because each block has its own scale, and so its
            // own error bound.
            float lo = x[b * L], hi = x[b * L], amax = 0;
            for (int e = 0; e < L; ++e) {
                lo = std::min(lo, x[b * L + e]);
                hi = std::max(hi, x[b * L + e]);
                amax = std::max(amax, std::fabs(x[b * L + e]));
            }
            float step;
            // The step is the distance between neighbouring codes: 16 codes span the range in 15
            // steps and 32 codes in 31. Types without a minimum divide the largest magnitude by
            // the code it maps to.
            switch (q.type) {
                case GGML_V2_TYPE_Q4_1: case GGML_V2_TYPE_Q4_3: step = (hi - lo) / 15; break;
                case GGML_V2_TYPE_Q5_1: step = (hi - lo) / 31; break;
                case GGML_V2_TYPE_Q5_0: step = amax / 16; break;
                case GGML_V2_TYPE_Q8_0: step = amax / 127; break;
                default: step = amax / 8; break;
            }
            // The clamped top code of the signed-maximum types may lose a whole step.
            const bool clamps = q.type == GGML_V2_TYPE_Q4_0 || q.type == GGML_V2_TYPE_Q4_2 || q.type == GGML_V2_TYPE_Q5_0;
            // The factor 1.01 absorbs float rounding, and the amax term covers scales and minimums
            // stored as halves. For q4_0 with amax 4 the step is 0.5 and the tolerance 0.505 +
            // 0.008 = 0.513.
            const float tol = (clamps ? 1.0f : 0.5f) * step * 1.01f + amax * 2e-3f;
            for (int e = 0; e < L; ++e) EXPECT_NEAR(y[b * L + e], x[b * L + e], tol) << "block " << b << " value " << e;
        }
    }
}

// The unshuffled q5 blocks are the current library's bytes; unshuffled q4_0, q4_1 and q8_0 its codes
// with the scales unrounded; the legacy q5 blocks the same codes in the other order.
TEST(V2QuantBlocks, SharedFormatsMatchTheCurrentLibrary) {
    const int n = 512;
    const std::vector<float> x = random_row(n, 11, 3.0f);
    {
        // The v2 output goes straight into the current library's block type, because the two q5
        // formats have the same layout.
        std::vector<block_q5_0> cur(n / 32), v2(n / 32), leg(n / 32);
        quantize_row_q5_0_reference(x.data(), cur.data(), n);
        rows::quantize_q5_0_reference_unshuffled(x.data(), v2.data(), n);
        rows::quantize_q5_0_reference_legacy(x.data(), leg.data(), n);
        EXPECT_EQ(std::memcmp(cur.data(), v2.data(), n / 32 * sizeof(block_q5_0)), 0);
        for (int b = 0; b < n / 32; ++b) {
            EXPECT_EQ(leg[b].scale, cur[b].scale);
            // The fifth bits are indexed by value number in both layouts, so these four bytes
            // match directly and just the nibbles need reading in their own order.
            EXPECT_EQ(std::memcmp(leg[b].high_bits, cur[b].high_bits, 4), 0);
            for (int e = 0; e < 32; ++e) EXPECT_EQ(nibble(false, leg[b].codes, e), nibble(true, cur[b].codes, e));
        }
    }
    {
        std::vector<block_q5_1> cur(n / 32), v2(n / 32);
        quantize_row_q5_1_reference(x.data(), cur.data(), n);
        rows::quantize_q5_1_reference_unshuffled(x.data(), v2.data(), n);
        EXPECT_EQ(std::memcmp(cur.data(), v2.data(), n / 32 * sizeof(block_q5_1)), 0);
    }
    {
        std::vector<block_q4_0> cur(n / 32);
        // The v2 block keeps a 32-bit scale where the current one keeps a half, so whole blocks
        // cannot be compared. Codes are matched as bytes, and the scale after rounding it to a
        // half.
        std::vector<ggml_v2_block_q4_0> v2(n / 32);
        quantize_row_q4_0_reference(x.data(), cur.data(), n);
        rows::quantize_q4_0_reference_unshuffled(x.data(), v2.data(), n);
        for (int b = 0; b < n / 32; ++b) {
            EXPECT_EQ(std::memcmp(cur[b].codes, v2[b].codes, 16), 0);
            EXPECT_EQ(lectern::core::fp32_to_fp16(v2[b].scale), cur[b].scale);
        }
    }
    {
        std::vector<block_q4_1> cur(n / 32);
        std::vector<ggml_v2_block_q4_1> v2(n / 32);
        quantize_row_q4_1_reference(x.data(), cur.data(), n);
        rows::quantize_q4_1_reference_unshuffled(x.data(), v2.data(), n);
        for (int b = 0; b < n / 32; ++b) {
            EXPECT_EQ(std::memcmp(cur[b].codes, v2[b].codes, 16), 0);
            // The minimum is treated like the q4_0 scale: a float in the v2 block, rounded to a
            // half here before the comparison.
            EXPECT_EQ(lectern::core::fp32_to_fp16(v2[b].min), cur[b].min);
        }
    }
    {
        // Reference and fast forms are compared separately, since they may round halves
        // differently and so need not share codes.
        std::vector<block_q8_0> cur(n / 32), cur_fast(n / 32);
        std::vector<ggml_v2_block_q8_0> v2(n / 32), v2_fast(n / 32);
        quantize_row_q8_0_reference(x.data(), cur.data(), n);
        quantize_row_q8_0(x.data(), cur_fast.data(), n);
        rows::quantize_q8_0_reference(x.data(), v2.data(), n);
        rows::quantize_q8_0_fast(x.data(), v2_fast.data(), n);
        for (int b = 0; b < n / 32; ++b) {
            EXPECT_EQ(std::memcmp(cur[b].codes, v2[b].codes, 32), 0);
            EXPECT_EQ(std::memcmp(cur_fast[b].codes, v2_fast[b].codes, 32), 0);
            EXPECT_EQ(lectern::core::fp32_to_fp16(v2[b].scale), cur[b].scale);
        }
    }
}

// The 8-bit activation quantizers against plain scalar forms: the fast ones use the multiplier
// 127 / amax and round halves to even, the reference ones 1 / d and round halves away from zero;
// q8_1b carries the scaled sums of each half.
TEST(V2QuantBlocks, ActivationQuantizersMatchScalarForms) {
    const int n = 1024;
    std::vector<float> x = random_row(n, 5, 2.0f);
    // Some exact halves for the rounding rules: with amax 127, x * 127 / amax = x.
    x[0] = 127.0f;
    x[1] = 2.5f;
    x[2] = -3.5f;
    x[3] = 0.5f;
    for (bool fast : {false, true}) {
        std::vector<ggml_v2_block_q8_1b> y(n / 32);
        (fast ? rows::quantize_q8_1b_fast : rows::quantize_q8_1b_reference)(x.data(), y.data(), n);
        for (int b = 0; b < n / 32; ++b) {
            float amax = 0;
            for (int e = 0; e < 32; ++e) amax = std::max(amax, std::fabs(x[32 * b + e]));
            const float d = amax / 127.0f;
            // Later checks multiply by d, so a scale that is off by even one bit stops the test
            // here.
            ASSERT_EQ(bits(y[b].scale), bits(d));
            int s0 = 0, s1 = 0;
            for (int e = 0; e < 32; ++e) {
                const float v = x[32 * b + e];
                // The multiplier is computed first and then applied, as v * 127 / amax would round
                // differently and could shift a code. nearbyint follows the current rounding mode,
                // which by default sends halves to the even neighbour.
                const int want = fast ? static_cast<int>(std::nearbyint(v * (127.0f / amax)))
                                      : static_cast<int>(std::roundf(v * (1.0f / d)));
                ASSERT_EQ(y[b].codes[e], want) << "block " << b << " value " << e << (fast ? " fast" : " ref");
                (e < 16 ? s0 : s1) += want;
            }
            // The codes are summed as integers and scaled once. A sum of 16 codes is at most 2032
            // in magnitude and exact as a float, so the single multiplication gives a reproducible
            // bit pattern.
            EXPECT_EQ(bits(y[b].sum0), bits(float(s0) * d));
            EXPECT_EQ(bits(y[b].sum1), bits(float(s1) * d));
        }
        EXPECT_EQ(y[0].codes[1], fast ? 2 : 3);
        // -3.5 becomes -4 under both rules, since -4 is the even neighbour and also the one away
        // from zero. 2.5 and 0.5 are the values that tell the rules apart.
        EXPECT_EQ(y[0].codes[2], -4);
        EXPECT_EQ(y[0].codes[3], fast ? 0 : 1);
    }
}

// Every dequantizer on random bytes (finite scales) against the value table read from the bytes.
TEST(V2QuantBlocks, DequantizersFollowTheValueTable) {
    // The fixed seed makes the bytes repeatable, so a failing block and value can be reproduced.
    std::mt19937 rng(17);
    const int n = 160;
    for (const Quantizer & q : kQuantizers) {
        SCOPED_TRACE(q.name);
        const ggml_v2_type t = q.type;
        std::vector<uint8_t> blk(row_bytes(t, n));
        // Every byte is filled first, codes and high bits included. The scale and minimum fields
        // are then overwritten, as random bits there could form a NaN or an infinity.
        for (auto & b : blk) b = uint8_t(rng());
        const int L = block_len(t);
        const size_t bb = block_bytes(t);
        for (int b = 0; b < n / L; ++b) {
            uint8_t * p = blk.data() + b * bb;
            // d is a multiple of 1/1024 between -1000/1024 and 1000/1024, which a half holds
            // exactly; zero and negative scales are included. m lies within about 14.3 of zero and
            // usually does get rounded when stored as a half.
            const float d = std::ldexp(float(int(rng() % 2001) - 1000), -10), m = float(int(rng() % 201) - 100) / 7;
            const uint16_t hd = lectern::core::fp32_to_fp16(d), hm = lectern::core::fp32_to_fp16(m);
            // Selects the width of the header fields. q4_0, q4_1 and q8_0 take the other branch
            // with 4-byte floats.
            const bool half = t == GGML_V2_TYPE_Q4_2 || t == GGML_V2_TYPE_Q4_3 || t == GGML_V2_TYPE_Q5_0 || t == GGML_V2_TYPE_Q5_1;
            if (half) {
                std::memcpy(p, &hd, 2);
                if (t == GGML_V2_TYPE_Q4_3 || t == GGML_V2_TYPE_Q5_1) std::memcpy(p + 2, &hm, 2);
            } else {
                std::memcpy(p, &d, 4);
                if (t == GGML_V2_TYPE_Q4_1) std::memcpy(p + 4, &m, 4);
            }
        }
        std::vector<float> y(n);
        table(q.unshuffled, t).dequantize_row(blk.data(), y.data(), n);
        for (int b = 0; b < n / L; ++b) {
            const uint8_t * p = blk.data() + b * bb;
            for (int e = 0; e < L; ++e) {
                float want = 0;
                uint16_t h16, m16;
                float f32, m32;
                // All four readings are made before the type is considered, and the switch uses
                // those that apply. They touch at most the first 8 bytes, which fits even the
                // smallest block of 10.
                std::memcpy(&h16, p, 2);
                std::memcpy(&m16, p + 2, 2);
                std::memcpy(&f32, p, 4);
                std::memcpy(&m32, p + 4, 4);
                switch (t) {
                    case GGML_V2_TYPE_Q4_0: want = float(nibble(q.unshuffled, p + 4, e) - 8) * f32; break;
                    case GGML_V2_TYPE_Q4_1: want = float(nibble(q.unshuffled, p + 8, e)) * f32 + m32; break;
                    case GGML_V2_TYPE_Q4_2: want = float(nibble(false, p + 2, e) - 8) * h2f(h16); break;
                    case GGML_V2_TYPE_Q4_3: want = float(nibble(false, p + 4, e)) * h2f(h16) + h2f(m16); break;
                    case GGML_V2_TYPE_Q5_0:
                        // The fifth bit adds 16 and the offset takes 16 away, giving -16 to 15.
                        // Nibble 5 decodes to 5 with the bit set and to -11 without it.
                        want = float(nibble(q.unshuffled, p + 6, e) + 16 * int((u32le(p + 2) >> e) & 1) - 16) * h2f(h16);
                        break;
                    case GGML_V2_TYPE_Q5_1:
                        want = float(nibble(q.unshuffled, p + 8, e) + 16 * int((u32le(p + 4) >> e) & 1)) * h2f(h16) + h2f(m16);
                        break;
                    default: want = float(int8_t(p[4 + e])) * f32; break;
                }
                // An exact bit match also checks the sign of zero: code 8 of q4_0 with a negative
                // scale must give -0.0.
                ASSERT_EQ(bits(y[b * L + e]), bits(want)) << "block " << b << " value " << e;
            }
        }
    }
}

// The legacy fast quantizers against their plain scalar forms, on random rows with exact halves.
TEST(V2QuantBlocks, LegacyFastQuantizersMatchScalarForms) {
    const int n = 2048;
    std::vector<float> x = random_row(n, 23);
    // Truncating to an integer and halving leaves a multiple of 0.5: 1.3 * 4 = 5.2 becomes 5, then
    // 2.5. Such values can land on exact halves, where rounding rules differ.
    for (int e = 0; e < n; e += 7) x[e] = float(int(x[e] * 4)) / 2;  // many halves once scaled by small h
    std::vector<ggml_v2_block_q4_0> y0(n / 32);
    std::vector<ggml_v2_block_q4_1> y1(n / 32);
    rows::quantize_q4_0_fast_legacy(x.data(), y0.data(), n);
    rows::quantize_q4_1_fast_legacy(x.data(), y1.data(), n);
    for (int b = 0; b < n / 32; ++b) {
        const float * v = x.data() + 32 * b;
        float mn = FLT_MAX, mx = -FLT_MAX;
        for (int e = 0; e < 32; ++e) {
            if (v[e] < mn) mn = v[e];
            if (v[e] > mx) mx = v[e];
        }
        // The <= gives the positive side the win on a tie, matching the -0.125 expected in the
        // equal-magnitude test.
        const float h = std::fabs(mn) <= mx ? mx : mn;
        // For an all-zero block the multiplier is set to 0, which avoids dividing by zero and
        // gives every value code 8.
        const float mul = h != 0.0f ? -8.0f / h : 0.0f;
        ASSERT_EQ(bits(y0[b].scale), bits(h * -0.125f));
        const float d = (mx - mn) / 15.0f, id = d != 0.0f ? 1.0f / d : 0.0f;
        ASSERT_EQ(bits(y1[b].scale), bits(d));
        ASSERT_EQ(bits(y1[b].min), bits(mn));
        for (int e = 0; e < 32; ++e) {
            // Rounding can reach 16, as with extremes 8 and -8: the multiplier is -1 and -8 scales
            // to 8, plus 8. The clamp keeps it in four bits. No lower clamp is needed, since the
            // chosen extreme itself maps to code 0.
            ASSERT_EQ(nibble(false, y0[b].codes, e), std::min(15, int(std::nearbyint(v[e] * mul)) + 8)) << b << " " << e;
            // No clamp here: the smallest value gives 0 and the largest about 15 after scaling by
            // the inverse step.
            ASSERT_EQ(nibble(false, y1[b].codes, e), int(std::nearbyint((v[e] - mn) * id))) << b << " " << e;
        }
    }
}

// Whole blocks only: a remainder of a row is neither read nor written.
TEST(V2QuantBlocks, RemaindersAreIgnored) {
    const std::vector<float> x = random_row(64, 3);
    for (const Quantizer & q : kQuantizers) {
        SCOPED_TRACE(q.name);
        const int L = block_len(q.type);
        std::vector<uint8_t> out(row_bytes(q.type, 64) + 8, 0xCD);
        // One and a half blocks: 48 values for the 32-value types and 24 for the 16-value ones. A
        // single block should come out.
        q.quantize(x.data(), out.data(), L + L / 2);
        // The buffer has room for all 64 values plus 8 bytes, so a partly written second block
        // would be caught and not run off the end.
        for (size_t i = block_bytes(q.type); i < out.size(); ++i) ASSERT_EQ(out[i], 0xCD);
        std::vector<float> y(64, 7.0f);
        // The same length is used for reading back, so the dequantizer should stop after L values
        // and leave the 7s beyond them in place.
        table(q.unshuffled, q.type).dequantize_row(out.data(), y.data(), L + L / 2);
        for (int e = L; e < 64; ++e) ASSERT_EQ(y[e], 7.0f);
    }
}

}  // namespace
