// src1 to the device's q8_1 form, and the quantized matrix-vector slice operation against the
// CPU's dequantized rows times the activations quantized on the device; its stops.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-cuda/mmvq.cuh"
#include "q8_1_fixture.h"

namespace {

using namespace kernel_test;

// The scalar form of the conversion of one block: d = amax / 127, codes rounded half away from zero.
void expect_block(const float * x, const block_q8_1_cuda & b) {
    float amax = 0.0f;
    // mag scales the tolerance of the sum: values of opposite sign can cancel to almost nothing
    // while the rounding error still follows their magnitudes. The |sum| / 1024 term is twice the
    // largest relative error of rounding to half precision, 2^-11, and 1e-7 covers sums so small
    // that the half is subnormal.
    double sum = 0.0, mag = 0.0;
    for (int i = 0; i < QK8_1; ++i) {
        amax = std::max(amax, std::fabs(x[i]));
        sum += x[i];
        mag += std::fabs(x[i]);
    }
    const float d = amax / 127.0f;
    // Compared as half-precision bits, so the device must compute the same single-precision d and
    // round it the same way.
    EXPECT_EQ(b.ds.x.x, lectern::core::fp32_to_fp16(d));
    // The warp adds in butterfly order: a few roundings of the block's magnitude, then one to half.
    EXPECT_NEAR(q8_1_s(b), sum, 8 * FLT_EPSILON * mag + std::fabs(sum) / 1024.0 + 1e-7);
    for (int i = 0; i < QK8_1; ++i) {
        // The codes come from the single-precision d, not from the rounded half stored in the
        // block. A block of zeros has d = 0, and 0 / 0 would be NaN, hence the separate case.
        const int want = amax == 0.0f ? 0 : (int) std::round(x[i] / d);
        EXPECT_EQ(b.qs[i], want) << "value " << i;
    }
}

}  // namespace

TEST(CudaQuantizeQ8_1, BlocksOfZerosStayZero) {
    CUDA_TEST_NEEDS(1);
    const std::vector<float> x(512, 0.0f);
    const std::vector<block_q8_1_cuda> y = quantize_on_device(x, 512, 1, 512);
    for (const block_q8_1_cuda & b : y) {
        // Zero bits mean +0: a NaN from dividing by a zero amax, or a -0, would fail here.
        EXPECT_EQ(b.ds.x.x, 0u);
        EXPECT_EQ(b.ds.y.x, 0u);
        for (int8_t q : b.qs) {
            EXPECT_EQ(q, 0);
        }
    }
}

TEST(CudaQuantizeQ8_1, PlusAndMinusAmaxGiveFullCodes) {
    CUDA_TEST_NEEDS(1);
    std::vector<float> x = cuda_test::random_floats(64, 5, -1.0f, 1.0f);
    // The two largest magnitudes are equal, so d = 1.5 / 127 and they land on 127 and -127.
    x[3] = 1.5f;    // block 0: amax at +
    x[9] = -1.5f;
    // Value 40 is entry 8 of block 1. The maximum is taken over absolute values, so a negative
    // extreme gives -127, not -128.
    x[40] = -7.25f;  // block 1: amax at - only
    const std::vector<block_q8_1_cuda> y = quantize_on_device(x, 64, 1, 512);
    EXPECT_EQ(y[0].qs[3], 127);
    EXPECT_EQ(y[0].qs[9], -127);
    EXPECT_EQ(y[1].qs[8], -127);
    expect_block(&x[0], y[0]);
    expect_block(&x[32], y[1]);
    // A value at half a step rounds away from zero: 0.5 d and -0.5 d give 1 and -1.
    std::vector<float> h(32, 0.0f);
    // Makes d exactly 127 / 127 = 1, so the next values are true ties. Rounding half to even would
    // give 0, 0 and 2 in place of 1, -1 and 3.
    h[0] = 127.0f;
    h[1] = 0.5f;
    h[2] = -0.5f;
    h[3] = 2.5f;
    const std::vector<block_q8_1_cuda> hy = quantize_on_device(h, 32, 1, 32);
    EXPECT_EQ(hy[0].qs[1], 1);
    EXPECT_EQ(hy[0].qs[2], -1);
    EXPECT_EQ(hy[0].qs[3], 3);
}

