// Dot products of the 32-value and K types against a scalar model of their fixed rounding order
// (bit for bit) and against a double-precision dot of the dequantized rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/fp16.h"
#include "ggml-quants.h"
#include "quants_reference.h"

using namespace quants_ref;
using lectern::core::fp32_to_fp16;

namespace {

using vec_dot_fn = void (*)(int, float *, const void *, const void *);
// Selects the activation record that a weight type is paired with: q8_0 and q8_1 hold 32 values
// per record, q8_K holds 256.
enum class act { q8_0, q8_1, q8_K };

size_t act_size(act a) { return a == act::q8_0 ? sizeof(block_q8_0) : a == act::q8_1 ? sizeof(block_q8_1) : sizeof(block_q8_K); }
int act_block(act a) { return a == act::q8_K ? 256 : 32; }

// Packs x into consecutive records of the chosen format. The size division is integral, so
// x.size() must be a multiple of act_block(a); a remainder would get no room in q.
std::vector<uint8_t> quantize_act(act a, const std::vector<float> & x) {
    std::vector<uint8_t> q(x.size() / act_block(a) * act_size(a));
    if (a == act::q8_0) quantize_row_q8_0(x.data(), q.data(), int(x.size()));
    if (a == act::q8_1) quantize_row_q8_1(x.data(), q.data(), int(x.size()));
    if (a == act::q8_K) quantize_row_q8_K(x.data(), q.data(), int(x.size()));
    return q;
}

// Activation value e of block b (code times scale) and its code.
int act_code(act a, const uint8_t * y, int b, int e) {
    // b counts records and e counts values inside one record, so value 300 of a q8_K row is b = 1,
    // e = 44.
    if (a == act::q8_0) return reinterpret_cast<const block_q8_0 *>(y)[b].codes[e];
    if (a == act::q8_1) return reinterpret_cast<const block_q8_1 *>(y)[b].codes[e];
    return reinterpret_cast<const block_q8_K *>(y)[b].codes[e];
}
double act_value(act a, const uint8_t * y, int b, int e) {
    // q8_0 stores its scale in half precision and needs h2f; the other two scales are read
    // directly. Widening to double keeps the reference dot free of float rounding.
    double d = a == act::q8_0 ? h2f(reinterpret_cast<const block_q8_0 *>(y)[b].scale)
             : a == act::q8_1 ? reinterpret_cast<const block_q8_1 *>(y)[b].scale
                              : reinterpret_cast<const block_q8_K *>(y)[b].scale;
    return d * act_code(a, y, b, e);
}

// Draws from -mag to mag and rounds to half precision, so the records also get negative scales.
uint16_t random_half(std::mt19937 & rng, float mag) {
    std::uniform_real_distribution<float> u(-mag, mag);
    return fp32_to_fp16(u(rng));
}

// One row of the parameter table: a weight format, the activation format it is multiplied with,
// the kernel under test, and the helpers that build, decode and model its records.
struct DotType {
    std::string name;
    size_t size;
    int block;
    act activation;
    vec_dot_fn dot;
    void (*dequantize)(const void *, float *, int);
    void (*randomize)(uint8_t *, std::mt19937 &);           // random valid record
    float (*model)(const uint8_t *, const uint8_t *, int);  // scalar model over nb blocks
};

// Gives a typed dequantizer the void pointer signature that DotType stores. F is a template
// argument, so each instantiation is a plain function whose address fits in the table.
template <typename B, void (*F)(const B *, float *, int)>
void deq(const void * x, float * y, int k) { F(static_cast<const B *>(x), y, k); }

// Views the byte buffer as an array of B and returns record i, so the caller must have sized the
// buffer for at least i + 1 records.
template <typename B>
const B & rec(const uint8_t * p, int i) { return reinterpret_cast<const B *>(p)[i]; }

// ---- scalar models ----

template <typename B, int (*Code)(const B &, int), int Offset>
float model_sym32(const uint8_t * vx, const uint8_t * vy, int nb) {
    // Serves types whose weight is scale * (code - Offset). With q5_0 and Offset 16, code 0 stands
    // for -16 and code 31 for 15.
    LaneAccumulator acc;
    for (int i = 0; i < nb; ++i) {
        const B & x = rec<B>(vx, i);
        const block_q8_0 & y = rec<block_q8_0>(vy, i);
        int64_t prod[32];
        // Products stay exact integers; rounding starts once the accumulator turns them into
        // floats.
        for (int e = 0; e < 32; ++e) prod[e] = int64_t(Code(x, e) - Offset) * y.codes[e];
        // The two scales are multiplied together first and then applied to the block. Scaling the
        // products one factor at a time would round differently and break the bit-for-bit
        // comparison.
        acc.add_block(h2f(x.scale) * h2f(y.scale), prod, 32);
    }
    return acc.reduce();
}

// q8_0 weights are already signed, which is why the table pairs this accessor with Offset 0.
int code_q8_0(const block_q8_0 & b, int e) { return b.codes[e]; }

// q4_0 takes its blocks in pairs: lane l < 4 sums values 4l..4l+3 and 16+4l..16+4l+3 of the
// first block, lane 4 + l the same of the second; a lone last block adds 0 x 0 to lanes 4..7.
float model_q4_0(const uint8_t * vx, const uint8_t * vy, int nb) {
    LaneAccumulator acc;
    for (int i = 0; i < nb; i += 2) {
        float D[2] = {0.0f, 0.0f};
        int64_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // The i + h < nb test stops at an odd last block; D[1] and lanes 4..7 then keep their
        // zeros and the fma leaves those sums unchanged in value.
        for (int h = 0; h < 2 && i + h < nb; ++h) {
            const block_q4_0 & x = rec<block_q4_0>(vx, i + h);
            const block_q8_0 & y = rec<block_q8_0>(vy, i + h);
            D[h] = h2f(x.scale) * h2f(y.scale);
            // Value 21 of the second block gives 4 * 1 + (21 % 16) / 4 = 5, so it lands in lane 5.
            // Subtracting 8 maps the codes 0..15 to -8..7.
            for (int e = 0; e < 32; ++e) lanes[4 * h + (e % 16) / 4] += int64_t(code_q4_0(x, e) - 8) * y.codes[e];
        }
        // A lane holds eight products of magnitude at most 8 * 128, so its sum of at most 8192
        // converts to float exactly. The single rounding per pair and lane happens in this fma.
        for (int l = 0; l < 8; ++l) acc.acc[l] = std::fma(D[l / 4], float(lanes[l]), acc.acc[l]);
    }
    return acc.reduce();
}

template <typename B, int (*Code)(const B &, int)>
float model_min32(const uint8_t * vx, const uint8_t * vy, int nb) {
    LaneAccumulator acc;
    // A weight here is scale * code + min, so the dot splits into a code part, kept in lanes, and
    // a minimum part, kept in this separate scalar.
    float M = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const B & x = rec<B>(vx, i);
        const block_q8_1 & y = rec<block_q8_1>(vy, i);
        // No activation scale appears in this term because y.sum already includes it. The term is
        // accumulated in block order and joins the lanes after their reduction; moving it earlier
        // would change the rounding.
        M = M + h2f(x.min) * y.sum;
        int64_t prod[32];
        for (int e = 0; e < 32; ++e) prod[e] = int64_t(Code(x, e)) * y.codes[e];
        acc.add_block(h2f(x.scale) * y.scale, prod, 32);
    }
    return acc.reduce() + M;
}

