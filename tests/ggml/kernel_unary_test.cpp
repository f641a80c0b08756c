// Unary and activation kernels against their scalar definitions, bit for bit, and their NaN and
// signed-zero cases.
#include <cmath>
#include <functional>

#include "compute_util.h"

namespace {

using ct::bits;
using ct::Ctx;
using ct::get;
using ct::node;
using ct::t4;

// Rounds to the 16-bit float grid and widens back. The three references below apply it to the
// input and again to the result, so they can only return values that a half float can hold.
float half_round(float x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)); }

// GELU by its tanh approximation. Minus infinity gives NaN here: tanh(t) + 1 is 0 and the other
// factor is infinite, so the kernel must give NaN as well.
float gelu_ref(float x) {
    x = half_round(x);
    // The grouping of these products is part of the definition. Results are compared by bits, and
    // another order of multiplication can change the last one.
    const float t = ((0.044715f * x) * x + 1.0f) * (0.7978846f * x);
    return half_round((0.5f * x) * (std::tanh(t) + 1.0f));
}
float gelu_quick_ref(float x) {
    x = half_round(x);
    return half_round((1.0f / (std::exp(x * -1.702f) + 1.0f)) * x);
}
// Divides by exp(-x) + 1 instead of multiplying by a sigmoid, which could round differently. Minus
// infinity becomes -inf / inf, which is NaN.
float silu_ref(float x) {
    x = half_round(x);
    return half_round(x / (std::exp(-x) + 1.0f));
}

// One operation to run, with its parameters and its scalar definition. It holds either a unary
// kind or the float parameters, because both are stored from op_params[0] on.
struct UnaryCase {
    const char * name;
    ggml_op op;
    int kind;  // unary kind, or -1
    float p0, p1;
    // May be null when the case only goes through run1, which never calls it.
    std::function<float(float)> ref;
};

std::vector<UnaryCase> cases() {
    // std::fmax returns its other argument when one is NaN, so a NaN input becomes 0 here.
    // Hardswish multiplies by x again and therefore stays NaN.
    auto hs = [](float x) { return std::fmin(1.0f, std::fmax(0.0f, (x + 3.0f) / 6.0f)); };
    return {
        {"abs", GGML_OP_UNARY, GGML_UNARY_OP_ABS, 0, 0, [](float x) { return std::fabs(x); }},
        {"sgn", GGML_OP_UNARY, GGML_UNARY_OP_SGN, 0, 0, [](float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }},
        {"neg", GGML_OP_UNARY, GGML_UNARY_OP_NEG, 0, 0, [](float x) { return -x; }},
        {"step", GGML_OP_UNARY, GGML_UNARY_OP_STEP, 0, 0, [](float x) { return x > 0 ? 1.0f : 0.0f; }},
        {"tanh", GGML_OP_UNARY, GGML_UNARY_OP_TANH, 0, 0, [](float x) { return std::tanh(x); }},
        {"elu", GGML_OP_UNARY, GGML_UNARY_OP_ELU, 0, 0, [](float x) { return x > 0 ? x : std::exp(x) - 1.0f; }},
        {"relu", GGML_OP_UNARY, GGML_UNARY_OP_RELU, 0, 0, [](float x) { return x > 0 ? x : 0.0f; }},
        {"gelu", GGML_OP_UNARY, GGML_UNARY_OP_GELU, 0, 0, gelu_ref},
        {"gelu_quick", GGML_OP_UNARY, GGML_UNARY_OP_GELU_QUICK, 0, 0, gelu_quick_ref},
        {"silu", GGML_OP_UNARY, GGML_UNARY_OP_SILU, 0, 0, silu_ref},
        {"hardswish", GGML_OP_UNARY, GGML_UNARY_OP_HARDSWISH, 0, 0, [hs](float x) { return x * hs(x); }},
        {"hardsigmoid", GGML_OP_UNARY, GGML_UNARY_OP_HARDSIGMOID, 0, 0, hs},
        {"sqr", GGML_OP_SQR, -1, 0, 0, [](float x) { return x * x; }},
        {"sqrt", GGML_OP_SQRT, -1, 0, 0, [](float x) { return std::sqrt(x); }},
        {"log", GGML_OP_LOG, -1, 0, 0, [](float x) { return std::log(x); }},
        {"scale", GGML_OP_SCALE, -1, 0.37f, 0, [](float x) { return x * 0.37f; }},
        {"clamp", GGML_OP_CLAMP, -1, -0.5f, 0.25f, [](float x) {
             // The order and direction of the comparisons decide what NaN does: x < 0.25f is
             // false, so NaN becomes the upper bound 0.25 and passes the second test unchanged.
             const float t = x < 0.25f ? x : 0.25f;
             return t > -0.5f ? t : -0.5f;
         }},
        {"leaky_relu", GGML_OP_LEAKY_RELU, -1, 0.1f, 0, [](float x) {
             // Both halves are computed and added. For -2 they are 0 and -0.2. NaN fails both
             // comparisons and gives 0, and -0.0 comes out as +0.0.
             const float p = x > 0 ? x : 0.0f;
             const float q = 0.1f * (x < 0 ? x : 0.0f);
             return p + q;
         }},
    };
}

