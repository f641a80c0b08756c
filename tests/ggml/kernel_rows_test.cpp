// Window accumulate/assign, row gather and scatter, diagonal, masks and linear attention biases.
#include "core/quants/iq2.h"
#include "core/quants/quants.h"
#include "kernel_harness.h"

using namespace kt;

namespace {

// Compares kernels that copy, add or mask parts of a tensor with values rebuilt from the source by
// index. The window tests pass byte strides and a byte offset through op_params, and elements
// outside the window have to equal the source. For GET_ROWS a table is quantized row by row with
// quantize_rows, or filled with raw bytes for the IQ2 types, and dequantize_ref decodes the same
// stored row as the reference. The parameterized fixtures hold no state of their own, so a case is
// fully described by its struct.
struct WindowCase {
    const char * name;
    bool acc;
    int nth;
};

class KernelWindow : public ::testing::TestWithParam<WindowCase> {};

// A [3, 2] window at offset (1, 1) of a [6, 4] matrix, rows 6 floats apart.
TEST_P(KernelWindow, WritesOnlyTheWindow) {
    const WindowCase c = GetParam();
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {6, 4});
    ggml_tensor * b = pool.make(GGML_TYPE_F32, {3, 2});
    fill_random(a, 1);
    fill_random(b, 2);
    ggml_tensor * d = pool.node(c.acc ? GGML_OP_ACC : GGML_OP_SET, GGML_TYPE_F32, {6, 4}, {a, b});
    // Slots 0 to 2 hold the window's strides for dimensions 1 to 3 in bytes, slot 3 its byte
    // offset: row 1, column 1 is (1 * 6 + 1) * 4 = 28.
    d->op_params[0] = 6 * 4;
    d->op_params[1] = 6 * 4 * 4;
    d->op_params[2] = 6 * 4 * 4;
    d->op_params[3] = (1 * 6 + 1) * 4;
    run(c.acc ? ggml_cpu_acc : ggml_cpu_set, d, c.nth);
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 6; ++k) {
            const float x = f32(a)[r * 6 + k];
            const bool inside = r >= 1 && r < 3 && k >= 1 && k < 4;
            // b is read only inside the window, where r - 1 and k - 1 are valid indices; elsewhere
            // they could be negative.
            const float w = inside ? f32(b)[(r - 1) * 3 + (k - 1)] : 0.0f;
            // Outside the window dst must equal a, so the kernel has to bring a over to dst as
            // well as apply b.
            const float want = !inside ? x : (c.acc ? x + w : w);
            EXPECT_EQ(f32(d)[r * 6 + k], want) << r << "," << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelWindow,
                         ::testing::Values(WindowCase{"acc1", true, 1}, WindowCase{"acc4", true, 4},
                                           WindowCase{"set1", false, 1}, WindowCase{"set3", false, 3}),
                         [](const auto & i) { return std::string(i.param.name); });

TEST(KernelWindow, InPlaceSetMakesNoCopyAndBoundsAreChecked) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {4, 2});
    ggml_tensor * b = pool.make(GGML_TYPE_F32, {2});
    fill_random(a, 3);
    set_values(b, {10, 20});
    ggml_tensor * d = pool.node(GGML_OP_SET, GGML_TYPE_F32, {4, 2}, {a, b});
    d->data = a->data;  // shares the source's data
    d->op_params[0] = 16;
    d->op_params[1] = d->op_params[2] = 32;
    d->op_params[3] = 6 * 4;  // the window ends on dst's last element
    // Marks the operation as in place, so the copy of src0 into dst is left out.
    d->op_params[4] = 1;
    std::vector<float> before(f32(a), f32(a) + 8);
    run(ggml_cpu_set, d, 2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f32(a)[i], before[i]);
    EXPECT_EQ(f32(a)[6], 10.0f);
    EXPECT_EQ(f32(a)[7], 20.0f);

    d->op_params[3] = 7 * 4;  // one element further: past the end
    EXPECT_DEATH(run(ggml_cpu_set, d, 1), assert_re("offset + (ne10 == 0 ? 0 : ne10-1)*nb0"));
    // The same node with the offset still too large, so ACC is shown to make the same bounds
    // check.
    d->op = GGML_OP_ACC;
    EXPECT_DEATH(run(ggml_cpu_acc, d, 1), assert_re("offset + (ne10 == 0 ? 0 : ne10-1)*nb0"));
}

