// Matrix products: the row primitives against a scalar std::fma model of their lane order, and
// MUL_MAT, MUL_MAT_ID and OUT_PROD against references, on any thread count.
#include <cmath>
#include <initializer_list>
#include <utility>

#include "compute_util.h"
#include "ggml-quants.h"
#include "ggml/compute.h"
#include "ggml/cpu/ops.h"
#include "ggml/cpu/vec.h"

namespace {

using ct::bits;
using ct::Ctx;
using ct::get;
using ct::node;
using ct::t4;

// ---- scalar models of the primitives ----

template <typename LX, typename LY>
float dot_model(int n, LX ld_x, LY ld_y, bool double_tail) {
    float acc[4][8] = {};
    const int np = n & ~31;
    for (int i = 0; i < np; i += 32)
        for (int j = 0; j < 4; ++j)
            for (int l = 0; l < 8; ++l) acc[j][l] = std::fma(ld_x(i + 8 * j + l), ld_y(i + 8 * j + l), acc[j][l]);
    float s[8], t[4];
    for (int l = 0; l < 8; ++l) s[l] = (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
    for (int l = 0; l < 4; ++l) t[l] = s[l] + s[l + 4];
    float sum = np ? (t[0] + t[1]) + (t[2] + t[3]) : 0.0f;
    if (double_tail) {
        double d = sum;
        for (int i = np; i < n; ++i) d += static_cast<double>(ld_x(i) * ld_y(i));
        return static_cast<float>(d);
    }
    for (int i = np; i < n; ++i) sum += ld_x(i) * ld_y(i);
    return sum;
}

std::vector<float> random_floats(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & f : v) f = d(rng);
    return v;
}

const int kLengths[] = {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 100, 255, 256, 1000};

TEST(KernelMulMat, DotProductsMatchTheFmaModel) {
    Ctx ctx;  // fills the half-precision table
    for (int n : kLengths) {
        const auto x = random_floats(n + 1, 1 + n), y = random_floats(n + 1, 2 + n);
        float s = -1.0f;
        ggml_vec_dot_f32(n, &s, x.data(), y.data());
        const float want = dot_model(n, [&](int i) { return x[i]; }, [&](int i) { return y[i]; }, false);
        EXPECT_EQ(bits(s), bits(want)) << "f32 n=" << n;

        std::vector<ggml_fp16_t> hx(n + 1), hy(n + 1);
        for (int i = 0; i <= n; ++i) hx[i] = ggml_fp32_to_fp16(x[i]), hy[i] = ggml_fp32_to_fp16(y[i]);
        ggml_vec_dot_f16(n, &s, hx.data(), hy.data());
        const float want16 = dot_model(n, [&](int i) { return ggml_fp16_to_fp32(hx[i]); },
                                       [&](int i) { return ggml_fp16_to_fp32(hy[i]); }, true);
        EXPECT_EQ(bits(s), bits(want16)) << "f16 n=" << n;

        // The paired forms give each result the bits of the single form.
        const auto x1 = random_floats(n + 1, 9 + n);
        std::vector<ggml_fp16_t> hx1(n + 1);
        for (int i = 0; i <= n; ++i) hx1[i] = ggml_fp32_to_fp16(x1[i]);
        float p0, p1, q1;
        ggml_vec_dot_f32_x2(n, &p0, &p1, x.data(), x1.data(), y.data());
        ggml_vec_dot_f32(n, &q1, x1.data(), y.data());
        EXPECT_EQ(bits(p0), bits(want)) << "f32 x2 n=" << n;
        EXPECT_EQ(bits(p1), bits(q1)) << "f32 x2 n=" << n;
        ggml_vec_dot_f16_x2(n, &p0, &p1, hx.data(), hx1.data(), hy.data());
        ggml_vec_dot_f16(n, &q1, hx1.data(), hy.data());
        EXPECT_EQ(bits(p0), bits(want16)) << "f16 x2 n=" << n;
        EXPECT_EQ(bits(p1), bits(q1)) << "f16 x2 n=" << n;
    }
}

TEST(KernelMulMat, MultiplyAddsMatchTheFmaModel) {
    for (int n : kLengths) {
        const auto x = random_floats(n + 1, 3 + n);
        auto y = random_floats(n + 1, 4 + n);
        auto want = y;
        const float v = 0.3712f;
        const int np = n & ~31;
        for (int i = 0; i < n; ++i) want[i] = i < np ? std::fma(x[i], v, want[i]) : want[i] + x[i] * v;
        ggml_vec_mad_f32(n, y.data(), x.data(), v);
        for (int i = 0; i <= n; ++i) ASSERT_EQ(bits(y[i]), bits(want[i])) << "mad n=" << n << " i=" << i;

        // 32 rows at a stride of n + 3 floats, 32 scalars at a stride of 2 floats.
        const int xs = n + 3;
        const auto rows = random_floats(32 * xs, 5 + n);
        const auto vs = random_floats(64, 6 + n);
        auto y2 = random_floats(n + 1, 7 + n);
        auto want2 = y2;
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 32; ++k) {
                const float xv = rows[k * xs + i], vv = vs[2 * k];
                want2[i] = i < np ? std::fma(xv, vv, want2[i]) : want2[i] + xv * vv;
            }
        ggml_vec_mad_f32_unroll(n, xs * 4, 8, y2.data(), rows.data(), vs.data());
        for (int i = 0; i <= n; ++i) ASSERT_EQ(bits(y2[i]), bits(want2[i])) << "unroll n=" << n << " i=" << i;
    }
}

