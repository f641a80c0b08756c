// The v2 CPU kernels against plain scalar references and the values their definitions give.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "core/fp16.h"
#include "graph_helpers.h"
#include "otherarch/ggml_v2/quants.h"

using namespace v2test;

namespace {

// Rounds to half precision and back. References use it to reproduce the precision a half-based
// kernel works in, and the attention and feed-forward tests use it to make inputs that survive
// storage as halves unchanged.
float hround(float x) { return lectern::core::fp16_to_fp32(lectern::core::fp32_to_fp16(x)); }

// ---- one table of element-wise operations ----

TEST(V2Kernels, ElementwiseTableAgainstScalarReferences) {
    using ctor = ggml_v2_tensor * (*)(ggml_v2_context *, ggml_v2_tensor *);
    // One row of the table: a constructor, its scalar reference, and the tolerance. A tolerance of
    // 0 asks for exact equality, which suits operations that come down to one correctly rounded
    // step or a plain selection.
    struct Case {
        const char * name;
        ctor make;
        std::function<float(float)> ref;
        float tol;  // relative
    };
    const float k = 0.7978845608f;
    const Case cases[] = {
        {"sqr", ggml_v2_sqr, [](float x) { return x * x; }, 0},
        {"sqrt", ggml_v2_sqrt, [](float x) { return sqrtf(x); }, 0},
        {"abs", ggml_v2_abs, [](float x) { return fabsf(x); }, 0},
        {"sgn", ggml_v2_sgn, [](float x) { return x > 0 ? 1.f : x < 0 ? -1.f : 0.f; }, 0},
        {"neg", ggml_v2_neg, [](float x) { return -x; }, 0},
        {"step", ggml_v2_step, [](float x) { return x > 0 ? 1.f : 0.f; }, 0},
        {"relu", ggml_v2_relu, [](float x) { return x > 0 ? x : 0.f; }, 0},
        {"gelu", ggml_v2_gelu,
         [k](float x) {
             const float h = hround(x);
             return hround(0.5f * h * (1.0f + tanhf(k * h * (1.0f + 0.044715f * h * h))));
         },
         2e-3f},
        {"silu", ggml_v2_silu, [](float x) { const float h = hround(x); return hround(h / (1.0f + expf(-h))); }, 2e-3f},
    };
    // Rows of 37 are not a multiple of 4, 8 or 16, so a kernel working in vector blocks also has
    // to handle leftover elements. The range includes negative numbers, for which sqrt gives NaN.
    std::vector<float> in = random_values(37 * 3, 1, -2.0f, 2.0f);
    // The first three slots are overwritten with the special values that the checks after the loop
    // look up by index.
    in[0] = -0.0f;
    in[1] = 0.0f;
    in[2] = NAN;
    for (const Case & c : cases) {
        Ctx ctx(1 << 20);
        ggml_v2_tensor * x = f32_tensor(ctx, {37, 3}, in);
        ggml_v2_tensor * y = c.make(ctx, x);
        compute(ctx, y, 3);
        const std::vector<float> out = values(y);
        for (size_t i = 0; i < in.size(); ++i) {
            const float r = c.ref(in[i]);
            // NaN compares unequal to itself, so it needs its own branch before the numeric
            // comparisons.
            if (std::isnan(r)) {
                EXPECT_TRUE(std::isnan(out[i])) << c.name << " " << i;
            } else if (c.tol == 0) {
                EXPECT_EQ(out[i], r) << c.name << " " << in[i];
            } else {
                // The absolute 1e-6 keeps the bound above zero where the reference is 0, as gelu
                // and silu are at 0. For a reference of 1.5 the allowed error is 0.003 + 0.000001.
                EXPECT_NEAR(out[i], r, c.tol * fabsf(r) + 1e-6f) << c.name << " " << in[i];
            }
        }
        // An exact float comparison treats -0.0 and 0.0 as equal, so the sign is tested apart. NaN
        // fails both x > 0 and x < 0, which is why these three operations turn it into 0.
        if (std::string(c.name) == "sgn" || std::string(c.name) == "step" || std::string(c.name) == "relu") {
            EXPECT_FALSE(std::signbit(out[0])) << c.name << " of -0.0 is +0";  // SGN(-0) = 0, RELU(-0) = 0
            EXPECT_EQ(out[2], 0.0f) << c.name << " of NaN";
        }
    }
}

TEST(V2Kernels, BinaryAdditionsAndStridedOperand) {
    Ctx ctx(1 << 20);
    // The second operand stays within 0.5 and 2, which keeps the division well away from zero.
    const std::vector<float> av = random_values(6, 2), bv = random_values(6, 3, 0.5f, 2.0f);
    ggml_v2_tensor * a = f32_tensor(ctx, {3, 2}, av);
    ggml_v2_tensor * b = f32_tensor(ctx, {3, 2}, bv);
    // b's transpose, a strided view of a 2 x 3 tensor holding b's elements transposed.
    std::vector<float> bt(6);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) bt[i * 2 + j] = bv[j * 3 + i];
    // After the transpose, neighbours within a row lie 8 bytes apart and rows 4 bytes apart, yet
    // element (i, j) equals b's. An addition that assumed packed rows would pick up the wrong
    // values.
    ggml_v2_tensor * bT = ggml_v2_transpose(ctx, f32_tensor(ctx, {2, 3}, bt));
    struct Case {
        ggml_v2_tensor * t;
        std::function<float(float, float)> f;
    };
    // The tensors are built first and computed one by one in the loop. In the last case the scalar
    // sits in the lambda, so the y passed to it is ignored.
    Case cases[] = {{ggml_v2_add(ctx, a, bT), [](float x, float y) { return x + y; }},
                    {ggml_v2_sub(ctx, a, b), [](float x, float y) { return x - y; }},
                    {ggml_v2_mul(ctx, a, b), [](float x, float y) { return x * y; }},
                    {ggml_v2_div(ctx, a, b), [](float x, float y) { return x / y; }},
                    {ggml_v2_add1(ctx, a, ggml_v2_new_f32(ctx, 0.25f)), [](float x, float) { return x + 0.25f; }}};
    for (Case & c : cases) {
        compute(ctx, c.t, 2);
        // Each result is a single float operation, so it must match the scalar expression exactly.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(values(c.t)[i], c.f(av[i], bv[i])) << i;
    }
}