TEST(KernelWindow, RefusesStridedOrNonF32Source) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {8});
    ggml_tensor * b = pool.make(GGML_TYPE_F32, {2}, 64);
    // Elements 8 bytes apart leave a gap after each float; the kernel takes packed rows alone and
    // asserts.
    b->nb[0] = 8;
    ggml_tensor * d = pool.node(GGML_OP_ACC, GGML_TYPE_F32, {8}, {a, b});
    d->op_params[0] = d->op_params[1] = d->op_params[2] = 32;
    EXPECT_DEATH(run(ggml_cpu_acc, d, 1), assert_re("nb10 == sizeof(float)"));
    ggml_tensor * h = pool.make(GGML_TYPE_F16, {2});
    // The strides in op_params stay valid, so the element type is what gets refused.
    d->src[1] = h;
    EXPECT_DEATH(run(ggml_cpu_set, d, 1), assert_re("src1->type == GGML_TYPE_F32"));
}

// ---- GET_ROWS ----

struct QuantType {
    ggml_type type;
    int64_t n;  // row length: one or more whole blocks
};

class KernelGetRows : public ::testing::TestWithParam<QuantType> {};

// Quantizes one row at a time and places row r at r * row_bytes(t, n), which has to match the
// table's nb[1]. The IQ2 types have no case here because the test fills their blocks directly.
void quantize_rows(ggml_type t, const float * x, void * y, int64_t nrows, int64_t n) {
    const size_t rb = row_bytes(t, n);
    for (int64_t r = 0; r < nrows; ++r) {
        const float * xr = x + r * n;
        void * yr = static_cast<char *>(y) + r * rb;
        switch (t) {
            case GGML_TYPE_Q4_0: lectern::core::quantize_row_q4_0_reference(xr, (block_q4_0 *)yr, (int)n); break;
            case GGML_TYPE_Q4_1: lectern::core::quantize_row_q4_1_reference(xr, (block_q4_1 *)yr, (int)n); break;
            case GGML_TYPE_Q5_0: lectern::core::quantize_row_q5_0_reference(xr, (block_q5_0 *)yr, (int)n); break;
            case GGML_TYPE_Q5_1: lectern::core::quantize_row_q5_1_reference(xr, (block_q5_1 *)yr, (int)n); break;
            case GGML_TYPE_Q8_0: lectern::core::quantize_row_q8_0_reference(xr, (block_q8_0 *)yr, (int)n); break;
            case GGML_TYPE_Q2_K: lectern::core::quantize_row_q2_K_reference(xr, (block_q2_K *)yr, (int)n); break;
            case GGML_TYPE_Q3_K: lectern::core::quantize_row_q3_K_reference(xr, (block_q3_K *)yr, (int)n); break;
            case GGML_TYPE_Q4_K: lectern::core::quantize_row_q4_K_reference(xr, (block_q4_K *)yr, (int)n); break;
            case GGML_TYPE_Q5_K: lectern::core::quantize_row_q5_K_reference(xr, (block_q5_K *)yr, (int)n); break;
            case GGML_TYPE_Q6_K: lectern::core::quantize_row_q6_K_reference(xr, (block_q6_K *)yr, (int)n); break;
            // FAIL() returns from the enclosing function and therefore needs a void one; it does
            // not stop the calling test.
            default: FAIL();
        }
    }
}

