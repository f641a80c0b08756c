// ADD, ADD1, SUB, MUL and DIV against plain scalar loops (single IEEE operations, no contraction),
// on several thread counts.
#include <cmath>

#include "compute_util.h"

namespace {

using ct::Ctx;
using ct::get;
using ct::node;
using ct::t4;

// Runs the element-wise kernels through small graphs and compares their elements with the same
// operation done on plain floats. A test makes its operands in a Ctx, fills them, ties an
// operation to a destination with node, and reads the result with get once compute has succeeded.
// Shape carries the four extents of a tensor for the broadcast test, which runs each pairing on
// three thread counts and demands identical bytes. The last test covers operands that the kernels
// refuse by aborting.
struct Shape {
    int64_t n[4];
};

// Each case is a single float operation, so it rounds just as a kernel doing the same operation
// must; an operation not listed gives NaN.
float apply(ggml_op op, float a, float b) {
    switch (op) {
        case GGML_OP_ADD: return a + b;
        case GGML_OP_SUB: return a - b;
        case GGML_OP_MUL: return a * b;
        case GGML_OP_DIV: return a / b;
        default: return NAN;
    }
}

TEST(KernelBinary, BroadcastMatchesScalarOnAnyThreadCount) {
    const Shape a_shapes[] = {{{37, 7, 3, 2}}, {{64, 3, 1, 1}}, {{4096, 7, 1, 1}}};
    // Row s belongs to a_shapes[s], and every extent divides the matching one of a, as repetition
    // needs: 16 goes four times into 64, 2048 twice into 4096.
    const Shape b_shapes[][3] = {
        {{{37, 1, 1, 1}}, {{37, 7, 1, 2}}, {{37, 1, 3, 1}}},
        {{{16, 1, 1, 1}}, {{64, 3, 1, 1}}, {{1, 3, 1, 1}}},  // segments of 16, same shape, one per row
        {{{4096, 1, 1, 1}}, {{2048, 1, 1, 1}}, {{4096, 7, 1, 1}}},
    };
    for (ggml_op op : {GGML_OP_ADD, GGML_OP_MUL, GGML_OP_DIV}) {
        for (int s = 0; s < 3; ++s) {
            for (const Shape & bs : b_shapes[s]) {
                Ctx ctx;
                const Shape & as = a_shapes[s];
                ggml_tensor * a = t4(ctx, GGML_TYPE_F32, as.n[0], as.n[1], as.n[2], as.n[3]);
                ggml_tensor * b = t4(ctx, GGML_TYPE_F32, bs.n[0], bs.n[1], bs.n[2], bs.n[3]);
                ct::fill_uniform(a, 1);
                ct::fill_uniform(b, 2, 0.5f, 2.0f);
                ggml_tensor * d = node(ctx, op, t4(ctx, GGML_TYPE_F32, as.n[0], as.n[1], as.n[2], as.n[3]), a, b);
                ct::Graph g{d};
                std::vector<uint8_t> first;
                // The one-thread bytes are the reference. The shapes of 3 and 7 rows have fewer
                // rows than 16 threads, so a split by rows leaves some threads without work.
                for (int nt : {1, 3, 16}) {
                    ASSERT_EQ(ct::compute(g, nt), GGML_EXIT_SUCCESS);
                    if (first.empty()) {
                        first = ct::bytes(d);
                    } else {
                        ASSERT_EQ(first, ct::bytes(d)) << ggml_op_name(op) << " threads " << nt;
                    }
                }
                for (int64_t i3 = 0; i3 < as.n[3]; ++i3)
                    for (int64_t i2 = 0; i2 < as.n[2]; ++i2)
                        for (int64_t i1 = 0; i1 < as.n[1]; ++i1)
                            for (int64_t i0 = 0; i0 < as.n[0]; ++i0) {
                                // An index into b wraps at its extent: with 16 values, i0 = 20
                                // reads b at 4.
                                const float want = apply(op, get(a, i0, i1, i2, i3),
                                                         get(b, i0 % bs.n[0], i1 % bs.n[1], i2 % bs.n[2], i3 % bs.n[3]));
                                // Comparing bit patterns tells -0 from +0, which float equality
                                // does not.
                                ASSERT_EQ(ct::bits(get(d, i0, i1, i2, i3)), ct::bits(want))
                                    << ggml_op_name(op) << " at " << i0 << "," << i1 << "," << i2 << "," << i3;
                            }
            }
        }
    }
}

TEST(KernelBinary, StridedSrc1AndSub) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 8, 3);
    ggml_tensor * store = t4(ctx, GGML_TYPE_F32, 16, 3);
    ct::fill_uniform(a, 3);
    ct::fill_uniform(store, 4);
    // A view of every second float of each row.
    ggml_tensor * b = t4(ctx, GGML_TYPE_F32, 8, 3);
    // b is pointed at store with strides of its own: 8 bytes skip one float, 64 is a full store
    // row of 16 floats, and 192 is three rows. Element (3, 1) lies at 3 * 8 + 64 = 88 bytes, which
    // is store (6, 1).
    b->data = store->data;
    b->nb[0] = 8;
    b->nb[1] = 64;
    b->nb[2] = b->nb[3] = 192;
    ggml_tensor * add = node(ctx, GGML_OP_ADD, t4(ctx, GGML_TYPE_F32, 8, 3), a, b);
    ggml_tensor * sub = node(ctx, GGML_OP_SUB, t4(ctx, GGML_TYPE_F32, 8, 3), a, b);
    ct::Graph g{add, sub};
    ASSERT_EQ(ct::compute(g, 2), GGML_EXIT_SUCCESS);
    for (int i1 = 0; i1 < 3; ++i1)
        for (int i0 = 0; i0 < 8; ++i0) {
            const float bv = get(store, 2 * i0, i1);
            EXPECT_EQ(get(add, i0, i1), get(a, i0, i1) + bv);
            EXPECT_EQ(get(sub, i0, i1), get(a, i0, i1) - bv);
        }
}

