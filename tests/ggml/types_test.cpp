// Sizes, shape predicates, half precision and the activation tables (the type-traits table every
// generation shares runs in tests/generations).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"
#include "ggml/ggml-impl.h"

namespace {

// Tables are filled by the first ggml_init of the process.
class Types : public testing::Test {
protected:
    // A null buffer makes ggml allocate the 64 KiB pool itself, and the last field leaves tensor
    // data allocation on. Tests that read the lookup tables need this call first, which is why
    // they use the fixture.
    void SetUp() override { ctx_ = ggml_init({1 << 16, nullptr, false}); }
    void TearDown() override { ggml_free(ctx_); }
    ggml_context * ctx_ = nullptr;
};

// Copying the bytes keeps the exact encoding, so -0.0 stays distinct from 0.0 where comparing
// floats would call them equal, and it avoids the undefined behaviour of a pointer cast.
uint32_t bits(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
float from_bits(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

// Independent binary32 -> binary16 conversion, round to nearest even, written on the bits.
uint16_t ref_f32_to_f16(float f) {
    const uint32_t x = bits(f);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
    const int32_t exp = static_cast<int32_t>((x >> 23) & 0xff);
    uint32_t mant = x & 0x7fffff;
    // A NaN keeps its top ten mantissa bits and gets the quiet bit set. Without that bit, a
    // payload held only in the low 13 bits would shift out and leave infinity.
    if (exp == 0xff) return sign | (mant ? 0x7e00 | (mant >> 13) : 0x7c00);
    // Moves the exponent from bias 127 to bias 15: 1.0f has exp 127, so e is 15 and the result is
    // 0x3C00.
    int32_t e = exp - 127 + 15;
    if (e >= 31) return sign | 0x7c00;
    if (e <= 0) {
        // Below 2^-25 the value is under half of the smallest half subnormal, 2^-24, so it rounds
        // to a signed zero. Subnormal floats end here too, with e = -112.
        if (e < -10) return sign;
        mant |= 0x800000;
        const int shift = 14 - e;  // 24-bit significand down to the subnormal grid
        uint32_t q = mant >> shift;
        const uint32_t rem = mant & ((1u << shift) - 1);
        const uint32_t half = 1u << (shift - 1);
        // At 2^-25, e is -10 and shift is 24, so q is 0 and the remainder is exactly half: the
        // even q stays 0. A carry from 0x3ff to 0x400 yields the encoding of the smallest normal
        // half.
        if (rem > half || (rem == half && (q & 1))) ++q;
        return sign | static_cast<uint16_t>(q);
    }
    uint32_t q = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
    const uint32_t rem = mant & 0x1fff;
    // For 65520, q is 0x7bff and rem is exactly 0x1000; q is odd, so it steps to 0x7c00, infinity.
    if (rem > 0x1000 || (rem == 0x1000 && (q & 1))) ++q;  // may carry into the exponent / to inf
    return sign | static_cast<uint16_t>(q);
}

// Independent widening.
float ref_f16_to_f32(uint16_t h) {
    const uint32_t sign = (h & 0x8000u) << 16;
    const int exp = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    // Zero and subnormals count units of 2^-24. Multiplying by -1.0f rather than negating an
    // integer preserves negative zero for 0x8000.
    if (exp == 0) return (sign ? -1.0f : 1.0f) * std::ldexp(static_cast<float>(mant), -24);
    if (exp == 31) return from_bits(sign | 0x7f800000u | (mant << 13));
    return from_bits(sign | (static_cast<uint32_t>(exp - 15 + 127) << 23) | (mant << 13));
}

}  // namespace

// No fixture is needed because these lookups use no context. Each statement runs in a child
// process, so an abort there leaves the test itself running.
TEST(TypesDeath, BadTypeAndFtype) {
    EXPECT_DEATH(ggml_ftype_to_ggml_type((ggml_ftype) 4), "GGML_ASSERT: ggml:[0-9]+: wtype != GGML_TYPE_COUNT");
    EXPECT_DEATH(ggml_ftype_to_ggml_type((ggml_ftype) 6), "wtype != GGML_TYPE_COUNT");
    EXPECT_DEATH(ggml_ftype_to_ggml_type(GGML_FTYPE_UNKNOWN), "wtype != GGML_TYPE_COUNT");
    EXPECT_DEATH(ggml_internal_get_type_traits(GGML_TYPE_COUNT), "type < GGML_TYPE_COUNT");
}

TEST_F(Types, NbytesAndShapePredicates) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 3, 2);
    EXPECT_EQ(ggml_nbytes(t), 24u);
    EXPECT_TRUE(ggml_is_contiguous(t));
    EXPECT_FALSE(ggml_is_transposed(t));
    ggml_tensor * tr = ggml_view_tensor(ctx_, t);
    // Swaps extents and strides by hand over the same data. The last element starts at 1 * 12 + 2
    // * 4 = 20 and ends at byte 24, so the size is unchanged although the first stride is now the
    // larger one.
    tr->ne[0] = 2; tr->ne[1] = 3; tr->nb[0] = 12; tr->nb[1] = 4;
    EXPECT_EQ(ggml_nbytes(tr), 24u);
    EXPECT_TRUE(ggml_is_transposed(tr));
    EXPECT_TRUE(ggml_is_permuted(tr));
    EXPECT_FALSE(ggml_is_contiguous(tr));

