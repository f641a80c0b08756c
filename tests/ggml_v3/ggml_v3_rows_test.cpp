// The v3 row functions of the block formats: each exported v3 name computes what the shared
// implementation computes, byte for byte, the traits table reaches exactly those names, and the
// block edge cases of the formats come out as the formats define them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/fp16.h"
#include "core/quants_reference.h"
#include "core/quants/iq2.h"
#include "core/quants/quants.h"
#include "ggml.h"
#include "ggml_v3-quants.h"
#include "ggml_v3.h"

namespace core = lectern::core;

namespace {

using quantize_fn = void (*)(const float *, void *, int);
using dequantize_fn = void (*)(const void *, float *, int);
using dot_fn = void (*)(int, float *, const void *, const void *);

template <typename Block, void (*F)(const float *, Block *, int)>
void untyped_q(const float * x, void * y, int k) {
    F(x, static_cast<Block *>(y), k);
}
template <typename Block, void (*F)(const Block *, float *, int)>
void untyped_dq(const void * x, float * y, int k) {
    F(static_cast<const Block *>(x), y, k);
}

// One type's v3 functions beside the shared ones they must equal. A null pair means the type has
// no such function.
struct RowCase {
    ggml_v3_type type;
    quantize_fn v3_reference, core_reference;
    quantize_fn v3_activation, core_activation;  // the from_float slot
    dequantize_fn v3_dequantize, core_dequantize;
    dot_fn v3_dot, core_dot;
    ggml_v3_type partner;
};

#define Q(name) untyped_q<block_##name, ggml_v3_quantize_row_##name##_reference>, untyped_q<block_##name, core::quantize_row_##name##_reference>
#define DQ(name) untyped_dq<block_##name, ggml_v3_dequantize_row_##name>, untyped_dq<block_##name, core::dequantize_row_##name>
#define REF_ACT(name) ggml_v3_quantize_row_##name, untyped_q<block_##name, core::quantize_row_##name##_reference>
#define FAST_ACT(name) ggml_v3_quantize_row_##name, untyped_q<block_##name, core::quantize_row_##name>
#define DOT(name, p) ggml_v3_vec_dot_##name##_##p, core::vec_dot_##name##_##p

const RowCase kRows[] = {
    {GGML_V3_TYPE_Q4_0, Q(q4_0), REF_ACT(q4_0), DQ(q4_0), DOT(q4_0, q8_0), GGML_V3_TYPE_Q8_0},
    {GGML_V3_TYPE_Q4_1, Q(q4_1), REF_ACT(q4_1), DQ(q4_1), DOT(q4_1, q8_1), GGML_V3_TYPE_Q8_1},
    {GGML_V3_TYPE_Q5_0, Q(q5_0), REF_ACT(q5_0), DQ(q5_0), DOT(q5_0, q8_0), GGML_V3_TYPE_Q8_0},
    {GGML_V3_TYPE_Q5_1, Q(q5_1), REF_ACT(q5_1), DQ(q5_1), DOT(q5_1, q8_1), GGML_V3_TYPE_Q8_1},
    {GGML_V3_TYPE_Q8_0, Q(q8_0), FAST_ACT(q8_0), DQ(q8_0), DOT(q8_0, q8_0), GGML_V3_TYPE_Q8_0},
    {GGML_V3_TYPE_Q8_1, Q(q8_1), FAST_ACT(q8_1), nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_Q8_1},
    {GGML_V3_TYPE_Q2_K, Q(q2_K), REF_ACT(q2_K), DQ(q2_K), DOT(q2_K, q8_K), GGML_V3_TYPE_Q8_K},
    {GGML_V3_TYPE_Q3_K, Q(q3_K), REF_ACT(q3_K), DQ(q3_K), DOT(q3_K, q8_K), GGML_V3_TYPE_Q8_K},
    {GGML_V3_TYPE_Q4_K, Q(q4_K), REF_ACT(q4_K), DQ(q4_K), DOT(q4_K, q8_K), GGML_V3_TYPE_Q8_K},
    {GGML_V3_TYPE_Q5_K, Q(q5_K), REF_ACT(q5_K), DQ(q5_K), DOT(q5_K, q8_K), GGML_V3_TYPE_Q8_K},
    {GGML_V3_TYPE_Q6_K, Q(q6_K), REF_ACT(q6_K), DQ(q6_K), DOT(q6_K, q8_K), GGML_V3_TYPE_Q8_K},
    {GGML_V3_TYPE_Q8_K, nullptr, nullptr, FAST_ACT(q8_K), nullptr, nullptr, nullptr, nullptr, GGML_V3_TYPE_F32},
    // iq2 data cannot be produced here: its rows come from the shared lattice quantizer instead.
    {GGML_V3_TYPE_IQ2_XXS, nullptr, nullptr, nullptr, nullptr, DQ(iq2_xxs), DOT(iq2_xxs, q8_K), GGML_V3_TYPE_Q8_K},
    {GGML_V3_TYPE_IQ2_XS, nullptr, nullptr, nullptr, nullptr, DQ(iq2_xs), DOT(iq2_xs, q8_K), GGML_V3_TYPE_Q8_K},
};

#undef Q
#undef DQ
#undef REF_ACT
#undef FAST_ACT
#undef DOT

// Random values with, every third block, a block of zeros and a block of one repeated value, so
// the degenerate scales are part of every row.
std::vector<float> row_values(int n, int blck, uint32_t seed) {
    std::vector<float> x = quants_ref::random_row(size_t(n) + 64, seed);
    for (int b = 0; b + blck <= n; b += blck) {
        if ((b / blck) % 3 == 1) std::fill(x.begin() + b, x.begin() + b + blck, 0.0f);
        if ((b / blck) % 3 == 2 && (b / blck) % 2 == 0) std::fill(x.begin() + b, x.begin() + b + blck, -0.75f);
    }
    return x;
}

// A lattice row that the shared quantizer encodes (it needs its tables and weights).
std::vector<uint8_t> lattice_row(ggml_v3_type type, const std::vector<float> & x, int n) {
    std::vector<uint8_t> q(ggml_v3_row_size(type, n));
    if (type == GGML_V3_TYPE_IQ2_XXS || type == GGML_V3_TYPE_IQ2_XS) {
        const ggml_type cur = type == GGML_V3_TYPE_IQ2_XXS ? GGML_TYPE_IQ2_XXS : GGML_TYPE_IQ2_XS;
        std::vector<float> w(size_t(n), 1.0f);
        ggml_quantize_chunk(cur, x.data(), q.data(), 0, 1, n, nullptr, w.data());
    }
    return q;
}

TEST(V3Rows, EveryRowFunctionEqualsTheSharedOneAtBlockEdges) {
    ggml_v3_free(ggml_v3_init({1 << 16, nullptr, false}));
    for (const RowCase & r : kRows) {
        const int blck = ggml_v3_blck_size(r.type);
        SCOPED_TRACE(ggml_v3_type_name(r.type));
        // One block, two, an odd count, and a remainder short of a block (ignored by every function).
        for (int n : {blck, 2 * blck, 7 * blck, 3 * blck + blck - 1}) {
            SCOPED_TRACE(n);
            const auto x = row_values(n, blck, uint32_t(n * 31 + r.type));
            const size_t bytes = ggml_v3_row_size(r.type, n) + 8;
            std::vector<uint8_t> a(bytes, 0x5A), b(bytes, 0x5A);
            if (r.v3_reference) {
                r.v3_reference(x.data(), a.data(), n);
                r.core_reference(x.data(), b.data(), n);
                EXPECT_EQ(a, b) << "reference quantizer";
            }
            if (r.v3_activation) {
                std::fill(a.begin(), a.end(), 0xA5);
                std::fill(b.begin(), b.end(), 0xA5);
                r.v3_activation(x.data(), a.data(), n);
                r.core_activation(x.data(), b.data(), n);
                EXPECT_EQ(a, b) << "activation quantizer";
            }
            if (!r.v3_dequantize) continue;
            std::vector<uint8_t> q = r.v3_reference ? a : lattice_row(r.type, x, n - n % blck);
            if (r.v3_reference) r.v3_reference(x.data(), q.data(), n);
            std::vector<float> da(size_t(n) + 8, 7.0f), db(size_t(n) + 8, 7.0f);
            r.v3_dequantize(q.data(), da.data(), n);
            r.core_dequantize(q.data(), db.data(), n);
            EXPECT_EQ(std::memcmp(da.data(), db.data(), da.size() * sizeof(float)), 0) << "dequantizer";
            // The dot product with the partner row made by the partner's activation quantizer.
            const auto y = row_values(n, blck, uint32_t(n * 7 + 3));
            std::vector<uint8_t> yq(ggml_v3_row_size(r.partner, n) + 8);
            ggml_v3_internal_get_type_traits(r.partner).from_float(y.data(), yq.data(), n);
            float sa = -1.0f, sb = -2.0f;
            r.v3_dot(n, &sa, q.data(), yq.data());
            r.core_dot(n, &sb, q.data(), yq.data());
            EXPECT_EQ(std::memcmp(&sa, &sb, sizeof sa), 0) << "dot product " << sa << " " << sb;
        }
    }
}

// The traits table holds the exported names themselves wherever the slot's signature is theirs.
TEST(V3Rows, TraitsSlotsAreTheExportedNames) {
    for (const RowCase & r : kRows) {
        const ggml_v3_type_traits_t tr = ggml_v3_internal_get_type_traits(r.type);
        SCOPED_TRACE(ggml_v3_type_name(r.type));
        if (r.v3_activation) {
            EXPECT_EQ(tr.from_float, r.v3_activation);
        }
        EXPECT_EQ(tr.vec_dot, r.v3_dot);
        EXPECT_EQ(tr.vec_dot_type, r.partner);
    }
    EXPECT_EQ(ggml_v3_internal_get_type_traits(GGML_V3_TYPE_IQ2_XXS).from_float, ggml_v3_quantize_row_iq2_xxs);
    EXPECT_EQ(ggml_v3_internal_get_type_traits(GGML_V3_TYPE_IQ2_XS).from_float, ggml_v3_quantize_row_iq2_xs);
}

TEST(V3Rows, Iq2QuantizersLeaveTheDestinationAlone) {
    const std::vector<float> x(512, 0.5f);
    std::vector<uint8_t> q(2 * sizeof(block_iq2_xs), 0xC3);
    const std::vector<uint8_t> before = q;
    ggml_v3_quantize_row_iq2_xxs(x.data(), q.data(), 512);
    ggml_v3_quantize_row_iq2_xs(x.data(), q.data(), 512);
    ggml_v3_quantize_row_iq2_xxs_reference(x.data(), reinterpret_cast<block_iq2_xxs *>(q.data()), 512);
    ggml_v3_quantize_row_iq2_xs_reference(x.data(), reinterpret_cast<block_iq2_xs *>(q.data()), 512);
    EXPECT_EQ(q, before);
}

uint16_t h(float v) { return core::fp32_to_fp16(v); }

std::vector<float> block_of(int n, std::initializer_list<float> head, float rest = 0.0f) {
    std::vector<float> x(size_t(n), rest);
    std::copy(head.begin(), head.end(), x.begin());
    return x;
}

template <typename Block>
Block reference_block(void (*f)(const float *, Block *, int), const std::vector<float> & x) {
    Block b;
    std::memset(&b, 0x77, sizeof b);
    f(x.data(), &b, int(x.size()));
    return b;
}

bool all_bytes(const void * p, size_t n, uint8_t v) {
    const uint8_t * b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != v) return false;
    }
    return true;
}

