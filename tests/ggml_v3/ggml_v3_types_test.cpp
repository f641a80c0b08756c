// v3 element types beyond the table every generation shares (tests/generations): the traits
// slots against the shared row functions, names and symbols, size and shape queries and half
// precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/quants/iq2.h"
#include "core/quants/quants.h"
#include "core/vec.h"
#include "generations/generations.h"

namespace {

struct V3Types : testing::Test {
    ggml_v3_context * ctx = nullptr;
    void SetUp() override {
        ggml_free(ggml_init({16, nullptr, false}));  // the current library's tables, to compare with
        ctx = ggml_v3_init({1 << 20, nullptr, false});
    }
    void TearDown() override { ggml_v3_free(ctx); }
};

// The slots reach the shared row functions: a row through the v3 traits gives the bytes the shared
// quantizers and dequantizers give, and the dot products their values.
TEST_F(V3Types, TraitsSlotsComputeWithTheSharedRowFunctions) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> x(512), y(512);
    for (float & v : x) v = u(rng);
    for (float & v : y) v = u(rng);
    const int kinds[] = {GGML_V3_TYPE_F16, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_1, GGML_V3_TYPE_Q5_0, GGML_V3_TYPE_Q5_1,
                         GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q2_K, GGML_V3_TYPE_Q3_K, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_Q5_K,
                         GGML_V3_TYPE_Q6_K};
    for (int k : kinds) {
        const ggml_v3_type t = (ggml_v3_type)k;
        SCOPED_TRACE(ggml_v3_type_name(t));
        const ggml_v3_type_traits_t tr = ggml_v3_internal_get_type_traits(t);
        const ggml_type_traits_t cur = ggml_internal_get_type_traits((ggml_type)k);
        const size_t bytes = ggml_v3_row_size(t, 512);
        std::vector<uint8_t> q3(bytes), qc(bytes), r3(bytes), rc(bytes);
        tr.from_float(x.data(), q3.data(), 512);
        cur.from_float(x.data(), qc.data(), 512);
        EXPECT_EQ(q3, qc);
        tr.from_float_reference(x.data(), r3.data(), 512);
        cur.from_float_reference(x.data(), rc.data(), 512);
        EXPECT_EQ(r3, rc);
        std::vector<float> d3(512), dc(512);
        tr.to_float(q3.data(), d3.data(), 512);
        cur.to_float(qc.data(), dc.data(), 512);
        EXPECT_EQ(std::memcmp(d3.data(), dc.data(), 512 * sizeof(float)), 0);
        // The dot product against the activation row of its partner type.
        const ggml_v3_type vt = tr.vec_dot_type;
        std::vector<uint8_t> yq(ggml_v3_row_size(vt, 512));
        ggml_v3_internal_get_type_traits(vt).from_float(y.data(), yq.data(), 512);
        float s3 = 0, sc = 0;
        tr.vec_dot(512, &s3, q3.data(), yq.data());
        cur.vec_dot(512, &sc, qc.data(), yq.data());
        EXPECT_EQ(s3, sc);
    }
    // f32: the plain dot product, against a scalar reference (double sum; the vector lanes reorder
    // the additions, well inside 1e-4 relative for 512 terms of size 4).
    float s = 0;
    ggml_v3_internal_get_type_traits(GGML_V3_TYPE_F32).vec_dot(512, &s, x.data(), y.data());
    double ref = 0;
    for (int i = 0; i < 512; ++i) ref += (double)x[i] * y[i];
    EXPECT_NEAR(s, ref, 1e-4 * 512 * 4);
}

TEST_F(V3Types, Iq2ConvertersWriteNothing) {
    for (ggml_v3_type t : {GGML_V3_TYPE_IQ2_XXS, GGML_V3_TYPE_IQ2_XS}) {
        const ggml_v3_type_traits_t tr = ggml_v3_internal_get_type_traits(t);
        std::vector<float> x(256, 1.0f);
        std::vector<uint8_t> out(ggml_v3_row_size(t, 256), 0xab);
        tr.from_float(x.data(), out.data(), 256);
        tr.from_float_reference(x.data(), out.data(), 256);
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xab)) << ggml_v3_type_name(t);
    }
}