    ggml_tensor * q = ggml_new_tensor_2d(ctx_, GGML_TYPE_Q4_0, 64, 2);
    // A block packs 32 elements into 18 bytes, so a row of 64 takes 36 and two rows 72; padding to
    // a multiple of 16 gives 80.
    EXPECT_EQ(q->nb[0], 18u);
    EXPECT_EQ(q->nb[1], 36u);
    EXPECT_EQ(ggml_nbytes(q), 72u);
    EXPECT_EQ(ggml_nbytes_pad(q), 80u);
    EXPECT_TRUE(ggml_is_contiguous(q));

    ggml_tensor * a = ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, 5, 1, 7, 1);
    // Trailing extents of 1 are not counted, but the inner 1 is, because the extent of 7 follows
    // it. Rows multiply all extents after the first: 1 * 7 * 1.
    EXPECT_EQ(ggml_n_dims(a), 3);
    EXPECT_EQ(ggml_nelements(a), 35);
    EXPECT_EQ(ggml_nrows(a), 7);
    EXPECT_FALSE(ggml_is_vector(a));
    EXPECT_FALSE(ggml_is_matrix(a));
    EXPECT_TRUE(ggml_is_3d(a));
    ggml_tensor * s = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 1);
    // The dimension count bottoms out at 1, so a single element is both a scalar and a vector.
    EXPECT_EQ(ggml_n_dims(s), 1);
    EXPECT_TRUE(ggml_is_scalar(s));
    EXPECT_TRUE(ggml_is_vector(s));
    EXPECT_TRUE(ggml_are_same_shape(s, s));
    EXPECT_FALSE(ggml_are_same_shape(s, a));

    // padded rows: contiguous except in dimension 1
    ggml_tensor * p = ggml_view_tensor(ctx_, ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 8, 4));
    // Rows shrink to 24 bytes while their stride stays 32, leaving 8 unused bytes after each. The
    // outer strides still follow from the row stride, 32 * 4 = 128.
    p->ne[0] = 6; p->nb[2] = p->nb[1] * 4; p->nb[3] = p->nb[2];
    EXPECT_FALSE(ggml_is_contiguous(p));
    EXPECT_TRUE(ggml_is_contiguous_except_dim_1(p));
    EXPECT_EQ(ggml_element_size(p), 4u);

    ggml_tensor * z = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 0, 3);
    EXPECT_EQ(ggml_nbytes(z), 0u);
}

TEST_F(Types, HalfKnownValues) {
    // 65520 lies midway between 65504, the largest finite half, and 65536. The tie goes to the
    // even encoding, which is infinity, while 65519 rounds down.
    EXPECT_EQ(ggml_fp32_to_fp16(65520.0f), 0x7C00);
    EXPECT_EQ(ggml_fp32_to_fp16(65519.0f), 0x7BFF);
    EXPECT_EQ(ggml_fp32_to_fp16(1.0f), 0x3C00);
    EXPECT_EQ(ggml_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(0x7E00)));
    EXPECT_EQ(ggml_fp16_to_fp32(0xFC00), -INFINITY);
}

TEST_F(Types, EveryHalfWidensExactlyAndNarrowsBack) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = ggml_fp16_to_fp32((ggml_fp16_t) h);
        const float r = ref_f16_to_f32((uint16_t) h);
        // NaN never equals itself and its payload may change on the way, so here only the all-ones
        // exponent has to survive narrowing.
        if (std::isnan(r)) {
            ASSERT_TRUE(std::isnan(f)) << h;
            ASSERT_EQ(ggml_fp32_to_fp16(f) & 0x7c00, 0x7c00) << h;
            continue;
        }
        // Comparing bits also checks the sign of zero, which the value comparison on the table
        // entry cannot see.
        ASSERT_EQ(bits(f), bits(r)) << h;
        ASSERT_EQ(ggml_table_f32_f16[h], f);
        ASSERT_EQ(ggml_fp32_to_fp16(f), h) << h;
    }
}

