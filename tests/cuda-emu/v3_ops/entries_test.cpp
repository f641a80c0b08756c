// The v3 op entries' own decisions: their launch geometries as pure functions, the order and
// texts of their assertions, empty destinations, and the range of GET_ROWS row numbers.
#include <cfloat>
#include <cstring>

#include "v3_ops.h"

using cuda_emu_test::pattern;
namespace lvc = lectern::v3::cuda;

namespace {

// Expected launch sizes are compared with what the geometry functions return, without running a
// kernel, while the op entries are called directly on tensor headers that hold no data. The death
// cases build their tensors inside the call that must abort, so each one fails in a process of its
// own and leaves this one unchanged. Only the last test moves real data: it goes through
// ggml_v3_cuda_compute_forward with row numbers first on the host and then on the device. Code
// that runs an entry takes its stream from g_cudaStreams_v3, so the devices must have been started
// by then.
struct Dims {
    unsigned grid[3];
    unsigned block[3];
};

void expect_dims(const ggml_cuda_launch_dims & d, const Dims & want) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d.grid[i], want.grid[i]) << "grid " << i;
        EXPECT_EQ(d.block[i], want.block[i]) << "block " << i;
    }
}

// Builds the byte strides of a tensor without gaps. For {4096, 32, 1, 1} and 4-byte values they
// are 4, 16384, 524288 and 524288. A zero extent makes every later stride zero.
void packed_strides(const int64_t ne[4], size_t ts, size_t nb[4]) {
    nb[0] = ts;
    for (int i = 1; i < 4; ++i) nb[i] = nb[i - 1] * size_t(ne[i - 1]);
}

// Records without data, for the entries that assert before they read anything.
struct Records {
    // The third field is no_alloc, so the 1 MiB only has to hold tensor headers and the tensors'
    // data pointers stay null.
    ggml_v3_context * ctx = ggml_v3_init({size_t(1) << 20, nullptr, true});
    // Tensors from t() live in this context, so they must not be used after the Records object
    // goes out of scope.
    ~Records() { ggml_v3_free(ctx); }
    ggml_v3_tensor * t(ggml_v3_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return ggml_v3_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    }
};

// The condition is matched as the source text of the assertion, so rewording or reordering one in
// an entry also means changing the rows here. The @ stands in the place of the line number.
std::string assertion(const char * cond) { return pattern(std::string("GGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: ") + cond + "\n"); }

}  // namespace