// Half additions, with an f32 or an f16 operand, into a new tensor or in place, on rows that are
// and are not a multiple of eight: each element is f16(f32(x) + y), bit for bit.
TEST(V2Kernels, HalfAdditionsRoundEachSumOnce) {
    // 5 is shorter than one group of eight, 8 is exactly one, and 37 is four groups with 5 left
    // over.
    for (const int n : {5, 8, 37}) {
        for (const bool half_b : {false, true}) {
            for (const bool inplace : {false, true}) {
                Ctx ctx(1 << 20);
                const std::vector<float> av = random_values(n * 3, 10 + n), bv = random_values(n * 3, 20 + n);
                ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, n, 3);
                ggml_v2_fp32_to_fp16_row(av.data(), (ggml_v2_fp16_t *)a->data, n * 3);
                // The halves are copied before the compute, because the in-place variant
                // overwrites a and the expected sums still need its old values.
                std::vector<ggml_v2_fp16_t> a_bits((const ggml_v2_fp16_t *)a->data, (const ggml_v2_fp16_t *)a->data + n * 3);
                ggml_v2_tensor * b = f32_tensor(ctx, {n, 3}, bv);
                if (half_b) {
                    b = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, n, 3);
                    ggml_v2_fp32_to_fp16_row(bv.data(), (ggml_v2_fp16_t *)b->data, n * 3);
                }
                ggml_v2_tensor * sum = inplace ? ggml_v2_add_inplace(ctx, a, b) : ggml_v2_add(ctx, a, b);
                compute(ctx, sum, 2);
                for (int i = 0; i < n * 3; ++i) {
                    // A half operand is read back from the tensor, so the reference adds the
                    // rounded value that the kernel sees and not the original float in bv.
                    const float y = half_b ? ggml_v2_fp16_to_fp32(((const ggml_v2_fp16_t *)b->data)[i]) : bv[i];
                    const ggml_v2_fp16_t want = ggml_v2_fp32_to_fp16(ggml_v2_fp16_to_fp32(a_bits[i]) + y);
                    ASSERT_EQ(((const ggml_v2_fp16_t *)sum->data)[i], want)
                        << "n " << n << " half " << half_b << " in place " << inplace << " at " << i;
                }
            }
        }
    }
}

// Small inputs whose results can be worked out by hand. Most have fewer rows than the three
// threads used, so some threads are left without work.
TEST(V2Kernels, ReductionsNormsSoftMaxRowsAndRepeat) {
    Ctx ctx(1 << 20);
    ggml_v2_tensor * m = ggml_v2_mean(ctx, f32_tensor(ctx, {2}, {1, 2}));
    ggml_v2_tensor * s = ggml_v2_sum(ctx, f32_tensor(ctx, {3, 2}, {1, 2, 3, 4, 5, 6}));
    ggml_v2_tensor * sr = ggml_v2_sum_rows(ctx, f32_tensor(ctx, {3, 2}, {1, 2, 3, 4, 5, 6}));
    // Five equal values have zero variance and five zeros have zero mean square. The small term
    // added under the root keeps both results at 0 instead of 0 / 0.
    ggml_v2_tensor * n = ggml_v2_norm(ctx, f32_tensor(ctx, {5}, {3, 3, 3, 3, 3}));
    ggml_v2_tensor * rn = ggml_v2_rms_norm(ctx, f32_tensor(ctx, {5}, {0, 0, 0, 0, 0}));
    ggml_v2_tensor * rn2 = ggml_v2_rms_norm(ctx, f32_tensor(ctx, {2}, {3, 4}));
    const float inf = INFINITY;
    // The first row has one finite score, which takes the whole probability. The second has three
    // equal ones, at about a third each. Entries of minus infinity must come out as exactly 0.
    ggml_v2_tensor * sm = ggml_v2_soft_max(ctx, f32_tensor(ctx, {4, 2}, {-inf, -inf, 5, -inf, 1, -inf, 1, 1}));
    ggml_v2_tensor * idx = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
    ((int32_t *)idx->data)[0] = 2;
    ((int32_t *)idx->data)[1] = 0;
    // Indices 2 and 0 pick the rows in that order, so the last row of the source comes out first.
    ggml_v2_tensor * rows = ggml_v2_get_rows(ctx, f32_tensor(ctx, {2, 3}, {0, 1, 10, 11, 20, 21}), idx);
    // The second operand gives just the target shape, which is why its values are left unset. The
    // pair 1, 2 is laid twice along a row and then over both rows.
    ggml_v2_tensor * rep = ggml_v2_repeat(ctx, f32_tensor(ctx, {2}, {1, 2}), f32_tensor(ctx, {4, 2}, {}));
    for (ggml_v2_tensor * t : {m, s, sr, n, rn, rn2, sm, rows, rep}) compute(ctx, t, 3);
    EXPECT_EQ(values(m)[0], 1.5f);
    EXPECT_EQ(values(s)[0], 21.0f);
    EXPECT_EQ(values(sr), std::vector<float>({6, 15}));
    EXPECT_EQ(values(n), std::vector<float>(5, 0.0f));
    EXPECT_EQ(values(rn), std::vector<float>(5, 0.0f));
    // The steps follow single precision on purpose: the mean square 12.5 is cast to float before
    // 1e-6 is added, since the comparison below is exact. The factor is about 0.2828, giving
    // 0.8485 and 1.1314.
    const float r = 1.0f / sqrtf((float)(25.0 / 2) + 1e-6f);
    EXPECT_EQ(values(rn2), std::vector<float>({3 * r, 4 * r}));
    EXPECT_EQ(values(sm)[2], 1.0f);
    EXPECT_EQ(values(sm)[0], 0.0f);
    EXPECT_EQ(values(sm)[5], 0.0f);
    EXPECT_NEAR(values(sm)[4], 1.0f / 3, 1e-3);
    EXPECT_EQ(values(rows), std::vector<float>({20, 21, 0, 1}));
    EXPECT_EQ(values(rep), std::vector<float>({1, 2, 1, 2, 1, 2, 1, 2}));
}

