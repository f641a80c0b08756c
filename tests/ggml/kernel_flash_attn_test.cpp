// Fused attention against the unfused mask, soft-max and product (in double), the fused
// feed-forward block, and the attention gradient against finite differences.
#include "ggml.h"
#include "kernel_harness.h"

using namespace kt;

namespace {

using lectern::core::fp16_to_fp32;
using lectern::core::fp32_to_fp16;

// D is the length of one head's vectors, N the number of queries, M the number of keys, and B the
// batch count. Hq and Hk count query heads and key/value heads separately, so that several query
// heads can share one key head.
struct Shape {
    int D, N, M, Hq, Hk, B;
};

// Reads by flat index, so the tensor has to be packed. Every type other than f32 is read as half
// precision, so no other type may be passed in.
float val(const ggml_tensor * t, int64_t i) {
    return t->type == GGML_TYPE_F32 ? static_cast<const float *>(t->data)[i]
                                    : fp16_to_fp32(static_cast<const ggml_fp16_t *>(t->data)[i]);
}

// Unfused attention in double: scores q.k / sqrt(D), causal mask keys > P + n, soft-max, times v.
std::vector<double> attention_ref(const Shape & s, const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v,
                                  bool masked) {
    // Keys that lie before the first query's own position. With N = 3 and M = 5, P is 2: masked
    // query 0 sees keys 0 to 2 and query 2 sees all five.
    const int P = s.M - s.N;
    std::vector<double> out((size_t)s.D * s.N * s.Hq * s.B);
    for (int b = 0; b < s.B; ++b)
        for (int hq = 0; hq < s.Hq; ++hq)
            for (int n = 0; n < s.N; ++n) {
                // Query heads take key heads in turn: with Hq = 4 and Hk = 2, heads 0, 1, 2, 3
                // read key heads 0, 1, 0, 1.
                const int hk = hq % s.Hk;
                std::vector<double> sc(s.M);
                // Tracks the largest visible score only. While P >= 0, key 0 is visible to each
                // query, so this ends up finite for finite operands.
                double mx = -INFINITY;
                for (int m = 0; m < s.M; ++m) {
                    if (masked && m > P + n) {
                        sc[m] = -INFINITY;
                        continue;
                    }
                    double dot = 0;
                    for (int i = 0; i < s.D; ++i)
                        dot += (double)val(q, ((b * s.Hq + hq) * s.N + n) * s.D + i) *
                               val(k, ((b * s.Hk + hk) * s.M + m) * s.D + i);
                    sc[m] = dot / std::sqrt((double)s.D);
                    mx = std::max(mx, sc[m]);
                }
                double sum = 0;
                for (int m = 0; m < s.M; ++m) {
                    // Subtracting the maximum makes the largest term exp(0) = 1, so nothing
                    // overflows and the sum is at least 1 when it divides below. Hidden keys get a
                    // weight of exactly 0.
                    sc[m] = sc[m] == -INFINITY ? 0.0 : std::exp(sc[m] - mx);
                    sum += sc[m];
                }
                for (int c = 0; c < s.D; ++c) {
                    double acc = 0;
                    // v is stored transposed relative to k: its rows run over the M keys, one row
                    // per channel c, so the index is c * M + m rather than m * D + c.
                    for (int m = 0; m < s.M; ++m) acc += sc[m] / sum * val(v, ((b * s.Hk + hk) * s.D + c) * s.M + m);
                    out[((b * s.Hq + hq) * s.N + n) * s.D + c] = acc;
                }
            }
    return out;
}

struct AttnCase {
    Shape s;
    bool masked;
    ggml_type type;
    int nth;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter of
// a failing case in readable form instead of as raw bytes.
void PrintTo(const AttnCase & c, std::ostream * os) {
    *os << "D" << c.s.D << " N" << c.s.N << " M" << c.s.M << " Hq" << c.s.Hq << " Hk" << c.s.Hk << " B" << c.s.B
        << (c.masked ? " masked" : "") << (c.type == GGML_TYPE_F16 ? " f16" : " f32") << " nth" << c.nth;
}

class KernelFlashAttn : public ::testing::TestWithParam<AttnCase> {};

TEST_P(KernelFlashAttn, EqualsUnfusedAttention) {
    const AttnCase c = GetParam();
    const Shape s = c.s;
    Pool pool;
    ggml_tensor * q = pool.make(c.type, {s.D, s.N, s.Hq, s.B});
    ggml_tensor * k = pool.make(c.type, {s.D, s.M, s.Hk, s.B});
    ggml_tensor * v = pool.make(c.type, {s.M, s.D, s.Hk, s.B});
    fill_random(q, 81, -1.5f, 1.5f);
    fill_random(k, 82, -1.5f, 1.5f);
    fill_random(v, 83);
    ggml_tensor * d = pool.node(GGML_OP_FLASH_ATTN, GGML_TYPE_F32, {s.D, s.N, s.Hq, s.B}, {q, k, v});
    d->op_params[0] = c.masked ? 1 : 0;
    // M rounded up to a multiple of 4, as the work buffer is sized from the padded row: 5 and 7
    // both become 8, while 4 stays 4.
    const int Mup = (s.M + 3) / 4 * 4;
    // Each thread is given 2 * Mup + 16 floats, and the final factor 4 turns floats into bytes.
    // For M = 5 on 3 threads that is 32 * 3 * 4 = 384 bytes.
    run_bytes(ggml_cpu_flash_attn, d, c.nth, (size_t)(2 * Mup + 16) * c.nth * 4);
    const auto want = attention_ref(s, q, k, v, c.masked);
    // f32: expf and f32 probabilities; f16: half exponentials and half probabilities.
    const double tol = c.type == GGML_TYPE_F32 ? 2e-6 : 4e-3;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(f32(d)[i], want[i], tol) << i;
}

// The cases mix P = 0 (N = M = 4) with P > 0, shared with unshared key heads, and head sizes that
// are multiples of 8 with an odd one, 33. The type applies to q, k and v; the result is f32 in all
// of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelFlashAttn,
    ::testing::Values(AttnCase{{8, 1, 3, 1, 1, 1}, false, GGML_TYPE_F32, 1},
                      AttnCase{{40, 3, 5, 4, 2, 2}, true, GGML_TYPE_F32, 3},
                      AttnCase{{40, 3, 5, 4, 2, 2}, false, GGML_TYPE_F32, 7},
                      AttnCase{{64, 4, 4, 32, 8, 1}, true, GGML_TYPE_F32, 4},
                      AttnCase{{40, 3, 5, 4, 2, 2}, true, GGML_TYPE_F16, 2},   // M odd
                      AttnCase{{32, 3, 6, 2, 1, 2}, true, GGML_TYPE_F16, 3},   // M even
                      AttnCase{{33, 2, 7, 2, 2, 1}, false, GGML_TYPE_F16, 1}));

// Exact equality is possible here because a single visible key gets probability 1 and the others
// 0, so no rounding enters the first row.
TEST(KernelFlashAttnKnown, CausalFirstRowIsFirstValueAndShapeChecks) {
    Pool pool;
    const int D = 4, N = 3;
    ggml_tensor * q = pool.make(GGML_TYPE_F32, {D, N});
    ggml_tensor * k = pool.make(GGML_TYPE_F32, {D, N});
    ggml_tensor * v = pool.make(GGML_TYPE_F32, {N, D});
    fill_random(q, 84);
    fill_random(k, 85);
    fill_random(v, 86);
    ggml_tensor * d = pool.node(GGML_OP_FLASH_ATTN, GGML_TYPE_F32, {D, N}, {q, k, v});
    d->op_params[0] = 1;
    run_bytes(ggml_cpu_flash_attn, d, 1, 1024);
    for (int c = 0; c < D; ++c) EXPECT_EQ(f32(d)[c], f32(v)[c * N]);  // P = 0: row 0 sees key 0 only

    // Two keys against three queries make P = 2 - 3 = -1, which the kernel must refuse.
    ggml_tensor * kshort = pool.make(GGML_TYPE_F32, {D, N - 1});
    ggml_tensor * bad = pool.node(GGML_OP_FLASH_ATTN, GGML_TYPE_F32, {D, N}, {q, kshort, v});
    EXPECT_DEATH(run_bytes(ggml_cpu_flash_attn, bad, 1, 1024), assert_re("P >= 0"));
    // EXPECT_DEATH runs its statement in a child process, so d is still usable here after the
    // abort above. Only the mask flag changes, to a value that is neither 0 nor 1.
    d->op_params[0] = 2;
    EXPECT_DEATH(run_bytes(ggml_cpu_flash_attn, d, 1, 1024), assert_re("t == 0 || t == 1"));
}

TEST(KernelFlashFF, EqualsGeluFeedForward) {
    const int D = 24, M = 40, N = 3, H = 2;
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F16, {D, N, H});
    ggml_tensor * b0 = pool.make(GGML_TYPE_F16, {D, M, H});
    // The biases b1 (M values) and c1 (D values) have no head dimension: the same ones serve every
    // row and head, while the weights b0 and c0 differ per head.
    ggml_tensor * b1 = pool.make(GGML_TYPE_F32, {M});
    ggml_tensor * c0 = pool.make(GGML_TYPE_F16, {M, D, H});
    ggml_tensor * c1 = pool.make(GGML_TYPE_F32, {D});
    fill_random(a, 87);
    fill_random(b0, 88, -0.5f, 0.5f);
    fill_random(b1, 89);
    fill_random(c0, 90, -0.5f, 0.5f);
    fill_random(c1, 91);
    ggml_tensor * d = pool.node(GGML_OP_FLASH_FF, GGML_TYPE_F32, {D, N, H}, {a, b0, b1, c0, c1});
    // The same sizing rule as for attention, with the hidden width in place of the key count: (2 *
    // 40 + 16) * 3 * 4 = 1152 bytes. M is already a multiple of 4 and needs no rounding.
    run_bytes(ggml_cpu_flash_ff, d, 3, (size_t)(2 * M + 16) * 3 * 4);
    for (int hh = 0; hh < H; ++hh)
        for (int n = 0; n < N; ++n) {
            std::vector<double> hid(M);
            for (int m = 0; m < M; ++m) {
                double s = f32(b1)[m];
                for (int i = 0; i < D; ++i) s += (double)val(a, (hh * N + n) * D + i) * val(b0, (hh * M + m) * D + i);
                // The tanh approximation of GELU; 0.7978845608 is sqrt(2 / pi). A reference built
                // on the exact erf form would differ slightly from this one.
                hid[m] = 0.5 * s * (1 + std::tanh(0.7978845608 * (s + 0.044715 * s * s * s)));
            }
            for (int c = 0; c < D; ++c) {
                double o = f32(c1)[c];
                for (int m = 0; m < M; ++m) o += hid[m] * val(c0, (hh * D + c) * M + m);
                // The hidden layer carries half precision twice (argument and table value).
                ASSERT_NEAR(f32(d)[(hh * N + n) * D + c], o, 2e-2) << hh << " " << n << " " << c;
            }
        }
}