// The node's bytes computed on each of the thread counts (its output first filled with fill,
// unless negative), which must all be those of the first; returns them.
std::vector<uint8_t> same_bytes_on(ct::Graph & g, ggml_tensor * d, std::initializer_list<int> threads, int fill) {
    std::vector<uint8_t> first;
    for (int nt : threads) {
        if (fill >= 0) memset(d->data, fill, ggml_nbytes(d));
        EXPECT_EQ(ct::compute(g, nt), GGML_EXIT_SUCCESS) << "threads " << nt;
        if (first.empty()) first = ct::bytes(d);
        EXPECT_EQ(first, ct::bytes(d)) << "threads " << nt;
    }
    return first;
}

// dst[i0, i1, i2, i3] = dot of src0 row (i0, i2 / r2, i3 / r3) and src1 row (i1, i2, i3), in double.
double ref_mul_mat(const ggml_tensor * a, const ggml_tensor * b, int64_t i0, int64_t i1, int64_t i2, int64_t i3,
                   double * abs_sum) {
    const int64_t r2 = b->ne[2] / a->ne[2], r3 = b->ne[3] / a->ne[3];
    double s = 0, as = 0;
    for (int64_t k = 0; k < a->ne[0]; ++k) {
        const double t = static_cast<double>(get(a, k, i0, i2 / r2, i3 / r3)) * get(b, k, i1, i2, i3);
        s += t;
        as += std::fabs(t);
    }
    *abs_sum = as;
    return s;
}

struct MMCase {
    ggml_type ta, tb;
    int64_t k, m, n, a2, b2, a3, b3;
};

TEST(KernelMulMat, PlainTypesAgainstDoubleAndAcrossThreads) {
    const MMCase cases[] = {
        {GGML_TYPE_F32, GGML_TYPE_F32, 67, 40, 5, 1, 1, 1, 1},   // more src0 rows: split src0
        {GGML_TYPE_F32, GGML_TYPE_F32, 64, 9, 33, 2, 8, 1, 1},   // broadcast planes, split src1
        {GGML_TYPE_F16, GGML_TYPE_F32, 96, 20, 20, 1, 1, 1, 2},  // equal counts: split src1; converted
        {GGML_TYPE_F16, GGML_TYPE_F16, 45, 17, 3, 1, 1, 1, 1},
        {GGML_TYPE_F32, GGML_TYPE_F32, 32, 3, 1, 1, 1, 1, 1},    // more threads than rows
        // Rows long enough to be walked in blocks, odd tile edges.
        {GGML_TYPE_F32, GGML_TYPE_F32, 1000, 21, 19, 1, 1, 1, 1},
        {GGML_TYPE_F16, GGML_TYPE_F32, 520, 18, 17, 1, 2, 1, 1},
        {GGML_TYPE_F16, GGML_TYPE_F16, 300, 5, 33, 1, 1, 1, 1},
        // Rows so long that chunks of a few hundred kilobytes would hold a handful: chunks of
        // whole panels instead, on any number of threads.
        {GGML_TYPE_F32, GGML_TYPE_F32, 4160, 290, 7, 1, 1, 1, 1},
    };
    for (const MMCase & c : cases) {
        Ctx ctx;
        ggml_tensor * a = t4(ctx, c.ta, c.k, c.m, c.a2, c.a3);
        ggml_tensor * b = t4(ctx, c.tb, c.k, c.n, c.b2, c.b3);
        ct::fill_uniform(a, 41);
        ct::fill_uniform(b, 42);
        ggml_tensor * d = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, c.m, c.n, c.b2, c.b3), a, b);
        ct::Graph g{d};
        same_bytes_on(g, d, {1, 2, 3, 4, 9, 14}, 0xff);
        for (int64_t i3 = 0; i3 < c.b3; ++i3)
            for (int64_t i2 = 0; i2 < c.b2; ++i2)
                for (int64_t i1 = 0; i1 < c.n; ++i1)
                    for (int64_t i0 = 0; i0 < c.m; ++i0) {
                        double as;
                        // f16 weights meet f16-rounded activations.
                        double want;
                        if (c.ta == GGML_TYPE_F16 && c.tb == GGML_TYPE_F32) {
                            want = 0, as = 0;
                            for (int64_t k = 0; k < c.k; ++k) {
                                const double t = static_cast<double>(get(a, k, i0, 0, i3 / (c.b3 / c.a3))) *
                                                 ggml_fp16_to_fp32(ggml_fp32_to_fp16(get(b, k, i1, i2, i3)));
                                want += t, as += std::fabs(t);
                            }
                        } else {
                            want = ref_mul_mat(a, b, i0, i1, i2, i3, &as);
                        }
                        ASSERT_NEAR(get(d, i0, i1, i2, i3), want, 1e-5 * as + 1e-30)
                            << i0 << "," << i1 << "," << i2 << "," << i3;
                        // Bit for bit the row primitive on the (converted) column.
                        const char * arow = static_cast<const char *>(a->data) + i0 * a->nb[1] +
                                            (i2 / (c.b2 / c.a2)) * a->nb[2] + (i3 / (c.b3 / c.a3)) * a->nb[3];
                        const char * bcol = static_cast<const char *>(b->data) + i1 * b->nb[1] + i2 * b->nb[2] + i3 * b->nb[3];
                        float exact;
                        if (c.ta == GGML_TYPE_F32) {
                            ggml_vec_dot_f32(static_cast<int>(c.k), &exact, arow, bcol);
                        } else if (c.tb == GGML_TYPE_F16) {
                            ggml_vec_dot_f16(static_cast<int>(c.k), &exact, arow, bcol);
                        } else {
                            std::vector<ggml_fp16_t> hb(c.k);
                            for (int64_t k = 0; k < c.k; ++k) hb[k] = ggml_fp32_to_fp16(reinterpret_cast<const float *>(bcol)[k]);
                            ggml_vec_dot_f16(static_cast<int>(c.k), &exact, arow, hb.data());
                        }
                        ASSERT_EQ(bits(get(d, i0, i1, i2, i3)), bits(exact));
                    }
    }
}

