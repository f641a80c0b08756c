// Sums, means, arg-max and the sorting permutation.
#include "kernel_harness.h"

using namespace kt;

namespace {

// Builds small tensors in a local Pool, attaches them as sources to a node that carries the op and
// the result shape, runs the kernel on that node and compares its data with hand-worked or
// double-precision values. Parameters such as the sort order go into op_params before the run.
// Inputs are chosen so that a wrong accumulator precision, adding order, tie rule or thread split
// changes the result.
TEST(KernelSum, F32TotalIsRoundedOnceFromDouble) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {3});
    // 2^24 + 1 has no float representation and rounds back to 2^24, so a single-precision
    // accumulator would lose both ones and end at 16777216; the double total 16777218 is exactly a
    // float.
    set_values(a, {16777216.0f, 1.0f, 1.0f});
    ggml_tensor * d = pool.node(GGML_OP_SUM, GGML_TYPE_F32, {1}, {a});
    run(ggml_cpu_sum, d);
    EXPECT_EQ(f32(d)[0], 16777218.0f);

    // Many rows over several planes against a double reference.
    ggml_tensor * b = pool.make(GGML_TYPE_F32, {37, 5, 3, 2});
    fill_random(b, 11, -100.0f, 100.0f);
    ggml_tensor * e = pool.node(GGML_OP_SUM, GGML_TYPE_F32, {1}, {b});
    run(ggml_cpu_sum, e);
    double ref = 0.0;
    for (int64_t i = 0; i < nel(b); ++i) ref += f32(b)[i];
    EXPECT_EQ(f32(e)[0], (float)ref);
}

TEST(KernelSum, F16SumsInSingleAndRoundsToHalf) {
    // 1024 + 0.5 is a tie between halves 1024 and 1025 and goes to the even one; adding 2^-12 in
    // single precision (a half accumulator would lose it) tips it to 1025.
    const std::vector<std::vector<float>> rows = {{1024.0f, 0.5f}, {1024.0f, 0.5f, 0.000244140625f}};
    const float want[2] = {1024.0f, 1025.0f};
    for (int c = 0; c < 2; ++c) {
        Pool pool;
        // Each value is a row of its own, so the single-precision total has to carry over from row
        // to row; rounding to half after a row would drop the 0.5 before 2^-12 arrives.
        ggml_tensor * a = pool.make(GGML_TYPE_F16, {1, (int64_t)rows[c].size()});
        for (size_t i = 0; i < rows[c].size(); ++i) f16(a)[i] = lectern::core::fp32_to_fp16(rows[c][i]);
        ggml_tensor * d = pool.node(GGML_OP_SUM, GGML_TYPE_F16, {1}, {a});
        run(ggml_cpu_sum, d);
        EXPECT_EQ(lectern::core::fp16_to_fp32(f16(d)[0]), want[c]) << c;
    }
}

TEST(KernelSumRows, RowSumsAndShapeCheck) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {5, 3});
    for (int i = 0; i < 15; ++i) f32(a)[i] = (float)i;
    ggml_tensor * d = pool.node(GGML_OP_SUM_ROWS, GGML_TYPE_F32, {1, 3}, {a});
    run(ggml_cpu_sum_rows, d);
    EXPECT_EQ(f32(d)[0], 10.0f);
    EXPECT_EQ(f32(d)[1], 35.0f);
    EXPECT_EQ(f32(d)[2], 60.0f);
    ggml_tensor * bad = pool.node(GGML_OP_SUM_ROWS, GGML_TYPE_F32, {2, 3}, {a});
    EXPECT_DEATH(run(ggml_cpu_sum_rows, bad), assert_re("ne0 == 1"));
}

// A row sum adds its elements in index order: 1e20 swallows the ones that follow it before
// -1e20 cancels it, so the row below sums to 0 (sums taken lane by lane would give 7).
TEST(KernelSumRows, AddsInIndexOrder) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {16, 1});
    // With eight lanes, 1e20 and -1e20 at indices 0 and 8 would share a lane and cancel, leaving
    // seven lanes of 1.
    set_values(a, {1e20f, 1, 1, 1, 1, 1, 1, 1, -1e20f, 0, 0, 0, 0, 0, 0, 0});
    ggml_tensor * d = pool.node(GGML_OP_SUM_ROWS, GGML_TYPE_F32, {1, 1}, {a});
    run(ggml_cpu_sum_rows, d);
    EXPECT_EQ(f32(d)[0], 0.0f);
}

