// GET_ROWS on the device against the CPU's own GET_ROWS: float and quantized rows, repeated ids,
// padded destination rows, batches over the third and fourth source dimensions, row numbers out of
// range, more rows than a grid dimension holds; the stops and the supports_op answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-cuda/dispatch.h"
#include "ggml-cuda/getrows.cuh"
#include "kernel_fixture.h"

namespace {

using namespace kernel_test;

// Aggregate, so a table row may leave off pad and get 0. The source's third and fourth dimensions
// have no fields of their own: they equal ne11 and ne12, one source plane for each batch of ids.
struct Case {
    const char * what;
    ggml_type type;
    int64_t ne00, ne01;    // values per source row, rows per source plane
    int64_t n, ne11, ne12;  // ids per batch, batches (planes of the source, i11 and i12)
    std::vector<int32_t> ids;  // cycled over every batch; empty: random rows
    int64_t pad = 0;        // floats between the destination's rows
};

// The CPU graph's GET_ROWS of the same data, ids outside the source read as row 0 (their rows
// are then expected to be zeros).
std::vector<float> cpu_get_rows(const Case & c, const std::vector<uint8_t> & src, const std::vector<int32_t> & ids) {
    const int64_t n_src = c.ne00 * c.ne01 * c.ne11 * c.ne12;
    // The context owns all data here, so its size must cover the source, 4 bytes per id, 4 bytes
    // per gathered float (ne00 for each id), the tensor and graph records, and 64 KiB for
    // alignment and the compute work buffer. A case with larger operands grows the first three
    // terms by itself.
    ggml_init_params p = {src.size() + ids.size() * 4 + c.ne00 * ids.size() * 4 + 16 * ggml_tensor_overhead() +
                              ggml_graph_overhead() + (1 << 16),
                          nullptr, false};
    ggml_context * ctx = ggml_init(p);
    ggml_tensor * a = ggml_new_tensor_4d(ctx, c.type, c.ne00, c.ne01, c.ne11, c.ne12);
    ggml_tensor * b = ggml_new_tensor_3d(ctx, GGML_TYPE_I32, c.n, c.ne11, c.ne12);
    // Guards the copy below: src was sized by ggml_row_size over all values at once, which matches
    // the tensor only when its rows lie back to back.
    EXPECT_EQ(ggml_nbytes(a), ggml_row_size(c.type, n_src));
    memcpy(a->data, src.data(), ggml_nbytes(a));
    int32_t * bi = static_cast<int32_t *>(b->data);
    for (size_t i = 0; i < ids.size(); ++i) {
        // The upper bound is exclusive. With ne01 = 4, ids -1, 4 and 1 << 30 are outside and 3 is
        // the last row.
        bi[i] = ids[i] >= 0 && ids[i] < c.ne01 ? ids[i] : 0;
    }
    ggml_tensor * out = ggml_get_rows(ctx, a, b);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    ggml_graph_compute_with_ctx(ctx, gf, 1);
    // Copied out before ggml_free, since out->data lies inside the context.
    std::vector<float> r(static_cast<float *>(out->data), static_cast<float *>(out->data) + ggml_nelements(out));
    ggml_free(ctx);
    // The result is contiguous and in the order of the ids, so id i owns floats i * ne00 up to (i
    // + 1) * ne00. This loop tests the original ids, not the replaced ones in b.
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0 || ids[i] >= c.ne01) {
            std::fill(r.begin() + i * c.ne00, r.begin() + (i + 1) * c.ne00, 0.0f);
        }
    }
    return r;
}