// Decodes a single row of n values; x must already point at the row's first block.
void dequantize_ref(ggml_type t, const void * x, float * y, int64_t n) {
    switch (t) {
        case GGML_TYPE_Q4_0: lectern::core::dequantize_row_q4_0((const block_q4_0 *)x, y, (int)n); break;
        case GGML_TYPE_Q4_1: lectern::core::dequantize_row_q4_1((const block_q4_1 *)x, y, (int)n); break;
        case GGML_TYPE_Q5_0: lectern::core::dequantize_row_q5_0((const block_q5_0 *)x, y, (int)n); break;
        case GGML_TYPE_Q5_1: lectern::core::dequantize_row_q5_1((const block_q5_1 *)x, y, (int)n); break;
        case GGML_TYPE_Q8_0: lectern::core::dequantize_row_q8_0((const block_q8_0 *)x, y, (int)n); break;
        case GGML_TYPE_Q2_K: lectern::core::dequantize_row_q2_K((const block_q2_K *)x, y, (int)n); break;
        case GGML_TYPE_Q3_K: lectern::core::dequantize_row_q3_K((const block_q3_K *)x, y, (int)n); break;
        case GGML_TYPE_Q4_K: lectern::core::dequantize_row_q4_K((const block_q4_K *)x, y, (int)n); break;
        case GGML_TYPE_Q5_K: lectern::core::dequantize_row_q5_K((const block_q5_K *)x, y, (int)n); break;
        case GGML_TYPE_Q6_K: lectern::core::dequantize_row_q6_K((const block_q6_K *)x, y, (int)n); break;
        case GGML_TYPE_IQ2_XXS: lectern::core::dequantize_row_iq2_xxs((const block_iq2_xxs *)x, y, (int)n); break;
        case GGML_TYPE_IQ2_XS: lectern::core::dequantize_row_iq2_xs((const block_iq2_xs *)x, y, (int)n); break;
        default: FAIL();
    }
}

// Rows of a block-quantized table come out as the dequantizer's values; rows 1 and 5 of a
// six-row table with indices [1, 5, 1], the first and third results equal.
TEST_P(KernelGetRows, QuantizedTableGivesDequantizedRows) {
    const QuantType q = GetParam();
    Pool pool;
    const int64_t n = q.n, rows = 6;
    ggml_tensor * table = pool.make(q.type, {n, rows});
    std::vector<float> src(n * rows);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    for (float & v : src) v = dist(rng);
    if (q.type == GGML_TYPE_IQ2_XXS || q.type == GGML_TYPE_IQ2_XS) {
        // Arbitrary bytes with small scales are valid lattice blocks.
        uint8_t * b = static_cast<uint8_t *>(table->data);
        for (size_t i = 0; i < table->nb[1] * rows; ++i) b[i] = (uint8_t)rng();
        // The first two bytes of each 256-value block are its scale. Random bits there could form
        // a NaN, which is unequal to itself and would fail the exact comparison below.
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t blk = 0; blk < n / 256; ++blk)
                *reinterpret_cast<uint16_t *>(b + r * table->nb[1] + blk * table->nb[0]) = 0x3000;
    } else {
        quantize_rows(q.type, src.data(), table->data, rows, n);
    }
    ggml_tensor * idx = pool.make(GGML_TYPE_I32, {3});
    i32(idx)[0] = 1;
    i32(idx)[1] = 5;
    i32(idx)[2] = 1;
    ggml_tensor * d = pool.node(GGML_OP_GET_ROWS, GGML_TYPE_F32, {n, 3}, {table, idx});
    run(ggml_cpu_get_rows, d);
    std::vector<float> want(n);
    for (int k = 0; k < 3; ++k) {
        // The reference reads the stored blocks, not src, so quantization error does not enter and
        // the values must agree exactly.
        dequantize_ref(q.type, static_cast<char *>(table->data) + i32(idx)[k] * table->nb[1], want.data(), n);
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(f32(d)[k * n + i], want[i]) << k << "," << i;
    }
}