TEST(KernelMulMat, StridedSrc1OfTheDotType) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 40, 6);
    ggml_tensor * store = t4(ctx, GGML_TYPE_F32, 48, 4);
    ct::fill_uniform(a, 43);
    ct::fill_uniform(store, 44);
    // Rows of 40 floats with a stride of 48: read through the strides, not packed.
    ggml_tensor * b = t4(ctx, GGML_TYPE_F32, 40, 4);
    b->data = store->data;
    b->nb[1] = store->nb[1];
    b->nb[2] = b->nb[3] = store->nb[2];
    ggml_tensor * d = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, 6, 4), a, b);
    ct::Graph g{d};
    ASSERT_EQ(ct::compute(g, 3), GGML_EXIT_SUCCESS);
    for (int i1 = 0; i1 < 4; ++i1)
        for (int i0 = 0; i0 < 6; ++i0) {
            float want;
            ggml_vec_dot_f32(40, &want, static_cast<char *>(a->data) + i0 * a->nb[1],
                             static_cast<char *>(b->data) + i1 * b->nb[1]);
            EXPECT_EQ(bits(get(d, i0, i1)), bits(want));
        }
}

TEST(KernelMulMat, QuantizedWeightsAgainstDequantizedReference) {
    const ggml_type types[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                               GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
                               GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS};
    int tested = 0;
    for (ggml_type type : types) {
        const ggml_type_traits_t tt = ggml_internal_get_type_traits(type);
        const ggml_type_traits_t tv = ggml_internal_get_type_traits(tt.vec_dot_type);
        // The activations as the kernel quantizes them, widened back for the reference.
        ggml_to_float_t act_to_float = tv.to_float;
        if (!act_to_float && tt.vec_dot_type == GGML_TYPE_Q8_K) {
            act_to_float = [](const void * x, float * y, int k) {
                dequantize_row_q8_K(static_cast<const block_q8_K *>(x), y, k);
            };
        }
        if (!act_to_float && tt.vec_dot_type == GGML_TYPE_Q8_1) {
            act_to_float = [](const void * x, float * y, int k) {
                const block_q8_1 * b = static_cast<const block_q8_1 *>(x);
                for (int i = 0; i < k; ++i) y[i] = b[i / QK8_1].scale * b[i / QK8_1].codes[i % QK8_1];
            };
        }
        if (!tt.vec_dot || !tt.to_float || !tv.from_float || !act_to_float) continue;
        ++tested;
        Ctx ctx;
        const int64_t K = 512, M = 24, N = 5;
        // Weights: random block bytes are not all valid codes, so quantize random floats when
        // the type can; otherwise take the raw bytes as they come.
        ggml_tensor * a = t4(ctx, type, K, M);
        std::mt19937 rng(45);
        if (tt.from_float) {
            const auto w = random_floats(static_cast<int>(K * M), 46);
            for (int64_t r = 0; r < M; ++r) tt.from_float(w.data() + r * K, static_cast<char *>(a->data) + r * a->nb[1], K);
        } else {
            for (size_t i = 0; i < ggml_nbytes(a); ++i) static_cast<uint8_t *>(a->data)[i] = rng() & 0xff;
            // keep the scales finite and small
            for (int64_t blk = 0; blk < ggml_nelements(a) / ggml_blck_size(type); ++blk)
                *reinterpret_cast<ggml_fp16_t *>(static_cast<char *>(a->data) + blk * ggml_type_size(type)) =
                    ggml_fp32_to_fp16(0.01f);
        }
        ggml_tensor * b = t4(ctx, GGML_TYPE_F32, K, N);
        ct::fill_uniform(b, 47);
        ggml_tensor * d = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, M, N), a, b);
        ct::Graph g{d};
        {
            SCOPED_TRACE(ggml_type_name(type));
            same_bytes_on(g, d, {1, 4, 7}, -1);
        }
        std::vector<float> wa(K), wb(K);
        std::vector<uint8_t> qb(ggml_row_size(tt.vec_dot_type, K));
        for (int64_t i1 = 0; i1 < N; ++i1) {
            tv.from_float(static_cast<float *>(b->data) + i1 * K, qb.data(), K);
            act_to_float(qb.data(), wb.data(), K);
            for (int64_t i0 = 0; i0 < M; ++i0) {
                tt.to_float(static_cast<char *>(a->data) + i0 * a->nb[1], wa.data(), K);
                double s = 0, as = 0;
                for (int64_t k = 0; k < K; ++k) {
                    s += static_cast<double>(wa[k]) * wb[k];
                    as += std::fabs(static_cast<double>(wa[k]) * wb[k]);
                }
                EXPECT_NEAR(get(d, i0, i1), s, 1e-5 * as + 1e-6) << ggml_type_name(type);
            }
        }
    }
    if (tested == 0) GTEST_SKIP() << "no quantized dot products registered";
    EXPECT_EQ(tested, 12);
}