// Gradients of L = sum(g * attention(q, k, v)) with respect to q, k and v by central differences
// of the double reference.
TEST(KernelFlashAttnBack, AgreesWithFiniteDifferences) {
    for (bool masked : {false, true}) {
        const Shape s{4, 3, 5, 4, 2, 2};  // small heads (D = 4) and shared key heads (Hq = 2 Hk)
        Pool pool;
        ggml_tensor * q = pool.make(GGML_TYPE_F32, {s.D, s.N, s.Hq, s.B});
        ggml_tensor * k = pool.make(GGML_TYPE_F32, {s.D, s.M, s.Hk, s.B});
        ggml_tensor * v = pool.make(GGML_TYPE_F32, {s.M, s.D, s.Hk, s.B});
        ggml_tensor * g = pool.make(GGML_TYPE_F32, {s.D, s.N, s.Hq, s.B});
        fill_random(q, 92);
        fill_random(k, 93);
        fill_random(v, 94);
        fill_random(g, 95);
        const int64_t Eq = nel(q), Ek = nel(k), Ev = nel(v);
        // Offsets in floats of the k and v gradients inside the single result. Each part's byte
        // size is rounded up to a multiple of 16 and turned back into floats. Here Eq = 96 and Ek
        // = 80 need no padding, so ok = 96 and ov = 176.
        const int64_t ok = (Eq * 4 + 15) / 16 * 4, ov = ok + (Ek * 4 + 15) / 16 * 4;
        ggml_tensor * d = pool.node(GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {ov + Ev}, {q, k, v, g});
        d->op_params[0] = masked ? 1 : 0;
        const int nth = 3;
        const size_t mx = std::max<size_t>(s.D, (s.M + 3) / 4 * 4);
        // Bytes of work for all tasks: the larger of two needs, plus 64 bytes between neighbouring
        // tasks. With D = 4 and M = 5, mx is 8, so max(384, 576) + 128 = 704.
        const size_t figure = std::max(16 * mx * nth, 8 * (mx + 16) * nth) + 64 * (nth - 1);
        run_bytes(ggml_cpu_flash_attn_back, d, nth, figure);

        // Reads q, k and v afresh on each call, so a change made in place by check takes effect.
        // Because the loss is a weighted sum of the outputs, its derivative with respect to each
        // output is the matching g, which is what the kernel receives as incoming gradient.
        auto loss = [&]() {
            const auto out = attention_ref(s, q, k, v, masked);
            double l = 0;
            for (size_t i = 0; i < out.size(); ++i) l += out[i] * f32(g)[i];
            return l;
        };
        // Moves one element at a time and compares the slope with d[base + i]. The kernel has
        // already run, so d is not affected by these changes.
        auto check = [&](ggml_tensor * t, int64_t base, const char * name) {
            for (int64_t i = 0; i < nel(t); ++i) {
                const float keep = f32(t)[i];
                const float hstep = 1e-2f;
                f32(t)[i] = keep + hstep;
                const double lp = loss();
                f32(t)[i] = keep - hstep;
                const double lm = loss();
                // The element must be restored before the next one is moved, otherwise later
                // differences would be taken around a shifted point.
                f32(t)[i] = keep;
                // Divides by the step that float addition really produced, since keep + 0.01 is
                // rounded when stored and its distance from keep is not exactly 0.01.
                const double fd = (lp - lm) / (2.0 * ((double)(keep + hstep) - (double)keep));
                ASSERT_NEAR(f32(d)[base + i], fd, 2e-3) << name << " " << i << (masked ? " masked" : "");
            }
        };
        check(q, 0, "grad_q");
        check(k, ok, "grad_k");
        check(v, ov, "grad_v");
    }
}