// 64 values are two blocks of the 32-value formats, and the 512 of Q6_K two blocks of 256, so
// these cases cross a block boundary inside a row. The case name uses the type number.
INSTANTIATE_TEST_SUITE_P(Types, KernelGetRows,
                         ::testing::Values(QuantType{GGML_TYPE_Q4_0, 64}, QuantType{GGML_TYPE_Q4_1, 64},
                                           QuantType{GGML_TYPE_Q5_0, 64}, QuantType{GGML_TYPE_Q5_1, 64},
                                           QuantType{GGML_TYPE_Q8_0, 64}, QuantType{GGML_TYPE_Q2_K, 256},
                                           QuantType{GGML_TYPE_Q3_K, 256}, QuantType{GGML_TYPE_Q4_K, 256},
                                           QuantType{GGML_TYPE_Q5_K, 256}, QuantType{GGML_TYPE_Q6_K, 512},
                                           QuantType{GGML_TYPE_IQ2_XXS, 256}, QuantType{GGML_TYPE_IQ2_XS, 256}),
                         [](const auto & i) { return "t" + std::to_string((int)i.param.type); });

TEST(KernelGetRows, PlainTypesAndMatrixSelection) {
    Pool pool;
    // I32 values are copied bit for bit; F16 rows widen exactly.
    ggml_tensor * ti = pool.make(GGML_TYPE_I32, {3, 4});
    // These integers sit just below 2^31, where neighbouring floats are 128 apart, so a detour
    // through float would change most of them.
    for (int i = 0; i < 12; ++i) i32(ti)[i] = -7 * i + 0x7f000000;
    ggml_tensor * idx = pool.make(GGML_TYPE_I32, {2});
    i32(idx)[0] = 3;
    i32(idx)[1] = 0;
    ggml_tensor * di = pool.node(GGML_OP_GET_ROWS, GGML_TYPE_I32, {3, 2}, {ti, idx});
    run(ggml_cpu_get_rows, di);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(i32(di)[k], i32(ti)[9 + k]);
        EXPECT_EQ(i32(di)[3 + k], i32(ti)[k]);
    }
    ggml_tensor * th = pool.make(GGML_TYPE_F16, {5, 2});
    fill_random(th, 4);
    ggml_tensor * dh = pool.node(GGML_OP_GET_ROWS, GGML_TYPE_F32, {5, 1}, {th, pool.make(GGML_TYPE_I32, {1})});
    // The index tensor was created inline, so it is reached through src[1]; index 1 picks the
    // elements from 5 on.
    i32(dh->src[1])[0] = 1;
    run(ggml_cpu_get_rows, dh);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(f32(dh)[k], lectern::core::fp16_to_fp32(f16(th)[5 + k]));

    // Index dimension 1 selects the table's matrix (its dimension 2).
    ggml_tensor * t3 = pool.make(GGML_TYPE_F32, {2, 3, 2});
    // Element values equal their flat index. Index 2 in matrix 0 starts at 2 * 2 = 4; index 1 in
    // matrix 1 starts at 6 + 1 * 2 = 8.
    for (int i = 0; i < 12; ++i) f32(t3)[i] = (float)i;
    ggml_tensor * ix = pool.make(GGML_TYPE_I32, {1, 2});
    i32(ix)[0] = 2;
    i32(ix)[1] = 1;
    ggml_tensor * d3 = pool.node(GGML_OP_GET_ROWS, GGML_TYPE_F32, {2, 1, 2}, {t3, ix});
    run(ggml_cpu_get_rows, d3);
    EXPECT_EQ(f32(d3)[0], 4.0f);
    EXPECT_EQ(f32(d3)[2], 8.0f);
}

TEST(KernelGetRows, RefusesBadIndicesAndTypes) {
    Pool pool;
    ggml_tensor * t = pool.make(GGML_TYPE_F32, {4, 3});
    ggml_tensor * idx = pool.make(GGML_TYPE_I32, {1});
    ggml_tensor * d = pool.node(GGML_OP_GET_ROWS, GGML_TYPE_F32, {4, 1}, {t, idx});
    // 3 is the first index past the table, -1 tries the lower bound and 1 << 30 lies far outside.
    for (int32_t bad : {3, -1, 1 << 30}) {
        i32(idx)[0] = bad;
        EXPECT_DEATH(run(ggml_cpu_get_rows, d), assert_re("i01 >= 0 && i01 < ne01")) << bad;
    }
    // Valid again, so the abort below comes from the table type.
    i32(idx)[0] = 0;
    for (ggml_type ty : {GGML_TYPE_Q8_1, GGML_TYPE_Q8_K}) {
        d->src[0] = pool.make(ty, {256, 3});
        EXPECT_DEATH(run(ggml_cpu_get_rows, d), assert_re("false"));
    }
}

