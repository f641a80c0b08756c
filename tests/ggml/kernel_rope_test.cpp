// Rotary position embedding against a double-precision reference of the rotation, YaRN mixing
// and xPos damping, in normal, NeoX and GLM pairing.
#include "kernel_harness.h"
#include "ggml/cpu/rope.h"

using namespace kt;

namespace {

using lectern::core::fp16_to_fp32;
using lectern::core::fp32_to_fp16;

// Checks the rope kernels by computing the same rotation a second way. A RopeCfg holds the
// parameters, rope_node writes them into the op_params slots of a node, and positions supplies one
// integer per token. ref_angle turns a config, position and pair into an angle and a magnitude,
// and ref_row applies these to a whole row for the normal and NeoX layouts; the GLM test writes
// out its own formula. KernelRope runs a table of configs in both directions and over several
// thread counts, while the KernelRopeKnown tests pin single properties.
struct RopeCfg {
    int n_dims = 64;
    // The bit of value 2 selects NeoX pairing and 4 selects GLM; ref_row looks at the NeoX bit
    // alone, so 0 and 1 both count as normal there.
    int mode = 0;
    int n_ctx = 0;
    int n_orig_ctx = 4096;
    float freq_base = 10000.0f;
    float freq_scale = 1.0f;
    // 0 turns the YaRN mixing off, and with it n_orig_ctx and both betas drop out of the
    // reference.
    float ext_factor = 0.0f;
    float attn_factor = 1.0f;
    float beta_fast = 32.0f;
    float beta_slow = 1.0f;
    float xpos_base = 0.0f;
    bool xpos_down = false;
};

// The result has the shape and type of x, and pos must hold one entry for each index of x's
// dimension 2. Slot 0 of op_params is left alone.
ggml_tensor * rope_node(Pool & pool, ggml_tensor * x, ggml_tensor * pos, const RopeCfg & c, bool back) {
    ggml_tensor * d = pool.node(back ? GGML_OP_ROPE_BACK : GGML_OP_ROPE, x->type,
                                {x->ne[0], x->ne[1], x->ne[2], x->ne[3]}, {x, pos});
    d->op_params[1] = c.n_dims;
    d->op_params[2] = c.mode;
    d->op_params[3] = c.n_ctx;
    d->op_params[4] = c.n_orig_ctx;
    // op_params holds 32-bit integers, so a plain assignment would turn a freq_scale of 0.25 into
    // 0.
    set_f(d, 5, c.freq_base);
    set_f(d, 6, c.freq_scale);
    set_f(d, 7, c.ext_factor);
    set_f(d, 8, c.attn_factor);
    set_f(d, 9, c.beta_fast);
    set_f(d, 10, c.beta_slow);
    set_f(d, 11, c.xpos_base);
    // The flag is one byte at the start of slot 12; clearing the slot first gives the other three
    // bytes a defined value.
    std::memset(&d->op_params[12], 0, 4);
    reinterpret_cast<uint8_t *>(&d->op_params[12])[0] = c.xpos_down ? 1 : 0;
    return d;
}

ggml_tensor * positions(Pool & pool, std::initializer_list<int32_t> p) {
    ggml_tensor * t = pool.make(GGML_TYPE_I32, {(int64_t)p.size()});
    int i = 0;
    for (int32_t v : p) i32(t)[i++] = v;
    return t;
}

// Angle and magnitude of rotated pair k at position p (normal-mode definition, in double).
void ref_angle(const RopeCfg & c, int p, int k, double * theta, double * mscale) {
    // The angle falls geometrically with the pair index: with n_dims 64 and base 10000, pair 0
    // turns by p radians and pair 16 by p * 0.01.
    const double extrap = p * std::pow((double)c.freq_base, -2.0 * k / c.n_dims);
    const double interp = c.freq_scale * extrap;
    *theta = interp;
    *mscale = c.attn_factor;
    if (c.ext_factor != 0.0f) {
        // Solves n_orig_ctx * freq_base^(-2k / n_dims) = 2 pi b for k, the pair that makes b full
        // turns over the original context. With n_dims 64 and the default betas this gives about
        // 10.5 for 32 and 22.5 for 1, hence a range of [10, 23].
        auto corr = [&](double b) {
            return c.n_dims * std::log(c.n_orig_ctx / (2 * M_PI * b)) / (2 * std::log((double)c.freq_base));
        };
        const double lo = std::max(0.0, std::floor(corr(c.beta_fast)));
        const double hi = std::min(c.n_dims - 1.0, std::ceil(corr(c.beta_slow)));
        const double y = (k - lo) / std::max(0.001, hi - lo);
        // 1 up to lo and 0 from hi on: k = 16 in [10, 23] gives 1 - 6 / 13, about 0.54, so with
        // ext_factor 1 a little over half of the unscaled angle is mixed in.
        const double ramp = 1.0 - std::min(1.0, std::max(0.0, y));
        const double mix = ramp * c.ext_factor;
        *theta = interp * (1 - mix) + extrap * mix;
        *mscale *= 1.0 + 0.1 * std::log(1.0 / c.freq_scale);
    }
}

// Reference of one row (f32 values) for normal and NeoX modes.
std::vector<double> ref_row(const RopeCfg & c, const float * x, int ne0, int p, bool back) {
    // Starting from a copy makes whatever lies outside the rotated pairs pass through, as the NeoX
    // elements 64..79 of an 80-value row do.
    std::vector<double> y(x, x + ne0);
    const bool neox = (c.mode & 2) != 0;
    const int pairs = neox ? c.n_dims / 2 : ne0 / 2;
    for (int k = 0; k < pairs; ++k) {
        double th, ms;
        ref_angle(c, p, k, &th, &ms);
        // Backward negates the angle only; the magnitude and the xPos factor below still multiply
        // as they do forward.
        if (back) th = -th;
        const int a = neox ? k : 2 * k;
        const int b = neox ? k + c.n_dims / 2 : 2 * k + 1;
        double z = 1.0;
        if (!neox && c.xpos_base != 0.0f) {
            // For ne0 = 80 the base runs from 32 / 112 at pair 0 to 110 / 112 at pair 39. It stays
            // below 1, so positive positions shrink the early pairs most and a negative one
            // enlarges them.
            z = std::pow((2 * k + 0.4 * ne0) / (1.4 * ne0), p / (double)c.xpos_base);
            if (c.xpos_down) z = 1.0 / z;
        }
        y[a] = (x[a] * std::cos(th) - x[b] * std::sin(th)) * ms * z;
        y[b] = (x[a] * std::sin(th) + x[b] * std::cos(th)) * ms * z;
    }
    return y;
}

struct ModeCase {
    // Also serves as the suffix of the test name, so it has to be unique and made of letters,
    // digits and underscores.
    const char * name;
    RopeCfg cfg;
};

RopeCfg cfg_of(int mode, float fs, float ext, float attn, float xbase = 0.0f, bool xdown = false) {
    RopeCfg c;
    c.mode = mode;
    c.freq_scale = fs;
    c.ext_factor = ext;
    c.attn_factor = attn;
    c.xpos_base = xbase;
    c.xpos_down = xdown;
    return c;
}

void PrintTo(const ModeCase & c, std::ostream * os) { *os << c.name; }

class KernelRope : public ::testing::TestWithParam<ModeCase> {};

// [ne0 = 80, 3 heads, 4 tokens, 2 sequences]: n_dims 64 < ne0, so normal mode also rotates the
// pairs past n_dims and NeoX copies them.
TEST_P(KernelRope, MatchesReferenceOnEveryThreadCount) {
    const RopeCfg c = GetParam().cfg;
    Pool pool;
    const int ne0 = 80;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {ne0, 3, 4, 2});
    fill_random(x, 61);
    // One position for each of the 4 tokens, shared by both sequences; 0 gives a zero angle and -3
    // turns the other way.
    ggml_tensor * pos = positions(pool, {0, 7, -3, 19});
    std::vector<uint8_t> first;
    for (bool back : {false, true}) {
        first.clear();
        for (int nth : {1, 4, 9, 40}) {
            ggml_tensor * d = rope_node(pool, x, pos, c, back);
            run(back ? ggml_cpu_rope_back : ggml_cpu_rope, d, nth);
            for (int i3 = 0; i3 < 2; ++i3)
                for (int i2 = 0; i2 < 4; ++i2)
                    for (int i1 = 0; i1 < 3; ++i1) {
                        const int64_t off = ((i3 * 4 + i2) * 3 + i1) * ne0;
                        const auto want = ref_row(c, f32(x) + off, ne0, i32(pos)[i2], back);
                        for (int k = 0; k < ne0; ++k)
                            ASSERT_NEAR(f32(d)[off + k], want[k], 2e-4) << GetParam().name << " back=" << back
                                                                         << " elem " << k << " plane " << i2;
                    }
            if (first.empty()) first = bytes_of(d);
            EXPECT_EQ(bytes_of(d), first) << "thread count " << nth;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KernelRope,
    ::testing::Values(ModeCase{"normal", cfg_of(0, 1.0f, 0.0f, 1.0f)}, ModeCase{"normal_attn", cfg_of(0, 1.0f, 0.0f, 0.7f)},
                      ModeCase{"normal_linear", cfg_of(0, 0.25f, 0.0f, 1.0f)},
                      ModeCase{"normal_yarn", cfg_of(0, 0.25f, 1.0f, 1.0f)},
                      ModeCase{"normal_yarn_half", cfg_of(1, 0.5f, 0.5f, 1.2f)},
                      ModeCase{"normal_xpos", cfg_of(0, 1.0f, 0.0f, 1.0f, 512.0f, false)},
                      ModeCase{"normal_xpos_down", cfg_of(0, 1.0f, 0.0f, 1.0f, 512.0f, true)},
                      ModeCase{"neox", cfg_of(2, 1.0f, 0.0f, 1.0f)},
                      // NeoX under linear scaling and YaRN rotates each pair by its own frequency,
                      // exactly as normal mode does.
                      ModeCase{"neox_linear", cfg_of(2, 0.25f, 0.0f, 1.0f)},
                      ModeCase{"neox_yarn", cfg_of(2, 0.25f, 1.0f, 1.0f)}),
    [](const auto & i) { return std::string(i.param.name); });

// YaRN with ext_factor 1 and freq_scale 0.25: pairs below the correction range keep the unscaled
// angle, pairs above it a quarter of it, and every value carries 1 + 0.1 ln 4.
TEST(KernelRopeKnown, YarnRampEnds) {
    RopeCfg c = cfg_of(0, 0.25f, 1.0f, 1.0f);
    c.n_dims = 128;
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {128});
    // Rotating the pair (1, 0) yields (cos, sin) times the magnitude, so the output shows the
    // angle directly.
    for (int i = 0; i < 128; i += 2) {
        f32(x)[i] = 1.0f;
        f32(x)[i + 1] = 0.0f;
    }
    const int p = 3;
    ggml_tensor * d = rope_node(pool, x, positions(pool, {p}), c, false);
    run(ggml_cpu_rope, d);
    // Correction range for n_dims 128, n_orig_ctx 4096, base 10000, betas 32 and 1: [20, 46].
    const double ms = 1.0 + 0.1 * std::log(4.0);
    for (int k : {0, 5, 19, 47, 60, 63}) {
        const double full = p * std::pow(10000.0, -2.0 * k / 128);
        const double th = k < 20 ? full : full * 0.25;
        EXPECT_NEAR(f32(d)[2 * k], std::cos(th) * ms, 1e-5) << k;
        EXPECT_NEAR(f32(d)[2 * k + 1], std::sin(th) * ms, 1e-5) << k;
    }
}

// The vector rotation of normal mode gives the bits of the plain formula x0 c - x1 s, x0 s + x1 c
// in single precision, with the angles of rope_yarn; a row of 2 + 8k values takes both paths.
// The same positions again, and then other parameters, must not reuse angles that no longer fit.
TEST(KernelRopeKnown, NormalRotationEqualsTheScalarFormulaBitForBit) {
    Pool pool;
    const int ne0 = 66;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {ne0, 2, 3});
    fill_random(x, 63);
    ggml_tensor * pos = positions(pool, {5, 5, 130});
    for (const RopeCfg & c : {cfg_of(0, 1.0f, 0.0f, 1.0f), cfg_of(0, 1.0f, 0.0f, 1.0f), cfg_of(0, 0.5f, 1.0f, 0.9f)}) {
        ggml_tensor * d = rope_node(pool, x, pos, c, false);
        run(ggml_cpu_rope, d, 2);
        float corr[2];
        lectern::cpu::rope_yarn_corr_dims(c.n_dims, c.n_orig_ctx, c.freq_base, c.beta_fast, c.beta_slow, corr);
        // The angle is advanced by repeated single-precision multiplication, not by a power for
        // each pair, because the comparison is exact and the two can differ in the last bits.
        const float theta_scale = powf(c.freq_base, -2.0f / c.n_dims);
        for (int i2 = 0; i2 < 3; ++i2) {
            float theta = (float)i32(pos)[i2];
            for (int i0 = 0; i0 < ne0; i0 += 2) {
                float cs, sn;
                lectern::cpu::rope_yarn(theta, c.freq_scale, corr, i0, c.ext_factor, c.attn_factor, &cs, &sn);
                theta *= theta_scale;
                for (int i1 = 0; i1 < 2; ++i1) {
                    const float * r = f32(x) + (i2 * 2 + i1) * ne0;
                    const float * o = f32(d) + (i2 * 2 + i1) * ne0;
                    // The plain formula rounds each product before the sum; a fused multiply-add
                    // in the kernel could change the last bit.
                    const float a = r[i0] * cs, b = r[i0 + 1] * sn, e = r[i0] * sn, f = r[i0 + 1] * cs;
                    ASSERT_EQ(o[i0], a - b) << i0 << " plane " << i2;
                    ASSERT_EQ(o[i0 + 1], e + f) << i0 << " plane " << i2;
                }
            }
        }
    }
}