TEST(KernelBinary, HalfPrecisionForms) {
    Ctx ctx;
    // 19 is no multiple of 4, 8 or 16, so a loop over vectors of such a width leaves a remainder.
    const int n = 19;
    ggml_tensor * h0 = t4(ctx, GGML_TYPE_F16, n, 2);
    ggml_tensor * h1 = t4(ctx, GGML_TYPE_F16, n, 2);
    ggml_tensor * f1 = t4(ctx, GGML_TYPE_F32, n, 2);
    ct::fill_uniform(h0, 5);
    ct::fill_uniform(h1, 6);
    ct::fill_uniform(f1, 7);
    // 1 + 2^-11 is a tie between 1 and the next half; nearest-even gives 1.
    static_cast<ggml_fp16_t *>(h0->data)[0] = ggml_fp32_to_fp16(1.0f);
    // Set after the fills, which would overwrite it. The exact sum fits a float but not a half, so
    // element 0 shows that the destination type decides the rounding.
    static_cast<float *>(f1->data)[0] = std::ldexp(1.0f, -11);
    ggml_tensor * hh = node(ctx, GGML_OP_ADD, t4(ctx, GGML_TYPE_F16, n, 2), h0, h1);
    ggml_tensor * hf_h = node(ctx, GGML_OP_ADD, t4(ctx, GGML_TYPE_F16, n, 2), h0, f1);
    ggml_tensor * hf_f = node(ctx, GGML_OP_ADD, t4(ctx, GGML_TYPE_F32, n, 2), h0, f1);
    ggml_tensor * s16 = t4(ctx, GGML_TYPE_F16, 1);
    *static_cast<ggml_fp16_t *>(s16->data) = ggml_fp32_to_fp16(0.375f);
    // 0.1 has no exact half value, so a kernel that rounded the scalar to half before adding could
    // differ from x + 0.1f; 0.375 is exact in both types.
    ggml_tensor * s32 = t4(ctx, GGML_TYPE_F32, 1);
    *static_cast<float *>(s32->data) = 0.1f;
    ggml_tensor * a1h = node(ctx, GGML_OP_ADD1, t4(ctx, GGML_TYPE_F16, n, 2), h0, s16);
    ggml_tensor * a1f = node(ctx, GGML_OP_ADD1, t4(ctx, GGML_TYPE_F16, n, 2), h0, s32);
    ggml_tensor * f0 = t4(ctx, GGML_TYPE_F32, n, 2);
    ct::fill_uniform(f0, 8);
    ggml_tensor * a1 = node(ctx, GGML_OP_ADD1, t4(ctx, GGML_TYPE_F32, n, 2), f0, s32);
    ct::Graph g{hh, hf_h, hf_f, a1h, a1f, a1};
    ASSERT_EQ(ct::compute(g, 3), GGML_EXIT_SUCCESS);
    EXPECT_EQ(get(hf_h, 0, 0), 1.0f);
    EXPECT_EQ(get(hf_f, 0, 0), 1.0f + std::ldexp(1.0f, -11));
    for (int i1 = 0; i1 < 2; ++i1)
        for (int i0 = 0; i0 < n; ++i0) {
            const float x = get(h0, i0, i1);
            // The sum is formed in single precision and rounded to half once, for the store.
            EXPECT_EQ(get(hh, i0, i1), ggml_fp16_to_fp32(ggml_fp32_to_fp16(x + get(h1, i0, i1))));
            EXPECT_EQ(get(hf_h, i0, i1), ggml_fp16_to_fp32(ggml_fp32_to_fp16(x + get(f1, i0, i1))));
            EXPECT_EQ(get(hf_f, i0, i1), x + get(f1, i0, i1));
            EXPECT_EQ(get(a1h, i0, i1), ggml_fp16_to_fp32(ggml_fp32_to_fp16(x + 0.375f)));
            EXPECT_EQ(get(a1f, i0, i1), ggml_fp16_to_fp32(ggml_fp32_to_fp16(x + 0.1f)));
            EXPECT_EQ(get(a1, i0, i1), get(f0, i0, i1) + 0.1f);
        }
}

