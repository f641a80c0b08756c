// The v1 4-bit rows and the matrix product in both orientations, checked against plain scalar
// models of the same arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/fp16.h"
#include "otherarch/ggml_v1/dot.h"
#include "otherarch/ggml_v1/quants.h"
#include "v1_test.h"

using namespace v1test;

namespace {

using T = ggml_v1_tensor;

std::vector<float> seeded(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & e : v) e = u(rng);
    return v;
}

float h2f(uint16_t h) { return lectern::core::fp16_to_fp32(h); }
uint16_t f2h(float f) { return lectern::core::fp32_to_fp16(f); }

// A tensor of the given type holding values given row by row as floats (q4 types quantised row by
// row, f16 rounded).
T * make(ggml_v1_context * ctx, ggml_v1_type type, int ne0, int ne1, int ne2, const std::vector<float> & v) {
    T * t = ggml_v1_new_tensor_3d(ctx, type, ne0, ne1, ne2);
    char * p = static_cast<char *>(t->data);
    for (int r = 0; r < ne1 * ne2; ++r) {
        const float * x = v.data() + (size_t)r * ne0;
        char * row = p + (size_t)r * t->nb[1];
        switch (type) {
            case GGML_V1_TYPE_F32: memcpy(row, x, (size_t)ne0 * 4); break;
            case GGML_V1_TYPE_F16:
                for (int i = 0; i < ne0; ++i) reinterpret_cast<uint16_t *>(row)[i] = f2h(x[i]);
                break;
            case GGML_V1_TYPE_Q4_0: lectern::v1::quantize_row_q4_0(x, row, ne0); break;
            default: lectern::v1::quantize_row_q4_1(x, row, ne0); break;
        }
    }
    return t;
}

// Row r of a tensor made by make(), as the kernel sees its values.
std::vector<float> row_values(const T * t, int r) {
    const int n = t->ne[0];
    std::vector<float> y(n, 0.0f);
    const char * row = static_cast<const char *>(t->data) + (size_t)r * t->nb[1];
    switch (t->type) {
        case GGML_V1_TYPE_F32: memcpy(y.data(), row, (size_t)n * 4); break;
        case GGML_V1_TYPE_F16:
            for (int i = 0; i < n; ++i) y[i] = h2f(reinterpret_cast<const uint16_t *>(row)[i]);
            break;
        case GGML_V1_TYPE_Q4_0: lectern::v1::dequantize_row_q4_0(row, y.data(), n); break;
        default: lectern::v1::dequantize_row_q4_1(row, y.data(), n); break;
    }
    return y;
}

// src1 as the normal orientation prepares it: quantised or rounded to half.
std::vector<float> converted(ggml_v1_type type, const float * x, int n) {
    std::vector<float> y(x, x + n);
    std::vector<char> buf(n * 24 / 32 + 32);
    if (type == GGML_V1_TYPE_Q4_0) {
        lectern::v1::quantize_row_q4_0(x, buf.data(), n);
        lectern::v1::dequantize_row_q4_0(buf.data(), y.data(), n);
        y.resize(n / 32 * 32);
    } else if (type == GGML_V1_TYPE_Q4_1) {
        lectern::v1::quantize_row_q4_1(x, buf.data(), n);
        lectern::v1::dequantize_row_q4_1(buf.data(), y.data(), n);
        y.resize(n / 32 * 32);
    } else if (type == GGML_V1_TYPE_F16) {
        for (float & e : y) e = h2f(f2h(e));
    }
    return y;
}

std::unique_ptr<ggml_v1_cgraph> forward(T * t, int n_threads) {
    auto g = std::make_unique<ggml_v1_cgraph>(ggml_v1_build_forward(t));
    g->n_threads = n_threads;
    return g;
}

// The dense dot as a scalar model: 32 lanes of fused multiply-adds, the fixed tree, the double tail.
float model_dot(int n, const float * x, const float * y) {
    const int np = n & ~31;
    float a[32] = {};
    for (int i = 0; i < np; i += 32)
        for (int l = 0; l < 32; ++l) a[l] = std::fma(x[i + l], y[i + l], a[l]);
    float t[8], h[4];
    for (int l = 0; l < 8; ++l) t[l] = (a[l] + a[8 + l]) + (a[16 + l] + a[24 + l]);
    for (int l = 0; l < 4; ++l) h[l] = t[l + 4] + t[l];
    double s = (h[0] + h[1]) + (h[2] + h[3]);
    for (int i = np; i < n; ++i) s += (double)(x[i] * y[i]);
    return (float)s;
}

}  // namespace