// ---- copies ----

TEST(V2Kernels, CopiesConvertAndFollowRowMajorOrder) {
    // The values run from 0.5 to 11.5 in steps of 1 and are exact in half precision, so the f16
    // copy can be compared without a tolerance.
    Ctx ctx(1 << 20);
    std::vector<float> v(12);
    for (int i = 0; i < 12; ++i) v[i] = (float)i + 0.5f;
    ggml_v2_tensor * a = f32_tensor(ctx, {4, 3}, v);
    // Transposed view into a contiguous f16 tensor: the view's own row-major order.
    ggml_v2_tensor * h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 3, 4);
    // Row i of h receives column i of a: its first row is 0.5, 4.5, 8.5, which are elements 0, 4
    // and 8 of v.
    ggml_v2_tensor * c1 = ggml_v2_cpy(ctx, ggml_v2_transpose(ctx, a), h);
    // Contiguous 6 x 2 into a 4 x 3 view with a row pitch of 32 bytes.
    ggml_v2_tensor * big = f32_tensor(ctx, {8, 3}, std::vector<float>(24, -1.0f));
    // A row of big is 8 floats or 32 bytes, so the view covers the first four columns of each. The
    // source's fifth element, at index 4, lands at the start of the view's second row, and columns
    // 4 to 7 must keep their -1.
    ggml_v2_tensor * view = ggml_v2_view_2d(ctx, big, 4, 3, 32, 0);
    ggml_v2_tensor * c2 = ggml_v2_cpy(ctx, f32_tensor(ctx, {6, 2}, v), view);
    // Into a block format through the selected table.
    std::vector<float> q = random_values(64, 4);
    ggml_v2_tensor * dq = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_Q8_0, 64);
    ggml_v2_tensor * c3 = ggml_v2_cpy(ctx, f32_tensor(ctx, {64}, q), dq);
    for (ggml_v2_tensor * t : {c1, c2, c3}) compute(ctx, t, 3);
    const ggml_v2_fp16_t * hv = (const ggml_v2_fp16_t *)h->data;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(lectern::core::fp16_to_fp32(hv[i * 3 + j]), v[j * 4 + i]);
    const float * bv = (const float *)big->data;
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 8; ++i) EXPECT_EQ(bv[r * 8 + i], i < 4 ? v[r * 4 + i] : -1.0f) << r << " " << i;
    std::vector<uint8_t> ref(ggml_v2_nbytes(dq));
    // The reference calls the same table entry directly, so this checks that the copy hands over
    // the right rows and not how good the quantization is.
    ggml_v2_active_quantize_fns(GGML_V2_TYPE_Q8_0).quantize_row(q.data(), ref.data(), 64);
    EXPECT_EQ(0, memcmp(ref.data(), dq->data, ref.size()));
}

