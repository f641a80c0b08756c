// The v1 convolutions and the fused attention and feed-forward kernels, against worked values and
// against the same computation composed from the library's plain operations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/fp16.h"
#include "v1_test.h"

using namespace v1test;

namespace {

using T = ggml_v1_tensor;

// The generator starts afresh from the seed on each call, so one seed gives the same values again
// and different seeds keep the operands of a test distinct.
std::vector<float> seeded(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & e : v) e = u(rng);
    return v;
}

// Gives the value an F16 tensor really holds for f, so that references worked out in single
// precision start from the same rounded numbers as the kernel.
float round_half(float f) { return lectern::core::fp16_to_fp32(lectern::core::fp32_to_fp16(f)); }

// Copies v in storage order, ne0 running fastest, and converts each element when the tensor is
// F16. v must not hold more than ne0 * ne1 * ne2 values, since the loop is bounded by v alone.
T * make(ggml_v1_context * ctx, ggml_v1_type type, int ne0, int ne1, int ne2, const std::vector<float> & v) {
    T * t = ggml_v1_new_tensor_3d(ctx, type, ne0, ne1, ne2);
    for (size_t i = 0; i < v.size(); ++i) {
        if (type == GGML_V1_TYPE_F16) static_cast<uint16_t *>(t->data)[i] = lectern::core::fp32_to_fp16(v[i]);
        else static_cast<float *>(t->data)[i] = v[i];
    }
    return t;
}

// The thread count has to be set between building and computing, because the compute call plans
// its tasks from it. The graph is freed on return; the results stay in t->data, which the callers
// read afterwards.
void compute(ggml_v1_context * ctx, T * t, int threads) {
    auto g = std::make_unique<ggml_v1_cgraph>(ggml_v1_build_forward(t));
    g->n_threads = threads;
    ggml_v1_graph_compute(ctx, g.get());
}

const float * data(const T * t) { return static_cast<const float *>(t->data); }

}  // namespace

TEST(V1Conv, WorkedValues) {
    for (ggml_v1_type type : {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16}) {
        Ctx ctx(1 << 20);
        T * w = make(ctx, type, 3, 1, 1, {1, 1, 1});
        T * x = make(ctx, GGML_V1_TYPE_F32, 3, 1, 1, {1, 2, 3});
        T * y1 = ggml_v1_conv_1d_1s(ctx, w, x);
        compute(ctx, y1, 2);
        ASSERT_EQ(y1->ne[0], 3);
        // With zeros beyond both ends, the three taps of 1 give 0+1+2 = 3, 1+2+3 = 6 and 2+3+0 =
        // 5.
        EXPECT_EQ(std::vector<float>(data(y1), data(y1) + 3), (std::vector<float>{3, 6, 5})) << type;
        T * y2 = ggml_v1_conv_1d_2s(ctx, w, x);
        compute(ctx, y2, 3);
        // Stride 2 halves the length rounding down, 3 / 2 = 1, and the one output is centred on
        // the first sample: 0+1+2 = 3.
        ASSERT_EQ(y2->ne[0], 1);
        EXPECT_EQ(data(y2)[0], 3.0f) << type;
    }
}