TEST(CudaV3OpGeometry, BroadcastMergesContiguousRunsAndUnravelsPastTheGrid) {
    struct Row {
        const char * name;
        int64_t dst[4], src1[4];
        // Passed straight to the geometry. When false, equal shapes are not merged: {4096, 32}
        // keeps ne0 at 4096 and puts its 32 rows on grid y, where the contiguous case becomes one
        // row of 131072.
        bool contiguous;
        // Grid y and z may not exceed 65,535, so a larger launch is flattened onto grid x with 128
        // threads a block: 256 * 70000 values / 128 = 140000 blocks, and 2 * 9000000 / 128 =
        // 140625.
        bool unravel;
        int ne0;  // dimension 0 after merging
        // Without unravelling, a thread covers two values of dimension 0, and the 128 threads are
        // shared out over x, then y, then z. For (10, 3, 100, 1), x takes 5, y takes 3 and z takes
        // 128 / 5 / 3 = 8, which leaves ceil(100 / 8) = 13 blocks on grid z. The fourth dimension
        // is folded into grid z: (64, 4, 8, 2) needs 8 * 2 = 16.
        Dims dims;
    } rows[] = {
        {"same shape merges into one row", {4096, 32, 1, 1}, {4096, 32, 1, 1}, true, false, 131072, {{512, 1, 1}, {128, 1, 1}}},
        {"one row of src1: nothing merges", {4096, 32, 1, 1}, {4096, 1, 1, 1}, true, false, 4096, {{16, 32, 1}, {128, 1, 1}}},
        {"one value over a column", {1, 1000, 1, 1}, {1, 1, 1, 1}, true, false, 1, {{1, 8, 1}, {1, 128, 1}}},
        {"(3, 5, 7, 1)", {3, 5, 7, 1}, {1, 1, 1, 1}, true, false, 3, {{1, 1, 1}, {1, 5, 7}}},
        {"(64, 4, 8, 2)", {64, 4, 8, 2}, {1, 1, 1, 1}, true, false, 64, {{1, 1, 16}, {32, 4, 1}}},
        {"(10, 3, 100, 1)", {10, 3, 100, 1}, {1, 1, 1, 1}, true, false, 10, {{1, 1, 13}, {5, 3, 8}}},
        {"a non-contiguous operand keeps every dimension", {4096, 32, 1, 1}, {4096, 32, 1, 1}, false, false, 4096, {{16, 32, 1}, {128, 1, 1}}},
        {"grid z past 65,535", {256, 1, 70000, 1}, {1, 1, 1, 1}, true, true, 256, {{140000, 1, 1}, {128, 1, 1}}},
        {"grid y past 65,535", {2, 9000000, 1, 1}, {1, 1, 1, 1}, true, true, 2, {{140625, 1, 1}, {128, 1, 1}}},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.name);
        size_t nb[4], nb1[4];
        packed_strides(r.dst, 4, nb);
        packed_strides(r.src1, 4, nb1);
        const ggml_cuda_bin_bcast_shape sh = lvc::bin_bcast_geometry(r.dst, nb, 4, r.src1, nb1, r.contiguous);
        EXPECT_FALSE(sh.empty);
        EXPECT_EQ(sh.unravel, r.unravel);
        EXPECT_EQ(sh.ne[0], r.ne0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(sh.grid[i], r.dims.grid[i]) << "grid " << i;
            EXPECT_EQ(sh.block[i], r.dims.block[i]) << "block " << i;
        }
    }
    // With a zero extent only the empty flag is checked; the grid and block sizes are not part of
    // what this test fixes.
    const int64_t empty[4] = {0, 4, 1, 1}, one[4] = {1, 1, 1, 1};
    size_t nb[4], nb1[4];
    packed_strides(empty, 4, nb);
    packed_strides(one, 4, nb1);
    EXPECT_TRUE(lvc::bin_bcast_geometry(empty, nb, 4, one, nb1, true).empty);
}

// Rows are cached in shared memory when they fit, and some widths get a kernel instance of fixed
// size, shown by nonzero template values. A width of 4097 falls back to the general instance,
// although 4096 has its own.
TEST(CudaV3OpGeometry, SoftMaxInstances) {
    struct Row {
        int ncols;
        size_t shared;
        bool cached;
        // Cached bytes are the row rounded up to 32 values plus 32 more, 4 bytes each: 100 columns
        // give (128 + 32) * 4 = 640. An uncached row of 16384 columns needs only 32 * 4 = 128.
        int ncols_template, block_template, nth, bytes;
    } rows[] = {
        {100, 49152, true, 0, 0, 128, 640},
        {32, 49152, true, 32, 32, 32, 256},
        {1024, 49152, true, 1024, 1024, 1024, 4224},
        {4096, 49152, true, 4096, 1024, 1024, 16512},
        {4097, 49152, true, 0, 0, 1024, 16640},
        {12224, 49152, true, 0, 0, 1024, 49024},
        {16384, 49152, false, 0, 0, 1024, 128},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.ncols);
        const ggml_cuda_soft_max_choice c = lvc::soft_max_geometry(r.ncols, r.shared);
        EXPECT_EQ(c.cached, r.cached);
        EXPECT_EQ(c.ncols_template, r.ncols_template);
        EXPECT_EQ(c.block_template, r.block_template);
        EXPECT_EQ(c.nth, r.nth);
        EXPECT_EQ(c.shared_bytes, r.bytes);
    }
}