// A quantized tensor plus f32 (or a scalar): each row widened, added to and quantized back with
// the selected layout, every plane at its own place.
TEST(V2Kernels, QuantizedAdditionsInBothLayouts) {
    const bool saved = GetQuantsUnshuffled();
    for (bool unshuffled : {false, true}) {
        SetQuantsUnshuffled(unshuffled);
        Ctx ctx(1 << 20);
        // The table is fetched after the switch is set, so the weights, the kernel and the
        // reference share one layout.
        const ggml_v2_quantize_fns f = ggml_v2_active_quantize_fns(GGML_V2_TYPE_Q4_0);
        const int n = 32 * 2 * 4;
        const std::vector<float> wv = random_values(n, 41), bv = random_values(n, 42);
        // Rows hold one block of 32, with a size of 1 in the third dimension and 4 in the fourth.
        // Mixing up the strides of those two dimensions would put results in the wrong plane.
        ggml_v2_tensor * w = ggml_v2_new_tensor_4d(ctx, GGML_V2_TYPE_Q4_0, 32, 2, 1, 4);
        f.quantize_row(wv.data(), w->data, n);
        ggml_v2_tensor * sum = ggml_v2_add(ctx, w, f32_tensor(ctx, {32, 2, 1, 4}, bv));
        ggml_v2_tensor * sum1 = ggml_v2_add1(ctx, w, ggml_v2_new_f32(ctx, 0.5f));
        compute(ctx, sum, 3);
        compute(ctx, sum1, 3);
        std::vector<float> wide(n), plus(n), plus1(n);
        // The references start from the dequantized weights and not from wv, because the kernel
        // sees just what the quantization kept.
        f.dequantize_row(w->data, wide.data(), n);
        for (int i = 0; i < n; ++i) plus[i] = wide[i] + bv[i], plus1[i] = wide[i] + 0.5f;
        std::vector<uint8_t> want(ggml_v2_nbytes(w)), want1(ggml_v2_nbytes(w));
        f.quantize_row(plus.data(), want.data(), n);
        f.quantize_row(plus1.data(), want1.data(), n);
        // One call over 256 values can stand for the kernel's eight rows, since each row is a
        // whole block and is encoded on its own.
        EXPECT_EQ(0, memcmp(want.data(), sum->data, want.size())) << unshuffled;
        EXPECT_EQ(0, memcmp(want1.data(), sum1->data, want1.size())) << unshuffled;
    }
    SetQuantsUnshuffled(saved);
}

// ---- windows and backward kernels ----

TEST(V2Kernels, AccSetDiagGetRowsBack) {
    Ctx ctx(1 << 20);
    std::vector<float> base(16);
    for (int i = 0; i < 16; ++i) base[i] = (float)i;
    ggml_v2_tensor * a = f32_tensor(ctx, {4, 4}, base);
    ggml_v2_tensor * b = f32_tensor(ctx, {2, 2}, {100, 200, 300, 400});
    // The numbers after b are the byte strides of the window and its byte offset. Offset 20 is
    // element 5, one row and one column in, so b is added to elements 5, 6, 9 and 10.
    ggml_v2_tensor * acc = ggml_v2_acc(ctx, a, b, 16, 64, 64, 20);
    // Offset 40 is element 10, so the window covers 10, 11, 14 and 15. This node is computed after
    // the addition and starts from the same a, so its expected values also show that the addition
    // left a unchanged.
    ggml_v2_tensor * set = ggml_v2_set(ctx, a, b, 16, 64, 64, 40);  // ends at the last element
    ggml_v2_tensor * diag = ggml_v2_diag(ctx, f32_tensor(ctx, {3}, {1, 2, 3}));
    // The same row is named twice, so the two gradient rows have to add up instead of the later
    // one replacing the earlier.
    ggml_v2_tensor * idx = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2);
    ((int32_t *)idx->data)[0] = 2;
    ((int32_t *)idx->data)[1] = 2;
    ggml_v2_tensor * grad = f32_tensor(ctx, {2, 2}, {1, 2, 3, 4});
    ggml_v2_tensor * seed = f32_tensor(ctx, {2, 3}, {1, 1, 1, 1, 1, 1});
    // The result starts from the seed: row 2 becomes 1 + 1 + 3 = 5 and 1 + 2 + 4 = 7, while rows 0
    // and 1, which no index names, keep their ones.
    ggml_v2_tensor * grb = ggml_v2_get_rows_back(ctx, grad, idx, seed);
    for (ggml_v2_tensor * t : {acc, set, diag, grb}) compute(ctx, t, 4);
    std::vector<float> want = base;
    want[5] += 100, want[6] += 200, want[9] += 300, want[10] += 400;
    EXPECT_EQ(values(acc), want);
    want = base;
    want[10] = 100, want[11] = 200, want[14] = 300, want[15] = 400;
    EXPECT_EQ(values(set), want);
    EXPECT_EQ(values(diag), std::vector<float>({1, 0, 0, 0, 2, 0, 0, 0, 3}));
    EXPECT_EQ(values(grb), std::vector<float>({1, 1, 1, 1, 5, 7}));
}

// Six rows over four threads do not divide evenly, so the split between threads is tested along
// with the formulas. The references are computed in double precision.
TEST(V2Kernels, SiluBackAndRmsNormBackAgainstReferences) {
    Ctx ctx(1 << 20);
    const std::vector<float> xv = random_values(10 * 6, 5), dv = random_values(10 * 6, 6);
    ggml_v2_tensor * x = f32_tensor(ctx, {10, 6}, xv);
    ggml_v2_tensor * dz = f32_tensor(ctx, {10, 6}, dv);
    ggml_v2_tensor * sb = ggml_v2_silu_back(ctx, x, dz);
    ggml_v2_tensor * rb = ggml_v2_rms_norm_back(ctx, x, dz);
    compute(ctx, sb, 4);
    compute(ctx, rb, 4);
    for (int r = 0; r < 6; ++r) {
        double sxx = 0, sxd = 0;
        for (int i = 0; i < 10; ++i) sxx += xv[r * 10 + i] * (double)xv[r * 10 + i], sxd += xv[r * 10 + i] * (double)dv[r * 10 + i];
        // With rrms = 1 / sqrt(sxx / n + eps), differentiating x * rrms brings in the factor -sxd
        // / (sxx + eps * n). That is why the small term appears here as it is and below multiplied
        // by the row length 10.
        const double rrms = 1.0 / sqrt(sxx / 10 + 1e-6);
        for (int i = 0; i < 10; ++i) {
            const int j = r * 10 + i;
            const double h = hround(xv[j]);
            const double s = 1.0 / (1.0 + exp(-h));
            // This is the derivative of h * s, where s is the logistic function of h, times the
            // incoming gradient. It is taken at the input rounded to half, which is the point the
            // kernel is expected to use.
            EXPECT_NEAR(values(sb)[j], dv[j] * s * (1 + h * (1 - s)), 1e-5);
            EXPECT_NEAR(values(rb)[j], (xv[j] * (-sxd / (sxx + 1e-6 * 10)) + dv[j]) * rrms, 1e-4);
        }
    }
}