// q4_0 weights go through kernels that take several rows and columns at once; every result must
// still be the row primitive's on the quantized column, bit for bit, on any thread count. The
// shapes leave row and column remainders in the 16 x 16 tiles, give one column (a decode step),
// and broadcast src0 planes so a group of columns can straddle two weight planes.
TEST(KernelMulMat, Q4_0WeightsBitForBitAgainstTheRowPrimitive) {
    const MMCase cases[] = {
        {GGML_TYPE_Q4_0, GGML_TYPE_F32, 256, 37, 1, 1, 1, 1, 1},    // one column
        {GGML_TYPE_Q4_0, GGML_TYPE_F32, 64, 45, 23, 1, 1, 1, 1},    // odd rows and columns
        {GGML_TYPE_Q4_0, GGML_TYPE_F32, 96, 9, 5, 2, 4, 1, 1},      // columns of two planes per group
        {GGML_TYPE_Q4_0, GGML_TYPE_F32, 32, 17, 40, 1, 1, 1, 2},    // split src1, broadcast dim 3
        {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, 128, 21, 19, 1, 1, 1, 1},  // src1 already of the dot type
    };
    for (const MMCase & c : cases) {
        Ctx ctx;
        ggml_tensor * a = t4(ctx, c.ta, c.k, c.m, c.a2, c.a3);
        std::mt19937 rng(62);
        std::vector<float> row(c.k);
        for (int64_t r = 0; r < ggml_nrows(a); ++r) {
            for (float & f : row) f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            quantize_row_q4_0(row.data(), static_cast<char *>(a->data) + r * a->nb[1], static_cast<int>(c.k));
        }
        ggml_tensor * bf = t4(ctx, GGML_TYPE_F32, c.k, c.n, c.b2, c.b3);
        ct::fill_uniform(bf, 63);
        // The columns as the dot product sees them: quantized to q8_0.
        ggml_tensor * bq = t4(ctx, GGML_TYPE_Q8_0, c.k, c.n, c.b2, c.b3);
        for (int64_t r = 0; r < ggml_nrows(bf); ++r) {
            quantize_row_q8_0(static_cast<const float *>(bf->data) + r * c.k, static_cast<char *>(bq->data) + r * bq->nb[1],
                              static_cast<int>(c.k));
        }
        ggml_tensor * b = c.tb == GGML_TYPE_F32 ? bf : bq;
        ggml_tensor * d = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, c.m, c.n, c.b2, c.b3), a, b);
        ct::Graph g{d};
        same_bytes_on(g, d, {1, 3, 8}, 0xff);
        for (int64_t i3 = 0; i3 < c.b3; ++i3)
            for (int64_t i2 = 0; i2 < c.b2; ++i2)
                for (int64_t i1 = 0; i1 < c.n; ++i1)
                    for (int64_t i0 = 0; i0 < c.m; ++i0) {
                        const char * arow = static_cast<const char *>(a->data) + i0 * a->nb[1] +
                                            (i2 / (c.b2 / c.a2)) * a->nb[2] + (i3 / (c.b3 / c.a3)) * a->nb[3];
                        const char * bcol =
                            static_cast<const char *>(bq->data) + i1 * bq->nb[1] + i2 * bq->nb[2] + i3 * bq->nb[3];
                        float exact;
                        ggml_vec_dot_q4_0_q8_0(static_cast<int>(c.k), &exact, arow, bcol);
                        ASSERT_EQ(bits(get(d, i0, i1, i2, i3)), bits(exact))
                            << i0 << "," << i1 << "," << i2 << "," << i3 << " case k=" << c.k << " m=" << c.m;
                    }
    }
}

// q8_0 weights against columns stored as q8_0 go through panels that widen both to 16 bits a
// slice of the shared dimension at a time, and take the columns that hold -128 (which a stored
// column may, though the quantizer never writes it) the row primitive's way; every result must
// be the row primitive's bit for bit, on any thread count. Weights of every code byte (-128 too)
// and scales of either sign; the shapes give panels of many rows with a short last one, several
// slices with a short last one, a lone last column, and columns of two planes.
TEST(KernelMulMat, Q8_0WeightsBitForBitAgainstTheRowPrimitive) {
    struct Case {
        int64_t k, m, n, b2;
    };
    const Case cases[] = {
        {2240, 300, 67, 1},  // 70 blocks: two whole slices and six blocks
        {1056, 140, 9, 2},   // one slice and a lone block; columns of two planes
        {32, 19, 5, 1},      // a lone block
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << "k=" << c.k << " m=" << c.m << " n=" << c.n << " planes=" << c.b2);
        Ctx ctx(64u << 20);
        const int64_t nb = c.k / QK8_0;
        std::mt19937 rng(71);
        ggml_tensor * a = t4(ctx, GGML_TYPE_Q8_0, c.k, c.m);
        block_q8_0 * wa = static_cast<block_q8_0 *>(a->data);
        for (int64_t i = 0; i < c.m * nb; ++i) {
            for (int8_t & q : wa[i].codes) q = static_cast<int8_t>(rng() & 0xff);
            wa[i].scale = ggml_fp32_to_fp16(std::uniform_real_distribution<float>(-0.02f, 0.02f)(rng));
        }
        ggml_tensor * bf = t4(ctx, GGML_TYPE_F32, c.k, c.n, c.b2);
        ct::fill_uniform(bf, 72);
        ggml_tensor * b = t4(ctx, GGML_TYPE_Q8_0, c.k, c.n, c.b2);
        for (int64_t r = 0; r < ggml_nrows(bf); ++r) {
            quantize_row_q8_0(static_cast<const float *>(bf->data) + r * c.k, static_cast<char *>(b->data) + r * b->nb[1],
                              static_cast<int>(c.k));
        }
        // -128 in the first column's first block, in the last block of a pair's second column,
        // in a middle block of the last column of the first plane, and of the last plane.
        auto col = [&](int64_t j) { return reinterpret_cast<block_q8_0 *>(static_cast<char *>(b->data) + j * b->nb[1]); };
        col(0)[0].codes[3] = -128;
        if (c.n > 3) col(3)[nb - 1].codes[QK8_0 - 1] = -128;
        col(c.n - 1)[nb / 2].codes[17] = -128;
        col(c.n * c.b2 - 1)[nb / 2].codes[0] = -128;
        ggml_tensor * d = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, c.m, c.n, c.b2), a, b);
        ct::Graph g{d};
        same_bytes_on(g, d, {1, 4, 15}, 0xff);
        for (int64_t i2 = 0; i2 < c.b2; ++i2)
            for (int64_t i1 = 0; i1 < c.n; ++i1)
                for (int64_t i0 = 0; i0 < c.m; ++i0) {
                    float exact;
                    ggml_vec_dot_q8_0_q8_0(static_cast<int>(c.k), &exact, static_cast<const char *>(a->data) + i0 * a->nb[1],
                                           static_cast<const char *>(b->data) + i1 * b->nb[1] + i2 * b->nb[2]);
                    ASSERT_EQ(bits(get(d, i0, i1, i2)), bits(exact)) << i0 << "," << i1 << "," << i2;
                }
    }
}