TEST(CudaQuantizeQ8_1, RowsArePaddedWithZeroBlocks) {
    CUDA_TEST_NEEDS(1);
    // 4100 values are 128 full blocks and 4 values over; 4608 is 144 blocks. Input rows lie 4100
    // floats apart with no gap, output rows 144 blocks apart.
    constexpr int kx = 4100, kp = 4608, rows = 3;
    const std::vector<float> x = cuda_test::random_floats((size_t) kx * rows, 6);
    const std::vector<block_q8_1_cuda> y = quantize_on_device(x, kx, rows, kp);
    for (int r = 0; r < rows; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const block_q8_1_cuda * yr = y.data() + r * (kp / QK8_1);
        for (int b = 0; b < kx / QK8_1; ++b) {
            expect_block(&x[(size_t) r * kx + b * QK8_1], yr[b]);
        }
        // Block 128 holds values 4096 ... 4099 and 28 zeros; blocks 129 ... 143 are all zeros.
        float tail[QK8_1] = {};
        for (int i = 0; i < kx % QK8_1; ++i) {
            // 4096 is 128 * QK8_1, the start of the partial block, and has to change together with
            // kx.
            tail[i] = x[(size_t) r * kx + 4096 + i];
        }
        // In the input the 4 leftover values are followed directly by the next row, so this fails
        // if the device reads on into that row instead of filling with zeros.
        expect_block(tail, yr[kx / QK8_1]);
        for (int b = kx / QK8_1 + 1; b < kp / QK8_1; ++b) {
            EXPECT_EQ(yr[b].ds.x.x, 0u);
            EXPECT_EQ(yr[b].ds.y.x, 0u);
            for (int8_t q : yr[b].qs) {
                ASSERT_EQ(q, 0) << "block " << b;
            }
        }
    }
}

namespace {

// One slice of a matrix of row_low + nrows rows. The type must be that of the q_type passed along
// with it, because run_mmvq takes the type from here and uses_s8 from there.
struct MmvqCase {
    ggml_type type;
    int ncols;
    int nrows;
    int row_low = 0;
};

// Quantizes the vector on the device once and gives the same blocks to the kernel and to the
// reference, so the error of quantizing the activations drops out of the comparison.
void run_mmvq(const q_type & t, const MmvqCase & c) {
    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " ncols " + std::to_string(c.ncols) + " nrows " +
                 std::to_string(c.nrows) + " from row " + std::to_string(c.row_low));
    const int total_rows = c.row_low + c.nrows;
    // Rounds up to a multiple of 512: 256 becomes 512, 1280 becomes 1536 and 4096 stays.
    const int padded = (c.ncols + 511) / 512 * 512;
    cuda_test::records r;
    ggml_tensor * src0 = ggml_new_tensor_2d(r.ctx, c.type, c.ncols, total_rows);
    ggml_tensor * src1 = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, c.ncols);
    ggml_tensor * dst = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, total_rows);

    const size_t row_bytes = ggml_row_size(c.type, c.ncols);
    const std::vector<uint8_t> w = random_rows(c.type, (int64_t) c.ncols * total_rows, 50 + c.ncols + (int) c.type);
    const std::vector<float> x = cuda_test::random_floats(c.ncols, 51, -1.0f, 1.0f);
    const std::vector<block_q8_1_cuda> yq = quantize_on_device(x, c.ncols, 1, padded);

    // One float more than the slice has rows, to catch a write just past the end.
    device_buffer wd(w.size()), yd(yq.size() * sizeof(block_q8_1_cuda)), out((c.nrows + 1) * 4);
    wd.put(w.data(), w.size());
    yd.put(yq.data(), yd.size);
    out.fill(kSentinelByte);
    // The weight pointer is already moved to row_low and the output pointer is the slice's own
    // start, so for a slice from row 5 the result of matrix row 5 lands in out[0].
    ggml_cuda_op_mul_mat_vec_q(src0, src1, dst, wd.at<char>(c.row_low * row_bytes), nullptr, yd.at<char>(),
                               out.at<float>(), c.row_low, total_rows, 1, padded, main_stream());
    finish();
    const std::vector<float> got = out.get<float>(c.nrows + 1);
    for (int i = 0; i < c.nrows; ++i) {
        const std::vector<float> row = reference_values(c.type, w.data() + (c.row_low + i) * row_bytes, c.ncols);
        const dot_reference ref = reference_dot(row.data(), yq.data(), c.ncols, t.uses_s8);
        EXPECT_NEAR(got[i], ref.value, ref.tolerance) << "row " << i;
    }
    // Compared as bits, four sentinel bytes in a row, so no float comparison is involved.
    uint32_t after;
    memcpy(&after, &got[c.nrows], 4);
    EXPECT_EQ(after, 0x5a5a5a5au) << "dst[nrows] written";
}

}  // namespace