// Gathers the same data on the device and on the CPU and compares bit by bit. pad picks the route:
// without gaps the node goes through the dispatch, with gaps the operation is called directly on a
// view.
void run_case(const Case & c) {
    SCOPED_TRACE(c.what);
    cuda_test::records r;
    ggml_tensor * src0 = ggml_new_tensor_4d(r.ctx, c.type, c.ne00, c.ne01, c.ne11, c.ne12);
    ggml_tensor * src1 = ggml_new_tensor_3d(r.ctx, GGML_TYPE_I32, c.n, c.ne11, c.ne12);
    ggml_tensor * node = ggml_get_rows(r.ctx, src0, src1);
    const int64_t row = c.ne00 + c.pad;
    ggml_tensor * storage = ggml_new_tensor_4d(r.ctx, GGML_TYPE_F32, row, c.n, c.ne11, c.ne12);
    // The view shows the first ne00 floats of each storage row and steps by the padded row in
    // bytes. With ne00 = 128 and pad = 8 a row is 136 floats, a stride of 544 bytes. ggml_get_rows
    // makes a contiguous result, so padded stands in for node as the destination.
    ggml_tensor * padded = ggml_view_4d(r.ctx, storage, c.ne00, c.n, c.ne11, c.ne12, row * 4, row * 4 * c.n,
                                        row * 4 * c.n * c.ne11, 0);
    cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(g_main_device));

    const std::vector<uint8_t> src = random_rows(c.type, c.ne00 * c.ne01 * c.ne11 * c.ne12, 17);
    std::vector<int32_t> ids(c.n * c.ne11 * c.ne12);
    std::mt19937 rng(3);
    for (size_t i = 0; i < ids.size(); ++i) {
        // The list is cycled over the flat index, not restarted per batch. {-5, 0, 4} with n = 3
        // and two batches happens to give both batches the same ids; a list whose length does not
        // divide n would shift from batch to batch.
        ids[i] = c.ids.empty() ? (int32_t) (rng() % c.ne01) : c.ids[i % c.ids.size()];
    }
    cuda_test::put(src0, src.data());
    cuda_test::put(src1, ids.data());

    std::vector<float> got;
    if (c.pad == 0) {
        // Through the dispatch: the operation table's entry for GET_ROWS.
        ggml_compute_params params = {};
        // The zeroed params leave ith at 0, so this call is the only thread of the compute phase.
        params.type = GGML_TASK_COMPUTE;
        params.nth = 1;
        ASSERT_TRUE(ggml_backend_cuda_supports_op(node));
        ASSERT_TRUE(ggml_cuda_compute_forward(&params, node));
        // Kernel launches return before the work is done, so wait before reading the result.
        cuda_test::sync_all();
        got.resize(ggml_nelements(node));
        ggml_backend_tensor_get(node, got.data(), 0, ggml_nbytes(node));
    } else {
        // The whole storage is filled, gaps included, so a float written between rows shows up.
        // -7.5 is exact in binary, which lets the gap check below use plain equality.
        std::vector<float> sentinel(ggml_nelements(storage), -7.5f);
        cuda_test::put(storage, sentinel.data());
        ggml_cuda_get_rows(src0, src1, padded);
        cuda_test::sync_all();
        got.resize(ggml_nelements(storage));
        ggml_backend_tensor_get(storage, got.data(), 0, ggml_nbytes(storage));
    }
    const std::vector<float> want = cpu_get_rows(c, src, ids);
    // Without padding row equals ne00, so the same indexing serves both routes and the gap branch
    // is never taken.
    const int64_t rows = c.n * c.ne11 * c.ne12;
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < row; ++j) {
            const float g = got[i * row + j];
            if (j < c.ne00) {
                // Bits, not values: +0 and -0 count as different, so a row for an id outside the
                // source must hold +0. There is no tolerance, as both sides decode the same
                // records.
                ASSERT_EQ(lectern::core::fp32_to_bits(g), lectern::core::fp32_to_bits(want[i * c.ne00 + j]))
                    << "row " << i << " (id " << ids[i] << ") value " << j;
            } else {
                ASSERT_EQ(g, -7.5f) << "gap after row " << i << " written";
            }
        }
    }
}

}  // namespace

TEST(CudaGetRows, GathersWhatTheCpuGathers) {
    CUDA_TEST_NEEDS(1);
    // Rows of the quantized types must be whole blocks of 32 values (544 is 17 blocks); f32 and
    // f16 rows may have any length. The batch cases use ne11 = 2 and ne12 = 3, unequal on purpose
    // of the check: swapping i11 and i12 would pick another plane.
    const Case cases[] = {
        {"f32, 4096 values, 7 ids: grid (16, 7, 1)", GGML_TYPE_F32, 4096, 9, 7, 1, 1, {}},
        {"f16 rows", GGML_TYPE_F16, 300, 5, 4, 1, 1, {}},
        {"q4_0, 4096 values: grid x 8", GGML_TYPE_Q4_0, 4096, 6, 5, 1, 1, {}},
        {"q4_1", GGML_TYPE_Q4_1, 512, 4, 3, 1, 1, {}},
        {"q5_0", GGML_TYPE_Q5_0, 544, 4, 3, 1, 1, {}},
        {"q5_1", GGML_TYPE_Q5_1, 64, 4, 3, 1, 1, {}},
        {"q8_0, 96 values: one column of thread blocks", GGML_TYPE_Q8_0, 96, 8, 5, 1, 1, {}},
        {"a repeated id", GGML_TYPE_Q8_0, 64, 6, 4, 1, 1, {2, 5, 2, 2}},
        {"padded destination rows keep their gaps", GGML_TYPE_Q4_0, 128, 5, 3, 1, 1, {}, 8},
        {"padded f32 rows", GGML_TYPE_F32, 100, 5, 3, 2, 1, {}, 3},
        {"ne11 = 2, ne12 = 3: batch (i11, i12) reads plane (i11, i12)", GGML_TYPE_Q5_1, 64, 4, 3, 2, 3, {}},
        {"f32 batches", GGML_TYPE_F32, 40, 3, 2, 2, 3, {}},
        {"ids outside the source give zeros", GGML_TYPE_Q4_0, 64, 4, 4, 1, 1, {-1, 3, 4, 1 << 30}},
        {"f32 ids outside", GGML_TYPE_F32, 40, 4, 3, 1, 2, {-5, 0, 4}},
    };
    // A failed ASSERT returns from run_case only, so the remaining cases still run.
    for (const Case & c : cases) {
        run_case(c);
    }
}