// ---- positions ----

TEST(V2Kernels, RopeAnglesPlanesAndBlocks) {
    Ctx ctx(1 << 20);
    // Mode 0, n_dims 4, n_past 3: θ starts at 3, the second pair uses 3 * 10000^-0.5 = 0.03.
    const std::vector<float> xv = {1, 2, 3, 4};
    // Mode 0 rotates neighbouring elements: (1, 2) by the angle 3 and (3, 4) by 0.03.
    ggml_v2_tensor * r0 = ggml_v2_rope(ctx, f32_tensor(ctx, {4}, xv), 3, 4, 0);
    compute(ctx, r0, 2);
    const float t1 = 3.0f * powf(10000.0f, -0.5f);
    EXPECT_NEAR(t1, 0.03f, 1e-7);
    const std::vector<float> want0 = {1 * cosf(3) - 2 * sinf(3), 1 * sinf(3) + 2 * cosf(3),
                                      3 * cosf(t1) - 4 * sinf(t1), 3 * sinf(t1) + 4 * cosf(t1)};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(values(r0)[i], want0[i], 1e-6);

    // Mode 1, n_past 2: planes 2..4 at positions 2..4; planes 0 and 1 untouched.
    std::vector<float> pv(2 * 5);
    for (int i = 0; i < 10; ++i) pv[i] = 1.0f + i;
    ggml_v2_tensor * p = f32_tensor(ctx, {2, 1, 5}, pv);
    // The rotation is done in place, so the results are read from p itself.
    compute(ctx, ggml_v2_rope_inplace(ctx, p, 2, 2, 1), 3);
    for (int i2 = 0; i2 < 5; ++i2) {
        const float x0 = pv[2 * i2], x1 = pv[2 * i2 + 1];
        // The angle is the plane's own index, not the index plus 2. Plane 2 holds 5 and 6 and
        // turns by 2, while an angle of 0 for the first two planes makes the formulas below return
        // their inputs.
        const float th = i2 < 2 ? 0.0f : (float)i2;
        EXPECT_NEAR(values(p)[2 * i2], x0 * cosf(th) - x1 * sinf(th), 1e-5) << i2;
        EXPECT_NEAR(values(p)[2 * i2 + 1], x0 * sinf(th) + x1 * cosf(th), 1e-5) << i2;
    }

    // Mode 2, n_dims 4, ne0 6: pairs (0, 2) and (1, 3); 4 and 5 are not written.
    const std::vector<float> mv = {1, 2, 3, 4, 5, 6};
    ggml_v2_tensor * m = f32_tensor(ctx, {6}, mv);
    compute(ctx, ggml_v2_rope_inplace(ctx, m, 1, 4, 2), 1);
    // With one past position the angles are 1 and 0.01. Mode 2 pairs an element with the one
    // n_dims / 2 = 2 places further on, so 1 turns with 3 and 2 with 4.
    const float a0 = 1.0f, a1 = 1.0f * powf(10000.0f, -0.5f);
    EXPECT_NEAR(values(m)[0], 1 * cosf(a0) - 3 * sinf(a0), 1e-6);
    EXPECT_NEAR(values(m)[2], 1 * sinf(a0) + 3 * cosf(a0), 1e-6);
    EXPECT_NEAR(values(m)[1], 2 * cosf(a1) - 4 * sinf(a1), 1e-6);
    EXPECT_NEAR(values(m)[3], 2 * sinf(a1) + 4 * cosf(a1), 1e-6);
    EXPECT_EQ(values(m)[4], 5.0f);
    EXPECT_EQ(values(m)[5], 6.0f);

    // ROPE_BACK undoes ROPE, in both pairings and in halves too.
    for (int mode : {0, 2}) {
        const std::vector<float> in = random_values(16 * 3 * 2, 9 + mode);
        ggml_v2_tensor * x = f32_tensor(ctx, {16, 3, 2}, in);
        // Undoing the rotation takes the same past count, dimension count and mode. The dimension
        // count of 8 is half of the row length 16, and the second half has to come back as well.
        // Two rotations leave small rounding errors, hence the tolerance.
        ggml_v2_tensor * back = ggml_v2_rope_back(ctx, ggml_v2_rope(ctx, x, 5, 8, mode), 5, 8, mode);
        compute(ctx, back, 4);
        for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(values(back)[i], in[i], 1e-5) << mode << " " << i;
    }
}