// Products over one input that follow one another share a round, the tasks taking rows from all of
// them. Each result must still be the bytes of the product computed on its own, with weights of
// different types in one run, a run broken by a product of another conversion type, and a
// product over another input in between.
TEST(KernelMulMat, ProductsOverOneInputMatchSeparateRuns) {
    Ctx ctx;
    const int64_t k = 96;  // three blocks: an odd count
    auto quantized = [&](ggml_type type, int64_t m, uint32_t seed) {
        ggml_tensor * w = t4(ctx, type, k, m);
        std::mt19937 rng(seed);
        std::vector<float> row(k);
        for (int64_t r = 0; r < m; ++r) {
            for (float & f : row) f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            char * dst = static_cast<char *>(w->data) + r * w->nb[1];
            if (type == GGML_TYPE_Q4_0) quantize_row_q4_0(row.data(), dst, static_cast<int>(k));
            if (type == GGML_TYPE_Q8_0) quantize_row_q8_0(row.data(), dst, static_cast<int>(k));
        }
        return w;
    };
    for (int64_t n : {1, 3}) {
        ggml_tensor * x = t4(ctx, GGML_TYPE_F32, k, n);
        ggml_tensor * y = t4(ctx, GGML_TYPE_F32, k, n);
        ct::fill_uniform(x, 70);
        ct::fill_uniform(y, 71);
        ggml_tensor * wf16 = t4(ctx, GGML_TYPE_F16, k, 29);
        ct::fill_uniform(wf16, 72);
        struct P {
            ggml_tensor * w;
            ggml_tensor * in;
        };
        const P ps[] = {{quantized(GGML_TYPE_Q4_0, 40, 1), x}, {quantized(GGML_TYPE_Q8_0, 24, 2), x},
                        {quantized(GGML_TYPE_Q4_0, 33, 3), x}, {wf16, x},
                        {quantized(GGML_TYPE_Q4_0, 50, 4), x}, {quantized(GGML_TYPE_Q4_0, 17, 5), y},
                        {quantized(GGML_TYPE_Q4_0, 65, 6), x}, {quantized(GGML_TYPE_Q4_0, 35, 7), x}};
        ct::Graph all;
        std::vector<std::vector<uint8_t>> alone;
        for (const P & p : ps) {
            ggml_tensor * d = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, p.w->ne[1], n), p.w, p.in);
            ct::Graph one{d};
            ASSERT_EQ(ct::compute(one, 4), GGML_EXIT_SUCCESS);
            alone.push_back(ct::bytes(d));
            d->perf_runs = 0;
            all.add(d);
        }
        int runs = 0;
        for (int nt : {1, 3, 8, 15}) {
            for (ggml_tensor * d : all.nodes) memset(d->data, 0xff, ggml_nbytes(d));
            ASSERT_EQ(ct::compute(all, nt), GGML_EXIT_SUCCESS);
            ++runs;
            for (size_t i = 0; i < all.nodes.size(); ++i) {
                EXPECT_EQ(ct::bytes(all.nodes[i]), alone[i]) << "product " << i << " threads " << nt << " n " << n;
                EXPECT_EQ(all.nodes[i]->perf_runs, runs) << "product " << i;
            }
        }
    }
}

