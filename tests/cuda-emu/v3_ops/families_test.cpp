// Each family of v3 op entries against the v3 CPU kernels, one table of cases per family over
// types, odd and broadcast shapes, a fourth dimension above 1, and every placement of operands
// and result. Tolerances are stated per case: bit-equal for copies, gathers, sorts and masks, a
// few ulp for arithmetic, 1e-5 relative for reductions, and the error of the CPU's half-precision
// tables where the CPU evaluates a function through one.
#include <cstring>

#include "v3_ops.h"

using v3_ops_test::Case;
using v3_ops_test::Input;
using v3_ops_test::run_table;

namespace {

// Each test fills a vector of cases and hands it to run_table, which makes all the comparisons;
// the tests assert nothing themselves. A case pairs a list of inputs with a function that builds
// one graph node from the placed input tensors, and may add tolerances and a mask of placements.
// Because the builder is called with tensors that already have a backend, it can look at where
// they live. The shapes are chosen to reach the different launch sizes and kernel variants of the
// op entries.
typedef std::vector<ggml_v3_tensor *> In;
const ggml_v3_type F32 = GGML_V3_TYPE_F32;
const ggml_v3_type F16 = GGML_V3_TYPE_F16;
const ggml_v3_type I32 = GGML_V3_TYPE_I32;

// Few ulp, for single operations in single precision.
const float kUlps = 4.0f * 1.1920929e-7f;
// The CPU's GELU, SILU and soft-max read e^x or the activation from half-precision tables.
const float kTable = 2e-3f;

// I32 values: value(i) for element i.
Input ints(std::vector<int64_t> ne, std::function<int32_t(int64_t)> value) {
    // The filler runs only after ints has returned, when the tensor exists, so it must hold its
    // own copy of value.
    return Input{I32, ne, [value](ggml_v3_tensor * t) {
                     // Walks the data as one flat run of int32_t, so the tensor must be an I32
                     // host tensor without gaps.
                     for (int64_t i = 0; i < ggml_v3_nelements(t); ++i) static_cast<int32_t *>(t->data)[i] = value(i);
                 }};
}

// A view of in[0] of the given extents that keeps its parent's strides: a host operand with gaps.
ggml_v3_tensor * strided_view(ggml_v3_context * ctx, ggml_v3_tensor * t, int64_t ne0, int64_t ne1, int64_t ne2) {
    // Viewing 33 x 5 x 3 of a 40 x 6 x 3 f32 tensor keeps rows 160 bytes apart while using 132 of
    // them, and planes 960 bytes apart while using 5 of their 6 rows. The extents must fit inside
    // the parent, since the offset is zero.
    return ggml_v3_view_3d(ctx, t, ne0, ne1, ne2, t->nb[1], t->nb[2], 0);
}

// A host view as src0: only the placement that uploads src1 alone keeps it on the host (a device
// result brings the view's chain onto the device with it).
const unsigned kViewStaysOnHost = ~(1u << 1);

}  // namespace