TEST(V2Kernels, AlibiSlopesForTwelveHeadsInBothPrecisions) {
    Ctx ctx(1 << 20);
    // A zero input leaves the bias itself in the output, while the half tensor starts from 0.5,
    // which shows that the bias is added to the input and does not replace it.
    ggml_v2_tensor * z = f32_tensor(ctx, {3, 2, 12}, std::vector<float>(72, 0.0f));
    ggml_v2_tensor * al = ggml_v2_alibi(ctx, z, 0, 12);
    ggml_v2_tensor * zh = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 3, 2, 12);
    ggml_v2_set_f32(zh, 0.5f);
    // Made right after zh. The 72 halves take 144 bytes where 72 floats would take 288, so a
    // kernel writing floats into that buffer would run on into what follows it.
    ggml_v2_tensor * sentinel = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 16);
    ggml_v2_set_f32(sentinel, 9.0f);
    ggml_v2_tensor * alh = ggml_v2_alibi(ctx, zh, 0, 12);
    compute(ctx, al, 2);
    compute(ctx, alh, 2);
    // Twelve is not a power of two. The first eight heads get 2^-1 down to 2^-8, and the other
    // four take 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5, which fall between the first ones.
    const double slopes[12] = {-1, -2, -3, -4, -5, -6, -7, -8, -0.5, -1.5, -2.5, -3.5};
    for (int k = 0; k < 12; ++k) {
        const float m = (float)pow(2.0, slopes[k]);
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i) {
                // The bias grows with the column and is the same in both rows of a head. Head 0
                // has slope 0.5 and so gives 0, 0.5 and 1.
                EXPECT_NEAR(values(al)[k * 6 + j * 3 + i], i * m, 1e-6) << k;
                const ggml_v2_fp16_t h = ((const ggml_v2_fp16_t *)alh->data)[k * 6 + j * 3 + i];
                // The half result must equal the float sum rounded once, with no tolerance.
                EXPECT_EQ(lectern::core::fp16_to_fp32(h), hround(i * m + 0.5f)) << k;
            }
    }
    EXPECT_EQ(values(sentinel), std::vector<float>(16, 9.0f));
}

TEST(V2Kernels, DiagMasks) {
    Ctx ctx(1 << 20);
    std::vector<float> v(15, 1.0f);
    // The two masks get separate input tensors, so neither can affect what the other reads.
    ggml_v2_tensor * inf = ggml_v2_diag_mask_inf(ctx, f32_tensor(ctx, {5, 3}, v), 2);
    ggml_v2_tensor * zero = ggml_v2_diag_mask_zero(ctx, f32_tensor(ctx, {5, 3}, v), 2);
    compute(ctx, inf, 3);
    compute(ctx, zero, 3);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 5; ++i) {
            // With 2 past positions, row 0 loses columns 3 and 4, row 1 loses column 4, and row 2
            // keeps all five.
            const bool masked = i > 2 + j;
            EXPECT_EQ(values(inf)[j * 5 + i], masked ? -INFINITY : 1.0f);
            EXPECT_EQ(values(zero)[j * 5 + i], masked ? 0.0f : 1.0f);
        }
}

// ---- convolutions and attention ----

TEST(V2Kernels, ConvolutionsBothStridesBothPrecisions) {
    for (ggml_v2_type kt : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16}) {
        Ctx ctx(1 << 20);
        ggml_v2_tensor * k = ggml_v2_new_tensor_3d(ctx, kt, 3, 1, 1);
        // The setter converts to the tensor's type, so one loop fills both the float and the half
        // kernel.
        for (int i = 0; i < 3; ++i) ggml_v2_set_f32_1d(k, i, (float)(i + 1));
        ggml_v2_tensor * s4 = f32_tensor(ctx, {4, 1}, {1, 1, 1, 1});
        ggml_v2_tensor * s5 = f32_tensor(ctx, {5, 1}, {1, 1, 1, 1, 1});
        ggml_v2_tensor * c1 = ggml_v2_conv_1d_1s(ctx, k, s4);
        ggml_v2_tensor * c2 = ggml_v2_conv_1d_2s(ctx, k, s4);
        ggml_v2_tensor * c3 = ggml_v2_conv_1d_2s(ctx, k, s5);
        for (ggml_v2_tensor * t : {c1, c2, c3}) compute(ctx, t, 2);
        // The signal counts as zero beyond its ends. With kernel 1, 2, 3 over ones, the first
        // position misses the left tap and gives 2 + 3 = 5, inner ones give 6, and the last gives
        // 1 + 2 = 3.
        EXPECT_EQ(values(c1), std::vector<float>({5, 6, 6, 3}));
        EXPECT_EQ(values(c2), std::vector<float>({5, 6}));
        // Stride 2 gives half the signal length, rounded down: a length of 5 yields positions 0
        // and 2, and nothing is written for position 4.
        EXPECT_EQ(values(c3), std::vector<float>({5, 6}));
    }
    // Several channels against a plain cross-correlation.
    Ctx ctx(1 << 20);
    // The four sizes differ, so a mix-up of kernel width, channels or length would change the
    // result.
    const int K = 5, Cin = 3, Cout = 4, L = 9;
    const std::vector<float> kv = random_values(K * Cin * Cout, 11), sv = random_values(L * Cin, 12);
    ggml_v2_tensor * k = f32_tensor(ctx, {K, Cin, Cout}, kv);
    ggml_v2_tensor * c = ggml_v2_conv_1d_1s(ctx, k, f32_tensor(ctx, {L, Cin}, sv));
    compute(ctx, c, 3);
    for (int o = 0; o < Cout; ++o)
        for (int i0 = 0; i0 < L; ++i0) {
            double ref = 0;
            for (int t = 0; t < K; ++t)
                for (int ch = 0; ch < Cin; ++ch) {
                    // The kernel is centred on i0 and not flipped. At i0 = 0 the taps 0 and 1 fall
                    // on -2 and -1 and are skipped, which amounts to zero padding.
                    const int pos = i0 + t - K / 2;
                    if (pos >= 0 && pos < L) ref += kv[(o * Cin + ch) * K + t] * (double)sv[ch * L + pos];
                }
            EXPECT_NEAR(values(c)[o * L + i0], ref, 1e-5);
        }
}