// Runs of long products, whose chunks reach the cap on the rows a task takes at once and cross
// from one product into the next; and the first rows each task is told to fetch ahead are the
// rows its first chunk starts on.
TEST(KernelMulMat, LongRunsInCappedChunks) {
    Ctx ctx(64u << 20);
    const int64_t k = 2048;  // rows of 1152 bytes: chunks of at most 224 rows
    auto quantized = [&](int64_t m, uint32_t seed) {
        ggml_tensor * w = t4(ctx, GGML_TYPE_Q4_0, k, m);
        std::mt19937 rng(seed);
        std::vector<float> row(k);
        for (int64_t r = 0; r < m; ++r) {
            for (float & f : row) f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            quantize_row_q4_0(row.data(), static_cast<char *>(w->data) + r * w->nb[1], static_cast<int>(k));
        }
        return w;
    };
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, k, 1);
    ct::fill_uniform(x, 80);
    ggml_tensor * ws[] = {quantized(1500, 1), quantized(700, 2), quantized(83, 3)};
    ct::Graph all;
    std::vector<std::vector<uint8_t>> alone;
    for (ggml_tensor * w : ws) {
        ggml_tensor * d = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, w->ne[1], 1), w, x);
        ct::Graph one{d};
        ASSERT_EQ(ct::compute(one, 1), GGML_EXIT_SUCCESS);
        alone.push_back(ct::bytes(d));
        all.add(d);
    }
    for (int nt : {2, 4, 15}) {
        for (ggml_tensor * d : all.nodes) memset(d->data, 0xff, ggml_nbytes(d));
        ASSERT_EQ(ct::compute(all, nt), GGML_EXIT_SUCCESS);
        for (size_t i = 0; i < all.nodes.size(); ++i) {
            EXPECT_EQ(ct::bytes(all.nodes[i]), alone[i]) << "product " << i << " threads " << nt;
        }
        // With few tasks a first chunk is the cap's 224 rows rather than a share of the run.
        ggml_tensor * nodes[] = {all.nodes[0], all.nodes[1], all.nodes[2]};
        const int64_t total = 1500 + 700 + 83;
        const int64_t c0 = std::min<int64_t>(224, ((total + 2 * nt - 1) / (2 * nt) + 15) / 16 * 16);
        for (int ith = 0; ith < nt; ++ith) {
            ggml_cpu_span spans[4];
            const int n = ggml_cpu_mul_mat_first_rows(nodes, 3, ith, nt, 32 << 10, spans, 4);
            const int64_t r0 = c0 * ith;
            ASSERT_GE(n, 1) << "task " << ith;
            const ggml_tensor * w = r0 < 1500 ? ws[0] : r0 < 2200 ? ws[1] : ws[2];
            const int64_t local = r0 < 1500 ? r0 : r0 < 2200 ? r0 - 1500 : r0 - 2200;
            EXPECT_EQ(spans[0].data, static_cast<const char *>(w->data) + local * w->nb[1])
                << "task " << ith << " of " << nt;
        }
    }
}

// Every node's bytes on each of the thread counts, and on 4 threads with one worker late to every
// round (whose work the others take), against those of one thread.
void expect_one_threads_bytes(ct::Graph & all, std::initializer_list<int> threads) {
    auto run = [&](int nt) {
        for (ggml_tensor * t : all.nodes) memset(t->data, 0xff, ggml_nbytes(t));
        EXPECT_EQ(ct::compute(all, nt), GGML_EXIT_SUCCESS);
        std::vector<std::vector<uint8_t>> out;
        for (ggml_tensor * t : all.nodes) out.push_back(ct::bytes(t));
        return out;
    };
    const std::vector<std::vector<uint8_t>> one = run(1);
    for (int nt : threads) {
        EXPECT_EQ(run(nt), one) << "threads " << nt;
    }
    const bool backoff = ggml_compute_set_backoff(false);
    for (int late : {0, 1, 3}) {
        ggml_compute_set_stall(late, 300 * 1000);
        EXPECT_EQ(run(4), one) << "worker " << late << " late";
        ggml_compute_set_stall(-1, 0);
    }
    ggml_compute_set_backoff(backoff);
}

// The matrix-vector products of a few decode steps' layers, one after another (runs over one
// input, products alone, products that read the one before, a long last one in many chunks): the
// bytes of every product are those of one thread on any thread count, also with a worker that
// comes late to every round, whose rows the others take.
TEST(KernelMulMat, ManyDecodeProductsOnAnyThreadCount) {
    Ctx ctx(96u << 20);
    auto quantized = [&](int64_t k, int64_t m, uint32_t seed, ggml_type type = GGML_TYPE_Q4_0) {
        ggml_tensor * w = t4(ctx, type, k, m);
        std::mt19937 rng(seed);
        std::vector<float> row(static_cast<size_t>(k));
        for (int64_t r = 0; r < m; ++r) {
            for (float & f : row) f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            char * dst = static_cast<char *>(w->data) + r * w->nb[1];
            if (type == GGML_TYPE_Q8_0) {
                quantize_row_q8_0(row.data(), dst, static_cast<int>(k));
            } else {
                quantize_row_q4_0(row.data(), dst, static_cast<int>(k));
            }
        }
        return w;
    };
    // One column, a few sequences' columns, and a batch's, which takes its rows another way.
    for (int64_t cols : {1, 6, 12}) {
        SCOPED_TRACE(testing::Message() << "columns " << cols);
        auto leaf = [&](int64_t k, uint32_t seed) {
            ggml_tensor * x = t4(ctx, GGML_TYPE_F32, k, cols);
            ct::fill_uniform(x, seed);
            return x;
        };
        const int64_t d = 512, f = 1728;  // rows of 288 bytes: chunks of at most 896 rows
        ct::Graph all;
        auto product = [&](ggml_tensor * w, ggml_tensor * in) {
            ggml_tensor * out = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, w->ne[1], cols), w, in);
            all.add(out);
            return out;
        };
        uint32_t seed = 1;
        ggml_tensor * in0 = leaf(d, 100);
        for (int l = 0; l < 5; ++l) {
            // A run over one input whose weights make its column ready in different ways (or not
            // at all): q8_0 rows first in every other layer, between q4_0 ones in the rest.
            if (l % 2 == 1) product(quantized(d, 200, seed++, GGML_TYPE_Q8_0), in0);
            for (int64_t m : {int64_t(600), int64_t(64), int64_t(64)}) product(quantized(d, m, seed++), in0);
            if (l % 2 == 0) {
                product(quantized(d, 200, seed++, GGML_TYPE_Q8_0), in0);
                product(quantized(d, 96, seed++), in0);
            }
            product(quantized(d, 600, seed++), leaf(d, 200 + l));
            ggml_tensor * in2 = leaf(d, 300 + l);
            product(quantized(d, f, seed++), in2);
            product(quantized(d, f, seed++), in2);
            // The next layer reads this one's last product.
            in0 = product(quantized(f, d, seed++), leaf(f, 400 + l));
        }
        product(quantized(d, 5000, seed++), in0);

        // Past 64 tasks the rows are taken from the shared counter instead.
        expect_one_threads_bytes(all, {2, 4, 15, 70});
    }
}