TEST(KernelRopeKnown, NeoxPairsHalvesAndCopiesTheRest) {
    RopeCfg c = cfg_of(2, 1.0f, 0.0f, 1.0f);
    c.n_dims = 64;
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {128});
    fill_random(x, 62);
    // Pair 5 joins elements 5 and 5 + 64 / 2 = 37; as (1, 0) it comes out as cosine and sine.
    f32(x)[5] = 1.0f;
    f32(x)[37] = 0.0f;
    const int p = 11;
    ggml_tensor * d = rope_node(pool, x, positions(pool, {p}), c, false);
    run(ggml_cpu_rope, d);
    const double th = p * std::pow(10000.0, -2.0 * 5 / 64);
    EXPECT_NEAR(f32(d)[5], std::cos(th), 1e-5);
    EXPECT_NEAR(f32(d)[37], std::sin(th), 1e-5);
    for (int i = 64; i < 128; ++i) EXPECT_EQ(f32(d)[i], f32(x)[i]);
}

// GLM: with n_ctx 10 and position 20 the first angle is 8 and the block angle 12.
TEST(KernelRopeKnown, GlmTwoDimensionalPosition) {
    RopeCfg c = cfg_of(4, 1.0f, 0.0f, 1.0f);
    // The row of 32 falls into quarters of 8, with partners n_dims / 2 = 8 apart; the first half
    // turns by 8, which is n_ctx - 2, and the second by 12, the rest of 20.
    c.n_dims = 16;
    c.n_ctx = 10;
    Pool pool;
    const int ne0 = 32;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {ne0});
    fill_random(x, 63);
    ggml_tensor * d = rope_node(pool, x, positions(pool, {20}), c, false);
    for (int i = 0; i < ne0; ++i) f32(d)[i] = 1234.0f;
    run(ggml_cpu_rope, d);
    const float * s = f32(x);
    for (int i0 = 0; i0 < ne0 / 4; ++i0) {
        const double ts = std::pow(10000.0, -2.0 * i0 / 16);
        const double t1 = 8 * ts, t2 = 12 * ts;
        EXPECT_NEAR(f32(d)[i0], s[i0] * std::cos(t1) - s[i0 + 8] * std::sin(t1), 1e-5);
        EXPECT_NEAR(f32(d)[i0 + 8], s[i0] * std::sin(t1) + s[i0 + 8] * std::cos(t1), 1e-5);
        EXPECT_NEAR(f32(d)[i0 + 16], s[i0 + 16] * std::cos(t2) - s[i0 + 24] * std::sin(t2), 1e-5);
        EXPECT_NEAR(f32(d)[i0 + 24], s[i0 + 16] * std::sin(t2) + s[i0 + 24] * std::cos(t2), 1e-5);
    }
    // A row too short for the fourth quarter is refused instead of read past.
    c.n_dims = 32;
    // 8 + 16 * 3 = 56 exceeds 32, whereas n_dims 16 needed 8 + 8 * 3 = 32 and just fitted.
    ggml_tensor * bad = rope_node(pool, x, positions(pool, {20}), c, false);
    EXPECT_DEATH(run(ggml_cpu_rope, bad), assert_re("ne0 / 4 + (n_dims / 2) * 3 <= ne0"));
}

