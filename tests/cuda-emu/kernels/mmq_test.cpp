// The quantized matrix-matrix slice operation against the CPU's dequantized rows times the
// activations quantized on the device: every type in both tile classes, tiles that run past the
// last row and column, a slice written in place that must leave the other rows alone; its stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-cuda/device.h"
#include "ggml-cuda/mmq.cuh"
#include "q8_1_fixture.h"

namespace {

using namespace kernel_test;

struct mmq_type {
    ggml_type type;
    bool need_sum;  // the dot takes the offsets through the q8_1 blocks' stored sums
};

const mmq_type kTypes[] = {
    {GGML_TYPE_Q4_0, true},  {GGML_TYPE_Q4_1, true},  {GGML_TYPE_Q5_0, false}, {GGML_TYPE_Q5_1, true},
    {GGML_TYPE_Q8_0, false}, {GGML_TYPE_Q2_K, false}, {GGML_TYPE_Q3_K, false}, {GGML_TYPE_Q4_K, true},
    {GGML_TYPE_Q5_K, true},  {GGML_TYPE_Q6_K, false},
};

// The main device's compute capability for the scope: the launchers pick their tile class by it.
struct capability_scope {
    int saved;
    explicit capability_scope(int cc) : saved(g_device_caps[g_main_device].compute_capability) {
        g_device_caps[g_main_device].compute_capability = cc;
    }
    ~capability_scope() { g_device_caps[g_main_device].compute_capability = saved; }
};

struct MmqCase {
    int ncols_x, nrows, ncols_y;
    int ne0;          // dst rows (the column stride when written in place)
    int row_low;      // the slice's first row
    bool in_place;    // dst on the main device: the slice writes straight into dst's rows
};

void run_mmq(const mmq_type & t, const MmqCase & c, const int cc) {
    SCOPED_TRACE(std::string(ggml_type_name(t.type)) + " cc " + std::to_string(cc) + " rows " +
                 std::to_string(c.nrows) + " ncols_y " + std::to_string(c.ncols_y) +
                 (c.in_place ? " in place from row " + std::to_string(c.row_low) : ""));
    capability_scope scope(cc);
    const int total_rows = c.row_low + c.nrows;
    cuda_test::records r;
    ggml_tensor * src0 = ggml_new_tensor_2d(r.ctx, t.type, c.ncols_x, total_rows);
    ggml_tensor * src1 = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, c.ncols_x, c.ncols_y);
    ggml_tensor * dst = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, c.ne0, c.ncols_y);
    dst->backend = c.in_place ? GGML_BACKEND_GPU : GGML_BACKEND_CPU;

    const size_t row_bytes = ggml_row_size(t.type, c.ncols_x);
    std::vector<uint8_t> w = random_rows(t.type, (int64_t) c.ncols_x * total_rows, 70 + (int) t.type + c.nrows);
    // The buffers pad a quantized matrix with zeros, which the tile loaders may read past the end.
    w.resize(w.size() + row_bytes, 0);
    const int padded = (c.ncols_x + 511) / 512 * 512;
    const std::vector<float> x = cuda_test::random_floats((size_t) c.ncols_x * c.ncols_y, 71, -1.0f, 1.0f);
    const std::vector<block_q8_1_cuda> yq = quantize_on_device(x, c.ncols_x, c.ncols_y, padded);

    const int stride = c.in_place ? c.ne0 : c.nrows;
    const size_t out_floats = (size_t) stride * c.ncols_y + 64;  // room for a write past the end
    device_buffer wd(w.size()), yd(yq.size() * sizeof(block_q8_1_cuda)), out(out_floats * 4);
    wd.put(w.data(), w.size());
    yd.put(yq.data(), yd.size);
    out.fill(kSentinelByte);
    float * dst_dd_i = out.at<float>() + (c.in_place ? c.row_low : 0);
    ggml_cuda_op_mul_mat_q(src0, src1, dst, wd.at<char>(c.row_low * row_bytes), nullptr, yd.at<char>(), dst_dd_i,
                           c.row_low, total_rows, c.ncols_y, padded, main_stream());
    finish();
    const std::vector<float> got = out.get<float>(out_floats);

    std::vector<std::vector<float>> rows(c.nrows);
    for (int i = 0; i < c.nrows; ++i) {
        rows[i] = reference_values(t.type, w.data() + (c.row_low + i) * row_bytes, c.ncols_x);
    }
    int bad = 0;
    for (size_t at = 0; at < out_floats; ++at) {
        const int col = (int) (at / stride);
        const int row = (int) (at % stride) - (c.in_place ? c.row_low : 0);
        const bool mine = col < c.ncols_y && row >= 0 && row < c.nrows;
        if (!mine) {
            uint32_t bits;
            memcpy(&bits, &got[at], 4);
            if (bits != 0x5a5a5a5au && bad++ < 8) {
                ADD_FAILURE() << "float " << at << " outside the slice written";
            }
            continue;
        }
        const dot_reference ref = reference_dot(rows[row].data(), yq.data() + (size_t) col * (padded / QK8_1),
                                                c.ncols_x, t.need_sum);
        if (std::fabs(got[at] - ref.value) > ref.tolerance && bad++ < 8) {
            ADD_FAILURE() << "row " << row << " column " << col << ": " << got[at] << " against " << ref.value
                          << " (tolerance " << ref.tolerance << ")";
        }
    }
    EXPECT_EQ(bad, 0);
}

}  // namespace