// Builds the node with a fresh f32 destination of the same shape as x. Nothing is computed until
// the caller runs it.
ggml_tensor * unary_node(ggml_context * ctx, const UnaryCase & c, ggml_tensor * x) {
    ggml_tensor * d = node(ctx, c.op, t4(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3]), x);
    // Kind 0 is a real kind (ABS), so the test is for a negative value and not for zero.
    if (c.kind >= 0) {
        d->op_params[0] = c.kind;
    } else {
        ct::set_param_f32(d, 0, c.p0);
        ct::set_param_f32(d, 1, c.p1);
    }
    return d;
}

TEST(KernelUnary, EveryMemberMatchesItsScalarDefinition) {
    Ctx ctx;
    // Rows of 37: 8-lane, 4-lane and scalar paths; special values in front.
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 37, 5, 2);
    // The fill has to come before the special values, which overwrite the first ten elements.
    ct::fill_uniform(x, 11, -6.0f, 6.0f);
    float * px = static_cast<float *>(x->data);
    // -3 and 3 are the corners of the hard sigmoid. 65520 lies halfway between the largest finite
    // half, 65504, and 65536, so it rounds to infinity in half_round.
    const float specials[] = {0.0f, -0.0f, NAN, INFINITY, -INFINITY, -3.0f, 3.0f, 1e-30f, -1e-30f, 65520.0f};
    for (size_t i = 0; i < sizeof specials / sizeof specials[0]; ++i) px[i] = specials[i];
    for (const UnaryCase & c : cases()) {
        ggml_tensor * d = unary_node(ctx, c, x);
        ct::Graph g{d};
        // Holds the one-thread result. Comparing raw bytes also catches differences in NaN bits
        // and in the sign of zero, which a float comparison would miss.
        std::vector<uint8_t> first;
        // The tensor has 5 * 2 = 10 rows, so 16 threads are more than there are rows to share out.
        for (int nt : {1, 4, 16}) {
            ASSERT_EQ(ct::compute(g, nt), GGML_EXIT_SUCCESS);
            if (first.empty()) first = ct::bytes(d);
            ASSERT_EQ(first, ct::bytes(d)) << c.name << " threads " << nt;
        }
        for (int64_t i = 0; i < ggml_nelements(x); ++i) {
            const float want = c.ref(px[i]);
            const float got = static_cast<float *>(d->data)[i];
            // Only NaN-ness is required, since the payload and sign of a NaN are not part of the
            // definition.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << c.name << " of " << px[i];
            } else {
                // Bits are compared because 0.0f == -0.0f is true and would hide a wrong sign.
                EXPECT_EQ(bits(got), bits(want)) << c.name << " of " << px[i] << ": " << got << " vs " << want;
            }
        }
    }
}