// ROPE then ROPE_BACK with the same parameters gives back the input in every mode.
TEST(KernelRopeKnown, BackwardUndoesForward) {
    for (int mode : {0, 2, 4}) {
        for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            // Magnitude 1 and no xPos damping make the rotation orthogonal, so turning back by the
            // same angle inverts it.
            RopeCfg c = cfg_of(mode, 1.0f, 0.0f, 1.0f);
            // GLM needs 64 / 4 + (n_dims / 2) * 3 <= 64, which 32 meets exactly and 48 would
            // break.
            c.n_dims = mode == 4 ? 32 : 48;
            c.n_ctx = 64;
            Pool pool;
            ggml_tensor * x = pool.make(t, {64, 2, 3});
            fill_random(x, 64);
            ggml_tensor * pos = positions(pool, {1, 40, 90});
            ggml_tensor * f = rope_node(pool, x, pos, c, false);
            if (mode == 4) std::memcpy(f->data, x->data, x->nb[3]);  // GLM leaves unpaired elements
            run(ggml_cpu_rope, f, 3);
            ggml_tensor * b = rope_node(pool, f, pos, c, true);
            if (mode == 4) std::memcpy(b->data, x->data, x->nb[3]);
            run(ggml_cpu_rope_back, b, 2);
            for (int64_t i = 0; i < nel(x); ++i) {
                const double want = t == GGML_TYPE_F32 ? f32(x)[i] : fp16_to_fp32(f16(x)[i]);
                const double got = t == GGML_TYPE_F32 ? f32(b)[i] : fp16_to_fp32(f16(b)[i]);
                ASSERT_NEAR(got, want, t == GGML_TYPE_F32 ? 1e-5 : 2e-3) << "mode " << mode << " elem " << i;
            }
        }
    }
}