// f32 matrix-vector products whose column starts anywhere in a cache line, at a multiple of four
// bytes (an activation in a scratch buffer), alone and in a run over one input: every result is the row primitive's on the
// column where it lies, bit for bit, and every product's bytes are those of one thread on any
// thread count, with rows taken from owned ranges and from the shared counter (past 64 tasks),
// and with a worker late to every round. Lengths with and without a tail past the 32-value
// blocks; row counts of a lone row, one pair, a pair and a row, and many chunks.
TEST(KernelMulMat, F32ColumnAtAnyAlignmentOnAnyThreadCount) {
    struct Case {
        int64_t k, m;
    };
    const Case cases[] = {{5, 3}, {33, 2}, {64, 1}, {775, 37}, {768, 1201}, {2048, 96}};
    for (size_t offset : {size_t(0), size_t(4), size_t(16), size_t(36)}) {
        SCOPED_TRACE(testing::Message() << "column at byte " << offset);
        Ctx ctx(64u << 20);
        ct::Graph all;
        std::vector<std::pair<ggml_tensor *, ggml_tensor *>> checks;  // product, its column
        uint32_t seed = 7;
        // offset bytes past a cache line boundary.
        auto column = [&](int64_t k) {
            ggml_tensor * buf = t4(ctx, GGML_TYPE_F32, k + 32);
            ct::fill_uniform(buf, seed++);
            const size_t to_line = (64 - reinterpret_cast<uintptr_t>(buf->data) % 64) % 64;
            return ggml_view_2d(ctx, buf, k, 1, static_cast<size_t>(k) * sizeof(float), to_line + offset % 64);
        };
        auto product = [&](int64_t k, int64_t m, ggml_tensor * in) {
            ggml_tensor * w = t4(ctx, GGML_TYPE_F32, k, m);
            ct::fill_uniform(w, seed++);
            ggml_tensor * out = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, m, 1), w, in);
            all.add(out);
            checks.push_back({out, in});
        };
        for (const Case & c : cases) product(c.k, c.m, column(c.k));
        // A run over one input: the column made ready once for all three.
        ggml_tensor * shared = column(768);
        for (int64_t m : {int64_t(768), int64_t(256), int64_t(2048)}) product(768, m, shared);

        expect_one_threads_bytes(all, {2, 3, 8, 15, 70});
        for (const auto & pc : checks) {
            ggml_tensor * d = pc.first;
            const ggml_tensor * a = d->src[0];
            for (int64_t i0 = 0; i0 < a->ne[1]; ++i0) {
                float exact;
                ggml_vec_dot_f32(static_cast<int>(a->ne[0]), &exact, static_cast<const char *>(a->data) + i0 * a->nb[1],
                                 pc.second->data);
                ASSERT_EQ(bits(get(d, i0, 0, 0, 0)), bits(exact)) << "row " << i0 << " of k=" << a->ne[0] << " m=" << a->ne[1];
            }
        }
    }
}

// A few prompt layers of f32 and f16 products (runs over one input, products over the output of
// the one before, whose columns are the same shape as the last ones but not the same values): the
// columns each round rearranges once for all its tasks' panels are its own, the bytes those of one
// thread on any thread count, also with a worker that comes late to every round.
TEST(KernelMulMat, PromptProductsOnAnyThreadCount) {
    Ctx ctx(96u << 20);
    // Columns past a panel with a few left over, and the fewest that share their rearrangement.
    for (int64_t cols : {67, 32}) {
        SCOPED_TRACE(testing::Message() << "columns " << cols);
        uint32_t seed = 1;
        auto weight = [&](ggml_type type, int64_t k, int64_t m) {
            ggml_tensor * w = t4(ctx, type, k, m);
            ct::fill_uniform(w, seed++);
            return w;
        };
        const int64_t d = 200, f = 416;
        ct::Graph all;
        auto product = [&](ggml_tensor * w, ggml_tensor * in) {
            ggml_tensor * out = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, w->ne[1], cols), w, in);
            all.add(out);
            return out;
        };
        ggml_tensor * in = t4(ctx, GGML_TYPE_F32, d, cols);
        ct::fill_uniform(in, 100);
        for (int l = 0; l < 3; ++l) {
            const ggml_type type = l == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
            ggml_tensor * q = product(weight(type, d, d), in);
            product(weight(type, d, 96), in);
            product(weight(type, d, 96), in);
            ggml_tensor * o = product(weight(type, d, d), q);
            ggml_tensor * up = product(weight(GGML_TYPE_F16, d, f), o);
            product(weight(GGML_TYPE_F16, d, f), o);
            in = product(weight(type, f, d), up);
        }
        expect_one_threads_bytes(all, {2, 4, 15});
    }
}