TEST(KernelMean, RowMeans) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {2, 2});
    set_values(a, {1, 2, 16777216.0f, 2.0f});
    ggml_tensor * d = pool.node(GGML_OP_MEAN, GGML_TYPE_F32, {1, 2}, {a});
    run(ggml_cpu_mean, d);
    EXPECT_EQ(f32(d)[0], 1.5f);
    EXPECT_EQ(f32(d)[1], 8388609.0f);
}

struct ArgmaxCase {
    std::vector<float> row;
    int32_t want;
};

TEST(KernelArgmax, TiesTakeTheLastAndNaNIsNeverTheMaximum) {
    const float nan = NAN;
    // A NaN compares false with everything, so it leaves the running maximum and its index alone;
    // {nan, nan} therefore stays at index 0, while two equal -INFINITY values still move it to the
    // later one.
    const std::vector<ArgmaxCase> cases = {
        {{3, 7, 7, 1}, 2},
        {{nan, 1, 0}, 1},
        {{5, nan, 1}, 0},      // a NaN does not reset the running maximum
        {{5, nan, 6}, 2},
        {{nan, nan}, 0},
        {{-INFINITY, -INFINITY}, 1},
        {{-1e30f, -2e30f, nan, -3e30f}, 0},
    };
    for (const ArgmaxCase & c : cases) {
        Pool pool;
        // Two rows show that the maximum restarts: a 7 carried over from {3, 7, 7, 1} would beat
        // all of 0..3 in the second row.
        ggml_tensor * a = pool.make(GGML_TYPE_F32, {(int64_t)c.row.size(), 2});
        for (size_t i = 0; i < c.row.size(); ++i) {
            f32(a)[i] = c.row[i];
            f32(a)[c.row.size() + i] = (float)i;  // second row: its maximum is the last element
        }
        ggml_tensor * d = pool.node(GGML_OP_ARGMAX, GGML_TYPE_I32, {2}, {a});
        run(ggml_cpu_argmax, d);
        EXPECT_EQ(i32(d)[0], c.want) << c.row.size();
        EXPECT_EQ(i32(d)[1], (int32_t)c.row.size() - 1);
    }
}

struct SortCase {
    std::vector<float> row;
    // A plain int, so that a value outside the sort enumeration can be given.
    int order;
    std::vector<int32_t> want;
};

TEST(KernelArgsort, FixedExchangeOrder) {
    // Ties are pinned, not stable: for {1, 0, 1, 0}, exchanging position j with any later smaller
    // element turns 0,1,2,3 into 1,0,2,3 and then 1,3,2,0, so index 2 precedes index 0 though both
    // hold 1.
    const std::vector<SortCase> cases = {
        {{1, 0, 1, 0}, GGML_SORT_ASC, {1, 3, 2, 0}},
        {{0.5f, 2, 1}, GGML_SORT_DESC, {1, 2, 0}},
        {{42}, GGML_SORT_ASC, {0}},
        {{3, 1, 2}, 7, {0, 1, 2}},  // an unknown order leaves the identity
    };
    for (const SortCase & c : cases) {
        Pool pool;
        const int64_t n = (int64_t)c.row.size();
        ggml_tensor * a = pool.make(GGML_TYPE_F32, {n});
        for (int64_t i = 0; i < n; ++i) f32(a)[i] = c.row[i];
        ggml_tensor * d = pool.node(GGML_OP_ARGSORT, GGML_TYPE_I32, {n}, {a});
        d->op_params[0] = c.order;
        run(ggml_cpu_argsort, d);
        EXPECT_EQ(std::vector<int32_t>(i32(d), i32(d) + n), c.want);
    }
}

TEST(KernelArgsort, RowsSortedOnEveryThreadCount) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {33, 7, 2});
    fill_random(a, 12);
    for (int order : {GGML_SORT_ASC, GGML_SORT_DESC}) {
        std::vector<uint8_t> first;
        for (int nth : {1, 3, 8, 20}) {
            ggml_tensor * d = pool.node(GGML_OP_ARGSORT, GGML_TYPE_I32, {33, 7, 2}, {a});
            d->op_params[0] = order;
            run(ggml_cpu_argsort, d, nth);
            for (int r = 0; r < 14; ++r) {
                const float * x = f32(a) + r * 33;
                const int32_t * p = i32(d) + r * 33;
                for (int k = 1; k < 33; ++k) {
                    if (order == GGML_SORT_ASC) ASSERT_LE(x[p[k - 1]], x[p[k]]);
                    else ASSERT_GE(x[p[k - 1]], x[p[k]]);
                }
            }
            // The single-thread result becomes the reference, so even the order of ties must not
            // depend on the thread count.
            if (first.empty()) first = bytes_of(d);
            EXPECT_EQ(bytes_of(d), first) << nth;
        }
    }
}

}  // namespace