TEST(KernelGetRowsBack, RepeatedIndicesAccumulateAndBadIndexIsRefused) {
    Pool pool;
    ggml_tensor * g = pool.make(GGML_TYPE_F32, {3, 2});
    set_values(g, {1, 2, 3, 10, 20, 30});
    ggml_tensor * idx = pool.make(GGML_TYPE_I32, {2});
    // Both source rows go to row 2, which must end up as 1 + 10, 2 + 20, 3 + 30, that is 11 * (k +
    // 1); the other rows stay 0.
    i32(idx)[0] = i32(idx)[1] = 2;
    ggml_tensor * d = pool.node(GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, {3, 4}, {g, idx});
    for (int i = 0; i < 12; ++i) f32(d)[i] = 99.0f;  // INIT clears
    run(ggml_cpu_get_rows_back, d);
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(f32(d)[r * 3 + k], r == 2 ? 11.0f * (k + 1) : 0.0f);

    ggml_tensor * gh = pool.make(GGML_TYPE_F16, {3, 2});
    for (int i = 0; i < 6; ++i) f16(gh)[i] = lectern::core::fp32_to_fp16(f32(g)[i]);
    d->src[0] = gh;
    run(ggml_cpu_get_rows_back, d);
    // 3 + 30 again: d still held 33 here from the first run, so without clearing the result would
    // be 66.
    EXPECT_EQ(f32(d)[2 * 3 + 2], 33.0f);

    // dst has rows 0..3, so 4 is the first invalid target.
    i32(idx)[1] = 4;
    EXPECT_DEATH(run(ggml_cpu_get_rows_back, d), assert_re("r >= 0 && r < dst->ne[1]"));
}

TEST(KernelDiag, BuildsDiagonalMatrices) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {3, 1, 2});
    set_values(a, {1, 2, 3, 4, 5, 6});
    // Each matrix m of the result is built from its own row of three, with 4, 5, 6 going to the
    // diagonal of the second.
    ggml_tensor * d = pool.node(GGML_OP_DIAG, GGML_TYPE_F32, {3, 3, 2}, {a});
    run(ggml_cpu_diag, d);
    for (int m = 0; m < 2; ++m)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(f32(d)[m * 9 + r * 3 + c], r == c ? f32(a)[m * 3 + r] : 0.0f);
}

// n_past is the number of extra leading columns that stay visible, and inf chooses -INFINITY or 0
// as the masking value.
struct MaskCase {
    int n_past;
    int nth;
    bool inf;
};

class KernelDiagMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(KernelDiagMask, MasksAboveShiftedDiagonal) {
    const MaskCase c = GetParam();
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {6, 4, 3});
    fill_random(a, 5);
    ggml_tensor * d = pool.node(c.inf ? GGML_OP_DIAG_MASK_INF : GGML_OP_DIAG_MASK_ZERO, GGML_TYPE_F32, {6, 4, 3}, {a});
    d->op_params[0] = c.n_past;
    run(c.inf ? ggml_cpu_diag_mask_inf : ggml_cpu_diag_mask_zero, d, c.nth);
    int masked = 0;
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 6; ++i) {
                const int at = (k * 4 + j) * 6 + i;
                // Row j keeps columns 0..n_past + j: with n_past 2, row 1 keeps 0..3 and masks 4
                // and 5.
                if (i > c.n_past + j) {
                    EXPECT_EQ(f32(d)[at], c.inf ? -INFINITY : 0.0f);
                    ++masked;
                } else {
                    EXPECT_EQ(f32(d)[at], f32(a)[at]);
                }
            }
    // n_past 0: 5+4+3+2 per matrix; n_past 2: 3+2+1+0.
    EXPECT_EQ(masked, 3 * (c.n_past == 0 ? 14 : 6));
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelDiagMask,
                         ::testing::Values(MaskCase{0, 1, true}, MaskCase{0, 3, true}, MaskCase{2, 2, true},
                                           MaskCase{2, 5, false}));