TEST(CudaMmq, MatchesTheDotOfTheDequantizedOperands) {
    CUDA_TEST_NEEDS(1);
    for (const mmq_type & t : kTypes) {
        for (const int nrows : {256, 260}) {       // whole tiles, and a last tile past the end
            for (const int ncols_y : {1, 33, 64, 130}) {  // columns past the end of the y tile
                run_mmq(t, {512, nrows, ncols_y, nrows, 0, false}, 750);
            }
        }
    }
}

// Two super-block slices of the weights (ib0 steps) and the legacy types over four.
TEST(CudaMmq, SeveralWeightSlices) {
    CUDA_TEST_NEEDS(1);
    for (const mmq_type & t : kTypes) {
        run_mmq(t, {1024, 64, 8, 64, 0, false}, 750);
    }
}

// The main device writing its slice of a split straight into dst: rows 500 ... 999 of 1000, not a
// whole number of tiles, so the last tile's spare rows fall on the next column's rows.
TEST(CudaMmq, SliceWrittenInPlaceLeavesOtherRowsAlone) {
    CUDA_TEST_NEEDS(1);
    for (const mmq_type & t : kTypes) {
        run_mmq(t, {256, 500, 3, 1000, 500, true}, 750);
    }
}

// The tile class below compute capability 7.0 is in no shipped build (the toolkit targets 7.5 and
// later): a device that asks for it stops at the kernel, as the device's build would, naming the
// architecture of the code it runs.
TEST(CudaMmq, ATileClassNoShippedArchitectureBuildsStops) {
    CUDA_TEST_NEEDS(1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_mmq(kTypes[0], {512, 256, 1, 256, 0, false}, 610),
                 "kernel mul_mat_q_kernel<T, tile_class, false>, block \\([0-9]+,[0-9]+,0\\), thread \\([0-9]+,[0-9]+,0\\): "
                 "code of architecture sm_(75|86) carries no body of tile class 610");
}

TEST(CudaMmq, RefusedOperandsStop) {
    CUDA_TEST_NEEDS(1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cuda_test::records r;
    ggml_tensor * q81 = ggml_new_tensor_2d(r.ctx, GGML_TYPE_Q8_1, 256, 3);
    ggml_tensor * q40 = ggml_new_tensor_2d(r.ctx, GGML_TYPE_Q4_0, 256, 3);
    ggml_tensor * src1 = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, 256, 2);
    ggml_tensor * odd = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, 250, 2);
    ggml_tensor * dst = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, 3, 2);
    EXPECT_DEATH(ggml_cuda_op_mul_mat_q(q81, src1, dst, nullptr, nullptr, nullptr, nullptr, 0, 3, 2, 512,
                                        main_stream()),
                 "GGML_ASSERT: ggml-cuda:[0-9]+: false");
    EXPECT_DEATH(ggml_cuda_op_mul_mat_q(q40, odd, dst, nullptr, nullptr, nullptr, nullptr, 0, 3, 2, 512,
                                        main_stream()),
                 "ne10 % QK8_1 == 0");
    // Below compute capability 6.1 the launchers have no tile shape.
    EXPECT_DEATH(
        {
            g_device_caps[g_main_device].compute_capability = 600;
            ggml_mul_mat_q4_0_q8_1_cuda(nullptr, nullptr, nullptr, 256, 3, 2, 512, 3, main_stream());
        },
        "GGML_ASSERT: ggml-cuda:[0-9]+: false");
}