// Softmax(q·k / sqrt(D)) · v in double, with the causal mask shifted by M - N.
std::vector<double> attention_ref(const std::vector<float> & q, const std::vector<float> & k,
                                  const std::vector<float> & vt, int D, int N, int M, bool masked) {
    std::vector<double> out(D * N);
    for (int n = 0; n < N; ++n) {
        std::vector<double> s(M);
        double mx = -INFINITY;
        for (int m = 0; m < M; ++m) {
            double d = 0;
            for (int i = 0; i < D; ++i) d += q[n * D + i] * (double)k[m * D + i];
            // A query sees the M - N earlier keys and those up to its own place. With M = 5 and N
            // = 2, query 0 is barred from key 4 and query 1 sees all five. As long as M is at
            // least N, one finite score remains per query.
            s[m] = (masked && m > M - N + n) ? -INFINITY : d / sqrt((double)D);
            mx = std::max(mx, s[m]);
        }
        double sum = 0;
        // Taking the largest score off before the exponential prevents overflow and cancels out in
        // the division by sum. Masked scores add nothing.
        for (double & e : s) sum += (e = std::isinf(e) ? 0 : exp(e - mx));
        for (int i = 0; i < D; ++i) {
            double o = 0;
            // The values are stored transposed, with M entries per output dimension, hence the
            // index i * M + m.
            for (int m = 0; m < M; ++m) o += s[m] / sum * vt[i * M + m];
            out[n * D + i] = o;
        }
    }
    return out;
}

TEST(V2Kernels, FlashAttentionAgainstTheUnfusedProduct) {
    struct Case {
        int M, N;
        bool masked;
    };
    for (ggml_v2_type t : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16}) {
        // The first case has three more keys than queries, which shifts the mask; the second has
        // no mask; the third is the plain triangle, where query 0 sees just key 0.
        for (const Case & c : {Case{5, 2, true}, Case{6, 3, false}, Case{6, 6, true}}) {
            const int D = 16;
            Ctx ctx(1 << 20);
            auto make = [&](int64_t ne0, int64_t ne1, unsigned seed, std::vector<float> & v) {
                v = random_values(ne0 * ne1, seed, -1, 1);
                // Rounding before the values are stored keeps the reference and the tensor on the
                // same numbers when the operands are halves.
                if (t == GGML_V2_TYPE_F16) for (float & e : v) e = hround(e);
                ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, t, ne0, ne1);
                for (int64_t i = 0; i < ne0 * ne1; ++i) ggml_v2_set_f32_1d(x, (int)i, v[i]);
                return x;
            };
            std::vector<float> qv, kv, vv;
            ggml_v2_tensor * q = make(D, c.N, 21, qv);
            ggml_v2_tensor * k = make(D, c.M, 22, kv);
            ggml_v2_tensor * v = make(c.M, D, 23, vv);
            ggml_v2_tensor * o = ggml_v2_flash_attn(ctx, q, k, v, c.masked);
            compute(ctx, o, 3);
            const std::vector<double> ref = attention_ref(qv, kv, vv, D, c.N, c.M, c.masked);
            // The reference works in double without intermediate rounding, so the tolerance has to
            // cover the kernel's lower precision.
            for (int i = 0; i < D * c.N; ++i) EXPECT_NEAR(values(o)[i], ref[i], 4e-3) << t << " " << c.M << " " << i;
        }
    }
}

// The fused operation stands for a product with b0, the bias b1, the gelu activation, a product
// with c0 and the bias c1. The matrices are halves and the two biases are floats.
TEST(V2Kernels, FlashFeedForwardAgainstTheUnfusedBlock) {
    const int D = 8, M = 12, N = 3;
    Ctx ctx(1 << 20);
    // Makes a half tensor and leaves the same rounded values in v for the reference.
    auto half_of = [&](int64_t ne0, int64_t ne1, unsigned seed, std::vector<float> & v) {
        v = random_values(ne0 * ne1, seed, -1, 1);
        for (float & e : v) e = hround(e);
        ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, ne0, ne1);
        for (int64_t i = 0; i < ne0 * ne1; ++i) ggml_v2_set_f32_1d(x, (int)i, v[i]);
        return x;
    };
    std::vector<float> av, b0v, c0v;
    ggml_v2_tensor * a = half_of(D, N, 31, av);
    ggml_v2_tensor * b0 = half_of(D, M, 32, b0v);
    ggml_v2_tensor * c0 = half_of(M, D, 33, c0v);
    const std::vector<float> b1v = random_values(M, 34), c1v = random_values(D, 35);
    ggml_v2_tensor * o = ggml_v2_flash_ff(ctx, a, b0, f32_tensor(ctx, {M}, b1v), c0, f32_tensor(ctx, {D}, c1v));
    compute(ctx, o, 2);
    for (int n = 0; n < N; ++n) {
        std::vector<double> h(M);
        for (int m = 0; m < M; ++m) {
            double s = b1v[m];
            for (int i = 0; i < D; ++i) s += av[n * D + i] * (double)b0v[m * D + i];
            // The activation is the formula from the element-wise table without its rounding to
            // half, so the final comparison allows a wider error of 0.02.
            h[m] = 0.5 * s * (1 + tanh(0.7978845608 * s * (1 + 0.044715 * s * s)));
        }
        for (int i = 0; i < D; ++i) {
            double o_ref = c1v[i];
            for (int m = 0; m < M; ++m) o_ref += c0v[i * M + m] * h[m];
            EXPECT_NEAR(values(o)[n * D + i], o_ref, 2e-2);
        }
    }
}