TEST_F(V3Types, SizesNamesAndSymbols) {
    EXPECT_EQ(ggml_v3_row_size(GGML_V3_TYPE_Q4_K, 4096), 2304u);
    EXPECT_EQ(ggml_v3_row_size(GGML_V3_TYPE_Q8_0, 32), 34u);
    EXPECT_EQ(ggml_v3_type_sizef(GGML_V3_TYPE_Q8_0), 1.0625);
    EXPECT_EQ(ggml_v3_type_sizef(GGML_V3_TYPE_Q4_0), 0.5625);
    EXPECT_STREQ(ggml_v3_type_name((ggml_v3_type)4), "DEPRECATED");
    EXPECT_STREQ(ggml_v3_op_symbol(GGML_V3_OP_SQRT), "\xE2\x88\x9Ax");
    EXPECT_STREQ(ggml_v3_op_symbol(GGML_V3_OP_SET), "y-\\>view(x)");
    EXPECT_STREQ(ggml_v3_op_symbol(GGML_V3_OP_CPY), "x-\\>y");
    EXPECT_STREQ(ggml_v3_op_name(GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK), "CROSS_ENTROPY_LOSS_BACK");
    // Names and symbols are the current library's, operation by operation.
    for (int op = 0; op < GGML_V3_OP_COUNT; ++op) {
        EXPECT_STREQ(ggml_v3_op_name((ggml_v3_op)op), ggml_op_name((ggml_op)op)) << op;
        EXPECT_STREQ(ggml_v3_op_symbol((ggml_v3_op)op), ggml_op_symbol((ggml_op)op)) << op;
    }
    const char * unary[] = {"ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "GELU", "GELU_QUICK", "SILU"};
    for (int k = 0; k < 10; ++k) EXPECT_STREQ(ggml_v3_unary_op_name((ggml_v3_unary_op)k), unary[k]);
}

TEST_F(V3Types, ShapeQueries) {
    ggml_v3_tensor * m = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 3, 2);
    ggml_v3_tensor * t = ggml_v3_view_tensor(ctx, m);
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    EXPECT_EQ(ggml_v3_nbytes(m), 24u);
    EXPECT_EQ(ggml_v3_nbytes(t), 24u);
    EXPECT_TRUE(ggml_v3_is_transposed(t));
    EXPECT_TRUE(ggml_v3_is_permuted(t));
    EXPECT_FALSE(ggml_v3_is_permuted(m));

    ggml_v3_tensor * big = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 4, 4);
    const int64_t ne[2] = {2, 2};
    ggml_v3_tensor * win = ggml_v3_new_tensor_impl(ctx, GGML_V3_TYPE_F32, 2, ne, big, 0);
    win->nb[1] = 16;
    EXPECT_TRUE(ggml_v3_is_contiguous(big));
    EXPECT_FALSE(ggml_v3_is_contiguous(win));
    EXPECT_TRUE(ggml_v3_are_same_shape(win, ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_I8, 2, 2)));

    ggml_v3_tensor * q = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q4_K, 512, 3);
    EXPECT_EQ(ggml_v3_nbytes(q), 3u * 288);
    EXPECT_EQ(ggml_v3_nbytes_pad(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, 3)), 16u);
    EXPECT_EQ(ggml_v3_element_size(q), 144u);
    EXPECT_EQ(ggml_v3_nelements(q), 1536);
    EXPECT_EQ(ggml_v3_nrows(q), 3);

    const struct {
        int64_t ne[4];
        int n_dims;
        bool scalar, vector, matrix, is3d;
    } shapes[] = {
        {{1, 1, 1, 1}, 1, true, true, true, true},  {{5, 1, 1, 1}, 1, false, true, true, true},
        {{5, 2, 1, 1}, 2, false, false, true, true}, {{1, 1, 5, 1}, 3, false, false, false, true},
        {{1, 1, 1, 2}, 4, false, false, false, false},
    };
    for (const auto & s : shapes) {
        ggml_v3_tensor * x = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F32, 4, s.ne);
        EXPECT_EQ(ggml_v3_n_dims(x), s.n_dims);
        EXPECT_EQ(ggml_v3_is_scalar(x), s.scalar);
        EXPECT_EQ(ggml_v3_is_vector(x), s.vector);
        EXPECT_EQ(ggml_v3_is_matrix(x), s.matrix);
        EXPECT_EQ(ggml_v3_is_3d(x), s.is3d);
    }
}

TEST_F(V3Types, HalfPrecision) {
    EXPECT_EQ(ggml_v3_fp32_to_fp16(65520.0f), 0x7c00);
    EXPECT_EQ(ggml_v3_fp32_to_fp16(65519.0f), 0x7bff);
    EXPECT_EQ(ggml_v3_fp16_to_fp32(0x7bff), 65504.0f);
    EXPECT_TRUE(std::isnan(ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(NAN))));
    // Every pattern widens exactly: the table agrees with the current library's conversion.
    for (uint32_t h = 0; h < 65536; ++h) {
        const float a = ggml_v3_fp16_to_fp32((ggml_v3_fp16_t)h), b = ggml_fp16_to_fp32((ggml_fp16_t)h);
        ASSERT_TRUE(std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b))) << h;
    }
}

void collect(const ggml_v3_tensor *, const ggml_v3_tensor *) {}

TEST_F(V3Types, ImatrixHook) {
    EXPECT_EQ(g_imatrix_collect_v3, nullptr);
    ggml_v3_set_imatrix_collection(collect);
    EXPECT_EQ(g_imatrix_collect_v3, &collect);
    ggml_v3_set_imatrix_collection(nullptr);
    EXPECT_EQ(g_imatrix_collect_v3, nullptr);
}

}  // namespace

// Widening needs no context: a process that converts before creating any gets the right values,
// from this library and from the current one.
TEST(V3HalfPrecisionBeforeAnyContext, WidensExactly) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";  // a fresh process, no table filled yet
    EXPECT_EXIT(std::exit(ggml_v3_fp16_to_fp32(0x3c00) == 1.0f && ggml_v3_fp16_to_fp32(0x7bff) == 65504.0f &&
                                  ggml_fp16_to_fp32(0xc000) == -2.0f
                              ? 0
                              : 1),
                testing::ExitedWithCode(0), "");
}