TEST_F(Types, NarrowingMatchesBitLevelReference) {
    // Several entries are exact ties: 2049 goes down to 2048 and 2051 up to 2052, since halves in
    // that range are 2 apart and the even mantissa wins. Likewise 2^-25 becomes 0, but 1.5 * 2^-25
    // becomes the smallest subnormal.
    std::vector<float> edges = {
        0.0f, -0.0f, 65504.0f, 65519.99f, 65520.0f, 1e10f, -1e10f, INFINITY, -INFINITY,
        std::ldexp(1.0f, -24), std::ldexp(1.0f, -25), std::ldexp(1.5f, -25), std::ldexp(1.0f, -26),
        std::ldexp(1.0f, -14), std::ldexp(1.0f, -14) * (1 - 1.0f / 4096), std::ldexp(3.0f, -25),
        1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 1.0f + 1.0f / 4096, 2049.0f, 2051.0f, -0.1f, 0.3333333f,
        from_bits(1),  // smallest subnormal float
    };
    // a sweep over exponents around the half range, including all tie patterns in the low bits
    for (uint32_t e = 100; e < 145; ++e)
        for (uint32_t m : {0u, 0x1000u, 0x1001u, 0x0fffu, 0x3000u, 0x7fffffu, 0x2000u, 0x400000u})
            for (uint32_t s : {0u, 0x80000000u}) edges.push_back(from_bits(s | (e << 23) | m));
    // NaN is kept out of this list and checked on its own below, because its payload bits need not
    // match the reference.
    for (float f : edges) {
        EXPECT_EQ(ggml_fp32_to_fp16(f), ref_f32_to_f16(f)) << f << " " << bits(f);
    }
    EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(ggml_fp32_to_fp16(NAN))));
}

TEST_F(Types, RowConversionsMatchElementwise) {
    // Lengths below, at and just past multiples of 4 and 8 exercise the leftover elements of a
    // conversion that works in groups; 0 must write nothing.
    for (int n : {0, 1, 4, 7, 8, 13, 33}) {
        std::vector<float> x(n), back(n);
        for (int i = 0; i < n; ++i) x[i] = (i - 6) * 0.37f + 1e-6f * i * i * i;
        // One element more than the row holds a marker, which shows a write past the end.
        std::vector<ggml_fp16_t> y(n + 1, 0xAAAA);
        ggml_fp32_to_fp16_row(x.data(), y.data(), n);
        for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], ggml_fp32_to_fp16(x[i]));
        EXPECT_EQ(y[n], 0xAAAA);  // nothing past n
        ggml_fp16_to_fp32_row(y.data(), back.data(), n);
        for (int i = 0; i < n; ++i) EXPECT_EQ(back[i], ggml_fp16_to_fp32(y[i]));
    }
}

TEST_F(Types, ActivationTables) {
    // These are half encodings used directly as table indices. At negative infinity the SiLU
    // formula divides -inf by inf, hence the NaN; at positive infinity the divisor is 1.
    const ggml_fp16_t zero = 0, neg_inf = 0xFC00, pos_inf = 0x7C00;
    EXPECT_EQ(ggml_table_gelu_f16[zero], 0);
    EXPECT_EQ(ggml_table_exp_f16[zero], 0x3C00);
    EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(ggml_table_silu_f16[neg_inf])));
    EXPECT_EQ(ggml_table_silu_f16[pos_inf], 0x7C00);
    // against the single-precision formulas, a spread of entries
    for (uint32_t h = 0; h < 65536; h += 97) {
        const float x = ggml_fp16_to_fp32((ggml_fp16_t) h);
        if (std::isnan(x)) continue;
        // The formulas stay in single precision with this grouping because the results must match
        // to the last half bit; double arithmetic or another order of factors could round
        // differently.
        const float gelu = (0.5f * x) * (tanhf((0.044715f * x * x + 1.0f) * (0.7978846f * x)) + 1.0f);
        const float gq = (1.0f / (expf(x * -1.702f) + 1.0f)) * x;
        const float silu = x / (expf(-x) + 1.0f);
        // Two NaNs count as equal whatever their payload; other values must agree in encoding,
        // including the sign of zero.
        auto same = [](ggml_fp16_t a, float b) {
            ggml_fp16_t hb = ggml_fp32_to_fp16(b);
            return a == hb || (std::isnan(ggml_fp16_to_fp32(a)) && std::isnan(b));
        };
        EXPECT_TRUE(same(ggml_table_gelu_f16[h], gelu)) << h;
        EXPECT_TRUE(same(ggml_table_gelu_quick_f16[h], gq)) << h;
        EXPECT_TRUE(same(ggml_table_silu_f16[h], silu)) << h;
        EXPECT_TRUE(same(ggml_table_exp_f16[h], expf(x))) << h;
    }
}