// ---- refusals ----

TEST(V2KernelsDeath, RefusedOperandsAndShapes) {
    // Each death statement runs in a child process, so an abort ends that child and the test goes
    // on to the next refusal.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx(1 << 20);
    ggml_v2_tensor * m = f32_tensor(ctx, {2, 3}, {0, 1, 2, 3, 4, 5});
    // The matrix has rows 0 to 2, so 3 is the first index out of range.
    ggml_v2_tensor * idx = ggml_v2_new_i32(ctx, 3);
    EXPECT_DEATH(compute(ctx, ggml_v2_get_rows(ctx, m, idx), 1), report("r >= 0 && r < src_rows"));
    // A float first operand accepts just float as the second. The reverse mix, half plus float, is
    // valid and is used in the half addition test.
    ggml_v2_tensor * h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 2, 3);
    EXPECT_DEATH(compute(ctx, ggml_v2_add(ctx, m, h), 2), report("src1->type == GGML_V2_TYPE_F32"));
    ggml_v2_tensor * i32 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 2, 3);
    EXPECT_DEATH(compute(ctx, ggml_v2_sqr(ctx, i32), 1), report("false"));
    EXPECT_DEATH(compute(ctx, ggml_v2_soft_max(ctx, i32), 1), report("false"));
    ggml_v2_tensor * k4 = f32_tensor(ctx, {4, 1, 1}, {1, 2, 3, 4});
    EXPECT_DEATH(compute(ctx, ggml_v2_conv_1d_1s(ctx, k4, f32_tensor(ctx, {4, 1}, {1, 1, 1, 1})), 1),
                 report("ne00 % 2 == 1"));
    // 6 is even, so it passes the parity check and is refused for exceeding the row length of 4.
    // The next case, 3, fits the row and is refused for being odd.
    EXPECT_DEATH(compute(ctx, ggml_v2_rope(ctx, f32_tensor(ctx, {4}, {1, 2, 3, 4}), 0, 6, 0), 1),
                 report("n_dims <= ne0"));
    EXPECT_DEATH(compute(ctx, ggml_v2_rope(ctx, f32_tensor(ctx, {4}, {1, 2, 3, 4}), 0, 3, 0), 1),
                 report("n_dims % 2 == 0"));
    ggml_v2_tensor * q = f32_tensor(ctx, {4, 2}, std::vector<float>(8, 0.0f));
    ggml_v2_tensor * fa = ggml_v2_flash_attn(ctx, q, q, f32_tensor(ctx, {2, 4}, std::vector<float>(8, 0.0f)), false);
    // The constructor takes a bool, so a bad mask flag can be produced just by writing into the
    // option tensor that holds it, after the node is made.
    ggml_v2_set_i32_1d(fa->opt[1], 0, 2);
    EXPECT_DEATH(compute(ctx, fa, 1), report("t == 0 || t == 1"));
    // SET one element past the end of dst.
    ggml_v2_tensor * big = f32_tensor(ctx, {4, 4}, std::vector<float>(16, 0.0f));
    ggml_v2_tensor * sm = f32_tensor(ctx, {2, 2}, {1, 2, 3, 4});
    // Offset 44 is element 11, so the last of the four elements would be number 16, at byte 64,
    // and the check asks for less than the tensor's 64 bytes. Offset 40 in the window test ends at
    // byte 60 and passes.
    EXPECT_DEATH(compute(ctx, ggml_v2_set(ctx, big, sm, 16, 64, 64, 44), 1),
                 report("offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 < ggml_v2_nbytes(dst)"));
}

TEST(V2KernelsDeath, EmptyQuantizeSlotsNameTheTypeAndTable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool saved = GetQuantsUnshuffled();
    // The test needs the unshuffled table, where the q4_2 entries these operations want are empty.
    // The switch is set before any node is computed, since that is when the table is looked up.
    SetQuantsUnshuffled(true);
    Ctx ctx(1 << 20);
    ggml_v2_tensor * q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 32, 2);
    memset(q->data, 0, ggml_v2_nbytes(q));
    ggml_v2_tensor * x = f32_tensor(ctx, {32, 2}, std::vector<float>(64, 0.0f));
    EXPECT_DEATH(compute(ctx, ggml_v2_add(ctx, q, x), 2), "GGML_V2_ASSERT: .*q4_2.*");
    // Row 0 is a valid index and the shapes in the other two cases match as well, so the abort
    // comes from the missing table entry. The pattern asks for the type's name in the message.
    EXPECT_DEATH(compute(ctx, ggml_v2_get_rows(ctx, q, ggml_v2_new_i32(ctx, 0)), 1), "GGML_V2_ASSERT: .*q4_2.*");
    EXPECT_DEATH(compute(ctx, ggml_v2_mul_mat(ctx, q, x), 2), "GGML_V2_ASSERT: .*q4_2.*");
    SetQuantsUnshuffled(saved);
}

}  // namespace