TEST(CudaV3OpGeometry, RowAndElementLaunches) {
    // Partial blocks round up: 1000 values over 256 threads take 4 blocks.
    expect_dims(lvc::elementwise_geometry(1000), {{4, 1, 1}, {256, 1, 1}});
    expect_dims(lvc::planes_geometry(4, 3, 4), {{1, 3, 4}, {256, 1, 1}});
    expect_dims(lvc::row_norm_geometry(4096, 6), {{6, 1, 1}, {1024, 1, 1}});
    // Together with the next case this fixes the switch in block size: 992 columns still run on 32
    // threads, 1024 columns on 1024.
    expect_dims(lvc::row_norm_geometry(992, 6), {{6, 1, 1}, {32, 1, 1}});
    expect_dims(lvc::row_norm_geometry(1024, 2), {{2, 1, 1}, {1024, 1, 1}});
    // Rows lie on grid x and columns on y: 37 columns over 32 threads take 2 blocks.
    expect_dims(lvc::diag_mask_geometry(37, 15), {{15, 2, 1}, {1, 32, 1}});
    expect_dims(lvc::rope_geometry(128, 6), {{6, 1, 1}, {1, 256, 1}});
    // Rope threads each handle a pair of columns, so 1100 columns are 550 pairs and take ceil(550
    // / 256) = 3 blocks.
    expect_dims(lvc::rope_geometry(1100, 2), {{2, 3, 1}, {1, 256, 1}});
    expect_dims(lvc::alibi_geometry(100, 36), {{4, 36, 1}, {32, 1, 1}});
    expect_dims(lvc::argsort_geometry(8, 10), {{1, 10, 1}, {8, 1, 1}});
    // 70000 rows are cut to 65535, the most that grid y can hold.
    expect_dims(lvc::argsort_geometry(1024, 70000), {{1, 65535, 1}, {1024, 1, 1}});
    expect_dims(lvc::sum_rows_geometry(7), {{1, 7, 1}, {32, 1, 1}});
    expect_dims(lvc::im2col_geometry(4 * 3 * 3, 4, 1), {{1, 4, 1}, {256, 1, 1}});
    expect_dims(lvc::im2col_geometry(600, 7, 3), {{3, 7, 3}, {256, 1, 1}});
    expect_dims(lvc::get_rows_geometry(5, false, 4, 2, 3), {{1, 4, 6}, {256, 1, 1}});
    // One column past 1024 adds a fifth block of 256 threads.
    expect_dims(lvc::get_rows_geometry(1025, false, 4, 1, 1), {{5, 4, 1}, {256, 1, 1}});
    // With the flag set a thread covers two columns, so 1024 columns take 2 blocks instead of 4.
    // Grid y is capped here as well.
    expect_dims(lvc::get_rows_geometry(1024, true, 70000, 1, 1), {{2, 65535, 1}, {256, 1, 1}});

    // Channels per group round up: 5 channels in 2 groups give 3, so group_size is 8 * 4 * 3 = 96,
    // while ne_elements counts one whole ne3 slice, 8 * 4 * 5 = 160. Grid x is groups times
    // slices, 2 * 2 = 4. A group of 96 values gets 32 threads, one of 40960 gets 1024.
    struct Group {
        int64_t ne[4];
        int n_groups, group_size, ne_elements;
        Dims dims;
    } groups[] = {
        {{64, 64, 320, 1}, 32, 40960, 1310720, {{32, 1, 1}, {1024, 1, 1}}},
        {{64, 64, 320, 2}, 32, 40960, 1310720, {{64, 1, 1}, {1024, 1, 1}}},
        {{8, 4, 5, 2}, 2, 96, 160, {{4, 1, 1}, {32, 1, 1}}},
    };
    for (const Group & g : groups) {
        const lvc::group_norm_plan p = lvc::group_norm_geometry(g.ne, g.n_groups);
        EXPECT_EQ(p.group_size, g.group_size);
        EXPECT_EQ(p.ne_elements, g.ne_elements);
        expect_dims(p.dims, g.dims);
    }
}