TEST(KernelDiagMask, InPlaceAndNegativePast) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F32, {4, 4});
    fill_random(a, 6);
    ggml_tensor * d = pool.node(GGML_OP_DIAG_MASK_INF, GGML_TYPE_F32, {4, 4}, {a});
    // Source and result share memory, so elements on and below the diagonal must be left as they
    // are.
    d->data = a->data;
    a->nb[3] = 12345;  // unused by the masking, but a copy would refuse the layout
    run(ggml_cpu_diag_mask_inf, d, 2);
    EXPECT_EQ(f32(a)[1], -INFINITY);
    EXPECT_NE(f32(a)[4], -INFINITY);
    d->op_params[0] = -1;
    EXPECT_DEATH(run(ggml_cpu_diag_mask_inf, d, 1), assert_re("n_past >= 0"));
}

// Slopes of ALiBi: head k of 8 with max_bias 8 has 2^-(k+1); with 12 heads, heads 8..11 use odd
// powers of m1 = 2^-0.5.
TEST(KernelAlibi, SlopesPerHead) {
    for (int n_head : {8, 12}) {
        Pool pool;
        // The source is not filled, and the expected value has no source term, so the test counts
        // on fresh pool tensors being zero.
        ggml_tensor * a = pool.make(GGML_TYPE_F32, {5, 2, n_head});
        ggml_tensor * d = pool.node(GGML_OP_ALIBI, GGML_TYPE_F32, {5, 2, n_head}, {a});
        // Slot 1 is the head count, which must equal dimension 2 of the source, and slot 2 the
        // maximum bias.
        d->op_params[1] = n_head;
        set_f(d, 2, 8.0f);
        run(ggml_cpu_alibi, d);
        for (int k = 0; k < n_head; ++k) {
            // Head 8 gets m1^1 = 2^-0.5, about 0.707, and head 9 gets m1^3, about 0.354; below 8
            // both head counts share the same slopes.
            const double slope = k < 8 ? std::pow(2.0, -(k + 1)) : std::pow(std::pow(2.0, -0.5), 2 * (k - 8) + 1);
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 5; ++i)
                    EXPECT_NEAR(f32(d)[(k * 2 + j) * 5 + i], slope * i, 1e-6 * (1 + i)) << n_head << " " << k;
        }
        d->op_params[1] = n_head + 1;
        EXPECT_DEATH(run(ggml_cpu_alibi, d), assert_re("n_head == ne2"));
    }
}

TEST(KernelAlibi, HalfSourceStaysHalfInPlace) {
    Pool pool;
    ggml_tensor * a = pool.make(GGML_TYPE_F16, {4, 1, 2});
    fill_random(a, 8);
    ggml_tensor * d = pool.node(GGML_OP_ALIBI, GGML_TYPE_F16, {4, 1, 2}, {a});
    d->op_params[1] = 2;
    set_f(d, 2, 8.0f);
    run(ggml_cpu_alibi, d);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 4; ++i) {
            const float x = lectern::core::fp16_to_fp32(f16(a)[k * 4 + i]);
            // With 2 heads and a maximum bias of 8 the slopes are 2^-4 and 2^-8.
            const float slope = k == 0 ? 1.0f / 16 : 1.0f / 256;
            // The bias is added to the widened value in single precision and the sum rounded once
            // to half.
            EXPECT_EQ(f16(d)[k * 4 + i], lectern::core::fp32_to_fp16((float)i * slope + x));
        }
}

}  // namespace