TEST(CudaMmvq, MatchesTheDotOfTheDequantizedOperands) {
    CUDA_TEST_NEEDS(1);
    for (const q_type & t : mmvq_types()) {
        // The K types work in super-blocks of 256 values, so their widths must be multiples of
        // that; 1280 is five, an odd count.
        const bool k = t.qk == QK_K;
        const MmvqCase cases[] = {
            {t.type, 256, 3},
            {t.type, 4096, 2},                // q4_K: 16 blocks, 2 a warp step, 8 steps
            {t.type, k ? 1280 : 4100 - 4, 2},  // a last step that only part of the warp reaches
            {t.type, 512, 3, 5},              // a slice from row 5
        };
        for (const MmvqCase & c : cases) {
            run_mmvq(t, c);
        }
    }
}

TEST(CudaMmvq, RefusedOperandsStop) {
    CUDA_TEST_NEEDS(1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // made_as is the width the record is created with, ncols the width written into it afterwards.
    // ggml creates only rows of whole blocks, so a refused width needs both.
    struct Stop {
        const char * what;
        ggml_type src0;
        int64_t ncols, made_as, src1_rows;
        const char * pattern;
    };
    // Each width leaves a remainder: 4000 is 15 * 256 + 160, 288 is 256 + 32, and 48 is 32 + 16.
    // The patterns are regular expressions, so the parentheses of ggml_nrows(src1) are escaped and
    // [0-9]+ accepts any line number.
    const Stop stops[] = {
        {"q4_K with 4000 columns", GGML_TYPE_Q4_K, 4000, 4096, 1, "ncols % QK_K == 0"},
        {"iq2_xs with 288 columns", GGML_TYPE_IQ2_XS, 288, 512, 1, "ncols % QK_K == 0"},
        {"q5_1 with 48 columns", GGML_TYPE_Q5_1, 48, 64, 1, "ncols % QK5_1 == 0"},
        {"q8_1 weights", GGML_TYPE_Q8_1, 256, 256, 1, "GGML_ASSERT: ggml-cuda:[0-9]+: false"},
        {"q8_K weights", GGML_TYPE_Q8_K, 256, 256, 1, "GGML_ASSERT: ggml-cuda:[0-9]+: false"},
        {"two src1 rows", GGML_TYPE_Q4_0, 256, 256, 2, "ggml_nrows\\(src1\\) == 1"},
    };
    for (const Stop & s : stops) {
        cuda_test::records r;
        ggml_tensor * src0 = ggml_new_tensor_2d(r.ctx, s.src0, s.made_as, 3);
        src0->ne[0] = s.ncols;  // a record only: the checks come before any launch
        // src1 gets the refused width too, so the operands agree with each other and only the
        // tested rule is broken.
        ggml_tensor * src1 = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, s.ncols, s.src1_rows);
        ggml_tensor * dst = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 3);
        EXPECT_DEATH(ggml_cuda_op_mul_mat_vec_q(src0, src1, dst, nullptr, nullptr, nullptr, nullptr, 0, 3, 1, 512,
                                                kernel_test::main_stream()),
                     s.pattern)
            << s.what;
    }
}