// The second operand may be smaller in any dimension as long as it divides the first: {8, 3, 2, 1}
// over {8, 6, 4, 3} uses each row twice, each plane twice and the whole tensor three times.
TEST(CudaV3Ops, BroadcastBinary) {
    // The last number of a case is a mask of placements to leave out. ~(1u << 1) keeps only the
    // one that uploads src1 alone, and ~(1u << 0) does the same for src0, so in both cases the
    // strided operand stays on the host.
    std::vector<Case> cases = {
        {"add, same shape, ne3 = 2", {{F32, {64, 4, 3, 2}}, {F32, {64, 4, 3, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_add(c, in[0], in[1]); }},
        {"mul, one row over an odd shape", {{F32, {33, 5, 3, 2}}, {F32, {33}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_mul(c, in[0], in[1]); }},
        {"div, a single value", {{F32, {7, 5, 3}}, {F32, {1}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_div(c, in[0], in[1]); }, 0.0f, kUlps},
        {"add, planes repeated", {{F32, {17, 6, 4, 2}}, {F32, {17, 6, 1, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_add(c, in[0], in[1]); }},
        {"mul, rows and planes repeated", {{F32, {8, 6, 4, 3}}, {F32, {8, 3, 2, 1}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_mul(c, in[0], in[1]); }},
        {"add, f16 with f32 into f16", {{F16, {40, 3, 2}}, {F32, {40, 3, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_add(c, in[0], in[1]); }},
        {"repeat, every dimension tiled", {{F32, {5, 2, 3}}},
         [](ggml_v3_context * c, const In & in) {
             // The new tensor only supplies the target shape. From {5, 2, 3} to {10, 6, 3, 2} the
             // factors are 2, 3, 1 and 2.
             return ggml_v3_repeat(c, in[0], ggml_v3_new_tensor_4d(c, F32, 10, 6, 3, 2));
         }},
        {"repeat, one row into eight", {{F32, {4096}}},
         [](ggml_v3_context * c, const In & in) {
             // A single full row against eight equal ones, so the row's values have to be reused
             // for each row of the result.
             return ggml_v3_repeat(c, in[0], ggml_v3_new_tensor_2d(c, F32, 4096, 8));
         }},
        // src0 staged from a host view with gaps: addressed with the strides of its packed copy.
        {"add, src0 a strided host view", {{F32, {40, 6, 3}}, {F32, {33, 5, 3}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_add(c, strided_view(c, in[0], 33, 5, 3), in[1]); },
         0.0f, 0.0f, kViewStaysOnHost},
        {"mul, src1 a strided host view", {{F32, {33, 5, 3}}, {F32, {40, 6, 3}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_mul(c, in[0], strided_view(c, in[1], 33, 5, 3)); },
         0.0f, 0.0f, ~(1u << 0)},
        // A device-resident view with gaps: no dimension merged, its own strides used.
        {"add, src1 a strided device view", {{F32, {33, 5, 3}}, {F32, {40, 6, 3}}},
         [](ggml_v3_context * c, const In & in) {
             // Created after the parent has been placed, so the view's strides and the parent's
             // backend are both known here.
             ggml_v3_tensor * v = strided_view(c, in[1], 33, 5, 3);
             // A view built by hand has no device address of its own yet. It is assigned only when
             // the parent is on the device; otherwise there is no device memory for it to point
             // into.
             if (in[1]->backend == GGML_V3_BACKEND_GPU) ggml_v3_cuda_assign_buffers_no_scratch(v);
             return ggml_v3_add(c, in[0], v);
         },
         0.0f, 0.0f, (1u << 0) | (1u << 2)},
    };
    run_table(cases);
}

TEST(CudaV3Ops, ElementWiseAndLayout) {
    // Turns a one-operand ggml function into a case builder. The returned lambda copies the
    // function pointer, because f is gone by the time run_table calls it.
    auto unary = [](ggml_v3_tensor * (*f)(ggml_v3_context *, ggml_v3_tensor *)) {
        return [f](ggml_v3_context * c, const In & in) { return f(c, in[0]); };
    };
    // 33 * 7 * 2 * 2 = 924 values, which is no multiple of 256, so the last block of an
    // elementwise launch is only partly used: 924 - 3 * 256 = 156 threads have work.
    const std::vector<int64_t> odd = {33, 7, 2, 2};
    // The acc cases pass byte strides and a byte offset. In the 4 x 4 case offset 20 is one
    // 16-byte row plus one value, so the window starts at row 1, column 1. In the 6 x 5 x 2 case
    // offset 4 * 13 is row 2, column 1, and the 3 x 3 window ends exactly on the last row of each
    // plane. Concat joins along the third dimension, so {4, 3, 2, 2} and {4, 3, 1, 2} give 3
    // planes in each ne3 slice.
    std::vector<Case> cases = {
        {"scale, 1000 values", {{F32, {1000}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_scale(c, in[0], 0.37f); }},
        {"clamp", {{F32, odd}}, [](ggml_v3_context * c, const In & in) { return ggml_v3_clamp(c, in[0], -1.0f, 0.5f); }},
        {"sqr", {{F32, odd}}, unary(ggml_v3_sqr)},
        {"relu", {{F32, odd}}, unary(ggml_v3_relu)},
        {"leaky relu", {{F32, odd}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_leaky_relu(c, in[0], 0.1f, false); }},
        {"tanh", {{F32, odd}}, unary(ggml_v3_tanh), kUlps, kUlps},
        {"gelu", {{F32, odd}}, unary(ggml_v3_gelu), kTable, kTable},
        {"gelu quick", {{F32, odd}}, unary(ggml_v3_gelu_quick), kTable, kTable},
        {"silu", {{F32, odd}}, unary(ggml_v3_silu), kTable, kTable},
        {"pad 3 x 2 into 4 x 3", {{F32, {3, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_pad(c, in[0], 1, 1, 0, 0); }},
        {"pad in three dimensions", {{F32, {5, 3, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_pad(c, in[0], 2, 1, 1, 0); }},
        {"upscale 2 x 2 by 2", {{F32, {2, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_upscale(c, in[0], 2); }},
        {"upscale 5 x 3 x 2 by 3", {{F32, {5, 3, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_upscale(c, in[0], 3); }},
        {"concat of planes", {{F32, {4, 3, 2}}, {F32, {4, 3, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_concat(c, in[0], in[1]); }},
        {"concat with ne3 = 2", {{F32, {4, 3, 2, 2}}, {F32, {4, 3, 1, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_concat(c, in[0], in[1]); }},
        {"acc of 2 x 2 into 4 x 4 at 20 bytes", {{F32, {4, 4}}, {F32, {2, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_acc(c, in[0], in[1], 16, 64, 64, 20); }},
        {"acc, a window over two planes", {{F32, {6, 5, 2}}, {F32, {3, 3, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_acc(c, in[0], in[1], 24, 120, 240, 4 * 13); }},
    };
    run_table(cases);
}

TEST(CudaV3Ops, NormalisationSoftMaxAndMask) {
    // Sums of many floats depend on the order of addition, which differs between a CPU loop and
    // parallel threads, so equal bits cannot be asked for.
    const float kReduce = 1e-5f;
    // The widths fall on both sides of the changes in launch size: norm runs 64 and 992 columns on
    // 32 threads and 1024 on 1024, and {32, 16, 6} in 3 groups gives groups of exactly 32 * 16 * 2
    // = 1024 values. The soft max mask has 4 rows for 8, so row r uses mask row r % 4. In the
    // diagonal mask, row i keeps columns up to n_past + i: with n_past 2 the first row keeps
    // columns 0 to 2 and the rest become minus infinity.
    std::vector<Case> cases = {
        {"norm, warp rows", {{F32, {64, 5, 3}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_norm(c, in[0], 1e-5f); }, kReduce, kReduce},
        {"norm, 992 columns", {{F32, {992, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_norm(c, in[0], 1e-5f); }, kReduce, kReduce},
        {"norm, 1024 columns, ne3 = 2", {{F32, {1024, 1, 1, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_norm(c, in[0], 1e-5f); }, kReduce, kReduce},
        {"rms norm, warp rows", {{F32, {32, 7, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_rms_norm(c, in[0], 1e-6f); }, kReduce, kReduce},
        {"rms norm, 2048 columns", {{F32, {2048, 3}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_rms_norm(c, in[0], 1e-6f); }, kReduce, kReduce},
        // 5 channels in 2 groups: 3 and a shorter last group of 2; every ne3 slice.
        {"group norm, a short last group, ne3 = 2", {{F32, {8, 4, 5, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_group_norm(c, in[0], 2); }, kReduce, kReduce},
        {"group norm, groups of 1024 and more", {{F32, {32, 16, 6}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_group_norm(c, in[0], 3); }, kReduce, kReduce},
        {"soft max, 100 columns", {{F32, {100, 3}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_soft_max(c, in[0]); }, kTable, kTable},
        {"soft max, masked and scaled, mask rows repeated", {{F32, {33, 8, 2}}, {F32, {33, 4}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_soft_max_ext(c, in[0], in[1], 0.5f); }, kTable,
         kTable},
        {"soft max, 4096 columns", {{F32, {4096, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_soft_max(c, in[0]); }, kTable, kTable},
        {"soft max, a row too long for shared memory", {{F32, {16384}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_soft_max(c, in[0]); }, kTable, kTable},
        {"diag mask, n_past 0", {{F32, {4, 4, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_diag_mask_inf(c, in[0], 0); }, 0.0f, 0.0f, 0, true},
        {"diag mask, n_past 2, odd", {{F32, {37, 5, 3}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_diag_mask_inf(c, in[0], 2); }, 0.0f, 0.0f, 0, true},
    };
    run_table(cases);
}

TEST(CudaV3Ops, RotaryEveryModeAndScaling) {
    // Angles are products of up to n_dims / 2 factors on the CPU and one power on the device.
    const float kAngle = 2e-4f;
    // One rope call per row. Keeping the parameters in a struct lets a single builder serve every
    // mode, since only these values differ.
    struct Rope {
        const char * name;
        ggml_v3_type type;
        std::vector<int64_t> ne;
        // Mode 0 rotates neighbouring columns as pairs, while mode 2 pairs column i with column i
        // + n_dims / 2. The lowest bit of the mode is the flag for absent positions; that row
        // still passes a position tensor.
        int n_dims, mode;
        // A nonzero ext_factor turns on the YaRN correction, and freq_scale alone gives linear
        // scaling. An xpos_base of zero leaves xPos off.
        float freq_scale, ext_factor, attn_factor, xpos_base;
        bool xpos_down;
    };
    const Rope ropes[] = {
        {"normal", F32, {64, 4, 3}, 64, 0, 1.0f, 0.0f, 1.0f, 0.0f, false},
        {"normal, n_dims below the row", F32, {64, 2, 3}, 32, 0, 1.0f, 0.0f, 1.0f, 0.0f, false},
        {"normal, linear scaling", F32, {64, 2, 3}, 64, 0, 0.5f, 0.0f, 1.0f, 0.0f, false},
        {"normal, YaRN", F32, {128, 2, 3}, 128, 0, 0.25f, 1.0f, 1.0f, 0.0f, false},
        {"normal, f16", F16, {64, 2, 3}, 64, 0, 1.0f, 0.0f, 1.0f, 0.0f, false},
        {"normal, ne3 = 2", F32, {32, 2, 3, 2}, 32, 0, 1.0f, 0.0f, 1.0f, 0.0f, false},
        {"normal, xPos", F32, {64, 2, 3}, 64, 0, 1.0f, 0.0f, 1.0f, 512.0f, false},
        {"normal, xPos down", F32, {64, 2, 3}, 64, 0, 1.0f, 0.0f, 1.0f, 512.0f, true},
        {"positions flagged absent", F32, {64, 2, 3}, 64, 1, 1.0f, 0.0f, 1.0f, 0.0f, false},
        {"neox", F32, {128, 2, 3}, 128, 2, 1.0f, 0.0f, 1.0f, 0.0f, false},
        {"neox, 64 of 128 columns rotated", F32, {128, 2, 3}, 64, 2, 1.0f, 0.0f, 1.0f, 0.0f, false},
        {"neox, linear scaling and attn_factor", F32, {64, 3, 2}, 64, 2, 0.5f, 0.0f, 1.3f, 0.0f, false},
        {"neox, YaRN", F32, {128, 2, 3}, 96, 2, 0.25f, 1.0f, 1.0f, 0.0f, false},
        {"neox, f16", F16, {64, 2, 3}, 32, 2, 1.0f, 0.0f, 1.0f, 0.0f, false},
        {"neox, ne3 = 2", F32, {64, 2, 3, 2}, 64, 2, 1.0f, 0.0f, 1.0f, 0.0f, false},
    };
    std::vector<Case> cases;
    for (const Rope & r : ropes) {
        // A half-precision value has 10 stored mantissa bits, a step of about 1e-3 relative to its
        // size, so the f16 rows need a wider tolerance than the error of the angles.
        const float tol = r.type == F16 ? 2e-3f : kAngle;
        // The positions hold one value per plane, ne[2] of them: 3, 10 and 17 for three planes.
        // They neither start at zero nor follow each other directly, so using the plane's index
        // instead of its position gives a wrong angle.
        cases.push_back(Case{
            r.name,
            {{r.type, r.ne}, ints({r.ne[2]}, [](int64_t i) { return int32_t(7 * i + 3); })},
            [r](ggml_v3_context * c, const In & in) {
                // The fixed arguments are a context length of 0, an original context of 256, a
                // frequency base of 10000, and 32 and 1 as the fast and slow YaRN limits.
                ggml_v3_tensor * t = ggml_v3_rope_custom(c, in[0], in[1], r.n_dims, r.mode, 0, 256, 10000.0f,
                                                         r.freq_scale, r.ext_factor, r.attn_factor, 32.0f, 1.0f);
                // This constructor takes no xPos arguments, so they are written into the parameter
                // words afterwards. Doing it earlier is not possible, because the node and its
                // parameters come from the call above. memcpy keeps the float's bits in a word
                // declared as an integer.
                memcpy(&t->op_params[11], &r.xpos_base, sizeof(float));
                // Copies only sizeof(bool) bytes, so the other bytes of the word keep what the
                // constructor put there.
                memcpy(&t->op_params[12], &r.xpos_down, sizeof(bool));
                return t;
            },
            tol, tol});
    }
    run_table(cases);
}

TEST(CudaV3Ops, AlibiSortSumsIm2colAndGather) {
    const float kReduce = 1e-5f;
    // Gives row numbers in range but out of order: limit 7 with n = 4 yields 2, 0, 5, 3, and limit
    // 6 with n = 5 yields 2, 1, 0, 5, 4. A gather that merely copied the first rows would fail.
    auto rows = [](int64_t n, int32_t limit) { return ints({n}, [limit](int64_t i) { return int32_t((5 * i + 2) % limit); }); };
    // Twelve alibi heads are not a power of two, so the first 8 slopes follow one ratio and the
    // other 4 a second one. Argsort takes widths that are powers of two up to 1024, and the cases
    // include both ends, 1 and 1024. In the strided im2col case the width gives (9 + 2 - 2 * 2 -
    // 1) / 2 + 1 = 4 positions and the height (7 - 1 - 1) + 1 = 6, each with 3 * 2 * 2 = 12
    // values.
    std::vector<Case> cases = {
        {"alibi, 12 heads", {{F32, {16, 3, 12}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_alibi(c, in[0], 0, 12, 8.0f); }, kUlps, kUlps},
        {"argsort ascending", {{F32, {8, 5, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_argsort(c, in[0], GGML_V3_SORT_ASC); }},
        {"argsort descending, 1024 columns", {{F32, {1024, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_argsort(c, in[0], GGML_V3_SORT_DESC); }},
        {"argsort of one column", {{F32, {1, 3}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_argsort(c, in[0], GGML_V3_SORT_ASC); }},
        {"sum rows, odd, ne3 = 2", {{F32, {100, 7, 2, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_sum_rows(c, in[0]); }, kReduce, kReduce},
        {"sum rows, one long row", {{F32, {1000}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_sum_rows(c, in[0]); }, kReduce, kReduce},
        {"im2col 2-D, 3 x 3 kernel, padding 1, one channel", {{F16, {3, 3, 1, 1}}, {F32, {4, 4, 1, 1}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_im2col(c, in[0], in[1], 1, 1, 1, 1, 1, 1, true); }},
        {"im2col 2-D, strided and dilated, 2 channels, 2 images", {{F16, {3, 2, 2, 1}}, {F32, {9, 7, 2, 2}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_im2col(c, in[0], in[1], 2, 1, 1, 0, 2, 1, true); }},
        {"im2col 1-D, 3 images", {{F16, {3, 2, 1}}, {F32, {11, 2, 3}}},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_im2col(c, in[0], in[1], 1, 0, 1, 0, 1, 0, false); }},
        {"get rows f32, 5 columns", {{F32, {5, 7}}, rows(4, 7)},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_get_rows(c, in[0], in[1]); }},
        {"get rows f16", {{F16, {33, 6}}, rows(5, 6)},
         [](ggml_v3_context * c, const In & in) { return ggml_v3_get_rows(c, in[0], in[1]); }},
    };
    // These types all pack 32 values into a block, so a row must be a multiple of 32 wide; 64
    // columns make two blocks, which also tests the step from one block to the next.
    for (ggml_v3_type q : {GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_1, GGML_V3_TYPE_Q5_0, GGML_V3_TYPE_Q5_1,
                           GGML_V3_TYPE_Q8_0}) {
        // The name is assembled here because the type is known only inside the loop, and it tells
        // the five cases apart when one fails.
        cases.push_back(Case{std::string("get rows ") + ggml_v3_type_name(q), {{q, {64, 6}}, rows(5, 6)},
                             [](ggml_v3_context * c, const In & in) { return ggml_v3_get_rows(c, in[0], in[1]); }});
    }
    run_table(cases);
}