// A table activation over one long row and the product by it right after run as one round split
// by elements on several threads: the bits of the two nodes computed alone, for each kind, for the
// activation on either side of the product and for a product written in place of its other input.
TEST(KernelUnary, ActivationTimesInputOnOneRoundEqualsTheNodesAlone) {
    Ctx ctx;
    const int64_t n = 5637;  // past the size worker 0 runs alone, and not a multiple of 8
    for (ggml_unary_op op : {GGML_UNARY_OP_SILU, GGML_UNARY_OP_GELU, GGML_UNARY_OP_GELU_QUICK}) {
        // Shape 0 computes up * act, shape 1 act * up, and shape 2 up * act written over up
        // itself.
        for (int shape = 0; shape < 3; ++shape) {
            ggml_tensor * gate = t4(ctx, GGML_TYPE_F32, n);
            ggml_tensor * up = t4(ctx, GGML_TYPE_F32, n);
            ct::fill_uniform(gate, 21, -8.0f, 8.0f);
            ct::fill_uniform(up, 22);
            // Saved before any run, because shape 2 destroys the contents of up.
            const std::vector<uint8_t> up_bytes = ct::bytes(up);
            ggml_tensor * act = node(ctx, GGML_OP_UNARY, t4(ctx, GGML_TYPE_F32, n), gate);
            act->op_params[0] = op;
            ggml_tensor * prod = shape == 2 ? ggml_view_1d(ctx, up, n, 0) : t4(ctx, GGML_TYPE_F32, n);
            node(ctx, GGML_OP_MUL, prod, shape == 1 ? act : up, shape == 1 ? up : act);
            std::vector<uint8_t> act_alone, prod_alone;
            {
                ct::Graph g{act, prod};
                // The one-thread run supplies the bits that the runs on several threads must
                // repeat.
                ASSERT_EQ(ct::compute(g, 1), GGML_EXIT_SUCCESS);
                act_alone = ct::bytes(act);
                prod_alone = ct::bytes(prod);
            }
            for (int nt : {3, 15}) {
                // Without this restore, shape 2 would multiply the previous product by the
                // activation a second time.
                memcpy(up->data, up_bytes.data(), up_bytes.size());
                // Four 0xff bytes form a NaN, so an element that no thread writes cannot pass on
                // the result of the last run.
                memset(act->data, 0xff, ggml_nbytes(act));
                // In shape 2 the product's memory is the input just restored, so it must not be
                // overwritten.
                if (shape != 2) memset(prod->data, 0xff, ggml_nbytes(prod));
                ct::Graph g{act, prod};
                ASSERT_EQ(ct::compute(g, nt), GGML_EXIT_SUCCESS);
                EXPECT_EQ(ct::bytes(act), act_alone) << "kind " << op << " shape " << shape << " threads " << nt;
                EXPECT_EQ(ct::bytes(prod), prod_alone) << "kind " << op << " shape " << shape << " threads " << nt;
            }
            // Checks every 397th product against a scalar multiplication, so the runs are not
            // merely compared with each other.
            for (int64_t i = 0; i < n; i += 397) {
                const float a = static_cast<const float *>(act->data)[i];
                float u;
                // Reads the saved input, because up->data holds the product by now in shape 2.
                memcpy(&u, up_bytes.data() + i * sizeof(float), sizeof u);
                EXPECT_EQ(bits(static_cast<const float *>(prod->data)[i]), bits(shape == 1 ? a * u : u * a)) << i;
            }
        }
    }
}

// Runs the case on a single element with one thread and returns the result. Each call has its own
// context, so calls share no tensors.
float run1(const UnaryCase & c, float v) {
    Ctx ctx;
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 1);
    *static_cast<float *>(x->data) = v;
    ggml_tensor * d = unary_node(ctx, c, x);
    ct::Graph g{d};
    ct::compute(g, 1);
    return get(d, 0);
}