TEST(KernelFlashAttnBack, WorkBufferAndResultTypeChecks) {
    Pool pool;
    const int D = 4, N = 2, M = 4;
    ggml_tensor * q = pool.make(GGML_TYPE_F32, {D, N});
    ggml_tensor * k = pool.make(GGML_TYPE_F32, {D, M});
    ggml_tensor * v = pool.make(GGML_TYPE_F32, {M, D});
    ggml_tensor * g = pool.make(GGML_TYPE_F32, {D, N});
    // Room for the three gradients: 4 * 2 for q, 4 * 4 for k and 4 * 4 for v. Each is a multiple
    // of 4 floats, so no padding falls between them.
    ggml_tensor * d = pool.node(GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {8 + 16 + 16}, {q, k, v, g});
    // One task with D = M = 4 uses 2 * (4 + 16) - 16 + ... floats: more than 16 * 4 bytes.
    EXPECT_DEATH(run_bytes(ggml_cpu_flash_attn_back, d, 1, 16 * 4), assert_re("params->wsize >="));
    // The accepted counterpart of the refusal above: 160 bytes is what the sizing in the
    // finite-difference test gives for one task, max(16 * 4, 8 * 20) with no gap to add.
    run_bytes(ggml_cpu_flash_attn_back, d, 1, 8 * (4 + 16));
    // Changed only after the successful run, since d is reused; the buffer size stays sufficient
    // so that the result type is what gets refused.
    d->type = GGML_TYPE_Q8_0;
    EXPECT_DEATH(run_bytes(ggml_cpu_flash_attn_back, d, 1, 8 * (4 + 16)), assert_re("ggml_blck_size(result_type) == 1"));
}