float model_q2_K(const uint8_t * vx, const uint8_t * vy, int nb) {
    LaneAccumulator acc;
    for (int i = 0; i < nb; ++i) {
        const block_q2_K & x = rec<block_q2_K>(vx, i);
        const block_q8_K & y = rec<block_q8_K>(vy, i);
        // The weight is scale * s * code - min_scale * m, so the minimum term enters with a
        // negative factor.
        const float dmin = -y.scale * h2f(x.min_scale);
        int64_t lanes[8];
        for (int l = 0; l < 8; ++l) {
            // The high nibble of a sub-scale byte is the minimum and the low nibble the scale:
            // 0x3A means minimum 3 and scale 10. A minimum is constant over its 16 values, so
            // multiplying it by their code sum replaces 16 products. Sub-blocks 2l and 2l + 1
            // share lane l.
            lanes[l] = int64_t(x.sub_scales[2 * l] >> 4) * y.block_sums[2 * l] +
                       int64_t(x.sub_scales[2 * l + 1] >> 4) * y.block_sums[2 * l + 1];
        }
        // The minimum lanes go in before the code products of the same block. Both steps round
        // into the same accumulator, so swapping them can change the last bits.
        acc.add_lanes(dmin, lanes);
        int64_t prod[256];
        for (int e = 0; e < 256; ++e) prod[e] = int64_t(code_q2_K(x, e) * (x.sub_scales[e / 16] & 15)) * y.codes[e];
        acc.add_block(y.scale * h2f(x.scale), prod, 256);
    }
    return acc.reduce();
}