// Several channels and outputs, odd taps, more tasks than outputs: a same-length cross-correlation
// centred on the middle tap.
TEST(V1Conv, ChannelsAgainstReference) {
    // The odd length makes the halving round down, and five taps reach two samples past each end
    // of the signal, so the padding is exercised on both sides.
    const int K = 5, C = 3, O = 4, L = 11;
    for (ggml_v1_type type : {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16}) {
        for (int stride : {1, 2}) {
            for (int threads : {1, 6}) {
                Ctx ctx(1 << 20);
                std::vector<float> wv = seeded((size_t)K * C * O, 1), xv = seeded((size_t)L * C, 2);
                // Rounding the weights first leaves the reference below with exactly the values
                // that the F16 tensor stores.
                if (type == GGML_V1_TYPE_F16) {
                    for (float & e : wv) e = round_half(e);
                }
                T * w = make(ctx, type, K, C, O, wv);
                T * x = make(ctx, GGML_V1_TYPE_F32, L, C, 1, xv);
                T * y = stride == 1 ? ggml_v1_conv_1d_1s(ctx, w, x) : ggml_v1_conv_1d_2s(ctx, w, x);
                compute(ctx, y, threads);
                // For L = 11 the stride of 2 gives 5 outputs, centred on samples 0, 2, 4, 6 and 8.
                const int n_out = stride == 1 ? L : L / 2;
                ASSERT_EQ(y->ne[0], n_out);
                for (int o = 0; o < O; ++o)
                    for (int j = 0; j < n_out; ++j) {
                        const int i = j * stride;
                        double want = 0.0;
                        for (int c = 0; c < C; ++c)
                            for (int t = 0; t < K; ++t) {
                                // K / 2 = 2, so taps 0 to 4 read samples i-2 to i+2. At i = 0 the
                                // first two fall at -2 and -1 and are skipped, which equals
                                // padding with zeros.
                                const int p = i + t - K / 2;
                                if (p < 0 || p >= L) continue;
                                float xs = xv[(size_t)c * L + p];
                                // The signal tensor is F32 for both weight types, but the F16
                                // kernel works on halves of it, so the reference has to round each
                                // sample as well.
                                if (type == GGML_V1_TYPE_F16) xs = round_half(xs);
                                // Weights are laid out tap first, then channel, then output: with
                                // K = 5 and C = 3, output 1, channel 2, tap 0 is at (1 * 3 + 2) *
                                // 5 = 25.
                                want += (double)wv[((size_t)o * C + c) * K + t] * xs;
                            }
                        EXPECT_NEAR(data(y)[o * n_out + j], want, 1e-5) << type << " " << stride << " " << o << "," << j;
                    }
            }
        }
    }
}

// The fused attention against scale, mask, soft-max and the two products composed, with the
// fused kernel's inputs rounded to half for the f16 variant.
TEST(V1FlashAttn, MatchesComposedGraph) {
    struct Case {
        int D, N, M, heads;
        bool masked;
    };
    // The cases cover one and two heads, a single query row, and row lengths of 8 and 40 that are
    // not multiples of 16. N = M = 4 leaves no earlier keys, so there the mask is a plain
    // triangle.
    for (const Case & c : {Case{16, 2, 5, 1, true}, Case{16, 2, 5, 2, false}, Case{32, 3, 7, 2, true},
                           Case{8, 4, 4, 1, true}, Case{40, 1, 9, 1, false}}) {
        for (ggml_v1_type type : {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16}) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << "D " << c.D << " N " << c.N << " M " << c.M << " masked "
                                                << c.masked << " type " << type << " threads " << threads);
                Ctx ctx(4 << 20);
                std::vector<float> qv = seeded((size_t)c.D * c.N * c.heads, 1);
                std::vector<float> kv = seeded((size_t)c.D * c.M * c.heads, 2);
                // The values are stored transposed, with the M keys running fastest, so that one
                // row holds a single feature across all keys and can be multiplied directly with a
                // row of attention weights.
                std::vector<float> vv = seeded((size_t)c.M * c.D * c.heads, 3);
                if (type == GGML_V1_TYPE_F16) {
                    // The rounding happens before either graph is built, so the F32 copies made
                    // for the composed graph start from the same numbers as the F16 inputs.
                    for (auto * v : {&qv, &kv, &vv})
                        for (float & e : *v) e = round_half(e);
                }
                T * q = make(ctx, type, c.D, c.N, c.heads, qv);
                T * k = make(ctx, type, c.D, c.M, c.heads, kv);
                T * v = make(ctx, type, c.M, c.D, c.heads, vv);
                T * fused = ggml_v1_flash_attn(ctx, q, k, v, c.masked);
                compute(ctx, fused, threads);

                T * q32 = make(ctx, GGML_V1_TYPE_F32, c.D, c.N, c.heads, qv);
                T * k32 = make(ctx, GGML_V1_TYPE_F32, c.D, c.M, c.heads, kv);
                T * v32 = make(ctx, GGML_V1_TYPE_F32, c.M, c.D, c.heads, vv);
                // The product has M scores for each of the N query rows. The factor is 1 /
                // sqrt(D), for example 0.25 at D = 16.
                T * kq = ggml_v1_scale(ctx, ggml_v1_mul_mat(ctx, k32, q32), ggml_v1_new_f32(ctx, 1.0f / std::sqrt((float)c.D)));
                // M - N is the number of keys that come before the first query. With N = 2 and M =
                // 5 it is 3, so row 0 keeps keys 0 to 3 and row 1 keeps all five. The mask must
                // precede the soft-max, which turns minus infinity into weight 0.
                if (c.masked) kq = ggml_v1_diag_mask_inf(ctx, kq, c.M - c.N);
                // The [M, D] values times the [M, N] weights give [D, N], the layout of the fused
                // result, so the two can be compared element by element.
                T * ref = ggml_v1_mul_mat(ctx, v32, ggml_v1_soft_max(ctx, kq));
                compute(ctx, ref, 1);

                ASSERT_EQ(ggml_v1_nelements(fused), ggml_v1_nelements(ref));
                for (int i = 0; i < ggml_v1_nelements(ref); ++i) {
                    EXPECT_NEAR(data(fused)[i], data(ref)[i], 5e-3) << i;
                }
            }
        }
    }
}

