// Broadcast binary operations on the device: the launch shape as a pure function of the shapes
// and strides, every type triple and broadcast pattern against a plain scalar reference and the
// CPU's own graph, and the stops.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "device_graph.h"
#include "ggml-cuda/binary.cuh"

namespace {

// Only dst and b are passed. The launcher requires a to have the destination's strides in elements
// (the transposed a in the death test stops on this), so a has nothing to add. The destination's
// element size goes along because nb counts bytes while the resulting strides count elements. b
// needs no size, since the launcher accepts it as f32 alone.
ggml_cuda_bin_bcast_shape shape_of(const ggml_tensor * dst, const ggml_tensor * b) {
    return ggml_cuda_bin_bcast_shape_of(dst->ne, dst->nb, ggml_type_size(dst->type), b->ne, b->nb);
}

}  // namespace

// Needs no device: the launch shape is computed from extents and strides, so the tensors stay
// records without a buffer, and even [256, 2, 300, 300] costs no data.
TEST(CudaBinary, LaunchShapeFollowsTheMergedShapes) {
    struct Case {
        const char * what;
        std::function<std::pair<ggml_tensor *, ggml_tensor *>(ggml_context *)> make;  // (dst, b)
        // True when the grid would pass CUDA's limit of 65535 blocks in y or z. The launch then
        // becomes one-dimensional with a thread per element, and the kernel has to recover the
        // four indices from a single number: 256 * 2 * 300 * 300 elements / 128 threads = 360000
        // blocks in x.
        bool unravel;
        // Without unraveling, x has one thread for two elements of a row, and at least one thread.
        // A row of 4096 gives 2048 threads, so 16 blocks of 128. A row of 64 takes 32 threads,
        // which leaves room for 4 rows in a block of 128.
        std::array<unsigned, 3> block, grid;
        std::array<int, 4> ne;  // the destination's extents after merging
        std::array<int, 3> s1;  // b's element strides of dimensions 1 to 3 after merging (0: not checked)
    };
    auto f32 = [](ggml_context * c, int64_t a, int64_t b, int64_t d = 1, int64_t e = 1) {
        return ggml_new_tensor_4d(c, GGML_TYPE_F32, a, b, d, e);
    };
    // Two neighbouring dimensions can merge when both tensors run on without a gap from one to the
    // next and b is not repeated along just one of them. Equal [4096, 7] shapes become one row of
    // 28672. With b [4096, 1] the 7 rows reuse the same b row, so 4096 and 7 must stay apart.
    const std::vector<Case> cases = {
        {"same shapes [4096, 7]: one row of 28672",
         [&](ggml_context * c) { return std::make_pair(f32(c, 4096, 7), f32(c, 4096, 7)); }, false, {128, 1, 1},
         {112, 1, 1}, {28672, 1, 1, 1}, {0, 0, 0}},
        {"a bias [4096, 7] + [4096, 1]: nothing merges",
         [&](ggml_context * c) { return std::make_pair(f32(c, 4096, 7), f32(c, 4096, 1)); }, false, {128, 1, 1},
         {16, 7, 1}, {4096, 7, 1, 1}, {0, 0, 0}},
        {"[1, 512, 4, 1] with b [1, 1, 4, 1]: rows of one element fill y",
         [&](ggml_context * c) { return std::make_pair(f32(c, 1, 512, 4), f32(c, 1, 1, 4)); }, false, {1, 128, 1},
         {1, 4, 4}, {1, 512, 4, 1}, {0, 0, 0}},
        {"[256, 2, 300, 300] with b [256, 1, 300, 300]: grid.z 90000 unravels",
         [&](ggml_context * c) { return std::make_pair(f32(c, 256, 2, 300, 300), f32(c, 256, 1, 300, 300)); }, true,
         {128, 1, 1}, {360000, 1, 1}, {256, 2, 300, 300}, {0, 0, 0}},
        {"[256, 1, 1, 100000] with b [256, 1, 1, 1]: grid.y 100000 unravels",
         [&](ggml_context * c) { return std::make_pair(f32(c, 256, 1, 1, 100000), f32(c, 256, 1, 1, 1)); }, true,
         {128, 1, 1}, {200000, 1, 1}, {256, 100000, 1, 1}, {0, 0, 0}},
        {"b with a gap between its planes: only rows and columns merge, the plane stride kept",
         [&](ggml_context * c) {
             // The view takes 4 of the 5 rows in a plane. Its rows are adjacent, so 64 * 4 merges
             // to 256, but the next plane starts 5 * 64 = 320 floats on instead of 256. That gap
             // stops the merge and is the stride expected in s1.
             ggml_tensor * base = f32(c, 64, 5, 3);
             ggml_tensor * b = ggml_view_3d(c, base, 64, 4, 3, base->nb[1], base->nb[2], 0);
             return std::make_pair(f32(c, 64, 4, 3), b);
         },
         false, {128, 1, 1}, {1, 3, 1}, {256, 3, 1, 1}, {320, 0, 0}},
        {"b of every other row: nothing merges",
         [&](ggml_context * c) {
             // Skipping a row makes b's row stride 2 * 64 = 128 floats, so not even rows and
             // columns are contiguous. The plane stride is that of the base, 8 * 64 = 512 floats.
             ggml_tensor * base = f32(c, 64, 8, 3);
             ggml_tensor * b = ggml_view_3d(c, base, 64, 4, 3, 2 * base->nb[1], base->nb[2], 0);
             return std::make_pair(f32(c, 64, 4, 3), b);
         },
         false, {32, 4, 1}, {1, 1, 3}, {64, 4, 3, 1}, {128, 512, 0}},
        {"an f16 destination counts its strides in halves",
         [&](ggml_context * c) {
             // The destination has 2-byte elements and b has 4-byte ones, so dividing both by one
             // size would give a wrong inner stride for one of them. The check that s[0] and s1[0]
             // are both 1 catches that.
             return std::make_pair(ggml_new_tensor_2d(c, GGML_TYPE_F16, 64, 4), f32(c, 64, 1));
         },
         false, {32, 4, 1}, {1, 1, 1}, {64, 4, 1, 1}, {0, 0, 0}},
        {"one element", [&](ggml_context * c) { return std::make_pair(f32(c, 1, 1), f32(c, 1, 1)); }, false,
         {1, 1, 1}, {1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        cuda_test::records r;
        const auto t = c.make(r.ctx);
        const ggml_cuda_bin_bcast_shape sh = shape_of(t.first, t.second);
        EXPECT_FALSE(sh.empty);
        EXPECT_EQ(sh.unravel, c.unravel);
        EXPECT_EQ((std::array<unsigned, 3>{sh.block[0], sh.block[1], sh.block[2]}), c.block);
        EXPECT_EQ((std::array<unsigned, 3>{sh.grid[0], sh.grid[1], sh.grid[2]}), c.grid);
        EXPECT_EQ((std::array<int, 4>{sh.ne[0], sh.ne[1], sh.ne[2], sh.ne[3]}), c.ne);
        EXPECT_EQ(sh.s[0], 1);
        EXPECT_EQ(sh.s1[0], 1);
        for (int i = 0; i < 3; ++i) {
            // The table starts at dimension 1, hence the shift by one. Dimension 0 is covered by
            // the two checks above.
            if (c.s1[i] != 0) {
                EXPECT_EQ(sh.s1[i + 1], c.s1[i]) << "dimension " << i + 1;
            }
        }
    }
    // A zero extent has to be reported through the empty flag, because CUDA rejects a launch with
    // a zero grid dimension. The other fields are not looked at in this case.
    cuda_test::records r;
    EXPECT_TRUE(shape_of(f32(r.ctx, 0, 4), f32(r.ctx, 0, 1)).empty);
}

namespace {

struct BinCase {
    const char * what;
    // Run once on the device and, where cpu_has is set, a second time on the CPU. The CPU result
    // is compared with a reference built from the device run's inputs, so both runs must fill the
    // inputs alike.
    device_graph::builder build;
    bool cpu_has;  // whether the CPU's kernels take the type triple (then they must agree too)
};

// The combining function of the node on two f32 values, rounded to the destination's type.
float combine(ggml_op op, float a, float b, ggml_type dst) {
    float v = 0.0f;
    switch (op) {
        case GGML_OP_ADD: v = a + b; break;
        case GGML_OP_MUL: v = a * b; break;
        case GGML_OP_DIV: v = a / b; break;
        case GGML_OP_REPEAT: v = b; break;
        // ADD_FAILURE does not return, so an unknown op marks the test as failed and goes on with
        // v at 0.
        default: ADD_FAILURE() << "not a broadcast op";
    }
    // A half destination is rounded and widened again, so the comparison stays in f32 while the
    // expected value carries the single rounding that the device's store makes.
    return dst == GGML_TYPE_F16 ? lectern::core::fp16_to_fp32(lectern::core::fp32_to_fp16(v)) : v;
}

// The scalar reference: every destination element from a at the same index and b at the
// index modulo its extents (REPEAT's b is its src0).
std::vector<float> reference(const device_graph::result & r) {
    const ggml_tensor & d = r.node;
    const bool repeat = d.op == GGML_OP_REPEAT;
    // REPEAT has one source, which plays the part of b. Its a is never read and counts as 0.
    const int kb = repeat ? 0 : 1;
    const ggml_tensor & b = r.src[kb];
    std::vector<float> out(ggml_nelements(&d));
    size_t n = 0;
    // i0 runs fastest, so out is filled in the logical order in which the results are compared,
    // whatever the strides of the node.
    for (int64_t i3 = 0; i3 < d.ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < d.ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < d.ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < d.ne[0]; ++i0) {
                    const float a = repeat ? 0.0f : r.src_at(0, i0, i1, i2, i3);
                    // The modulo leaves an index alone where the extents agree and wraps it where
                    // b is shorter. For REPEAT of [3, 2] into [6, 4, 2, 3], element (5, 3, 1, 2)
                    // reads source element (2, 1, 0, 0).
                    const float bv = r.src_at(kb, i0 % b.ne[0], i1 % b.ne[1], i2 % b.ne[2], i3 % b.ne[3]);
                    out[n++] = combine(d.op, a, bv, d.type);
                }
    return out;
}

}  // namespace

// Exact for ADD, MUL and REPEAT (one rounding, as the reference); DIV within 2 ulp, the device's
// approximate division.
TEST(CudaBinary, EveryTripleAndBroadcastMatchesTheReferenceAndTheCpu) {
    CUDA_TEST_NEEDS(1);
    using device_graph::inputs;
    using device_graph::node_of;
    const std::vector<BinCase> cases = {
        {"ADD f32 same shapes [4096, 7]", [](inputs & in) { return ggml_add(in.ctx, in.f32(4096, 7), in.f32(4096, 7)); },
         true},
        {"ADD f32 bias [4096, 7] + [4096, 1]",
         [](inputs & in) { return ggml_add(in.ctx, in.f32(4096, 7), in.f32(4096, 1)); }, true},
        {"MUL f32 [1, 512, 4, 1] x [1, 1, 4, 1]",
         [](inputs & in) { return ggml_mul(in.ctx, in.f32(1, 512, 4), in.f32(1, 1, 4)); }, true},
        {"DIV f32 [33, 5, 3, 2] / [33, 1, 3, 1]",
         [](inputs & in) { return ggml_div(in.ctx, in.f32(33, 5, 3, 2), in.f32(33, 1, 3, 1)); }, true},
        {"MUL f32 [37, 3, 2, 2] x [1, 3, 1, 2]: b broadcast along its rows",
         [](inputs & in) { return ggml_mul(in.ctx, in.f32(37, 3, 2, 2), in.f32(1, 3, 1, 2)); }, true},
        {"ADD f16 + f32 into f16 [300, 4, 2] + [300, 1, 2]",
         [](inputs & in) { return ggml_add(in.ctx, in.f16(300, 4, 2), in.f32(300, 1, 2)); }, false},
        {"ADD f16 + f32 into f16, same shapes",
         [](inputs & in) { return ggml_add(in.ctx, in.f16(96, 5), in.f32(96, 5)); }, true},
        {"ADD f16 + f32 into f32",
         [](inputs & in) {
             // ggml_add gives its node the type of a, which would be f16 here, so the f32
             // destination has to be built by hand.
             ggml_tensor * a = in.f16(64, 6);
             return node_of(in.ctx, GGML_OP_ADD, GGML_TYPE_F32, a, in.f32(64, 6));
         },
         false},
        {"MUL f16 x f32 into f16 [128, 3] x [128, 1]",
         [](inputs & in) { return ggml_mul(in.ctx, in.f16(128, 3), in.f32(128, 1)); }, false},
        {"DIV f16 / f32 into f32 [40, 2, 3] / [40, 2, 1]",
         [](inputs & in) {
             ggml_tensor * a = in.f16(40, 2, 3);
             return node_of(in.ctx, GGML_OP_DIV, GGML_TYPE_F32, a, in.f32(40, 2, 1));
         },
         false},
        {"REPEAT f32 [4096, 1] into [4096, 8]",
         [](inputs & in) {
             // Lends its extents to ggml_repeat and nothing else. It is therefore a plain tensor
             // and not one of the filled inputs.
             ggml_tensor * shape = ggml_new_tensor_2d(in.ctx, GGML_TYPE_F32, 4096, 8);
             return ggml_repeat(in.ctx, in.f32(4096, 1), shape);
         },
         true},
        {"REPEAT f32 [3, 2] into [6, 4, 2, 3]",
         [](inputs & in) {
             ggml_tensor * shape = ggml_new_tensor_4d(in.ctx, GGML_TYPE_F32, 6, 4, 2, 3);
             return ggml_repeat(in.ctx, in.f32(3, 2), shape);
         },
         true},
        {"REPEAT f32 [64, 1] into an f16 [64, 4]",
         [](inputs & in) {
             ggml_tensor * src = in.f32(64, 1);
             // The destination is larger than its source, so the extents have to be given
             // explicitly.
             const int64_t ne[4] = {64, 4, 1, 1};
             return node_of(in.ctx, GGML_OP_REPEAT, GGML_TYPE_F16, src, nullptr, ne);
         },
         false},
        {"ADD in place [256, 4] += [256, 1]",
         [](inputs & in) { return ggml_add_inplace(in.ctx, in.f32(256, 4), in.f32(256, 1)); }, true},
        {"ADD of a b with a gap between its planes",
         [](inputs & in) {
             // The view starts at row 1 and takes rows 1 to 4 of each plane, so it ends exactly at
             // the end of the base. This tests a start offset together with the gap.
             ggml_tensor * base = in.f32(64, 5, 3);
             ggml_tensor * b = ggml_view_3d(in.ctx, base, 64, 4, 3, base->nb[1], base->nb[2], base->nb[1]);
             return ggml_add(in.ctx, in.f32(64, 4, 3), b);
         },
         true},
        {"MUL by a b of every other row",
         [](inputs & in) {
             ggml_tensor * base = in.f32(64, 8, 3);
             ggml_tensor * b = ggml_view_3d(in.ctx, base, 64, 4, 3, 2 * base->nb[1], base->nb[2], 0);
             return ggml_mul(in.ctx, in.f32(64, 4, 3), b);
         },
         true},
        {"ADD over 4194304 planes of one element: grid.z past the limit, one element per thread",
         [](inputs & in) {
             // CUDA allows a block at most 64 threads in z, so n planes need 65536 blocks there,
             // one more than the limit of 65535. This is the smallest such count that is a
             // multiple of 64.
             const int64_t n = 64 * 65536;
             ggml_tensor * base = in.f32(2, n);
             // b's elements two floats apart: b cannot merge with the destination's dimensions.
             ggml_tensor * b = ggml_view_4d(in.ctx, base, 1, 1, n, 1, 8, 8, 8 * n, 0);
             return ggml_add(in.ctx, in.f32(1, 1, n), b);
         },
         true},
    };
    for (const BinCase & c : cases) {
        SCOPED_TRACE(c.what);
        const device_graph::result dev = device_graph::run(true, c.build);
        // Computed from the sources held in the device result, so no second copy of the inputs is
        // needed.
        const std::vector<float> want = reference(dev);
        const bool div = dev.node.op == GGML_OP_DIV;
        device_graph::expect_near(device_graph::floats(dev), want, device_graph::ulps(div ? 2 : 0), "device");
        if (c.cpu_has) {
            const device_graph::result cpu = device_graph::run(false, c.build);
            // No tolerance here even for DIV: the CPU and the reference both do one correctly
            // rounded f32 division.
            device_graph::expect_near(device_graph::floats(cpu), want, device_graph::ulps(0), "cpu");
        }
    }
}

TEST(CudaBinaryDeathTest, LaunchersStopOnWhatTheyCannotTake) {
    CUDA_TEST_NEEDS(1);
    auto f32 = [](ggml_context * c, int64_t a, int64_t b) { return ggml_new_tensor_2d(c, GGML_TYPE_F32, a, b); };
    // Each case breaks one condition and keeps the others, so the expected message identifies the
    // check that fired.
    const std::vector<device_graph::stop_case> cases = {
        {"an f32 a with an f16 destination",
         [&](ggml_context * c) {
             return device_graph::node_of(c, GGML_OP_ADD, GGML_TYPE_F16, f32(c, 64, 2), f32(c, 64, 2));
         },
         "ggml_cuda_op_bin_bcast: unsupported types: dst: f16, src0: f32, src1: f32\n.*GGML_ASSERT: ggml-cuda:[0-9]+: "
         "false"},
        {"an f16 b",
         [&](ggml_context * c) {
             return device_graph::node_of(c, GGML_OP_MUL, GGML_TYPE_F32, f32(c, 64, 2),
                                          ggml_new_tensor_2d(c, GGML_TYPE_F16, 64, 2));
         },
         "src1->type == GGML_TYPE_F32"},
        {"an a laid out unlike the destination",
         [&](ggml_context * c) {
             // The tensor is square, so transposing it leaves the extents equal to the
             // destination's. Just the strides differ: 8 and 1 elements against 1 and 8.
             ggml_tensor * a = ggml_transpose(c, f32(c, 8, 8));
             return device_graph::node_of(c, GGML_OP_ADD, GGML_TYPE_F32, a, f32(c, 8, 1));
         },
         "a->nb\\[i\\] / ta == dst->nb\\[i\\] / td"},
    };
    device_graph::expect_entries_stop(cases);
}