// The half kernel is the f32 arithmetic on widened values, each result rounded once.
TEST(KernelRopeKnown, HalfKernelRoundsTheSingleResult) {
    for (int mode : {0, 2}) {
        RopeCfg c = cfg_of(mode, 0.5f, 1.0f, 1.1f);
        c.n_dims = 32;
        Pool pool;
        ggml_tensor * xh = pool.make(GGML_TYPE_F16, {40, 3, 2});
        fill_random(xh, 65);
        ggml_tensor * xf = pool.make(GGML_TYPE_F32, {40, 3, 2});
        for (int64_t i = 0; i < nel(xh); ++i) f32(xf)[i] = fp16_to_fp32(f16(xh)[i]);
        ggml_tensor * pos = positions(pool, {5, 300});
        ggml_tensor * dh = rope_node(pool, xh, pos, c, false);
        ggml_tensor * df = rope_node(pool, xf, pos, c, false);
        run(ggml_cpu_rope, dh, 2);
        run(ggml_cpu_rope, df, 1);
        for (int64_t i = 0; i < nel(xh); ++i) ASSERT_EQ(f16(dh)[i], fp32_to_fp16(f32(df)[i])) << i;
    }
}

TEST(KernelRopeKnown, RefusesBadDimensionCounts) {
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {16, 2});
    ggml_tensor * pos = positions(pool, {0});
    RopeCfg c;
    c.n_dims = 15;
    EXPECT_DEATH(run(ggml_cpu_rope, rope_node(pool, x, pos, c, false)), assert_re("n_dims % 2 == 0"));
    // Even, so that it passes the parity check and reaches the check against the row length of 16.
    c.n_dims = 18;
    EXPECT_DEATH(run(ggml_cpu_rope, rope_node(pool, x, pos, c, false)), assert_re("n_dims <= ne0"));
    ggml_tensor * q = pool.make(GGML_TYPE_Q8_0, {32, 2});
    // Valid again, which leaves the quantized type as the sole reason to abort.
    c.n_dims = 16;
    EXPECT_DEATH(run(ggml_cpu_rope, rope_node(pool, q, pos, c, false)), assert_re("false"));
}

}  // namespace