// With masking, query row r of N sees keys 0 .. P + r: a value row that is 1 only at key P + 1
// shows up in row 1 and not in row 0.
TEST(V1FlashAttn, MaskHidesLaterKeys) {
    Ctx ctx(1 << 20);
    const int D = 4, N = 2, M = 5;
    // Zero queries and keys make every score equal, so the soft-max spreads its weight evenly over
    // the keys that the mask leaves visible and the expected outputs can be worked out by hand.
    T * q = make(ctx, GGML_V1_TYPE_F32, D, N, 1, std::vector<float>(D * N, 0.0f));
    T * k = make(ctx, GGML_V1_TYPE_F32, D, M, 1, std::vector<float>(D * M, 0.0f));
    std::vector<float> vv(M * D, 0.0f);
    // P is M - N = 3 here, so key 4 is the first one hidden from row 0. The values have M running
    // fastest, hence the step of M between features.
    for (int c = 0; c < D; ++c) vv[c * M + 4] = 1.0f;  // feature c of key 4
    T * v = make(ctx, GGML_V1_TYPE_F32, M, D, 1, vv);
    T * y = ggml_v1_flash_attn(ctx, q, k, v, true);
    compute(ctx, y, 2);
    // The comparison is exact because a masked key must have weight 0, not merely a small one.
    // Index D in the next check is the first feature of row 1.
    EXPECT_EQ(data(y)[0], 0.0f);              // row 0: keys 0..3, uniform
    EXPECT_NEAR(data(y)[D], 1.0f / 5, 1e-6);  // row 1: keys 0..4, uniform
}

// Identity weights and zero biases: each output is GELU of the input rounded through halves.
TEST(V1FlashFF, IdentityGivesGeluInHalves) {
    Ctx ctx(1 << 20);
    const int D = 32, rows = 3;
    // An identity matrix passes each input through unchanged, since all other terms of the product
    // are zero, which isolates the rounding and the activation.
    std::vector<float> av = seeded((size_t)D * rows, 4), eye(D * D, 0.0f);
    for (int i = 0; i < D; ++i) eye[i * D + i] = 1.0f;
    T * a = make(ctx, GGML_V1_TYPE_F16, D, rows, 1, av);
    T * b0 = make(ctx, GGML_V1_TYPE_F16, D, D, 1, eye);
    T * b1 = make(ctx, GGML_V1_TYPE_F32, D, 1, 1, std::vector<float>(D, 0.0f));
    T * c0 = make(ctx, GGML_V1_TYPE_F16, D, D, 1, eye);
    T * c1 = make(ctx, GGML_V1_TYPE_F32, D, 1, 1, std::vector<float>(D, 0.0f));
    T * y = ggml_v1_flash_ff(ctx, a, b0, b1, c0, c1);
    compute(ctx, y, 2);
    for (int i = 0; i < D * rows; ++i) {
        const uint16_t h = lectern::core::fp32_to_fp16(av[i]);
        // The table is indexed by the bit pattern of the half, not by its numeric value, and its
        // entries are halves too. Exact equality can therefore be asked for below.
        const float want = lectern::core::fp16_to_fp32(lectern::v1::table_gelu_f16[h]);
        EXPECT_EQ(data(y)[i], want) << i;
    }
}

// A kernel of two taps has no middle tap to centre on, so the convolution must stop on its own
// check instead of returning a shifted result.
TEST(V1FusedDeath, Checks) {
    // This style runs the death statement in a freshly started process instead of a plain fork,
    // which matters when the process may have had other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            T * w = ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, 2, 1, 1);
            T * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 1);
            compute(ctx, ggml_v1_conv_1d_1s(ctx, w, x), 1);
        },
        report("ne00 % 2 == 1"));
}
