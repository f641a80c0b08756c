// Row sums, sorting, the causal mask, scale and clamp on the device: against the CPU's graph and
// known values, rows past the grid's limit, and the stops.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "device_graph.h"

namespace {

using device_graph::inputs;

// Runs the graph on the device alone, for tests that know the wanted values. The lambda ignores
// the input index and the element count, so x has to match the graph's single input in length.
std::vector<float> run_values(const device_graph::builder & build, const std::vector<float> & x) {
    return device_graph::floats(device_graph::run(true, build, [&](int, int64_t) { return x; }));
}

// Small integers: every partial sum is exact in f32, so any order of summation gives the same.
std::vector<float> integers(int64_t n, int seed) {
    std::vector<float> v((size_t) n);
    // The remainder 0 to 16 becomes a value from -8 to 8. With seed 1, i = 0 gives 13 - 8 = 5 and
    // i = 1 gives 20 % 17 - 8 = -5.
    for (int64_t i = 0; i < n; ++i) v[(size_t) i] = (float) ((i * 7 + seed * 13) % 17 - 8);
    return v;
}

}  // namespace

// SUM_ROWS: within 1e-5 of n max|x| against the CPU's double sums (f32 partial sums);
// exact where every partial sum is. ARGSORT, SCALE and the mask outside its masked elements: exact.
TEST(CudaReduce, OpsMatchTheCpu) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        const char * what;
        device_graph::builder build;
        device_graph::values_fn values;
        std::function<float(float)> tol;
    };
    const auto exact = device_graph::ulps(0);
    auto distinct = [](int, int64_t n) {
        // A permutation of distinct values per row of up to 1024.
        std::vector<float> v((size_t) n);
        // 389 and 1031 share no factor, so values repeat only after 1031 indices and a row of 1024
        // has no ties. A tie could be ordered either way by a correct sort, and the indices
        // compared below would then differ. The values start -500, -111, 278, -364.
        for (int64_t i = 0; i < n; ++i) v[(size_t) i] = (float) ((i * 389) % 1031) - 500.0f;
        return v;
    };
    // For 4096 columns of values up to 3, the SUM_ROWS tolerance comes to 1e-5 x 4096 x 3, about
    // 0.123. The small-integer case drops that allowance. SCALE is one f32 product per element, so
    // it can be held to zero tolerance. A single column has only index 0 to return, whatever its
    // values are.
    const std::vector<Case> cases = {
        {"SUM_ROWS 4096 x 3", [](inputs & in) { return ggml_sum_rows(in.ctx, in.f32(4096, 3)); },
         device_graph::random_values, [](float) { return 1e-5f * 4096 * 3.0f; }},
        {"SUM_ROWS [33, 4, 3, 2] of small integers", [](inputs & in) { return ggml_sum_rows(in.ctx, in.f32(33, 4, 3, 2)); },
         [](int, int64_t n) { return integers(n, 1); }, exact},
        {"ARGSORT ascending 1024 x 3",
         [](inputs & in) { return ggml_argsort(in.ctx, in.f32(1024, 3), GGML_SORT_ASC); }, distinct, exact},
        {"ARGSORT descending [16, 3, 2]",
         [](inputs & in) { return ggml_argsort(in.ctx, in.f32(16, 3, 2), GGML_SORT_DESC); }, distinct, exact},
        {"ARGSORT of one column", [](inputs & in) { return ggml_argsort(in.ctx, in.f32(1, 5), GGML_SORT_ASC); },
         device_graph::random_values, exact},
        {"SCALE by 0.125", [](inputs & in) { return ggml_scale(in.ctx, in.f32(1000, 3), 0.125f); },
         device_graph::random_values, exact},
        {"SCALE in place", [](inputs & in) { return ggml_scale_inplace(in.ctx, in.f32(300, 2), -3.5f); },
         device_graph::random_values, exact},
        {"CLAMP to [-1, 1]", [](inputs & in) { return ggml_clamp(in.ctx, in.f32(1000, 3), -1.0f, 1.0f); },
         device_graph::random_values, exact},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // The two runs take the same builder and values function, so a values function must return
        // the same numbers for the same input and count, or the comparison means nothing.
        const device_graph::result dev = device_graph::run(true, c.build, c.values);
        const device_graph::result cpu = device_graph::run(false, c.build, c.values);
        device_graph::expect_near(device_graph::floats(dev), device_graph::floats(cpu), c.tol, "cpu");
    }
}