TEST(V1Q4, RowBytes) {
    std::vector<float> x(64);
    for (int i = 0; i < 32; ++i) x[i] = (float)i;  // the second block stays zero
    unsigned char row[40];
    lectern::v1::quantize_row_q4_0(x.data(), row, 64);
    float d;
    memcpy(&d, row, 4);
    EXPECT_EQ(d, 31.0f / 7.0f);
    memcpy(&d, row + 4, 4);
    EXPECT_EQ(d, 0.0f);
    EXPECT_EQ(row[8], 0x88);      // values 0 and 1: codes 8 and 8
    EXPECT_EQ(row[8 + 15], 0xFF); // values 30 and 31: codes 15 and 15
    for (int j = 0; j < 16; ++j) EXPECT_EQ(row[24 + j], 0x88) << j;
    std::vector<float> y(64);
    lectern::v1::dequantize_row_q4_0(row, y.data(), 64);
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[31], 7.0f * (31.0f / 7.0f));
    for (int i = 32; i < 64; ++i) EXPECT_EQ(y[i], 0.0f);

    // q4_1: the minimums come first; a constant block has scale 0 and comes back exactly.
    std::vector<float> c(32, 2.5f);
    unsigned char r1[24];
    lectern::v1::quantize_row_q4_1(c.data(), r1, 32);
    float m;
    memcpy(&m, r1, 4);
    memcpy(&d, r1 + 4, 4);
    EXPECT_EQ(m, 2.5f);
    EXPECT_EQ(d, 0.0f);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(r1[8 + j], 0);
    lectern::v1::dequantize_row_q4_1(r1, y.data(), 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(y[i], 2.5f);
}

// A NaN or an infinity in a block never pushes a code out of its nibble: the bad value's code is
// 0 and its neighbours keep theirs.
TEST(V1Q4, NonFiniteValuesStayInRange) {
    auto nibble = [](const unsigned char * codes, int i) { return i % 2 ? codes[i / 2] >> 4 : codes[i / 2] & 0x0F; };
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        SCOPED_TRACE(bad);
        std::vector<float> x = seeded(32, 3), z = x;
        x[0] = x[7] = bad;
        z[0] = z[7] = 0.0f;
        unsigned char r0[20], rz[20], r1[24];
        lectern::v1::quantize_row_q4_0(x.data(), r0, 32);
        lectern::v1::quantize_row_q4_0(z.data(), rz, 32);
        lectern::v1::quantize_row_q4_1(x.data(), r1, 32);
        for (int i = 0; i < 32; ++i) {
            const int want = i == 0 || i == 7 ? 0 : std::isnan(bad) ? nibble(rz + 4, i) : 8;
            EXPECT_EQ(nibble(r0 + 4, i), want) << i;
            // An infinite scale leaves q4_1 with a zero inverse: every code 0.
            if (!std::isnan(bad)) {
                EXPECT_EQ(nibble(r1 + 8, i), 0) << i;
            }
        }
    }
    std::vector<float> x(32, NAN);
    unsigned char r1[24];
    lectern::v1::quantize_row_q4_1(x.data(), r1, 32);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(r1[8 + j], 0) << j;
}

TEST(V1Dot, FourAccumulatorsAndDoubleTail) {
    for (int n : {40, 32, 7, 96}) {
        const std::vector<float> x = seeded(n, 11), y = seeded(n, 12);
        EXPECT_EQ(lectern::v1::dot_f32(n, x.data(), y.data()), model_dot(n, x.data(), y.data())) << n;
        std::vector<uint16_t> hx(n), hy(n);
        std::vector<float> fx(n), fy(n);
        for (int i = 0; i < n; ++i) {
            hx[i] = f2h(x[i]), hy[i] = f2h(y[i]);
            fx[i] = h2f(hx[i]), fy[i] = h2f(hy[i]);
        }
        EXPECT_EQ(lectern::v1::dot_f16(n, hx.data(), hy.data()), model_dot(n, fx.data(), fy.data())) << n;
    }
}

// Normal orientation: every result is the dot of a src0 row with the src1 row in src0's format.
TEST(V1MulMat, NormalOrientationAgainstReference) {
    struct Case {
        ggml_v1_type type;
        int k, n, m, planes, threads;
    };
    for (const Case & c : {Case{GGML_V1_TYPE_Q4_0, 64, 5, 3, 2, 3}, Case{GGML_V1_TYPE_Q4_1, 96, 4, 2, 1, 1},
                           Case{GGML_V1_TYPE_Q4_0, 40, 3, 2, 1, 2}, Case{GGML_V1_TYPE_F16, 72, 6, 3, 2, 4},
                           Case{GGML_V1_TYPE_F32, 70, 5, 4, 2, 3}, Case{GGML_V1_TYPE_Q4_0, 4096, 2, 1, 1, 4}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " k " << c.k);
        Ctx ctx(16 << 20);
        const std::vector<float> wv = seeded((size_t)c.k * c.n * c.planes, 1);
        const std::vector<float> xv = seeded((size_t)c.k * c.m * c.planes, 2);
        T * w = make(ctx, c.type, c.k, c.n, c.planes, wv);
        T * x = make(ctx, GGML_V1_TYPE_F32, c.k, c.m, c.planes, xv);
        T * y = ggml_v1_mul_mat(ctx, w, x);
        auto g = forward(y, c.threads);
        ggml_v1_graph_compute(ctx, g.get());
        const float * out = static_cast<const float *>(y->data);
        for (int p = 0; p < c.planes; ++p)
            for (int j = 0; j < c.m; ++j) {
                const std::vector<float> b = converted(c.type, xv.data() + ((size_t)p * c.m + j) * c.k, c.k);
                for (int i = 0; i < c.n; ++i) {
                    const std::vector<float> a = row_values(w, p * c.n + i);
                    const float got = out[(p * c.m + j) * c.n + i];
                    if (c.type == GGML_V1_TYPE_Q4_0 || c.type == GGML_V1_TYPE_Q4_1) {
                        float want = 0.0f;  // pairs in order, in float
                        for (size_t e = 0; e + 1 < b.size(); e += 2) want = want + (a[e] * b[e] + a[e + 1] * b[e + 1]);
                        EXPECT_EQ(got, want) << i << "," << j;
                    } else {
                        EXPECT_EQ(got, model_dot(c.k, a.data(), b.data())) << i << "," << j;
                    }
                }
            }
    }
}

