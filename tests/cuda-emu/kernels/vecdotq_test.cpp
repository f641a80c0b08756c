// The integer dot functions of the quantized products, called directly on the CPU: summed over the
// threads of a weight block they give the dot product of the CPU's dequantized block with the
// q8_1 values times d8, for random blocks and for blocks at the extremes of the half scales.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/fp16.h"
#include "q8_1_fixture.h"

namespace {

using namespace kernel_test;

// Activations whose stored sum is exact: d8 a power of two and code sums within 2048, so s8 is
// d8 times the code sum and the offset terms carry no quantization error of their own.
std::vector<block_q8_1_cuda> exact_q8_1(int nblocks, int exponent, std::mt19937 & rng, bool extreme_codes) {
    std::uniform_int_distribution<int> code(-127, 127);
    std::vector<block_q8_1_cuda> y(nblocks);
    for (block_q8_1_cuda & b : y) {
        int8_t q[QK8_1];
        int sum;
        do {
            sum = 0;
            for (int i = 0; i < QK8_1; ++i) {
                q[i] = (int8_t) (extreme_codes ? (rng() & 1 ? 127 : -127) : code(rng));
                sum += q[i];
            }
        } while (sum > 2048 || sum < -2048);
        const float d8 = std::ldexp(1.0f, exponent);
        b = make_q8_1(d8, d8 * (float) sum, q);
    }
    return y;
}

// Every half field of every record set to h.
void set_half_fields(std::vector<uint8_t> & w, ggml_type t, float h) {
    const uint16_t bits = lectern::core::fp32_to_fp16(h);
    for (size_t at = 0; at < w.size(); at += ggml_type_size(t)) {
        for (size_t f : half_fields(t)) {
            memcpy(w.data() + at + f, &bits, 2);
        }
    }
}

struct Scales {
    const char * what;
    float weight_half;  // 0: the random scales of the fixture
    int d8_exponent;
    bool extreme_codes;
};

}  // namespace

TEST(CudaVecDotQ8_1, ThreadSumsEqualTheDequantizedDot) {
    const Scales scales[] = {
        {"random scales", 0.0f, -7, false},
        {"largest half weight scales", 65504.0f, 4, true},
        {"smallest normal weight scales", 6.103515625e-05f, -14, true},
        {"negative weight scales", -3.5f, 0, false},
    };
    for (const q_type & t : mmvq_types()) {
        for (const Scales & s : scales) {
            SCOPED_TRACE(std::string(ggml_type_name(t.type)) + ", " + s.what);
            std::mt19937 rng(7 + (int) t.type);
            constexpr int kBlocks = 8;
            std::vector<uint8_t> w = random_rows(t.type, (int64_t) t.qk * kBlocks, 90 + (int) t.type);
            if (s.weight_half != 0.0f) {
                set_half_fields(w, t.type, s.weight_half);
            }
            const std::vector<float> wf = reference_values(t.type, w.data(), (int64_t) t.qk * kBlocks);
            const std::vector<block_q8_1_cuda> y = exact_q8_1(kBlocks * t.qk / QK8_1, s.d8_exponent, rng,
                                                              s.extreme_codes);
            const size_t record = ggml_type_size(t.type);
            for (int b = 0; b < kBlocks; ++b) {
                const block_q8_1_cuda * yb = y.data() + b * (t.qk / QK8_1);
                float got = 0.0f;
                for (int thread = 0; thread < t.qi / t.vdr; ++thread) {
                    got += t.dot(w.data() + b * record, yb, t.vdr * thread);
                }
                const dot_reference ref = reference_dot(wf.data() + b * t.qk, yb, t.qk, false);
                EXPECT_NEAR(got, ref.value, ref.tolerance) << "block " << b;
            }
        }
    }
}

// Activations with a single code 1 at position p pick out weight value p of the block: the word
// and bit positions every thread reads line up with the block layouts.
TEST(CudaVecDotQ8_1, EachPositionMeetsItsWeight) {
    for (const q_type & t : mmvq_types()) {
        SCOPED_TRACE(ggml_type_name(t.type));
        const std::vector<uint8_t> w = random_rows(t.type, t.qk, 300 + (int) t.type);
        const std::vector<float> wf = reference_values(t.type, w.data(), t.qk);
        for (int p = 0; p < t.qk; ++p) {
            std::vector<block_q8_1_cuda> y(t.qk / QK8_1);
            int8_t q[QK8_1] = {};
            for (int b = 0; b < t.qk / QK8_1; ++b) {
                q[p % QK8_1] = b == p / QK8_1 ? 1 : 0;
                y[b] = make_q8_1(1.0f, b == p / QK8_1 ? 1.0f : 0.0f, q);
            }
            float got = 0.0f;
            for (int thread = 0; thread < t.qi / t.vdr; ++thread) {
                got += t.dot(w.data(), y.data(), t.vdr * thread);
            }
            EXPECT_NEAR(got, wf[p], 1e-5f * (std::fabs(wf[p]) + 64.0f)) << "position " << p;
        }
    }
}