// The wanted values are written by hand and no CPU run takes part, so a mistake common to both
// backends would show here.
TEST(CudaReduce, KnownValues) {
    CUDA_TEST_NEEDS(1);
    const float nan = std::nanf("");
    const float inf = INFINITY;
    struct Case {
        const char * what;
        device_graph::builder build;
        std::vector<float> x, want;
    };
    // ARGSORT returns column indices, not values. In (3, 1, 2, 0) the smallest value sits at index
    // 3, then come indices 1, 2 and 0, so the ascending answer happens to equal the input; the
    // descending case tells a sort from a copy. The top 2 case lists eight indices, from 0.9 at
    // index 3 down to 0.05 at index 2. In CLAMP, NaN compares false with both bounds, which is why
    // it is expected back unchanged.
    const std::vector<Case> cases = {
        {"ARGSORT ascending of (3, 1, 2, 0)",
         [](inputs & in) { return ggml_argsort(in.ctx, in.f32(4), GGML_SORT_ASC); }, {3, 1, 2, 0}, {3, 1, 2, 0}},
        {"ARGSORT descending of (3, 1, 2, 0)",
         [](inputs & in) { return ggml_argsort(in.ctx, in.f32(4), GGML_SORT_DESC); }, {3, 1, 2, 0}, {0, 2, 1, 3}},
        {"top 2 of 8 expert scores: 3 and 1 first (the whole sort read)",
         [](inputs & in) { return ggml_top_k(in.ctx, in.f32(8), 2); }, {0.1f, 0.7f, 0.05f, 0.9f, 0.3f, 0.2f, 0.6f, 0.4f},
         {3, 1, 6, 7, 4, 5, 0, 2}},
        {"CLAMP to [-1, 1] of -3, 0.5, 7, NaN, +inf, -inf: NaN passes",
         [](inputs & in) { return ggml_clamp(in.ctx, in.f32(6), -1.0f, 1.0f); }, {-3, 0.5f, 7, nan, inf, -inf},
         {-1, 0.5f, 1, nan, 1, -1}},
        {"SCALE by 0.125 of -8", [](inputs & in) { return ggml_scale(in.ctx, in.f32(1), 0.125f); }, {-8}, {-1}},
        {"SUM_ROWS 4096 x 3 of ones, twos and halves",
         [](inputs & in) { return ggml_sum_rows(in.ctx, in.f32(4096, 3)); },
         [] {
             std::vector<float> v(3 * 4096);
             // The rows start at 0, 4096 and 8192. Ones, twos and halves keep the partial sums
             // exact, so the sums must be 4096, 8192 and 2048 with no tolerance.
             for (int i = 0; i < 4096; ++i) v[i] = 1.0f, v[4096 + i] = 2.0f, v[8192 + i] = 0.5f;
             return v;
         }(),
         {4096, 8192, 2048}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        device_graph::expect_near(run_values(c.build, c.x), c.want, device_graph::ulps(0), c.what);
    }
}

// The mask adds the most negative finite float to masked elements (one fused multiply-add); the
// CPU writes -inf there. Elsewhere both copy.
TEST(CudaReduce, CausalMaskOfTwoChannels) {
    CUDA_TEST_NEEDS(1);
    const device_graph::builder build = [](inputs & in) { return ggml_diag_mask_inf(in.ctx, in.f32(5, 3, 2), 2); };
    const device_graph::result dev = device_graph::run(true, build);
    const device_graph::result cpu = device_graph::run(false, build);
    const std::vector<float> got = device_graph::floats(dev), host = device_graph::floats(cpu);
    // 5 x 3 x 2 elements; the assertion also guards the indexing below.
    ASSERT_EQ(got.size(), 30u);
    // Rows are counted through both channels, and row % 3 starts the diagonal again in the second.
    // Row 4 is row 1 of channel 1, so only columns above 3 are masked.
    for (int row = 0; row < 6; ++row) {
        for (int col = 0; col < 5; ++col) {
            const int i = row * 5 + col;
            // Rows 0 and 3 masked in columns 3 and 4, rows 1 and 4 in column 4, rows 2 and 5 nowhere.
            const bool masked = col > 2 + row % 3;
            if (masked) {
                // Equality holds although the input value is added in: neighbouring floats near
                // FLT_MAX lie 2^104 apart, so a small x is lost in the rounding.
                EXPECT_EQ(got[i], -FLT_MAX) << row << ", " << col;
                EXPECT_EQ(host[i], -INFINITY) << row << ", " << col;
            } else {
                // Checking against the input first means that two backends agreeing on a wrong
                // copy would still fail.
                EXPECT_EQ(got[i], dev.input[0][i]) << row << ", " << col;
                EXPECT_EQ(host[i], got[i]) << row << ", " << col;
            }
        }
    }
}

// More rows than the grid's y extent holds (65535) for SUM_ROWS and ARGSORT, a row longer than
// 65535 blocks of 32 columns for the mask: the launches stride over the grid.
TEST(CudaReduce, RowsPastTheGridLimit) {
    CUDA_TEST_NEEDS(1);
    // 4465 rows more than a grid of 65535 covers, so the last rows are right only if the launch
    // reaches past it.
    const int64_t rows = 70000;
    {
        // The pattern shifts from row to row, so a neighbour's sum is noticed: row 0 is -3 + 4 - 6
        // + 1 = -4, row 1 is 8 - 2 + 5 - 5 = 6.
        const std::vector<float> x = integers(4 * rows, 3);
        const std::vector<float> got =
            run_values([&](inputs & in) { return ggml_sum_rows(in.ctx, in.f32(4, rows)); }, x);
        ASSERT_EQ(got.size(), (size_t) rows);
        for (int64_t r = 0; r < rows; ++r) {
            ASSERT_EQ(got[r], x[4 * r] + x[4 * r + 1] + x[4 * r + 2] + x[4 * r + 3]) << "row " << r;
        }
    }
    {
        std::vector<float> x(2 * rows);
        // Even rows hold (0, 0.5) and sort to indices (0, 1); odd rows hold (1, 0.5) and sort to
        // (1, 0). Neighbouring rows thus need opposite answers.
        for (int64_t r = 0; r < rows; ++r) x[2 * r] = (float) (r % 2), x[2 * r + 1] = 0.5f;
        const std::vector<float> got =
            run_values([&](inputs & in) { return ggml_argsort(in.ctx, in.f32(2, rows), GGML_SORT_ASC); }, x);
        ASSERT_EQ(got.size(), (size_t) (2 * rows));
        for (int64_t r = 0; r < rows; ++r) {
            ASSERT_EQ(got[2 * r], r % 2 == 0 ? 0.0f : 1.0f) << "row " << r;
            ASSERT_EQ(got[2 * r + 1], r % 2 == 0 ? 1.0f : 0.0f) << "row " << r;
        }
    }
    {
        // 2097192 columns make 65538 blocks of 32, the last one holding 8 columns. The masked
        // columns, 2097173 to 2097191, lie in the last two blocks, both beyond a grid of 65535.
        const int64_t ncols = 65536 * 32 + 40;
        const int n_past = (int) ncols - 20;  // row 0 masks its last 19 columns
        const std::vector<float> x(ncols, 1.0f);
        const std::vector<float> got =
            run_values([&](inputs & in) { return ggml_diag_mask_inf(in.ctx, in.f32(ncols), n_past); }, x);
        ASSERT_EQ(got.size(), (size_t) ncols);
        int64_t masked = 0;
        for (int64_t col = 0; col < ncols; ++col) {
            // Masked elements are again exactly -FLT_MAX, since the 1 added to it is rounded away.
            ASSERT_EQ(got[col], col > n_past ? -FLT_MAX : 1.0f) << "column " << col;
            masked += got[col] == -FLT_MAX;
        }
        // The count confirms the n_past arithmetic: ncols - 1 - n_past = 19.
        EXPECT_EQ(masked, 19);
    }
}

TEST(CudaReduceDeathTest, LaunchersStopOnWhatTheyCannotTake) {
    CUDA_TEST_NEEDS(1);
    auto f32 = [](ggml_context * c, int64_t a, int64_t b) { return ggml_new_tensor_2d(c, GGML_TYPE_F32, a, b); };
    // The expected texts are regular expressions, hence the escaped brackets. 2048 is a power of
    // two, so it passes the test that stops 6 columns and reaches the limit of 1024.
    const std::vector<device_graph::stop_case> cases = {
        {"ARGSORT of 6 columns", [&](ggml_context * c) { return ggml_argsort(c, f32(c, 6, 2), GGML_SORT_ASC); },
         "\\(ncols & \\(ncols - 1\\)\\) == 0"},
        {"ARGSORT of 2048 columns", [&](ggml_context * c) { return ggml_argsort(c, f32(c, 2048, 1), GGML_SORT_ASC); },
         "ncols <= 1024"},
        {"ARGSORT in an order of 2",
         [&](ggml_context * c) {
             ggml_tensor * t = ggml_argsort(c, f32(c, 8, 1), GGML_SORT_ASC);
             // The first op parameter holds the sort order. It is overwritten after the node is
             // built, with a value that is neither ascending nor descending; the 8 columns satisfy
             // the size checks, so the order alone is at fault.
             t->op_params[0] = 2;
             return t;
         },
         "GGML_ASSERT: ggml-cuda:[0-9]+: false"},
        {"SUM_ROWS of a transposed view",
         [&](ggml_context * c) { return ggml_sum_rows(c, ggml_transpose(c, f32(c, 8, 4))); },
         "ggml_is_contiguous\\(src0\\)"},
        {"SCALE of f16",
         [&](ggml_context * c) { return ggml_scale(c, ggml_new_tensor_1d(c, GGML_TYPE_F16, 64), 2.0f); },
         "src0->type == GGML_TYPE_F32"},
    };
    device_graph::expect_entries_stop(cases);
}