float model_q3_K(const uint8_t * vx, const uint8_t * vy, int nb) {
    LaneAccumulator acc;
    for (int i = 0; i < nb; ++i) {
        const block_q3_K & x = rec<block_q3_K>(vx, i);
        const block_q8_K & y = rec<block_q8_K>(vy, i);
        int64_t prod[256];
        // Codes 0..7 become -4..3 and the six-bit sub-scale 0..63 becomes -32..31, so the largest
        // weight factor is -4 * -32 = 128.
        for (int e = 0; e < 256; ++e) prod[e] = int64_t((code_q3_K(x, e) - 4) * (u_q3_K(x, e / 16) - 32)) * y.codes[e];
        acc.add_block(y.scale * h2f(x.scale), prod, 256);
    }
    return acc.reduce();
}

template <typename B, int (*Code)(const B &, int)>
void prod_scale_min_K(const B & x, const block_q8_K & y, int64_t * prod, int64_t * mins) {
    // Shared by q4_K and q5_K, which have eight sub-blocks of 32 values, while q8_K keeps sums
    // over 16. Each minimum therefore takes two sums: j = 3 uses sums 6 and 7, which cover values
    // 96..127.
    for (int j = 0; j < 8; ++j) {
        int s, m;
        scale_min_K(x.sub_scales, j, s, m);
        mins[j] = int64_t(m) * (y.block_sums[2 * j] + y.block_sums[2 * j + 1]);
        for (int l = 0; l < 32; ++l) prod[32 * j + l] = int64_t(Code(x, 32 * j + l) * s) * y.codes[32 * j + l];
    }
}

float model_q4_K(const uint8_t * vx, const uint8_t * vy, int nb) {
    LaneAccumulator acc;
    // The minimum terms have four float lanes of their own, apart from the eight lanes for the
    // code products.
    float a[4] = {0, 0, 0, 0};
    for (int i = 0; i < nb; ++i) {
        const block_q4_K & x = rec<block_q4_K>(vx, i);
        const block_q8_K & y = rec<block_q8_K>(vy, i);
        int64_t prod[256], mins[8];
        prod_scale_min_K<block_q4_K, code_q4_K>(x, y, prod, mins);
        const float dmin = -y.scale * h2f(x.min_scale);
        // Two neighbouring sub-blocks are added as integers before the float conversion, so lane 1
        // takes mins[2] + mins[3] with one rounding step.
        for (int k = 0; k < 4; ++k) a[k] = std::fma(dmin, float(mins[2 * k] + mins[2 * k + 1]), a[k]);
        acc.add_block(y.scale * h2f(x.scale), prod, 256);
    }
    // The parentheses are part of the model: lanes 0 and 2, then 1 and 3, then both halves, and
    // last the code sum. Another grouping may round differently.
    return ((a[0] + a[2]) + (a[1] + a[3])) + acc.reduce();
}

float model_q5_K(const uint8_t * vx, const uint8_t * vy, int nb) {
    LaneAccumulator acc;
    float M = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const block_q5_K & x = rec<block_q5_K>(vx, i);
        const block_q8_K & y = rec<block_q8_K>(vy, i);
        int64_t prod[256], mins[8];
        prod_scale_min_K<block_q5_K, code_q5_K>(x, y, prod, mins);
        // Unlike q4_K, the eight minimum products are summed exactly as integers, giving one float
        // term per super-block that is added after the lane reduction.
        int64_t msum = 0;
        for (int64_t m : mins) msum += m;
        const float dmin = -y.scale * h2f(x.min_scale);
        M = M + dmin * float(msum);
        acc.add_block(y.scale * h2f(x.scale), prod, 256);
    }
    return acc.reduce() + M;
}

float model_q6_K(const uint8_t * vx, const uint8_t * vy, int nb) {
    LaneAccumulator acc;
    for (int i = 0; i < nb; ++i) {
        const block_q6_K & x = rec<block_q6_K>(vx, i);
        const block_q8_K & y = rec<block_q8_K>(vy, i);
        int64_t prod[256];
        // The sub-scales are signed bytes and there is no minimum; subtracting 32 maps the codes
        // 0..63 to -32..31.
        for (int e = 0; e < 256; ++e) prod[e] = int64_t((code_q6_K(x, e) - 32) * x.sub_scales[e / 16]) * y.codes[e];
        acc.add_block(h2f(x.scale) * y.scale, prod, 256);
    }
    return acc.reduce();
}