// Transposed orientation: the same product through per-task accumulators, whatever the number
// of tasks (more tasks than K columns included), and rows of a length not a multiple of 32.
TEST(V1MulMat, TransposedMatchesNormal) {
    struct Case {
        ggml_v1_type type;
        int k, n, m;
        float tol;
    };
    for (const Case & c : {Case{GGML_V1_TYPE_F32, 3, 40, 2, 1e-5f}, Case{GGML_V1_TYPE_F32, 37, 64, 3, 1e-5f},
                           Case{GGML_V1_TYPE_F16, 3, 40, 2, 2e-3f}, Case{GGML_V1_TYPE_F16, 20, 70, 3, 2e-2f},
                           Case{GGML_V1_TYPE_Q4_0, 5, 64, 2, 1e-5f}, Case{GGML_V1_TYPE_Q4_1, 9, 96, 3, 1e-5f}}) {
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " n " << c.n << " threads " << threads);
            Ctx ctx(16 << 20);
            // Stored as K rows of N values, transposed into a K x N operand.
            const std::vector<float> sv = seeded((size_t)c.k * c.n, 5);
            const std::vector<float> xv = seeded((size_t)c.k * c.m, 6);
            T * stored = make(ctx, c.type, c.n, c.k, 1, sv);
            T * x = make(ctx, GGML_V1_TYPE_F32, c.k, c.m, 1, xv);
            T * y = ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, stored), x);
            auto g = forward(y, threads);
            ggml_v1_graph_compute(ctx, g.get());
            std::vector<std::vector<float>> rows;
            for (int r = 0; r < c.k; ++r) rows.push_back(row_values(stored, r));
            const float * out = static_cast<const float *>(y->data);
            for (int j = 0; j < c.m; ++j)
                for (int i = 0; i < c.n; ++i) {
                    double want = 0.0;
                    for (int kk = 0; kk < c.k; ++kk) want += (double)rows[kk][i] * xv[(size_t)j * c.k + kk];
                    EXPECT_NEAR(out[j * c.n + i], want, c.tol) << i << "," << j;
                }
        }
    }
}

TEST(V1MulMat, TransposedEqualsNormalOnF32) {
    for (int threads : {1, 3, 8}) {
        Ctx ctx(1 << 20);
        const int k = 3, n = 40, m = 2;
        const std::vector<float> sv = seeded((size_t)k * n, 8), xv = seeded((size_t)k * m, 9);
        T * stored = make(ctx, GGML_V1_TYPE_F32, n, k, 1, sv);
        T * x = make(ctx, GGML_V1_TYPE_F32, k, m, 1, xv);
        T * t = ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, stored), x);
        T * plain = ggml_v1_mul_mat(ctx, ggml_v1_cpy(ctx, ggml_v1_transpose(ctx, stored), ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, k, n)), x);
        auto g1 = forward(t, threads);
        auto g2 = forward(plain, threads);
        ggml_v1_graph_compute(ctx, g1.get());
        ggml_v1_graph_compute(ctx, g2.get());
        const float * a = static_cast<const float *>(t->data);
        const float * b = static_cast<const float *>(plain->data);
        for (int i = 0; i < n * m; ++i) EXPECT_NEAR(a[i], b[i], 1e-5f) << threads << " " << i;
    }
}

// A node run without the work buffer its plan asks for stops before writing anything.
TEST(V1MulMatDeath, WorkBufferTooSmall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            run_node(ggml_v1_mul_mat(ctx, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_0, 64, 2),
                                     ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 3)), 1);
        },
        report("need <= params->wsize"));
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            T * w = ggml_v1_transpose(ctx, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 3));
            run_node(ggml_v1_mul_mat(ctx, w, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 3, 2)), 2);
        },
        report("end <= params->wsize"));
}