TEST(KernelUnary, EdgeValues) {
    auto k = [](int kind) {
        UnaryCase c{"", GGML_OP_UNARY, kind, 0, 0, nullptr};
        return c;
    };
    // A comparison of floats would accept -0.0 here, so the sign of zero is checked through the
    // bits.
    EXPECT_EQ(bits(run1(k(GGML_UNARY_OP_SGN), -0.0f)), bits(0.0f));
    EXPECT_EQ(bits(run1(k(GGML_UNARY_OP_ABS), -0.0f)), bits(0.0f));
    EXPECT_EQ(bits(run1(k(GGML_UNARY_OP_NEG), 0.0f)), bits(-0.0f));
    // NaN is neither above nor below zero, so it falls through to 0.
    EXPECT_EQ(run1(k(GGML_UNARY_OP_SGN), NAN), 0.0f);
    EXPECT_EQ(run1(k(GGML_UNARY_OP_HARDSIGMOID), -3.0f), 0.0f);
    EXPECT_EQ(run1(k(GGML_UNARY_OP_HARDSIGMOID), 3.0f), 1.0f);
    EXPECT_EQ(run1(k(GGML_UNARY_OP_HARDSIGMOID), NAN), 0.0f);
    EXPECT_EQ(run1(k(GGML_UNARY_OP_SILU), 0.0f), 0.0f);
    EXPECT_EQ(run1(k(GGML_UNARY_OP_GELU_QUICK), 0.0f), 0.0f);
    // GELU sees the half-rounded input: two floats with one half value give one result.
    const float near = std::nextafter(0.5f, 1.0f);
    // near is 0.5 + 2^-24, while half values just above 0.5 are 2^-11 apart, so both inputs round
    // to 0.5.
    EXPECT_EQ(run1(k(GGML_UNARY_OP_GELU), 0.5f), run1(k(GGML_UNARY_OP_GELU), near));
    // The result is already a half value, so rounding it again must change nothing.
    EXPECT_EQ(half_round(run1(k(GGML_UNARY_OP_GELU), 0.5f)), run1(k(GGML_UNARY_OP_GELU), 0.5f));

    UnaryCase clamp{"", GGML_OP_CLAMP, -1, -1.0f, 1.0f, nullptr};
    EXPECT_EQ(run1(clamp, 5.0f), 1.0f);
    EXPECT_EQ(run1(clamp, -5.0f), -1.0f);
    // NaN takes the upper bound, as in the clamp reference in cases().
    EXPECT_EQ(run1(clamp, NAN), 1.0f);
    UnaryCase leaky{"", GGML_OP_LEAKY_RELU, -1, 0.1f, 0, nullptr};
    EXPECT_EQ(run1(leaky, -2.0f), 0.1f * -2.0f);
    EXPECT_EQ(run1(leaky, 3.0f), 3.0f);
}

TEST(KernelUnary, ScaleInPlace) {
    Ctx ctx;
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 45, 3);
    ct::fill_uniform(x, 12);
    // The inputs are copied first because the node writes over them; 135 is 45 * 3.
    std::vector<float> orig(static_cast<float *>(x->data), static_cast<float *>(x->data) + 135);
    // An in-place node: dst shares src0's data.
    ggml_tensor * d = t4(ctx, GGML_TYPE_F32, 45, 3);
    d->data = x->data;
    node(ctx, GGML_OP_SCALE, d, x);
    ct::set_param_f32(d, 0, -1.5f);
    ct::Graph g{d};
    ASSERT_EQ(ct::compute(g, 2), GGML_EXIT_SUCCESS);
    for (int i = 0; i < 135; ++i) EXPECT_EQ(static_cast<float *>(x->data)[i], orig[i] * -1.5f);
}