TEST(KernelMulMat, ExpertRouting) {
    Ctx ctx;
    const int64_t K = 40, M = 7, R = 9, n_as = 3;
    ggml_tensor * experts[3];
    for (auto & e : experts) {
        e = t4(ctx, GGML_TYPE_F32, K, M);
        ct::fill_uniform(e, 50 + static_cast<uint32_t>(&e - experts));
    }
    ggml_tensor * b = t4(ctx, GGML_TYPE_F32, K, R);
    ct::fill_uniform(b, 53);
    // Two id columns; column 1 routes rows to experts 0 and 2 only (expert 1 gets nothing).
    ggml_tensor * ids = t4(ctx, GGML_TYPE_I32, 2, R);
    const int route[R] = {2, 0, 2, 2, 0, 0, 2, 0, 2};
    for (int r = 0; r < R; ++r) {
        static_cast<int32_t *>(ids->data)[2 * r] = 1;
        static_cast<int32_t *>(ids->data)[2 * r + 1] = route[r];
    }
    ggml_tensor * d = t4(ctx, GGML_TYPE_F32, M, R);
    d->op = GGML_OP_MUL_MAT_ID;
    d->op_params[0] = 1;
    d->op_params[1] = static_cast<int32_t>(n_as);
    d->src[0] = ids;
    d->src[1] = b;
    for (int i = 0; i < n_as; ++i) d->src[2 + i] = experts[i];
    ct::Graph g{d};
    same_bytes_on(g, d, {1, 2, 5, 12}, 0);
    for (int r = 0; r < R; ++r)
        for (int i0 = 0; i0 < M; ++i0) {
            float want;
            ggml_vec_dot_f32(K, &want, static_cast<char *>(experts[route[r]]->data) + i0 * experts[0]->nb[1],
                             static_cast<char *>(b->data) + r * b->nb[1]);
            EXPECT_EQ(bits(get(d, i0, r)), bits(want)) << "row " << r;
        }
}

TEST(KernelMulMat, OuterProduct) {
    Ctx ctx;
    // ne01 = 70: two 32-row multiply-adds and six single ones per destination row.
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 37, 70, 2);
    ggml_tensor * b = t4(ctx, GGML_TYPE_F32, 5, 70, 2);
    ct::fill_uniform(a, 60);
    ct::fill_uniform(b, 61);
    ggml_tensor * d = node(ctx, GGML_OP_OUT_PROD, t4(ctx, GGML_TYPE_F32, 37, 5, 2), a, b);
    ct::Graph g{d};
    same_bytes_on(g, d, {1, 3, 8}, 0x7f);  // INIT clears it
    for (int i2 = 0; i2 < 2; ++i2)
        for (int i1 = 0; i1 < 5; ++i1)
            for (int i0 = 0; i0 < 37; ++i0) {
                // Same order as the kernel: the first 32 elements of a row take fused steps,
                // the rest a rounded product and a sum, in reduction order.
                float y = 0.0f;
                for (int i01 = 0; i01 < 70; ++i01) {
                    const float av = get(a, i0, i01, i2), bv = get(b, i1, i01, i2);
                    y = i0 < 32 ? std::fma(av, bv, y) : y + av * bv;
                }
                EXPECT_EQ(bits(get(d, i0, i1, i2)), bits(y)) << i0 << "," << i1 << "," << i2;
            }
}

TEST(KernelMulMatDeath, RefusedOperands) {
    Ctx ctx;
    ggml_compute_params init = {GGML_TASK_INIT, 0, 1, 1 << 20, nullptr};
    std::vector<uint8_t> work(1 << 20);
    init.wdata = work.data();
    // Weights without a dot product are refused by name.
    ggml_tensor * q81 = t4(ctx, GGML_TYPE_Q8_1, 64, 4);
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 64, 2);
    ggml_tensor * d = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, 4, 2), q81, x);
    EXPECT_DEATH(ggml_compute_node_cpu(&init, d), "q8_1 has no dot product");
    ggml_tensor * i32 = t4(ctx, GGML_TYPE_I32, 64, 4);
    ggml_tensor * di = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, 4, 2), i32, x);
    EXPECT_DEATH(ggml_compute_node_cpu(&init, di), "i32 has no dot product");
    // src1 neither f32 nor the dot type.
    ggml_tensor * w = t4(ctx, GGML_TYPE_F32, 64, 4);
    ggml_tensor * h = t4(ctx, GGML_TYPE_F16, 64, 2);
    ggml_tensor * dh = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, 4, 2), w, h);
    EXPECT_DEATH(ggml_compute_node_cpu(&init, dh), "src1->type == GGML_TYPE_F32");
    ggml_tensor * bad = node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, 5, 2), w, x);
    EXPECT_DEATH(ggml_compute_node_cpu(&init, bad), "ne0 == ne01");
    // An expert id outside [0, n_as).
    ggml_tensor * ids = t4(ctx, GGML_TYPE_I32, 1, 2);
    static_cast<int32_t *>(ids->data)[0] = 0;
    static_cast<int32_t *>(ids->data)[1] = -1;
    ggml_tensor * mid = t4(ctx, GGML_TYPE_F32, 4, 2);
    mid->op = GGML_OP_MUL_MAT_ID;
    mid->op_params[0] = 0;
    mid->op_params[1] = 2;
    mid->src[0] = ids;
    mid->src[1] = x;
    mid->src[2] = w;
    mid->src[3] = w;
    EXPECT_DEATH(ggml_compute_node_cpu(&init, mid), "row_id >= 0 && row_id < n_as");
    static_cast<int32_t *>(ids->data)[1] = 2;
    EXPECT_DEATH(ggml_compute_node_cpu(&init, mid), "row_id >= 0 && row_id < n_as");
    // OUT_PROD of half-precision weights.
    ggml_tensor * op = node(ctx, GGML_OP_OUT_PROD, t4(ctx, GGML_TYPE_F32, 64, 64), t4(ctx, GGML_TYPE_F16, 64, 2),
                            t4(ctx, GGML_TYPE_F32, 64, 2));
    EXPECT_DEATH(ggml_compute_node_cpu(&init, op), "GGML_ASSERT: ggml:[0-9]+: false");
}

}  // namespace
