// The dequantizing matrix-vector slice operation against a reference dot product of the CPU's
// dequantized rows with the vector, for every type it takes: half passes of the generic kernel,
// even and odd super-block counts of the K kernels, a slice that starts inside the matrix, the
// idle warp of the last two-row block; and its stops.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "ggml-cuda/dmmv.cuh"
#include "kernel_fixture.h"

namespace {

using namespace kernel_test;

struct Case {
    ggml_type type;
    int ncols;
    int nrows;         // rows of the slice
    int row_low = 0;   // the slice's first row in the matrix
};

void run_case(const Case & c) {
    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " ncols " + std::to_string(c.ncols) + " nrows " +
                 std::to_string(c.nrows) + " from row " + std::to_string(c.row_low));
    const int total_rows = c.row_low + c.nrows;
    cuda_test::records r;
    ggml_tensor * src0 = ggml_new_tensor_2d(r.ctx, c.type, c.ncols, total_rows);
    ggml_tensor * src1 = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, c.ncols);
    ggml_tensor * dst = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, total_rows);

    const size_t row_bytes = ggml_row_size(c.type, c.ncols);
    const std::vector<uint8_t> w = random_rows(c.type, (int64_t) c.ncols * total_rows, 40 + c.ncols);
    const std::vector<float> y = cuda_test::random_floats(c.ncols, 41, -1.0f, 1.0f);
    device_buffer wd(w.size()), yd(c.ncols * 4), out((c.nrows + 1) * 4);
    wd.put(w.data(), w.size());
    yd.put(y.data(), c.ncols * 4);
    out.fill(kernel_test::kSentinelByte);
    ggml_cuda_op_dmmv(src0, src1, dst, wd.at<char>(c.row_low * row_bytes), yd.at<float>(), nullptr, out.at<float>(),
                      c.row_low, total_rows, 1, 0, main_stream());
    finish();
    const std::vector<float> got = out.get<float>(c.nrows + 1);

    for (int i = 0; i < c.nrows; ++i) {
        const std::vector<float> row = reference_values(c.type, w.data() + (c.row_low + i) * row_bytes, c.ncols);
        double ref = 0.0, magnitude = 0.0;
        for (int j = 0; j < c.ncols; ++j) {
            ref += (double) row[j] * y[j];
            magnitude += std::fabs((double) row[j] * y[j]);
        }
        // Each lane adds at most ncols / 16 products in single precision and the warp five partial
        // sums; the K kernels round a scale product once more per term. Every rounding costs at
        // most FLT_EPSILON of the running magnitude.
        const double tol = (c.ncols / 16 + 32) * FLT_EPSILON * magnitude;
        EXPECT_NEAR(got[i], ref, tol) << "row " << i;
    }
    uint32_t after;
    memcpy(&after, &got[c.nrows], 4);
    EXPECT_EQ(after, 0x5a5a5a5au) << "dst[nrows] written";
}

}  // namespace

TEST(CudaDmmv, MatchesTheReferenceDot) {
    CUDA_TEST_NEEDS(1);
    const Case cases[] = {
        {GGML_TYPE_F16, 96, 5},     {GGML_TYPE_F16, 4096, 3},
        {GGML_TYPE_Q4_0, 96, 7},    // two passes, the second on lanes 0 to 15 (block 2)
        {GGML_TYPE_Q4_0, 4096, 5},  {GGML_TYPE_Q4_1, 160, 5},  {GGML_TYPE_Q5_0, 160, 3},
        {GGML_TYPE_Q5_1, 4096, 3},  {GGML_TYPE_Q8_0, 96, 5},
        {GGML_TYPE_Q8_0, 4096, 7},  // 64 passes, two neighbours a lane
        {GGML_TYPE_Q2_K, 512, 5},   // three blocks of two rows: the warp of row 5 stays idle
        {GGML_TYPE_Q2_K, 1280, 4},  {GGML_TYPE_Q3_K, 512, 5},  {GGML_TYPE_Q3_K, 1280, 3},
        {GGML_TYPE_Q4_K, 512, 7},   // even lanes super-block 0, odd lanes super-block 1
        {GGML_TYPE_Q4_K, 1280, 3},  // five super-blocks: three for the even lanes, two for the odd
        {GGML_TYPE_Q5_K, 512, 5},   {GGML_TYPE_Q5_K, 1280, 3}, {GGML_TYPE_Q6_K, 512, 5},
        {GGML_TYPE_Q6_K, 4096, 3},
        {GGML_TYPE_Q4_0, 256, 5, 6},  // a slice from row 6 of 11
        {GGML_TYPE_Q2_K, 256, 3, 2},
    };
    for (const Case & c : cases) {
        run_case(c);
    }
}

TEST(CudaDmmv, RefusedOperandsStop) {
    CUDA_TEST_NEEDS(1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Stop {
        const char * what;
        ggml_type src0, src1;
        int64_t ncols, made_as;
        const char * pattern;
    };
    const Stop stops[] = {
        {"q4_K with 4000 columns", GGML_TYPE_Q4_K, GGML_TYPE_F32, 4000, 4096, "ncols % QK_K == 0"},
        {"q5_K with 288 columns", GGML_TYPE_Q5_K, GGML_TYPE_F32, 288, 512, "ncols % QK_K == 0"},
        {"q4_0 with 48 columns", GGML_TYPE_Q4_0, GGML_TYPE_F32, 48, 64, "ncols % GGML_CUDA_DMMV_X == 0"},
        {"iq2_xxs", GGML_TYPE_IQ2_XXS, GGML_TYPE_F32, 256, 256, "GGML_ASSERT: ggml-cuda:[0-9]+: false"},
        {"an f16 vector", GGML_TYPE_Q8_0, GGML_TYPE_F16, 256, 256, "src1->type == GGML_TYPE_F32"},
    };
    for (const Stop & s : stops) {
        cuda_test::records r;
        ggml_tensor * src0 = ggml_new_tensor_2d(r.ctx, s.src0, s.made_as, 3);
        src0->ne[0] = s.ncols;  // a record only: the checks come before any launch
        ggml_tensor * src1 = ggml_new_tensor_1d(r.ctx, s.src1, s.ncols);
        ggml_tensor * dst = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 3);
        EXPECT_DEATH(ggml_cuda_op_dmmv(src0, src1, dst, nullptr, nullptr, nullptr, nullptr, 0, 3, 1, 0,
                                       kernel_test::main_stream()),
                     s.pattern)
            << s.what;
    }
}