TEST(KernelUnary, SiluBackUsesTheHalfRoundedInput) {
    Ctx ctx;
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 3, 2);
    ggml_tensor * dy = t4(ctx, GGML_TYPE_F32, 3, 2);
    ct::fill_uniform(x, 13, -4.0f, 4.0f);
    ct::fill_uniform(dy, 14);
    // Half values just above 1 are about 0.001 apart, so this input rounds to exactly 1.
    static_cast<float *>(x->data)[0] = 1.0001f;
    ggml_tensor * d = node(ctx, GGML_OP_SILU_BACK, t4(ctx, GGML_TYPE_F32, 3, 2), x, dy);
    ct::Graph g{d};
    ASSERT_EQ(ct::compute(g, 2), GGML_EXIT_SUCCESS);
    for (int i = 0; i < 6; ++i) {
        const float u = half_round(static_cast<float *>(x->data)[i]);
        const float s = 1.0f / (std::exp(-u) + 1.0f);
        // The derivative of x * sigmoid(x) is s * (1 + u * (1 - s)), scaled by the incoming
        // gradient. Only x is half-rounded; dy is used as it is.
        const float want = ((1.0f - s) * u + 1.0f) * (s * static_cast<float *>(dy->data)[i]);
        EXPECT_EQ(static_cast<float *>(d->data)[i], want);
    }
    // Uses a literal 1 in place of the stored 1.0001, so it states the rounding without relying on
    // half_round.
    const float s1 = 1.0f / (std::exp(-1.0f) + 1.0f);
    EXPECT_EQ(static_cast<float *>(d->data)[0], ((1.0f - s1) * 1.0f + 1.0f) * (s1 * static_cast<float *>(dy->data)[0]));
}

TEST(KernelUnaryDeath, RefusedNodes) {
    Ctx ctx;
    ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 8, 2);
    ggml_tensor * u = node(ctx, GGML_OP_UNARY, t4(ctx, GGML_TYPE_F32, 8, 2), x);
    // Kinds run from 0 to 11, so 12 selects none of them.
    u->op_params[0] = 12;
    // The compute phase as thread 0 of 1 with no work buffer, which lets the node be run directly
    // without a graph.
    ggml_compute_params p = {GGML_TASK_COMPUTE, 0, 1, 0, nullptr};
    EXPECT_DEATH(ggml_compute_node_cpu(&p, u), "GGML_ASSERT: ggml:[0-9]+: false");
    ggml_tensor * q = t4(ctx, GGML_TYPE_Q8_0, 32, 2);
    ggml_tensor * sq = node(ctx, GGML_OP_SQR, t4(ctx, GGML_TYPE_Q8_0, 32, 2), q);
    EXPECT_DEATH(ggml_compute_node_cpu(&p, sq), "GGML_ASSERT: ggml:[0-9]+: false");
    // Rows addressed by index times nb[1] need packed dimensions 1 to 3: a view that skips
    // planes is refused.
    ggml_tensor * base = t4(ctx, GGML_TYPE_F32, 8, 2, 4);
    ggml_tensor * v = t4(ctx, GGML_TYPE_F32, 8, 2, 2);
    v->data = base->data;
    // The stride is doubled, so v covers planes 0 and 2 of base: nb[2] goes from 64 to 128 bytes
    // and nb[3] becomes 256.
    v->nb[2] = base->nb[2] * 2;
    v->nb[3] = v->nb[2] * 2;
    ggml_tensor * r = node(ctx, GGML_OP_UNARY, t4(ctx, GGML_TYPE_F32, 8, 2, 2), v);
    r->op_params[0] = GGML_UNARY_OP_RELU;
    EXPECT_DEATH(ggml_compute_node_cpu(&p, r), "ggml_is_contiguous_except_dim_1\\(src0\\)");
    ggml_tensor * c = node(ctx, GGML_OP_CLAMP, t4(ctx, GGML_TYPE_F32, 8, 2, 2), v);
    EXPECT_DEATH(ggml_compute_node_cpu(&p, c), "ggml_is_contiguous_except_dim_1\\(src0\\)");
}

}  // namespace