// ---- random records: random bytes, sane half-precision scales ----

template <typename B>
void random_bytes(uint8_t * p, std::mt19937 & rng) {
    for (size_t i = 0; i < sizeof(B); ++i) p[i] = uint8_t(rng());
}
template <typename B>
void rnd_d(uint8_t * p, std::mt19937 & rng) {
    // Fills the whole record first and then overwrites the scale. Random bits in a half could
    // encode an infinity or a NaN, and a NaN result would fail even against an identical model.
    random_bytes<B>(p, rng);
    reinterpret_cast<B *>(p)->scale = random_half(rng, 0.1f);
}
template <typename B>
void rnd_dm(uint8_t * p, std::mt19937 & rng) {
    // The minimum is drawn after the scale; the order of draws fixes the random stream and with it
    // the data of the later records.
    rnd_d<B>(p, rng);
    reinterpret_cast<B *>(p)->min = random_half(rng, 1.0f);
}
template <typename B>
void rnd_dmin(uint8_t * p, std::mt19937 & rng) {
    // For the K types that carry a second half-precision factor for their minimums; q3_K and q6_K
    // have none and use rnd_d.
    rnd_d<B>(p, rng);
    reinterpret_cast<B *>(p)->min_scale = random_half(rng, 0.1f);
}
void rnd_q8_0(uint8_t * p, std::mt19937 & rng) {
    rnd_d<block_q8_0>(p, rng);
    // A random byte 0x80 would read as -128, so it is moved to -127 to keep the weight codes
    // within -127..127.
    for (auto & c : reinterpret_cast<block_q8_0 *>(p)->codes) if (c == -128) c = -127;
}