TEST(KernelBinary, DivisionByZero) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 2);
    ggml_tensor * b = t4(ctx, GGML_TYPE_F32, 2);
    float * pa = static_cast<float *>(a->data);
    float * pb = static_cast<float *>(b->data);
    pa[0] = 1.0f, pa[1] = 0.0f, pb[0] = 0.0f, pb[1] = 0.0f;
    ggml_tensor * d = node(ctx, GGML_OP_DIV, t4(ctx, GGML_TYPE_F32, 2), a, b);
    ct::Graph g{d};
    ASSERT_EQ(ct::compute(g, 1), GGML_EXIT_SUCCESS);
    // By IEEE rules 1 / 0 is infinity and 0 / 0 is NaN, which equals nothing, itself included, and
    // so needs isnan.
    EXPECT_EQ(get(d, 0), INFINITY);
    EXPECT_TRUE(std::isnan(get(d, 1)));
}

TEST(KernelBinary, QuantizedAdd) {
    const ggml_type_traits_t tq = ggml_internal_get_type_traits(GGML_TYPE_Q4_0);
    if (!tq.to_float || !tq.from_float) GTEST_SKIP() << "q4_0 converters not registered";
    Ctx ctx;
    ggml_tensor * src = t4(ctx, GGML_TYPE_F32, 64, 3);
    ct::fill_uniform(src, 9);
    ggml_tensor * q = t4(ctx, GGML_TYPE_Q4_0, 64, 3);
    // Rows are converted one at a time and placed by nb[1], the byte length of a quantized row; 64
    // values make two blocks of 32.
    for (int r = 0; r < 3; ++r)
        tq.from_float(static_cast<float *>(src->data) + 64 * r, static_cast<char *>(q->data) + r * q->nb[1], 64);
    ggml_tensor * b = t4(ctx, GGML_TYPE_F32, 64, 3);
    ct::fill_uniform(b, 10);
    ggml_tensor * to_f32 = node(ctx, GGML_OP_ADD, t4(ctx, GGML_TYPE_F32, 64, 3), q, b);
    ggml_tensor * to_q = node(ctx, GGML_OP_ADD, t4(ctx, GGML_TYPE_Q4_0, 64, 3), q, b);
    ct::Graph g{to_f32, to_q};
    ASSERT_EQ(ct::compute(g, 2), GGML_EXIT_SUCCESS);
    std::vector<float> deq(64), sum(64);
    std::vector<uint8_t> requant(q->nb[1]);
    for (int r = 0; r < 3; ++r) {
        tq.to_float(static_cast<char *>(q->data) + r * q->nb[1], deq.data(), 64);
        for (int k = 0; k < 64; ++k) {
            // The reference adds to the dequantized row and not to src, because the kernel sees
            // only what survived quantization.
            sum[k] = deq[k] + get(b, k, r);
            EXPECT_EQ(get(to_f32, k, r), sum[k]);
        }
        // The same converter given the same float sums must reproduce the stored bytes exactly.
        tq.from_float(sum.data(), requant.data(), 64);
        EXPECT_EQ(0, memcmp(requant.data(), static_cast<char *>(to_q->data) + r * to_q->nb[1], requant.size()));
    }
}