TEST(CudaGetRows, MoreRowsOrBatchesThanAGridDimensionHolds) {
    CUDA_TEST_NEEDS(1);
    // CUDA limits a grid to 65,535 blocks in y and in z. The first case passes that with ids in
    // one batch, the second with batches of one id. Short rows keep the memory small: 70,000 rows
    // of 8 floats are 2.24 MB.
    const Case cases[] = {
        {"70,000 ids", GGML_TYPE_F32, 8, 5, 70000, 1, 1, {}},
        {"70,000 batches", GGML_TYPE_Q8_0, 32, 2, 1, 70000, 1, {}},
    };
    for (const Case & c : cases) {
        run_case(c);
    }
}

TEST(CudaGetRows, RefusedOperandsStop) {
    CUDA_TEST_NEEDS(1);
    // The threadsafe style runs the test binary again for each death test instead of continuing in
    // a forked copy of a process that already has threads and a CUDA context.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Stop {
        const char * what;
        ggml_type src0, src1, dst;
        int64_t ne00;
        const char * pattern;
    };
    // The patterns are regular expressions. Each names the one check its operands should hit, so a
    // stop for another reason fails the test. The q2_K pattern spans two lines, the logged message
    // and then the assertion.
    const Stop stops[] = {
        {"f32 row numbers", GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 32, "src1->type == GGML_TYPE_I32"},
        {"an f16 destination", GGML_TYPE_F32, GGML_TYPE_I32, GGML_TYPE_F16, 32, "dst->type == GGML_TYPE_F32"},
        {"q5_1 with an odd row length", GGML_TYPE_Q5_1, GGML_TYPE_I32, GGML_TYPE_F32, 31, "ne00 % 2 == 0"},
        {"q2_K", GGML_TYPE_Q2_K, GGML_TYPE_I32, GGML_TYPE_F32, 256,
         "ggml_cuda_op_get_rows: unsupported type: q2_K\n.*GGML_ASSERT: ggml-cuda:[0-9]+: false"},
    };
    for (const Stop & s : stops) {
        cuda_test::records r;
        // 31 is not a whole number of 32-value blocks, so the q5_1 record is created with 32
        // columns and shortened afterwards.
        ggml_tensor * src0 = ggml_new_tensor_2d(r.ctx, s.src0, s.ne00 == 31 ? 32 : s.ne00, 4);
        src0->ne[0] = s.ne00;  // a record only: the checks come before any memory is read
        ggml_tensor * src1 = ggml_new_tensor_1d(r.ctx, s.src1, 2);
        ggml_tensor * dst = ggml_new_tensor_2d(r.ctx, s.dst, s.ne00, 2);
        EXPECT_DEATH(ggml_cuda_op_get_rows(src0, src1, dst, nullptr, nullptr, nullptr, kernel_test::main_stream()),
                     s.pattern)
            << s.what;
    }
}

TEST(CudaGetRows, SupportsOpDeclinesWhatTheLauncherRefuses) {
    CUDA_TEST_NEEDS(1);
    struct Answer {
        const char * what;
        ggml_type src0;
        int64_t ne00;
        ggml_type src1;
        bool strided_ids;
        bool supported;
    };
    // Length 33 is accepted for f32 and f16, while the odd length 31 is declined for a quantized
    // type.
    const Answer answers[] = {
        {"f32", GGML_TYPE_F32, 33, GGML_TYPE_I32, false, true},
        {"f16", GGML_TYPE_F16, 33, GGML_TYPE_I32, false, true},
        {"q4_0", GGML_TYPE_Q4_0, 64, GGML_TYPE_I32, false, true},
        {"q8_0", GGML_TYPE_Q8_0, 32, GGML_TYPE_I32, false, true},
        {"q2_K", GGML_TYPE_Q2_K, 256, GGML_TYPE_I32, false, false},
        {"iq2_xs", GGML_TYPE_IQ2_XS, 256, GGML_TYPE_I32, false, false},
        {"q4_1 with an odd row length", GGML_TYPE_Q4_1, 31, GGML_TYPE_I32, false, false},
        {"strided row numbers", GGML_TYPE_F32, 32, GGML_TYPE_I32, true, false},
    };
    for (const Answer & a : answers) {
        cuda_test::records r;
        ggml_tensor * src0 = ggml_new_tensor_2d(r.ctx, a.src0, a.ne00 == 31 ? 32 : a.ne00, 4);
        ggml_tensor * ids = ggml_new_tensor_1d(r.ctx, a.src1, 3);
        ggml_tensor * node = ggml_get_rows(r.ctx, src0, ids);
        // Changes only the q4_1 entry, from 32 to 31. The node was built first and keeps its own
        // ne[0] of 32, but it points to src0 and ids, so edits to either are visible through it.
        src0->ne[0] = a.ne00;
        if (a.strided_ids) {
            ids->nb[0] = 8;  // every other element of a larger array
        }
        EXPECT_EQ(ggml_backend_cuda_supports_op(node), a.supported) << a.what;
    }
}