// The degenerate and tie-breaking 32-value blocks.
TEST(V3Rows, ThirtyTwoValueBlockEdges) {
    const auto zeros = block_of(32, {});
    // q4_0: the scale is max / -8 of a zero max, a negative zero; every code is 8.
    const block_q4_0 z40 = reference_block(ggml_v3_quantize_row_q4_0_reference, zeros);
    EXPECT_EQ(z40.scale, 0x8000);
    EXPECT_TRUE(all_bytes(z40.codes, 16, 0x88));
    // q5_0: code 16 everywhere, nibble 0 with the fifth bit set.
    const block_q5_0 z50 = reference_block(ggml_v3_quantize_row_q5_0_reference, zeros);
    EXPECT_EQ(z50.scale, 0x8000);
    EXPECT_TRUE(all_bytes(z50.codes, 16, 0x00));
    EXPECT_TRUE(all_bytes(z50.high_bits, 4, 0xFF));
    const block_q8_0 z80 = reference_block(ggml_v3_quantize_row_q8_0_reference, zeros);
    EXPECT_EQ(z80.scale, 0);
    EXPECT_TRUE(all_bytes(z80.codes, 32, 0));
    const block_q8_1 z81 = reference_block(ggml_v3_quantize_row_q8_1_reference, zeros);
    EXPECT_TRUE(all_bytes(&z81, sizeof z81, 0));
    float y[32];
    ggml_v3_dequantize_row_q4_0(&z40, y, 32);
    for (float v : y) EXPECT_EQ(v, 0.0f);
    ggml_v3_dequantize_row_q5_0(&z50, y, 32);
    for (float v : y) EXPECT_EQ(v, 0.0f);

    // A constant block: scale 0, the minimum holds the value, codes 0.
    const auto constant = block_of(32, {}, 0.3f);
    const block_q4_1 c41 = reference_block(ggml_v3_quantize_row_q4_1_reference, constant);
    const block_q5_1 c51 = reference_block(ggml_v3_quantize_row_q5_1_reference, constant);
    EXPECT_EQ(c41.scale, 0);
    EXPECT_EQ(c41.min, h(0.3f));
    EXPECT_TRUE(all_bytes(c41.codes, 16, 0));
    EXPECT_EQ(c51.scale, 0);
    EXPECT_EQ(c51.min, h(0.3f));
    EXPECT_TRUE(all_bytes(c51.codes, 16, 0) && all_bytes(c51.high_bits, 4, 0));
    ggml_v3_dequantize_row_q5_1(&c51, y, 32);
    for (float v : y) EXPECT_EQ(v, core::fp16_to_fp32(h(0.3f)));

    // q4_0 [8, -8, 0, ...]: the first of equal magnitudes wins, d = -1; -8 clamps to code 15.
    const block_q4_0 t1 = reference_block(ggml_v3_quantize_row_q4_0_reference, block_of(32, {8.0f, -8.0f}));
    EXPECT_EQ(t1.scale, h(-1.0f));
    EXPECT_EQ(t1.codes[0] & 15, 0);
    EXPECT_EQ(t1.codes[1] & 15, 15);
    ggml_v3_dequantize_row_q4_0(&t1, y, 32);
    EXPECT_EQ(y[0], 8.0f);
    EXPECT_EQ(y[1], -7.0f);
    // q4_0 [-8, 7, 0, ...]: d = 1 and codes 0, 15, 8, exact on the way back.
    const block_q4_0 t2 = reference_block(ggml_v3_quantize_row_q4_0_reference, block_of(32, {-8.0f, 7.0f}));
    EXPECT_EQ(t2.scale, h(1.0f));
    EXPECT_EQ(t2.codes[0] & 15, 0);
    EXPECT_EQ(t2.codes[1] & 15, 15);
    EXPECT_EQ(t2.codes[2] & 15, 8);
    ggml_v3_dequantize_row_q4_0(&t2, y, 32);
    EXPECT_EQ(y[0], -8.0f);
    EXPECT_EQ(y[1], 7.0f);
    EXPECT_EQ(y[2], 0.0f);

    // q8_0 with amax 127 (d = 1): a half-way 2.5 rounds away from zero in the reference quantizer
    // and to even in the activation quantizer.
    const auto halfway = block_of(32, {127.0f, 2.5f});
    const block_q8_0 r = reference_block(ggml_v3_quantize_row_q8_0_reference, halfway);
    block_q8_0 a;
    ggml_v3_quantize_row_q8_0(halfway.data(), &a, 32);
    EXPECT_EQ(r.scale, h(1.0f));
    EXPECT_EQ(r.codes[1], 3);
    EXPECT_EQ(a.codes[1], 2);
}