// Through the planner and executor: small heads (D = M = 4) on several threads fit the planned
// work buffer, and the graph gives the same bytes as the kernel run directly.
TEST(KernelFlashAttnBack, PlannedGraphMatchesDirectRun) {
    // The direct runs below use one task each time, so the pass with three threads also shows that
    // splitting the work does not change a single bit.
    for (int nth : {1, 3}) {
        ggml_init_params ip{};
        ip.mem_size = 8u << 20;
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 3, 4, 2);
        ggml_tensor * k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 4, 2, 2);
        ggml_tensor * v = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 4, 2, 2);
        ggml_tensor * g = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 3, 4, 2);
        fill_random(q, 96);
        fill_random(k, 97);
        fill_random(v, 98);
        fill_random(g, 99);
        ggml_tensor * fa = ggml_flash_attn(ctx, q, k, v, true);
        ggml_tensor * fb = ggml_flash_attn_back(ctx, q, k, v, g, true);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, fa);
        ggml_build_forward_expand(gf, fb);
        ggml_graph_compute_with_ctx(ctx, gf, nth);

        Pool pool;
        // Shares the context's q, k and v instead of copying them, so both sides read identical
        // input and the context has to outlive the direct runs.
        ggml_tensor * da = pool.node(GGML_OP_FLASH_ATTN, GGML_TYPE_F32, {4, 3, 4, 2}, {q, k, v});
        da->op_params[0] = 1;
        run_bytes(ggml_cpu_flash_attn, da, 1, 4096);
        EXPECT_EQ(std::memcmp(da->data, fa->data, ggml_nbytes(fa)), 0);
        // Takes its shape from fb, so the two buffers have the same layout and the comparison over
        // ggml_nbytes(fb) stays inside both.
        ggml_tensor * db = pool.node(GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {fb->ne[0], fb->ne[1], fb->ne[2], fb->ne[3]},
                                     {q, k, v, g});
        db->op_params[0] = 1;
        run_bytes(ggml_cpu_flash_attn_back, db, 1, 4096);
        EXPECT_EQ(std::memcmp(db->data, fb->data, ggml_nbytes(fb)), 0) << nth;
        // Comes last in the pass because it releases the sources and the graph's results, which
        // the comparisons above still read.
        ggml_free(ctx);
    }
}

}  // namespace