// A new row also needs its name handled in the quantizer choice and in the scale offsets restored
// by the extreme-code test, because both compare names. The name becomes part of the test name
// too, so it must be unique and use letters, digits and underscores.
const DotType dot_types[] = {
    {"q4_0", sizeof(block_q4_0), 32, act::q8_0, ggml_vec_dot_q4_0_q8_0, deq<block_q4_0, dequantize_row_q4_0>,
     rnd_d<block_q4_0>, model_q4_0},
    {"q4_1", sizeof(block_q4_1), 32, act::q8_1, ggml_vec_dot_q4_1_q8_1, deq<block_q4_1, dequantize_row_q4_1>,
     rnd_dm<block_q4_1>, model_min32<block_q4_1, code_q4_1>},
    {"q5_0", sizeof(block_q5_0), 32, act::q8_0, ggml_vec_dot_q5_0_q8_0, deq<block_q5_0, dequantize_row_q5_0>,
     rnd_d<block_q5_0>, model_sym32<block_q5_0, code_q5_0, 16>},
    {"q5_1", sizeof(block_q5_1), 32, act::q8_1, ggml_vec_dot_q5_1_q8_1, deq<block_q5_1, dequantize_row_q5_1>,
     rnd_dm<block_q5_1>, model_min32<block_q5_1, code_q5_1>},
    {"q8_0", sizeof(block_q8_0), 32, act::q8_0, ggml_vec_dot_q8_0_q8_0, deq<block_q8_0, dequantize_row_q8_0>,
     rnd_q8_0, model_sym32<block_q8_0, code_q8_0, 0>},
    {"q2_K", sizeof(block_q2_K), 256, act::q8_K, ggml_vec_dot_q2_K_q8_K, deq<block_q2_K, dequantize_row_q2_K>,
     rnd_dmin<block_q2_K>, model_q2_K},
    {"q3_K", sizeof(block_q3_K), 256, act::q8_K, ggml_vec_dot_q3_K_q8_K, deq<block_q3_K, dequantize_row_q3_K>,
     rnd_d<block_q3_K>, model_q3_K},
    {"q4_K", sizeof(block_q4_K), 256, act::q8_K, ggml_vec_dot_q4_K_q8_K, deq<block_q4_K, dequantize_row_q4_K>,
     rnd_dmin<block_q4_K>, model_q4_K},
    {"q5_K", sizeof(block_q5_K), 256, act::q8_K, ggml_vec_dot_q5_K_q8_K, deq<block_q5_K, dequantize_row_q5_K>,
     rnd_dmin<block_q5_K>, model_q5_K},
    {"q6_K", sizeof(block_q6_K), 256, act::q8_K, ggml_vec_dot_q6_K_q8_K, deq<block_q6_K, dequantize_row_q6_K>,
     rnd_d<block_q6_K>, model_q6_K},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of DotType;
// failures then show the name instead of a byte dump.
void PrintTo(const DotType & t, std::ostream * os) { *os << t.name; }

class QuantsDot : public ::testing::TestWithParam<DotType> {};

// Random records (every bit pattern of the codes and sub-scales) against the scalar model,
// bit for bit, and against a double dot of dequantized weights and activations.
TEST_P(QuantsDot, MatchesModelAndDoubleReference) {
    const DotType & t = GetParam();
    std::mt19937 rng(1234);
    // The odd counts 1 and 7 leave q4_0 with a lone last block, while 2 and 16 consist of full
    // pairs.
    for (int nb : {1, 2, 7, 16}) {
        const int n = nb * t.block;
        std::vector<uint8_t> wx(nb * t.size);
        for (int i = 0; i < nb; ++i) t.randomize(wx.data() + i * t.size, rng);
        std::vector<float> a = random_row(n, rng());
        if (nb == 2) std::fill(a.begin(), a.begin() + t.block, 0.0f);  // an all-zero activation block
        std::vector<uint8_t> qy = quantize_act(t.activation, a);

        float s = -1.0f;
        t.dot(n, &s, wx.data(), qy.data());
        // Exact equality is intended: a kernel that sums in another order or rounds once more
        // fails here even if its result is numerically good.
        EXPECT_EQ(s, t.model(wx.data(), qy.data(), nb)) << t.name << " nb " << nb;

        std::vector<float> w(n);
        t.dequantize(wx.data(), w.data(), n);
        double ref = 0, mag = 0;
        const int ab = act_block(t.activation);
        for (int e = 0; e < n; ++e) {
            const double term = double(w[e]) * act_value(t.activation, qy.data(), e / ab, e % ab);
            ref += term;
            mag += std::fabs(term);
        }
        // The bound grows with the sum of absolute terms rather than with ref, since cancellation
        // can leave ref near zero while rounding errors follow the term sizes. With mag = 200 the
        // allowed gap is 0.002. The 1e-30 keeps the bound above zero if all terms vanish.
        EXPECT_NEAR(s, ref, 1e-5 * mag + 1e-30) << t.name << " nb " << nb;
    }
}

// Realistic rows through the weight quantizer: the dot stays close to the float dot.
TEST_P(QuantsDot, QuantizedRowsApproximateFloatDot) {
    const DotType & t = GetParam();
    // 4096 is a whole number of blocks for both sizes: 128 blocks of 32 or 16 super-blocks of 256.
    const int n = 4096;
    std::vector<float> w = random_row(n, 5), a = random_row(n, 6);
    std::vector<uint8_t> wx(n / t.block * t.size);
    const std::string nm = t.name;
    using qf = void (*)(const float *, void *, int);
    // The last branch is the fallback, so a name that matches none of the comparisons is quantized
    // as q6_K.
    qf q = nm == "q4_0" ? quantize_row_q4_0 : nm == "q4_1" ? quantize_row_q4_1 : nm == "q5_0" ? quantize_row_q5_0
         : nm == "q5_1" ? quantize_row_q5_1 : nm == "q8_0" ? quantize_row_q8_0 : nm == "q2_K" ? quantize_row_q2_K
         : nm == "q3_K" ? quantize_row_q3_K : nm == "q4_K" ? quantize_row_q4_K : nm == "q5_K" ? quantize_row_q5_K
                        : quantize_row_q6_K;
    q(w.data(), wx.data(), n);
    std::vector<uint8_t> qy = quantize_act(t.activation, a);
    float s;
    t.dot(n, &s, wx.data(), qy.data());
    // Reference from the unquantized rows, summed in double. The square root of 4096 is 64, so the
    // bound below allows an error of 0.35 * 64 = 22.4 for each type.
    double exact = 0;
    for (int i = 0; i < n; ++i) exact += double(w[i]) * a[i];
    // |error| well within sqrt(n) times the per-value quantization error of the coarsest type.
    EXPECT_NEAR(s, exact, 0.35 * std::sqrt(double(n))) << t.name;
}

// Extreme codes on both sides (every weight byte one pattern, every activation code +-127): the
// 16-bit pair sums must never saturate.
TEST_P(QuantsDot, ExtremeCodesDoNotSaturate) {
    const DotType & t = GetParam();
    const int nb = 2, n = nb * t.block;
    std::mt19937 rng(5);
    // 0x00 and 0xFF give the lowest and highest packed codes, 0x80 and 0x7F the extremes of a
    // signed byte, and 0x55 alternating bits.
    for (uint8_t pattern : {0x00, 0xFF, 0x80, 0x7F, 0x55}) {
        for (int sign : {1, -1}) {
            std::vector<uint8_t> wx(nb * t.size);
            for (int i = 0; i < nb; ++i) {
                uint8_t * r = wx.data() + i * t.size;
                t.randomize(r, rng);  // sane half-precision fields
                // The copy must be taken before the memset. Patterns such as 0xFF and 0x7F
                // repeated over two bytes are NaNs in half precision, which would make the
                // comparison with the model fail.
                std::vector<uint8_t> keep(r, r + t.size);
                std::memset(r, pattern, t.size);
                // Restore the half-precision scale fields the randomizer chose.
                const std::string nm = t.name;
                // Copies back one two-byte field. The offsets below follow the record layouts:
                // q2_K has 16 sub-scale bytes and 64 code bytes before its scale at 80, and q6_K
                // has 128 + 64 + 16 = 208 bytes. A layout change must be repeated here.
                auto restore = [&](size_t off) { std::memcpy(r + off, keep.data() + off, 2); };
                if (nm == "q4_0" || nm == "q5_0" || nm == "q8_0") restore(0);
                if (nm == "q4_1" || nm == "q5_1") { restore(0); restore(2); }
                if (nm == "q2_K") { restore(80); restore(82); }
                if (nm == "q3_K") restore(108);
                if (nm == "q4_K" || nm == "q5_K") { restore(0); restore(2); }
                if (nm == "q6_K") restore(208);
                // Codes start after the two-byte scale. Pattern 0x80 would make them -128, so they
                // become 0x81, which is -127, the same limit rnd_q8_0 keeps.
                if (nm == "q8_0") for (int e = 0; e < 32; ++e) if (int8_t(r[2 + e]) == -128) r[2 + e] = 0x81;
            }
            std::vector<float> a(n, 127.0f * sign);
            std::vector<uint8_t> qy = quantize_act(t.activation, a);
            // Compares the magnitude because q8_K gives the largest value code -127 whatever its
            // sign. With equal inputs in the block, checking code 0 is enough to know the extreme
            // was reached.
            for (int b = 0; b < n / act_block(t.activation); ++b) ASSERT_EQ(std::abs(act_code(t.activation, qy.data(), b, 0)), 127);
            float s;
            t.dot(n, &s, wx.data(), qy.data());
            // A saturated pair would change the integer sum, and the wide integers of the model
            // would then disagree.
            EXPECT_EQ(s, t.model(wx.data(), qy.data(), nb)) << t.name << " pattern " << int(pattern) << " sign " << sign;
        }
    }
}

TEST_P(QuantsDot, PartialBlocksAreIgnored) {
    const DotType & t = GetParam();
    std::mt19937 rng(9);
    const int nb = 4;
    std::vector<uint8_t> wx(nb * t.size);
    for (int i = 0; i < nb; ++i) t.randomize(wx.data() + i * t.size, rng);
    std::vector<uint8_t> qy = quantize_act(t.activation, random_row(nb * t.block, 3));
    // A non-zero start value shows that the kernel stores 0 when there is no whole block, rather
    // than leaving the output alone.
    float s = 123.0f;
    t.dot(t.block - 1, &s, wx.data(), qy.data());
    EXPECT_EQ(s, 0.0f);
    float s3, s_extra;
    t.dot(3 * t.block, &s3, wx.data(), qy.data());
    // For a block of 32 this asks for 3 * 32 + 16 + 4 = 116 values. The buffers hold a fourth
    // valid block, so a kernel that rounded up would pick up its terms and differ from s3.
    t.dot(3 * t.block + t.block / 2 + 4, &s_extra, wx.data(), qy.data());
    EXPECT_EQ(s3, s_extra);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, QuantsDot, ::testing::ValuesIn(dot_types),
                         [](const ::testing::TestParamInfo<DotType> & i) { return i.param.name; });

TEST(QuantsDotCases, Q4_1ZeroCodesContributeMinTimesSum) {
    // Value initialization leaves the codes at 0, so the product lanes contribute nothing and the
    // minimum term remains. Both constants are exact in half precision.
    block_q4_1 x{};
    x.scale = fp32_to_fp16(0.5f);
    x.min = fp32_to_fp16(-1.25f);
    std::vector<float> a = random_row(32, 2);
    block_q8_1 y;
    quantize_row_q8_1(a.data(), &y, 32);
    float s;
    ggml_vec_dot_q4_1_q8_1(32, &s, &x, &y);
    EXPECT_EQ(s, -1.25f * y.sum);
}

TEST(QuantsDotCases, Q4_KMinimumTerms) {
    block_q4_K x{};
    x.scale = fp32_to_fp16(1.0f);
    x.min_scale = fp32_to_fp16(1.0f);
    // Every scale code 0 and every minimum code 63: bytes 0..3 hold scales 0..3 and the top bits of
    // scales 4..7, bytes 4..7 minimums 0..3 and the top bits of minimums 4..7, bytes 8..11 the
    // low nibbles of scale and minimum 4..7.
    for (int j = 4; j < 8; ++j) x.sub_scales[j] = uint8_t(63 | 0xC0);
    // The high nibble 15 supplies the low bits of a minimum and the low nibble 0 those of a scale.
    // With the top bits 3 set above, the minimum is 3 * 16 + 15 = 63.
    for (int j = 8; j < 12; ++j) x.sub_scales[j] = 0xF0;
    for (int j = 0; j < 8; ++j) {
        int sc, m;
        // Confirms the hand-packed bytes through the reference unpacker first, so a packing
        // mistake here is not taken for a kernel failure.
        scale_min_K(x.sub_scales, j, sc, m);
        ASSERT_EQ(sc, 0);
        ASSERT_EQ(m, 63);
    }
    block_q8_K y{};
    y.scale = 1.0f;
    for (auto & c : y.codes) c = 1;
    // The minimum term reads these sums instead of the codes, so they must match: 16 codes of 1
    // add up to 16.
    for (int j = 0; j < 16; ++j) y.block_sums[j] = 16;
    float s;
    ggml_vec_dot_q4_K_q8_K(256, &s, &x, &y);
    // The weights are all 0 - 63 and the activations 1, which gives 8 sub-blocks * 32 values * -63
    // = -16128.
    EXPECT_EQ(s, -16128.0f);
}

TEST(QuantsDotCases, Q3_KThirdBitAndQ6_KSignedScale) {
    block_q8_K y{};
    y.scale = 1.0f;
    y.codes[0] = 1;
    y.codes[1] = 1;
    // Kept equal to the sum of codes 0 and 1, so the record stays consistent for a kernel that
    // uses the sums to take out a code offset.
    y.block_sums[0] = 2;
    block_q3_K x{};
    x.scale = fp32_to_fp16(1.0f);
    // u = 33 for every sub-block (scale 1): low nibbles 1, top bits 2 (0b10)
    for (int j = 0; j < 8; ++j) x.sub_scales[j] = 0x11;
    // 0xAA holds four two-bit fields of value 2, so u = 2 * 16 + 1 = 33 and the signed scale is 33
    // - 32 = 1.
    for (int j = 8; j < 12; ++j) x.sub_scales[j] = 0xAA;
    x.codes[0] = 3;         // value 0: low bits 3
    x.high_mask[0] = 1;     // value 0: third bit set -> code 3
    // value 1: low bits 0, third bit clear -> code -4
    float s;
    ggml_vec_dot_q3_K_q8_K(256, &s, &x, &y);
    EXPECT_EQ(s, 3.0f - 4.0f);

    block_q6_K z{};
    z.scale = fp32_to_fp16(1.0f);
    // The byte must be read as -128. Taken as unsigned 128 it would flip the sign of the result.
    z.sub_scales[0] = int8_t(0x80);
    z.low_bits[0] = 1;  // value 0: code 33 (0x21 with high bits 2)
    z.high_bits[0] = 2;
    // value 1: code 0 -> -32
    ggml_vec_dot_q6_K_q8_K(256, &s, &z, &y);
    // Value 0 decodes to 33 - 32 = 1 and value 1 to -32, so the sum is -31 and the dot is 3968.
    EXPECT_EQ(s, -128.0f * (1 + -32));
}

}  // namespace