// The degenerate 256-value blocks and the worked q6_K and q2_K blocks of the formats.
TEST(V3Rows, TwoHundredFiftySixValueBlockEdges) {
    const auto zeros = block_of(256, {});
    float y[256];
    const block_q2_K z2 = reference_block(ggml_v3_quantize_row_q2_K_reference, zeros);
    EXPECT_TRUE(all_bytes(&z2, sizeof z2, 0));
    const block_q3_K z3 = reference_block(ggml_v3_quantize_row_q3_K_reference, zeros);
    EXPECT_TRUE(all_bytes(&z3, sizeof z3, 0));  // d = 0, codes 0, hmask clear
    const block_q4_K z4 = reference_block(ggml_v3_quantize_row_q4_K_reference, zeros);
    EXPECT_TRUE(all_bytes(&z4, sizeof z4, 0));
    const block_q5_K z5 = reference_block(ggml_v3_quantize_row_q5_K_reference, zeros);
    EXPECT_TRUE(all_bytes(&z5, sizeof z5, 0));
    const block_q6_K z6 = reference_block(ggml_v3_quantize_row_q6_K_reference, zeros);
    EXPECT_TRUE(all_bytes(&z6, sizeof z6, 0));
    // q8_K: d = 0, zero codes and zero sums.
    block_q8_K z8;
    std::memset(&z8, 0x77, sizeof z8);
    ggml_v3_quantize_row_q8_K(zeros.data(), &z8, 256);
    EXPECT_TRUE(all_bytes(&z8, sizeof z8, 0));
    ggml_v3_dequantize_row_q2_K(&z2, y, 256);
    for (float v : y) EXPECT_EQ(v, 0.0f);
    ggml_v3_dequantize_row_q3_K(&z3, y, 256);
    for (float v : y) EXPECT_EQ(v, 0.0f);
    ggml_v3_dequantize_row_q4_K(&z4, y, 256);
    for (float v : y) EXPECT_EQ(v, 0.0f);

    // q6_K with a single 1.0: sub-block 0 keeps the first trial's scale -1/32.
    const block_q6_K one = reference_block(ggml_v3_quantize_row_q6_K_reference, block_of(256, {1.0f}));
    EXPECT_EQ(one.sub_scales[0], -128);
    for (int j = 1; j < 16; ++j) EXPECT_EQ(one.sub_scales[j], 0) << j;
    EXPECT_EQ(one.scale, h(std::ldexp(1.0f, -12)));
    ggml_v3_dequantize_row_q6_K(&one, y, 256);
    EXPECT_EQ(y[0], 1.0f);
    for (int e = 1; e < 256; ++e) ASSERT_EQ(y[e], 0.0f) << e;

    // q2_K: a sub-block of 16 equal negative values keeps scale nibble 0 and comes back as
    // -dmin * min, close to the value.
    auto x = row_values(256, 256, 9);
    std::fill(x.begin() + 32, x.begin() + 48, -0.6f);
    const block_q2_K neg = reference_block(ggml_v3_quantize_row_q2_K_reference, std::vector<float>(x.begin(), x.begin() + 256));
    EXPECT_EQ(neg.sub_scales[2] & 15, 0);
    ggml_v3_dequantize_row_q2_K(&neg, y, 256);
    const float dmin = core::fp16_to_fp32(neg.min_scale);
    for (int e = 32; e < 48; ++e) {
        EXPECT_EQ(y[e], -(dmin * float(neg.sub_scales[2] >> 4))) << e;
        EXPECT_NEAR(y[e], -0.6f, 0.5f * dmin + 1e-3f) << e;  // the minimum is rounded to 4 bits of dmin
    }
}

// The iq2_xxs dot product against q8_K codes of 1 with d = 1 is the sum of the dequantized block.
TEST(V3Rows, Iq2DotWithUnitCodesSumsTheBlock) {
    const auto x = row_values(256, 256, 21);
    const auto q = lattice_row(GGML_V3_TYPE_IQ2_XXS, x, 256);
    float y[256];
    ggml_v3_dequantize_row_iq2_xxs(reinterpret_cast<const block_iq2_xxs *>(q.data()), y, 256);
    double sum = 0, mag = 0;
    for (float v : y) {
        sum += v;
        mag += std::fabs(v);
    }
    block_q8_K ones{};
    ones.scale = 1.0f;
    for (int e = 0; e < 256; ++e) ones.codes[e] = 1;
    for (int g = 0; g < 16; ++g) ones.block_sums[g] = 16;
    float s = 0;
    ggml_v3_vec_dot_iq2_xxs_q8_K(256, &s, q.data(), &ones);
    EXPECT_NEAR(s, sum, 1e-6 * mag);
}

}  // namespace