TEST(KernelBinaryDeath, RefusedOperands) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 8, 2);
    ggml_tensor * h = t4(ctx, GGML_TYPE_F16, 8, 2);
    ggml_tensor * two = t4(ctx, GGML_TYPE_F32, 2);
    // The destination takes its type and shape from s0, so it adds no mismatch of its own to the
    // operands under test.
    auto run = [&](ggml_op op, ggml_tensor * s0, ggml_tensor * s1) {
        ct::Graph g{node(ctx, op, t4(ctx, s0->type, s0->ne[0], s0->ne[1]), s0, s1)};
        ct::compute(g, 1);
    };
    EXPECT_DEATH(run(GGML_OP_MUL, a, h), "src1->type == GGML_TYPE_F32 && \"only f32 src1 supported for now\"");
    // Parentheses are escaped because the expected text is a regular expression.
    EXPECT_DEATH(run(GGML_OP_ADD1, a, two), "ggml_is_scalar\\(src1\\)");
    // F32 kernels read src1 as floats: a half-precision src1 is refused.
    EXPECT_DEATH(run(GGML_OP_ADD, a, h), "GGML_ASSERT: ggml:[0-9]+: false");
    EXPECT_DEATH(run(GGML_OP_SUB, a, h), "GGML_ASSERT: ggml:[0-9]+: false");
    EXPECT_DEATH(run(GGML_OP_DIV, a, h), "GGML_ASSERT: ggml:[0-9]+: false");
    EXPECT_DEATH(run(GGML_OP_ADD, t4(ctx, GGML_TYPE_I32, 8, 2), a), "GGML_ASSERT: ggml:[0-9]+: false");
    // 3 does not divide 8, so src1 cannot be repeated over src0.
    EXPECT_DEATH(run(GGML_OP_ADD, a, t4(ctx, GGML_TYPE_F32, 3, 2)), "ggml_can_repeat\\(src1, src0\\)");
    // ADD1 on a type without a quantizer names the type.
    EXPECT_DEATH(run(GGML_OP_ADD1, t4(ctx, GGML_TYPE_Q8_1, 32, 2), t4(ctx, GGML_TYPE_F32, 1)), "q8_1");
}

}  // namespace