TEST(CudaV3OpEntries, EmptyDestinationsQueueNothing) {
    Records r;
    ggml_v3_tensor * e = r.t(GGML_V3_TYPE_F32, 0, 4, 2);
    ggml_v3_tensor * e_i32 = r.t(GGML_V3_TYPE_I32, 0, 4, 2);
    ggml_v3_tensor * e_f16 = r.t(GGML_V3_TYPE_F16, 0, 4, 2);
    ggml_v3_tensor * ids = r.t(GGML_V3_TYPE_I32, 0);
    // One position for each of the two planes of e, so that only the destination's zero extent
    // makes this call empty.
    ggml_v3_tensor * pos = r.t(GGML_V3_TYPE_I32, 2);
    e->op_params[0] = 1;  // a group count, a scale factor
    const struct {
        const char * name;
        ggml_v3_cuda_op_flatten_t op;
        ggml_v3_tensor *src0, *src1, *dst;
    } rows[] = {
        {"add", ggml_v3_cuda_op_add, e, e, e},
        {"repeat", ggml_v3_cuda_op_repeat, e, nullptr, e},
        {"scale", ggml_v3_cuda_op_scale, e, nullptr, e},
        {"silu", ggml_v3_cuda_op_silu, e, nullptr, e},
        {"acc", ggml_v3_cuda_op_acc, e, e, e},
        {"pad", ggml_v3_cuda_op_pad, e, nullptr, e},
        {"upscale", ggml_v3_cuda_op_upscale, e, nullptr, e},
        {"concat", ggml_v3_cuda_op_concat, e, e, e},
        {"norm", ggml_v3_cuda_op_norm, e, nullptr, e},
        {"group norm", ggml_v3_cuda_op_group_norm, e, nullptr, e},
        {"soft max", ggml_v3_cuda_op_soft_max, e, nullptr, e},
        {"diag mask", ggml_v3_cuda_op_diag_mask_inf, e, nullptr, e},
        {"rope", ggml_v3_cuda_op_rope, e, pos, e},
        {"alibi", ggml_v3_cuda_op_alibi, r.t(GGML_V3_TYPE_F32, 0, 3, 0), nullptr, r.t(GGML_V3_TYPE_F32, 0, 3, 0)},
        {"argsort", ggml_v3_cuda_op_argsort, e, nullptr, e_i32},
        {"sum rows", ggml_v3_cuda_op_sum_rows, e, nullptr, r.t(GGML_V3_TYPE_F32, 1, 0)},
        {"im2col", ggml_v3_cuda_op_im2col, e_f16, e, e_f16},
        {"get rows", ggml_v3_cuda_op_get_rows, e, ids, r.t(GGML_V3_TYPE_F32, 0)},
    };
    // Reading the last error also resets it. Without this call an error left by earlier work would
    // be blamed on the first row, and the read after each op does the same for the next row.
    cudaGetLastError();
    for (const auto & row : rows) {
        SCOPED_TRACE(row.name);
        row.op(row.src0, row.src1, row.dst, nullptr, nullptr, nullptr, g_cudaStreams_v3[0][0]);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

TEST(CudaV3OpEntriesDeathTest, ChecksRunInOrderWithTheirTexts) {
    struct Row {
        const char * name;
        std::function<void()> call;
        std::string expected;
    };
    // Calls an entry directly instead of through ggml_v3_cuda_compute_forward, with null for the
    // three pointers ahead of the stream. A case must therefore stop at an assertion before any
    // device data is needed.
    auto run = [](ggml_v3_cuda_op_flatten_t op, ggml_v3_tensor * src0, ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
        op(src0, src1, dst, nullptr, nullptr, nullptr, g_cudaStreams_v3[0][0]);
    };
    // ROPE: n_dims in word 1, the mode in word 2.
    auto rope = [run](ggml_v3_type t0, ggml_v3_type td, int64_t ncols, int mode, ggml_v3_type tp, int64_t npos) {
        Records r;
        ggml_v3_tensor * dst = r.t(td, ncols, 2, 3);
        // n_dims follows the row length, so a row of 63 columns also asks for an odd number of
        // rotated dimensions.
        dst->op_params[1] = int(ncols);
        dst->op_params[2] = mode;
        run(ggml_v3_cuda_op_rope, r.t(t0, ncols, 2, 3), r.t(tp, npos), dst);
    };
    auto argsort = [run](ggml_v3_type t0, ggml_v3_type td, int64_t ncols, int order) {
        Records r;
        ggml_v3_tensor * dst = r.t(td, ncols, 3);
        dst->op_params[0] = order;
        run(ggml_v3_cuda_op_argsort, r.t(t0, ncols, 3), nullptr, dst);
    };
    auto get_rows = [run](ggml_v3_type t0, ggml_v3_type t1, ggml_v3_type td, bool transposed) {
        Records r;
        ggml_v3_tensor * src0 = r.t(t0, 64, 4);
        // Transposing swaps the first two strides, so nb[0] becomes 64 * 4 = 256 bytes instead of
        // the 4 of an f32 value.
        if (transposed) src0 = ggml_v3_transpose(r.ctx, src0);
        run(ggml_v3_cuda_op_get_rows, src0, r.t(t1, 3), r.t(td, 64, 3));
    };
    const ggml_v3_type F32 = GGML_V3_TYPE_F32, F16 = GGML_V3_TYPE_F16, I32 = GGML_V3_TYPE_I32;
    // Several rows break more than one rule, and the text shows which check comes first: mode 4
    // with f32 positions would also end at "false", but must fail on the position type. In the
    // repeat row the message names the destination's type as src0 and the source's type as src1,
    // because repeat hands them to the broadcast code in those places.
    const Row rows[] = {
        {"rope: a quantized source", [&] { rope(GGML_V3_TYPE_Q8_0, F32, 64, 0, I32, 3); },
         assertion("src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16")},
        {"rope: an i32 result", [&] { rope(F32, I32, 64, 0, I32, 3); },
         assertion("dst->type == GGML_V3_TYPE_F32 || dst->type == GGML_V3_TYPE_F16")},
        {"rope: f32 into f16", [&] { rope(F32, F16, 64, 0, I32, 3); }, assertion("src0->type == dst->type")},
        {"rope: GLM with f32 positions: positions first", [&] { rope(F32, F32, 64, 4, F32, 3); },
         assertion("src1->type == GGML_V3_TYPE_I32")},
        {"rope: GLM with too few positions", [&] { rope(F32, F32, 64, 4, I32, 2); }, assertion("src1->ne[0] == ne2")},
        {"rope: GLM", [&] { rope(F32, F32, 64, 4, I32, 3); }, assertion("false")},
        {"rope: GLM without positions", [&] { rope(F32, F32, 64, 5, I32, 3); }, assertion("false")},
        {"rope: odd rows", [&] { rope(F32, F32, 63, 0, I32, 3); }, assertion("ncols % 2 == 0")},
        {"argsort: f16 source", [&] { argsort(F16, I32, 8, 0); }, assertion("src0->type == GGML_V3_TYPE_F32")},
        {"argsort: f32 result", [&] { argsort(F32, F32, 8, 0); }, assertion("dst->type == GGML_V3_TYPE_I32")},
        {"argsort: 6 columns", [&] { argsort(F32, I32, 6, 0); }, assertion("(ncols & (ncols - 1)) == 0")},
        {"argsort: 2048 columns", [&] { argsort(F32, I32, 2048, 0); }, assertion("ncols <= 1024")},
        {"argsort: order 2", [&] { argsort(F32, I32, 8, 2); }, assertion("false")},
        {"get rows: f32 row numbers", [&] { get_rows(F32, F32, F32, false); }, assertion("src1->type == GGML_V3_TYPE_I32")},
        {"get rows: f16 result", [&] { get_rows(F32, I32, F16, false); }, assertion("dst->type == GGML_V3_TYPE_F32")},
        {"get rows: transposed table", [&] { get_rows(F32, I32, F32, true); },
         assertion("src0->nb[0] == ggml_v3_type_size(src0->type)")},
        {"get rows: q4_K table", [&] { get_rows(GGML_V3_TYPE_Q4_K, I32, F32, false); },
         pattern("ggml_v3_cuda_op_get_rows: unsupported type: q4_K\nGGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: false\n")},
        {"add: f32 into f16", [&] { Records r; run(ggml_v3_cuda_op_add, r.t(F32, 8), r.t(F32, 8), r.t(F16, 8)); },
         pattern("ggml_v3_cuda_op_bin_bcast: unsupported types: dst: f16, src0: f32, src1: f32\n"
                 "GGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: false\n")},
        {"repeat into q8_0", [&] { Records r; run(ggml_v3_cuda_op_repeat, r.t(F32, 32), nullptr, r.t(GGML_V3_TYPE_Q8_0, 64)); },
         pattern("ggml_v3_cuda_op_bin_bcast: unsupported types: dst: q8_0, src0: q8_0, src1: f32\n")},
        {"mul: f16 src1", [&] { Records r; run(ggml_v3_cuda_op_mul, r.t(F32, 8), r.t(F16, 8), r.t(F32, 8)); },
         assertion("src1->type == GGML_V3_TYPE_F32")},
        {"scale: a transposed device operand",
         [&] {
             Records r;
             // The transposed 8 x 4 tensor has the same 4 x 8 shape as the destination, so
             // contiguity is the rule that fails and not a difference in shape.
             run(ggml_v3_cuda_op_scale, ggml_v3_transpose(r.ctx, r.t(F32, 8, 4)), nullptr, r.t(F32, 4, 8));
         },
         assertion("ggml_v3_is_contiguous(src0)")},
        {"pad: ne3 = 2", [&] { Records r; run(ggml_v3_cuda_op_pad, r.t(F32, 4, 1, 1, 2), nullptr, r.t(F32, 5, 1, 1, 2)); },
         assertion("src0->ne[3] == 1 && dst->ne[3] == 1")},
        {"acc: ne3 = 2", [&] { Records r; run(ggml_v3_cuda_op_acc, r.t(F32, 4, 1, 1, 2), r.t(F32, 2), r.t(F32, 4, 1, 1, 2)); },
         assertion("dst->ne[3] == 1")},
        {"silu: f16", [&] { Records r; run(ggml_v3_cuda_op_silu, r.t(F16, 8), nullptr, r.t(F16, 8)); },
         assertion("src0->type == GGML_V3_TYPE_F32")},
        {"norm: 100 columns", [&] { Records r; run(ggml_v3_cuda_op_norm, r.t(F32, 100), nullptr, r.t(F32, 100)); },
         assertion("ncols % WARP_SIZE == 0")},
        {"soft max: an f16 mask", [&] { Records r; run(ggml_v3_cuda_op_soft_max, r.t(F32, 8), r.t(F16, 8), r.t(F32, 8)); },
         assertion("!src1 || src1->type == GGML_V3_TYPE_F32")},
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.name);
        // The call runs in a child process, which must die with stderr matching the pattern. An
        // abort there does not stop the remaining rows.
        EXPECT_DEATH(row.call(), row.expected);
    }
}

TEST(CudaV3OpEntries, GetRowsRangeOfRowNumbers) {
    // Host row numbers are checked before anything runs.
    auto host_ids_past_the_table = [] {
            ggml_v3_context * ctx = v3_ops_test::host_ctx();
            ggml_v3_tensor * table = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 8, 6);
            ggml_v3_tensor * ids = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 3);
            // The table has rows 0 to 5, so 6 is the first number past its end.
            const int32_t bad[3] = {1, 6, 2};
            memcpy(ids->data, bad, sizeof bad);
            // The table goes to the device while ids stays on the host, which is what lets the row
            // numbers be checked.
            table->backend = GGML_V3_BACKEND_GPU;
            ggml_v3_cuda_transform_tensor(table->data, table);
            ggml_v3_compute_params params = {GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr};
            ggml_v3_cuda_compute_forward(&params, ggml_v3_get_rows(ctx, table, ids));
    };
    EXPECT_DEATH(host_ids_past_the_table(), assertion("i01 >= 0 && i01 < ne01"));

    // Row numbers already on the device are not read back: a bad one gives a row of zeros.
    ggml_v3_context * ctx = v3_ops_test::host_ctx();
    ggml_v3_tensor * table = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q8_0, 32, 6);
    v3_ops_test::fill_seeded(table, 5);
    ggml_v3_tensor * ids = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 4);
    // The bad numbers lie just outside both ends of the 6 rows and sit between good ones, so a bad
    // row must not disturb its neighbours.
    const int32_t some_bad[4] = {1, -1, 6, 5};
    memcpy(ids->data, some_bad, sizeof some_bad);
    ids->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(ids->data, ids);
    ggml_v3_tensor * rows = ggml_v3_get_rows(ctx, table, ids);
    // Fills the result with nonzero bytes first, so zeros found later must have been written by
    // the op and not left over from the allocation.
    memset(rows->data, 0x7f, ggml_v3_nbytes(rows));
    ggml_v3_compute_params params = {GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr};
    ASSERT_TRUE(ggml_v3_cuda_compute_forward(&params, rows));
    std::vector<float> want(32 * 6);
    // The CPU's own decoder gives the reference for all 6 * 32 values; table row n then starts at
    // want[32 * n].
    ggml_v3_internal_get_type_traits(GGML_V3_TYPE_Q8_0).to_float(table->data, want.data(), int(want.size()));
    const float * got = static_cast<const float *>(rows->data);
    for (int c = 0; c < 32; ++c) {
        EXPECT_EQ(got[c], want[32 + c]) << c;
        EXPECT_EQ(got[32 + c], 0.0f) << c;
        EXPECT_EQ(got[64 + c], 0.0f) << c;
        EXPECT_EQ(got[96 + c], want[5 * 32 + c]) << c;
    }
    // The device copy is released through the tensor header, which lives in ctx, so this has to
    // come before the context is freed.
    ggml_v3_cuda_free_data(ids);
    ggml_v3_free(ctx);
}
