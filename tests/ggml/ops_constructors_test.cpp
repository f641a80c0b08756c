// Graph-node constructors: one table of (constructor, operands) -> (op, type, shape, result form,
// sources, gradient, name, op_params), then the assertion texts that guard callers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "ggml/ggml-impl.h"

namespace {

// Operand set for one test. The tensors hold metadata only, because the contexts in this test are
// created with no_alloc set, so shapes, types, strides and links can be checked but no values
// exist. The shapes are chosen to fit each other and also to misfit in one chosen way for the
// death cases, so resizing one tensor can break several table rows at once.
struct Env {
    // Borrowed context: Env has no destructor, and its tensors live in this pool until the test
    // that created the context frees it.
    ggml_context * ctx;
    // Basic operands. a and b are 4x3 F32 without gradients, r is a row of 4 that broadcasts over
    // those three rows, and s is a scalar. ga, gb and gr repeat the shapes of a, b and r but are
    // parameters, so swapping a for ga in a case is how the gradient path gets tested.
    ggml_tensor *a, *b, *r, *s, *ga, *gb, *gr, *h16, *q4;
    // Matrix product operands. w is 64x32 and x has rows of 64, so w times x gives {32, 7, 3, 2}.
    // ids has 7 rows to match the 7 rows of x2, and its width of 2 makes id 0 and 1 valid and 2
    // the first rejected value. w2 and w3 must keep the shape of w, since the candidates of one
    // mul_mat_id call have to agree.
    ggml_tensor *w, *x, *x2, *ids, *w2, *w3;
    // Rope operands: pos needs one I32 entry for each step of the third dimension of rq, here 3.
    // The death case passes idx instead, which has the right type but 5 entries.
    ggml_tensor *rq, *pos;
    // Convolution operands. kern and img share 4 channels, so im2col rows hold 3*3*4 = 36 values.
    // kt keeps its input channels in the last dimension, 4 again, and at stride 2 gives (32-1)*2+3
    // = 65. k1 over sig at stride 2 and padding 1 gives (16+2-2-1)/2+1 = 8 in integer division. tk
    // over tsig at stride 2 gives (10-1)*2+3 = 21.
    ggml_tensor *kern, *kt, *img, *k1, *sig, *tk, *tsig;
    // mask has 3 rows and m8 has 6, so the mask repeats twice over it. idx picks 5 rows from a
    // single plane, while idx3 holds 5 picks for each of 2 planes and therefore needs a source
    // such as tab3 whose third dimension is 2.
    ggml_tensor *m8, *mask, *idx, *idx3, *tab3;
    // Attention and window operands. The width of fv is 7, the row count of fk. img14 cut into
    // windows of 4 is padded from 14 to 16, giving 4x4 = 16 windows. relpos has 7 rows because
    // 2*4-1 = 7 for sizes of 4. pw and ph fit rpa since 4*4 = 16 covers both of its sides and
    // their last dimension 2 equals its third. c1 has the 12 elements of a in a 3x4 shape.
    ggml_tensor *fq, *fk, *fv, *fd, *img14, *relpos, *rpa, *pw, *ph, *c1;

    explicit Env(ggml_context * c) : ctx(c) {
        // Every tensor is declared with four dimensions so a case can state its full shape. The
        // local r hides the member of the same name, so the lambda leaves Env::r alone until the
        // assignment below.
        auto t = [&](const char * name, ggml_type type, std::array<int64_t, 4> ne) {
            ggml_tensor * r = ggml_new_tensor(ctx, type, 4, ne.data());
            // Names are needed because results derive theirs from the operand, for example "ga
            // (view)" or "h16 (copy of a)". ggml_set_name hands the tensor back, which lets the
            // lambda return it directly.
            return ggml_set_name(r, name);
        };
        a = t("a", GGML_TYPE_F32, {4, 3, 1, 1});
        b = t("b", GGML_TYPE_F32, {4, 3, 1, 1});
        r = t("r", GGML_TYPE_F32, {4, 1, 1, 1});
        s = t("s", GGML_TYPE_F32, {1, 1, 1, 1});
        ga = t("ga", GGML_TYPE_F32, {4, 3, 1, 1});
        gb = t("gb", GGML_TYPE_F32, {4, 3, 1, 1});
        gr = t("gr", GGML_TYPE_F32, {4, 1, 1, 1});
        // Marking a tensor as a parameter gives it a gradient tensor, and constructors that
        // support gradients look for that on their operands. It takes an extra slot in the pool
        // right here, before the result under test is built.
        ggml_set_param(ctx, ga);
        ggml_set_param(ctx, gb);
        ggml_set_param(ctx, gr);
        h16 = t("h16", GGML_TYPE_F16, {4, 3, 1, 1});
        // Q4_0 stores elements in blocks of 32, so a row length must be a multiple of 32; 64 gives
        // two blocks and also matches the width of x2 for the quantized product.
        q4 = t("q4", GGML_TYPE_Q4_0, {64, 3, 1, 1});
        w = t("w", GGML_TYPE_F32, {64, 32, 1, 1});
        x = t("x", GGML_TYPE_F32, {64, 7, 3, 2});
        x2 = t("x2", GGML_TYPE_F32, {64, 7, 1, 1});
        ids = t("ids", GGML_TYPE_I32, {2, 7, 1, 1});
        w2 = t("w2", GGML_TYPE_F32, {64, 32, 1, 1});
        w3 = t("w3", GGML_TYPE_F32, {64, 32, 1, 1});
        rq = t("rq", GGML_TYPE_F32, {8, 2, 3, 1});
        pos = t("pos", GGML_TYPE_I32, {3, 1, 1, 1});
        kern = t("kern", GGML_TYPE_F16, {3, 3, 4, 8});
        kt = t("kt", GGML_TYPE_F16, {3, 3, 5, 4});
        img = t("img", GGML_TYPE_F32, {32, 32, 4, 2});
        k1 = t("k1", GGML_TYPE_F16, {3, 4, 8, 1});
        sig = t("sig", GGML_TYPE_F32, {16, 4, 2, 1});
        tk = t("tk", GGML_TYPE_F32, {3, 5, 4, 1});
        tsig = t("tsig", GGML_TYPE_F32, {10, 4, 1, 1});
        m8 = t("m8", GGML_TYPE_F32, {8, 6, 1, 1});
        mask = t("mask", GGML_TYPE_F32, {8, 3, 1, 1});
        idx = t("idx", GGML_TYPE_I32, {5, 1, 1, 1});
        idx3 = t("idx3", GGML_TYPE_I32, {5, 2, 1, 1});
        tab3 = t("tab3", GGML_TYPE_F32, {4, 3, 2, 1});
        fq = t("fq", GGML_TYPE_F32, {16, 5, 2, 1});
        fk = t("fk", GGML_TYPE_F32, {16, 7, 2, 1});
        fv = t("fv", GGML_TYPE_F32, {7, 16, 2, 1});
        fd = t("fd", GGML_TYPE_F32, {16, 5, 2, 1});
        img14 = t("img14", GGML_TYPE_F32, {8, 14, 14, 1});
        relpos = t("relpos", GGML_TYPE_F32, {6, 7, 1, 1});
        rpa = t("rpa", GGML_TYPE_F32, {16, 16, 2, 1});
        pw = t("pw", GGML_TYPE_F32, {4, 4, 4, 2});
        ph = t("ph", GGML_TYPE_F32, {4, 4, 4, 2});
        c1 = t("c1", GGML_TYPE_F32, {3, 4, 1, 1});
    }
};

// How the result relates to its first source. DUP demands the same type and shape as that source
// and no view_src, VIEW demands that it shares the source's storage through view_src, and FRESH
// adds no demand beyond the shape and type that each case already states.
enum Form { DUP, VIEW, FRESH };
using Src = ggml_tensor * Env::*;
using P = std::pair<int, int32_t>;

// Bit pattern of a float as an integer, since op_params is compared as 32-bit slots. Copying the
// bytes avoids a value conversion: F(1.0f) is 1065353216, not 1. F(0.0f) is 0, which is why float
// parameters equal to zero can be left out of a case's list.
int32_t F(float f) { int32_t i; memcpy(&i, &f, 4); return i; }

// One row of the table. It is written before any tensor exists, so operands are named by member
// pointers and the constructor call is wrapped in a function; both are resolved against the Env
// that the test makes for that row.
struct Case {
    const char * label;
    // Runs the constructor and returns its result. It may first change the Env, as the unnamed cpy
    // case does by clearing the name of b, and as the rope_back and add_rel_pos cases do by
    // turning an operand into a parameter.
    std::function<ggml_tensor *(Env &)> build;
    ggml_op op;
    ggml_type type;
    // Compared in all four positions, so unused trailing dimensions have to be written as 1.
    std::array<int64_t, 4> ne;
    Form form;
    std::vector<Src> srcs;  // expected src[0..]; nullptr entry = null; the rest must be null
    bool grad;
    // An empty string means the constructor must leave the result unnamed; it is compared like any
    // other name rather than skipped.
    const char * name;
    std::vector<P> params;  // slots that must hold these values; all other slots zero
};

// These callbacks are empty because no graph is computed here. The constructors just record their
// addresses, so what matters is that each signature matches the callback type its constructor
// accepts.
void custom1(ggml_tensor *, const ggml_tensor *, int, int, void *) {}
void unary_f32(const int, float *, const float *) {}
void binary_f32(const int, float *, const float *, const float *) {}
void c1f32(ggml_tensor *, const ggml_tensor *) {}
void c2f32(ggml_tensor *, const ggml_tensor *, const ggml_tensor *) {}
void c3f32(ggml_tensor *, const ggml_tensor *, const ggml_tensor *, const ggml_tensor *) {}
void c2(ggml_tensor *, const ggml_tensor *, const ggml_tensor *, int, int, void *) {}
void c3(ggml_tensor *, const ggml_tensor *, const ggml_tensor *, const ggml_tensor *, int, int, void *) {}
// Only its address matters: it stands as a recognisable userdata pointer that must come back out
// of op_params.
int g_userdata;

// Lower 32 bits of a pointer, as the signed value a slot would hold. For 0x0000000100000008 this
// gives 8 and hi gives 1. Going through uint32_t drops the upper bits before the sign is
// reinterpreted.
int32_t lo(const void * p) { return (int32_t) (uint32_t) (uintptr_t) p; }
// Upper 32 bits of a pointer. The shift by 32 relies on uintptr_t being 64 bits wide.
int32_t hi(const void * p) { return (int32_t) (uint32_t) ((uintptr_t) p >> 32); }
// Builds the expected parameters for the map cases. The _f32 forms store just the function
// pointer, in slots 0 and 1 with the low half first as little-endian memory has it. With custom
// set, the task count and the userdata pointer are expected as well.
template <typename Fn>
std::vector<P> fnp(Fn f, int n_tasks = -1, bool custom = false) {
    const void * p = reinterpret_cast<const void *>(f);
    std::vector<P> v = {{0, lo(p)}, {1, hi(p)}};
    // The userdata pointer starts at slot 4, not 3, because a pointer is aligned to 8 bytes and
    // the task count fills just slot 2. Slot 3 is left out of the list, so the table test requires
    // it to be zero; padding with stray bytes would fail.
    if (custom) {
        v.push_back({2, n_tasks});
        v.push_back({4, lo(&g_userdata)});
        v.push_back({5, hi(&g_userdata)});
    }
    return v;
}

// Shape shared by the element-wise cases: 4 columns and 3 rows of F32, so a row is 16 bytes and
// the whole tensor 48. Those two numbers are the strides that recur in the acc and set rows.
const std::array<int64_t, 4> S43 = {4, 3, 1, 1};

// Builds the table anew on each call. The gradient column cannot be inferred from the form. With
// ga as operand add_inplace expects none, while add1_inplace, scale_inplace, set_inplace and
// soft_max_inplace do expect one. Likewise cont keeps a gradient and cont_2d does not, and
// rope_back expects none although its operand has just been made a parameter. A new row should
// state what the constructor does rather than copy its neighbour.
std::vector<Case> cases() {
    // Slots follow the argument order in many rows, with values the caller did not pass filled in.
    // For acc and set they are three strides, the offset, then 1 for in-place. set_1d passes just
    // offset 12 and still expects 16, 48, 48, taken from its first operand. pool_2d stores padding
    // 1.7 and -1.7 as 1 and -1, yet sizes its result with the fractions: (32-3.4-3)/3+1 = 9.5
    // gives height 9, where a padding of -1 would give 10.
    return {
        // element-wise
        {"dup", [](Env & e) { return ggml_dup(e.ctx, e.ga); }, GGML_OP_DUP, GGML_TYPE_F32, S43, DUP, {&Env::ga}, true, "", {}},
        {"dup_inplace", [](Env & e) { return ggml_dup_inplace(e.ctx, e.ga); }, GGML_OP_DUP, GGML_TYPE_F32, S43, VIEW, {&Env::ga}, false, "ga (view)", {}},
        {"add bcast", [](Env & e) { return ggml_add(e.ctx, e.a, e.r); }, GGML_OP_ADD, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::r}, false, "", {}},
        {"add grad", [](Env & e) { return ggml_add(e.ctx, e.a, e.gb); }, GGML_OP_ADD, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::gb}, true, "", {}},
        {"add_inplace", [](Env & e) { return ggml_add_inplace(e.ctx, e.ga, e.gr); }, GGML_OP_ADD, GGML_TYPE_F32, S43, VIEW, {&Env::ga, &Env::gr}, false, "ga (view)", {}},
        {"add_cast", [](Env & e) { return ggml_add_cast(e.ctx, e.h16, e.r, GGML_TYPE_F32); }, GGML_OP_ADD, GGML_TYPE_F32, S43, FRESH, {&Env::h16, &Env::r}, false, "", {}},
        {"add1", [](Env & e) { return ggml_add1(e.ctx, e.ga, e.s); }, GGML_OP_ADD1, GGML_TYPE_F32, S43, DUP, {&Env::ga, &Env::s}, true, "", {}},
        {"add1_inplace", [](Env & e) { return ggml_add1_inplace(e.ctx, e.ga, e.s); }, GGML_OP_ADD1, GGML_TYPE_F32, S43, VIEW, {&Env::ga, &Env::s}, true, "ga (view)", {}},
        {"acc", [](Env & e) { return ggml_acc(e.ctx, e.ga, e.r, 16, 48, 48, 8); }, GGML_OP_ACC, GGML_TYPE_F32, S43, DUP, {&Env::ga, &Env::r}, true, "", {{0, 16}, {1, 48}, {2, 48}, {3, 8}}},
        {"acc_inplace", [](Env & e) { return ggml_acc_inplace(e.ctx, e.ga, e.r, 16, 48, 48, 8); }, GGML_OP_ACC, GGML_TYPE_F32, S43, VIEW, {&Env::ga, &Env::r}, false, "ga (view)", {{0, 16}, {1, 48}, {2, 48}, {3, 8}, {4, 1}}},
        {"sub", [](Env & e) { return ggml_sub(e.ctx, e.a, e.gb); }, GGML_OP_SUB, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::gb}, true, "", {}},
        {"sub_inplace", [](Env & e) { return ggml_sub_inplace(e.ctx, e.ga, e.b); }, GGML_OP_SUB, GGML_TYPE_F32, S43, VIEW, {&Env::ga, &Env::b}, false, "ga (view)", {}},
        {"mul bcast", [](Env & e) { return ggml_mul(e.ctx, e.a, e.r); }, GGML_OP_MUL, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::r}, false, "", {}},
        {"mul_inplace", [](Env & e) { return ggml_mul_inplace(e.ctx, e.ga, e.gr); }, GGML_OP_MUL, GGML_TYPE_F32, S43, VIEW, {&Env::ga, &Env::gr}, false, "ga (view)", {}},
        {"div grad", [](Env & e) { return ggml_div(e.ctx, e.ga, e.b); }, GGML_OP_DIV, GGML_TYPE_F32, S43, DUP, {&Env::ga, &Env::b}, true, "", {}},
        {"div bcast", [](Env & e) { return ggml_div(e.ctx, e.a, e.r); }, GGML_OP_DIV, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::r}, false, "", {}},
        {"div_inplace", [](Env & e) { return ggml_div_inplace(e.ctx, e.ga, e.gr); }, GGML_OP_DIV, GGML_TYPE_F32, S43, VIEW, {&Env::ga, &Env::gr}, false, "ga (view)", {}},
        {"sqr", [](Env & e) { return ggml_sqr(e.ctx, e.ga); }, GGML_OP_SQR, GGML_TYPE_F32, S43, DUP, {&Env::ga}, true, "", {}},
        {"sqrt_inplace", [](Env & e) { return ggml_sqrt_inplace(e.ctx, e.ga); }, GGML_OP_SQRT, GGML_TYPE_F32, S43, VIEW, {&Env::ga}, false, "ga (view)", {}},
        {"log", [](Env & e) { return ggml_log(e.ctx, e.a); }, GGML_OP_LOG, GGML_TYPE_F32, S43, DUP, {&Env::a}, false, "", {}},
        {"scale", [](Env & e) { return ggml_scale(e.ctx, e.ga, 0.5f); }, GGML_OP_SCALE, GGML_TYPE_F32, S43, DUP, {&Env::ga}, true, "", {{0, F(0.5f)}}},
        {"scale_inplace", [](Env & e) { return ggml_scale_inplace(e.ctx, e.ga, 2.0f); }, GGML_OP_SCALE, GGML_TYPE_F32, S43, VIEW, {&Env::ga}, true, "ga (view)", {{0, F(2.0f)}}},
        {"relu", [](Env & e) { return ggml_relu(e.ctx, e.ga); }, GGML_OP_UNARY, GGML_TYPE_F32, S43, DUP, {&Env::ga}, true, "", {{0, GGML_UNARY_OP_RELU}}},
        {"gelu_inplace", [](Env & e) { return ggml_gelu_inplace(e.ctx, e.ga); }, GGML_OP_UNARY, GGML_TYPE_F32, S43, VIEW, {&Env::ga}, false, "ga (view)", {{0, GGML_UNARY_OP_GELU}}},
        {"hardsigmoid", [](Env & e) { return ggml_hardsigmoid(e.ctx, e.a); }, GGML_OP_UNARY, GGML_TYPE_F32, S43, DUP, {&Env::a}, false, "", {{0, GGML_UNARY_OP_HARDSIGMOID}}},
        {"leaky_relu", [](Env & e) { return ggml_leaky_relu(e.ctx, e.ga, 0.1f, false); }, GGML_OP_LEAKY_RELU, GGML_TYPE_F32, S43, DUP, {&Env::ga}, true, "", {{0, F(0.1f)}}},
        {"leaky_relu inplace", [](Env & e) { return ggml_leaky_relu(e.ctx, e.ga, 0.1f, true); }, GGML_OP_LEAKY_RELU, GGML_TYPE_F32, S43, VIEW, {&Env::ga}, false, "ga (view)", {{0, F(0.1f)}}},
        {"silu_back", [](Env & e) { return ggml_silu_back(e.ctx, e.a, e.gb); }, GGML_OP_SILU_BACK, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::gb}, true, "", {}},
        // reductions
        {"sum", [](Env & e) { return ggml_sum(e.ctx, e.ga); }, GGML_OP_SUM, GGML_TYPE_F32, {1, 1, 1, 1}, FRESH, {&Env::ga}, true, "", {}},
        {"sum_rows", [](Env & e) { return ggml_sum_rows(e.ctx, e.x); }, GGML_OP_SUM_ROWS, GGML_TYPE_F32, {1, 7, 3, 2}, FRESH, {&Env::x}, false, "", {}},
        {"mean", [](Env & e) { return ggml_mean(e.ctx, e.x); }, GGML_OP_MEAN, GGML_TYPE_F32, {1, 7, 3, 2}, FRESH, {&Env::x}, false, "", {}},
        {"argmax", [](Env & e) { return ggml_argmax(e.ctx, e.a); }, GGML_OP_ARGMAX, GGML_TYPE_I32, {3, 1, 1, 1}, FRESH, {&Env::a}, false, "", {}},
        {"repeat", [](Env & e) { return ggml_repeat(e.ctx, e.gr, e.a); }, GGML_OP_REPEAT, GGML_TYPE_F32, S43, FRESH, {&Env::gr}, true, "", {}},
        {"repeat_back", [](Env & e) { return ggml_repeat_back(e.ctx, e.ga, e.r); }, GGML_OP_REPEAT_BACK, GGML_TYPE_F32, {4, 1, 1, 1}, FRESH, {&Env::ga}, true, "", {}},
        {"repeat_back same shape grad", [](Env & e) { return ggml_repeat_back(e.ctx, e.ga, e.b); }, GGML_OP_REPEAT_BACK, GGML_TYPE_F32, S43, FRESH, {&Env::ga}, true, "", {}},
        {"concat", [](Env & e) { return ggml_concat(e.ctx, e.tab3, e.tab3); }, GGML_OP_CONCAT, GGML_TYPE_F32, {4, 3, 4, 1}, FRESH, {&Env::tab3, &Env::tab3}, false, "", {}},
        // copies and layout
        {"cpy unnamed dst", [](Env & e) { ggml_set_name(e.b, ""); return ggml_cpy(e.ctx, e.ga, e.b); }, GGML_OP_CPY, GGML_TYPE_F32, S43, FRESH, {&Env::ga, &Env::b}, true, "ga (copy)", {}},
        {"cpy named dst", [](Env & e) { return ggml_cpy(e.ctx, e.a, e.h16); }, GGML_OP_CPY, GGML_TYPE_F16, S43, FRESH, {&Env::a, &Env::h16}, false, "h16 (copy of a)", {}},
        {"cont", [](Env & e) { return ggml_cont(e.ctx, e.ga); }, GGML_OP_CONT, GGML_TYPE_F32, S43, DUP, {&Env::ga}, true, "ga (cont)", {}},
        {"cont_2d", [](Env & e) { return ggml_cont_2d(e.ctx, e.ga, 6, 2); }, GGML_OP_CONT, GGML_TYPE_F32, {6, 2, 1, 1}, FRESH, {&Env::ga}, false, "ga (cont)", {}},
        {"reshape", [](Env & e) { return ggml_reshape(e.ctx, e.ga, e.c1); }, GGML_OP_RESHAPE, GGML_TYPE_F32, {3, 4, 1, 1}, VIEW, {&Env::ga}, true, "ga (reshaped)", {}},
        {"reshape_3d", [](Env & e) { return ggml_reshape_3d(e.ctx, e.a, 2, 2, 3); }, GGML_OP_RESHAPE, GGML_TYPE_F32, {2, 2, 3, 1}, VIEW, {&Env::a}, false, "a (reshaped)", {}},
        {"view_1d", [](Env & e) { return ggml_view_1d(e.ctx, e.ga, 5, 8); }, GGML_OP_VIEW, GGML_TYPE_F32, {5, 1, 1, 1}, VIEW, {&Env::ga}, true, "ga (view)", {{0, 8}}},
        {"view_2d", [](Env & e) { return ggml_view_2d(e.ctx, e.x, 4, 2, 64, 32); }, GGML_OP_VIEW, GGML_TYPE_F32, {4, 2, 1, 1}, VIEW, {&Env::x}, false, "x (view)", {{0, 32}}},
        {"view_4d", [](Env & e) { return ggml_view_4d(e.ctx, e.x, 8, 7, 3, 2, e.x->nb[1], e.x->nb[2], e.x->nb[3], 4); }, GGML_OP_VIEW, GGML_TYPE_F32, {8, 7, 3, 2}, VIEW, {&Env::x}, false, "x (view)", {{0, 4}}},
        {"permute", [](Env & e) { return ggml_permute(e.ctx, e.x, 1, 0, 2, 3); }, GGML_OP_PERMUTE, GGML_TYPE_F32, {7, 64, 3, 2}, VIEW, {&Env::x}, false, "x (permuted)", {{0, 1}, {1, 0}, {2, 2}, {3, 3}}},
        {"permute grad", [](Env & e) { return ggml_permute(e.ctx, e.ga, 2, 0, 1, 3); }, GGML_OP_PERMUTE, GGML_TYPE_F32, {3, 1, 4, 1}, VIEW, {&Env::ga}, true, "ga (permuted)", {{0, 2}, {1, 0}, {2, 1}, {3, 3}}},
        {"transpose", [](Env & e) { return ggml_transpose(e.ctx, e.ga); }, GGML_OP_TRANSPOSE, GGML_TYPE_F32, {3, 4, 1, 1}, VIEW, {&Env::ga}, true, "ga (transposed)", {}},
        {"get_rows", [](Env & e) { return ggml_get_rows(e.ctx, e.h16, e.idx); }, GGML_OP_GET_ROWS, GGML_TYPE_F32, {4, 5, 1, 1}, FRESH, {&Env::h16, &Env::idx}, false, "", {}},
        {"get_rows i32", [](Env & e) { return ggml_get_rows(e.ctx, e.ids, e.idx); }, GGML_OP_GET_ROWS, GGML_TYPE_I32, {2, 5, 1, 1}, FRESH, {&Env::ids, &Env::idx}, false, "", {}},
        {"get_rows planes", [](Env & e) { return ggml_get_rows(e.ctx, e.tab3, e.idx3); }, GGML_OP_GET_ROWS, GGML_TYPE_F32, {4, 5, 2, 1}, FRESH, {&Env::tab3, &Env::idx3}, false, "", {}},
        {"get_rows_back", [](Env & e) { return ggml_get_rows_back(e.ctx, e.ga, e.pos, e.b); }, GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, S43, FRESH, {&Env::ga, &Env::pos}, true, "", {}},
        {"diag", [](Env & e) { return ggml_diag(e.ctx, e.gr); }, GGML_OP_DIAG, GGML_TYPE_F32, {4, 4, 1, 1}, FRESH, {&Env::gr}, true, "", {}},
        {"diag_mask_inf", [](Env & e) { return ggml_diag_mask_inf(e.ctx, e.a, 2); }, GGML_OP_DIAG_MASK_INF, GGML_TYPE_F32, S43, DUP, {&Env::a}, false, "", {{0, 2}}},
        {"diag_mask_inf_inplace", [](Env & e) { return ggml_diag_mask_inf_inplace(e.ctx, e.ga, 2); }, GGML_OP_DIAG_MASK_INF, GGML_TYPE_F32, S43, VIEW, {&Env::ga}, true, "ga (view)", {{0, 2}}},
        {"diag_mask_zero_inplace", [](Env & e) { return ggml_diag_mask_zero_inplace(e.ctx, e.ga, 1); }, GGML_OP_DIAG_MASK_ZERO, GGML_TYPE_F32, S43, VIEW, {&Env::ga}, true, "ga (view)", {{0, 1}}},
        {"set", [](Env & e) { return ggml_set(e.ctx, e.a, e.gr, 16, 48, 48, 4); }, GGML_OP_SET, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::gr}, true, "", {{0, 16}, {1, 48}, {2, 48}, {3, 4}}},
        {"set_inplace", [](Env & e) { return ggml_set_inplace(e.ctx, e.ga, e.r, 16, 48, 48, 4); }, GGML_OP_SET, GGML_TYPE_F32, S43, VIEW, {&Env::ga, &Env::r}, true, "ga (view)", {{0, 16}, {1, 48}, {2, 48}, {3, 4}, {4, 1}}},
        {"set_1d", [](Env & e) { return ggml_set_1d(e.ctx, e.a, e.r, 12); }, GGML_OP_SET, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::r}, false, "", {{0, 16}, {1, 48}, {2, 48}, {3, 12}}},
        {"set_2d_inplace", [](Env & e) { return ggml_set_2d_inplace(e.ctx, e.a, e.r, 8, 4); }, GGML_OP_SET, GGML_TYPE_F32, S43, VIEW, {&Env::a, &Env::r}, false, "a (view)", {{0, 8}, {1, 48}, {2, 48}, {3, 4}, {4, 1}}},
        // normalisation
        {"norm", [](Env & e) { return ggml_norm(e.ctx, e.a, 1e-5f); }, GGML_OP_NORM, GGML_TYPE_F32, S43, DUP, {&Env::a}, false, "", {{0, F(1e-5f)}}},
        {"norm_inplace", [](Env & e) { return ggml_norm_inplace(e.ctx, e.ga, 1e-5f); }, GGML_OP_NORM, GGML_TYPE_F32, S43, VIEW, {&Env::ga}, false, "ga (view)", {{0, F(1e-5f)}}},
        {"rms_norm", [](Env & e) { return ggml_rms_norm(e.ctx, e.ga, 1e-6f); }, GGML_OP_RMS_NORM, GGML_TYPE_F32, S43, DUP, {&Env::ga}, true, "", {{0, F(1e-6f)}}},
        {"rms_norm_back", [](Env & e) { return ggml_rms_norm_back(e.ctx, e.a, e.gb, 1e-6f); }, GGML_OP_RMS_NORM_BACK, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::gb}, false, "", {{0, F(1e-6f)}}},
        {"group_norm", [](Env & e) { return ggml_group_norm(e.ctx, e.a, 32); }, GGML_OP_GROUP_NORM, GGML_TYPE_F32, S43, DUP, {&Env::a}, false, "", {{0, 32}}},
        // matrix products
        {"mul_mat", [](Env & e) { return ggml_mul_mat(e.ctx, e.w, e.x); }, GGML_OP_MUL_MAT, GGML_TYPE_F32, {32, 7, 3, 2}, FRESH, {&Env::w, &Env::x}, false, "", {}},
        {"mul_mat quantized", [](Env & e) { return ggml_mul_mat(e.ctx, e.q4, e.x2); }, GGML_OP_MUL_MAT, GGML_TYPE_F32, {3, 7, 1, 1}, FRESH, {&Env::q4, &Env::x2}, false, "", {}},
        {"mul_mat_id", [](Env & e) { ggml_tensor * as[3] = {e.w, e.w2, e.w3}; return ggml_mul_mat_id(e.ctx, as, 3, e.ids, 1, e.x2); }, GGML_OP_MUL_MAT_ID, GGML_TYPE_F32, {32, 7, 1, 1}, FRESH, {&Env::ids, &Env::x2, &Env::w, &Env::w2, &Env::w3}, false, "", {{0, 1}, {1, 3}}},
        {"out_prod", [](Env & e) { return ggml_out_prod(e.ctx, e.ga, e.b); }, GGML_OP_OUT_PROD, GGML_TYPE_F32, {4, 4, 1, 1}, FRESH, {&Env::ga, &Env::b}, true, "", {}},
        // softmax
        {"soft_max", [](Env & e) { return ggml_soft_max(e.ctx, e.ga); }, GGML_OP_SOFT_MAX, GGML_TYPE_F32, S43, DUP, {&Env::ga, nullptr}, true, "", {{0, F(1.0f)}}},
        {"soft_max_inplace", [](Env & e) { return ggml_soft_max_inplace(e.ctx, e.ga); }, GGML_OP_SOFT_MAX, GGML_TYPE_F32, S43, VIEW, {&Env::ga}, true, "ga (view)", {{0, F(1.0f)}}},
        {"soft_max_ext mask", [](Env & e) { return ggml_soft_max_ext(e.ctx, e.m8, e.mask, 0.125f); }, GGML_OP_SOFT_MAX, GGML_TYPE_F32, {8, 6, 1, 1}, DUP, {&Env::m8, &Env::mask}, false, "", {{0, F(0.125f)}}},
        {"soft_max_ext no mask", [](Env & e) { return ggml_soft_max_ext(e.ctx, e.m8, nullptr, 0.5f); }, GGML_OP_SOFT_MAX, GGML_TYPE_F32, {8, 6, 1, 1}, DUP, {&Env::m8}, false, "", {{0, F(0.5f)}}},
        {"soft_max_back_inplace", [](Env & e) { return ggml_soft_max_back_inplace(e.ctx, e.a, e.gb); }, GGML_OP_SOFT_MAX_BACK, GGML_TYPE_F32, S43, VIEW, {&Env::a, &Env::gb}, true, "a (view)", {}},
        // rope
        {"rope", [](Env & e) { return ggml_rope(e.ctx, e.rq, e.pos, 8, 2, 512); }, GGML_OP_ROPE, GGML_TYPE_F32, {8, 2, 3, 1}, DUP, {&Env::rq, &Env::pos}, false, "",
         {{1, 8}, {2, 2}, {3, 512}, {5, F(10000.0f)}, {6, F(1.0f)}, {8, F(1.0f)}}},
        {"rope_custom_inplace", [](Env & e) { return ggml_rope_custom_inplace(e.ctx, e.rq, e.pos, 8, 0, 512, 4096, 5e5f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f); }, GGML_OP_ROPE, GGML_TYPE_F32, {8, 2, 3, 1}, VIEW, {&Env::rq, &Env::pos}, false, "rq (view)",
         {{1, 8}, {3, 512}, {4, 4096}, {5, F(5e5f)}, {6, F(0.25f)}, {7, F(1.0f)}, {8, F(0.9f)}, {9, F(32.0f)}, {10, F(1.0f)}}},
        {"rope_xpos_inplace", [](Env & e) { return ggml_rope_xpos_inplace(e.ctx, e.rq, e.pos, 8, 512.0f, true); }, GGML_OP_ROPE, GGML_TYPE_F32, {8, 2, 3, 1}, VIEW, {&Env::rq, &Env::pos}, false, "rq (view)",
         {{1, 8}, {5, F(10000.0f)}, {6, F(1.0f)}, {8, F(1.0f)}, {11, F(512.0f)}, {12, 1}}},
        {"rope_back", [](Env & e) { ggml_set_param(e.ctx, e.rq); return ggml_rope_back(e.ctx, e.rq, e.pos, 8, 2, 512, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false); }, GGML_OP_ROPE_BACK, GGML_TYPE_F32, {8, 2, 3, 1}, DUP, {&Env::rq, &Env::pos}, false, "",
         {{1, 8}, {2, 2}, {3, 512}, {5, F(10000.0f)}, {6, F(1.0f)}, {8, F(1.0f)}}},
        {"alibi", [](Env & e) { return ggml_alibi(e.ctx, e.a, 3, 8, 8.0f); }, GGML_OP_ALIBI, GGML_TYPE_F32, S43, VIEW, {&Env::a}, false, "a (view)", {{0, 3}, {1, 8}, {2, F(8.0f)}}},
        {"clamp", [](Env & e) { return ggml_clamp(e.ctx, e.a, -1.0f, 2.0f); }, GGML_OP_CLAMP, GGML_TYPE_F32, S43, VIEW, {&Env::a}, false, "a (view)", {{0, F(-1.0f)}, {1, F(2.0f)}}},
        // convolution, pooling, resampling
        {"im2col 2d", [](Env & e) { return ggml_im2col(e.ctx, e.kern, e.img, 1, 1, 1, 1, 1, 1, true); }, GGML_OP_IM2COL, GGML_TYPE_F16, {36, 32, 32, 2}, FRESH, {&Env::kern, &Env::img}, false, "",
         {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}},
        {"im2col 1d", [](Env & e) { return ggml_im2col(e.ctx, e.k1, e.sig, 2, 0, 1, 0, 1, 0, false); }, GGML_OP_IM2COL, GGML_TYPE_F16, {12, 8, 2, 1}, FRESH, {&Env::k1, &Env::sig}, false, "",
         {{0, 2}, {2, 1}, {4, 1}}},
        {"conv_transpose_1d", [](Env & e) { return ggml_conv_transpose_1d(e.ctx, e.tk, e.tsig, 2, 0, 1); }, GGML_OP_CONV_TRANSPOSE_1D, GGML_TYPE_F32, {21, 5, 1, 1}, FRESH, {&Env::tk, &Env::tsig}, false, "", {{0, 2}, {2, 1}}},
        {"conv_transpose_2d_p0", [](Env & e) { return ggml_conv_transpose_2d_p0(e.ctx, e.kt, e.img, 2); }, GGML_OP_CONV_TRANSPOSE_2D, GGML_TYPE_F32, {65, 65, 5, 2}, FRESH, {&Env::kt, &Env::img}, false, "", {{0, 2}}},
        {"pool_1d", [](Env & e) { return ggml_pool_1d(e.ctx, e.sig, GGML_OP_POOL_AVG, 3, 2, 1); }, GGML_OP_POOL_1D, GGML_TYPE_F32, {8, 4, 1, 1}, FRESH, {&Env::sig}, false, "", {{0, 1}, {1, 3}, {2, 2}, {3, 1}}},
        {"pool_2d", [](Env & e) { return ggml_pool_2d(e.ctx, e.img, GGML_OP_POOL_MAX, 2, 3, 2, 3, 1.7f, -1.7f); }, GGML_OP_POOL_2D, GGML_TYPE_F32, {17, 9, 4, 1}, FRESH, {&Env::img}, false, "",
         {{0, 0}, {1, 2}, {2, 3}, {3, 2}, {4, 3}, {5, 1}, {6, -1}}},
        {"pad", [](Env & e) { return ggml_pad(e.ctx, e.h16, 1, 2, 3, 4); }, GGML_OP_PAD, GGML_TYPE_F16, {5, 5, 4, 5}, FRESH, {&Env::h16}, false, "", {}},
        {"upscale", [](Env & e) { return ggml_upscale(e.ctx, e.tab3, 2); }, GGML_OP_UPSCALE, GGML_TYPE_F32, {8, 6, 2, 1}, FRESH, {&Env::tab3}, false, "", {{0, 2}}},
        {"argsort", [](Env & e) { return ggml_argsort(e.ctx, e.ga, GGML_SORT_DESC); }, GGML_OP_ARGSORT, GGML_TYPE_I32, S43, FRESH, {&Env::ga}, false, "", {{0, 1}}},
        // attention
        {"flash_attn", [](Env & e) { return ggml_flash_attn(e.ctx, e.fq, e.fk, e.fv, true); }, GGML_OP_FLASH_ATTN, GGML_TYPE_F32, {16, 5, 2, 1}, FRESH, {&Env::fq, &Env::fk, &Env::fv}, false, "", {{0, 1}}},
        {"flash_ff", [](Env & e) { return ggml_flash_ff(e.ctx, e.fq, e.fk, e.fk, e.fk, e.fk); }, GGML_OP_FLASH_FF, GGML_TYPE_F32, {16, 5, 2, 1}, FRESH, {&Env::fq, &Env::fk, &Env::fk, &Env::fk, &Env::fk}, false, "", {}},
        // 160*4 = 640, 224*4 = 896, 224*4 = 896 -> 2432 bytes -> 608 floats
        {"flash_attn_back", [](Env & e) { return ggml_flash_attn_back(e.ctx, e.fq, e.fk, e.fv, e.fd, false); }, GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, {608, 1, 1, 1}, FRESH, {&Env::fq, &Env::fk, &Env::fv, &Env::fd}, false, "", {}},
        {"win_part", [](Env & e) { return ggml_win_part(e.ctx, e.img14, 4); }, GGML_OP_WIN_PART, GGML_TYPE_F32, {8, 4, 4, 16}, FRESH, {&Env::img14}, false, "", {{0, 4}, {1, 4}, {2, 4}}},
        {"win_unpart", [](Env & e) { return ggml_win_unpart(e.ctx, e.img14, 14, 14, 4); }, GGML_OP_WIN_UNPART, GGML_TYPE_F32, {8, 14, 14, 1}, FRESH, {&Env::img14}, false, "", {{0, 4}}},
        {"get_rel_pos", [](Env & e) { return ggml_get_rel_pos(e.ctx, e.relpos, 4, 4); }, GGML_OP_GET_REL_POS, GGML_TYPE_F16, {6, 4, 4, 1}, FRESH, {&Env::relpos}, false, "", {}},
        {"add_rel_pos", [](Env & e) { ggml_set_param(e.ctx, e.pw); return ggml_add_rel_pos(e.ctx, e.rpa, e.pw, e.ph); }, GGML_OP_ADD_REL_POS, GGML_TYPE_F32, {16, 16, 2, 1}, DUP, {&Env::rpa, &Env::pw, &Env::ph}, true, "", {}},
        {"add_rel_pos_inplace", [](Env & e) { return ggml_add_rel_pos_inplace(e.ctx, e.rpa, e.pw, e.ph); }, GGML_OP_ADD_REL_POS, GGML_TYPE_F32, {16, 16, 2, 1}, VIEW, {&Env::rpa, &Env::pw, &Env::ph}, false, "rpa (view)", {{0, 1}}},
        // custom
        {"map_unary_f32", [](Env & e) { return ggml_map_unary_f32(e.ctx, e.ga, unary_f32); }, GGML_OP_MAP_UNARY, GGML_TYPE_F32, S43, DUP, {&Env::ga}, true, "", fnp(unary_f32)},
        {"map_binary_inplace_f32", [](Env & e) { return ggml_map_binary_inplace_f32(e.ctx, e.ga, e.b, binary_f32); }, GGML_OP_MAP_BINARY, GGML_TYPE_F32, S43, VIEW, {&Env::ga, &Env::b}, false, "ga (view)", fnp(binary_f32)},
        {"map_custom1_f32", [](Env & e) { return ggml_map_custom1_f32(e.ctx, e.a, c1f32); }, GGML_OP_MAP_CUSTOM1_F32, GGML_TYPE_F32, S43, DUP, {&Env::a}, false, "", fnp(c1f32)},
        {"map_custom2_f32", [](Env & e) { return ggml_map_custom2_f32(e.ctx, e.a, e.gb, c2f32); }, GGML_OP_MAP_CUSTOM2_F32, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::gb}, true, "", fnp(c2f32)},
        {"map_custom3_inplace_f32", [](Env & e) { return ggml_map_custom3_inplace_f32(e.ctx, e.a, e.b, e.r, c3f32); }, GGML_OP_MAP_CUSTOM3_F32, GGML_TYPE_F32, S43, VIEW, {&Env::a, &Env::b, &Env::r}, false, "a (view)", fnp(c3f32)},
        {"map_custom1", [](Env & e) { return ggml_map_custom1(e.ctx, e.ga, custom1, GGML_N_TASKS_MAX, &g_userdata); }, GGML_OP_MAP_CUSTOM1, GGML_TYPE_F32, S43, DUP, {&Env::ga}, true, "", fnp(custom1, -1, true)},
        {"map_custom2_inplace", [](Env & e) { return ggml_map_custom2_inplace(e.ctx, e.ga, e.b, c2, 3, &g_userdata); }, GGML_OP_MAP_CUSTOM2, GGML_TYPE_F32, S43, VIEW, {&Env::ga, &Env::b}, false, "ga (view)", fnp(c2, 3, true)},
        {"map_custom3", [](Env & e) { return ggml_map_custom3(e.ctx, e.a, e.b, e.gr, c3, 2, &g_userdata); }, GGML_OP_MAP_CUSTOM3, GGML_TYPE_F32, S43, DUP, {&Env::a, &Env::b, &Env::gr}, true, "", fnp(c3, 2, true)},
        // loss
        {"cross_entropy_loss", [](Env & e) { return ggml_cross_entropy_loss(e.ctx, e.ga, e.b); }, GGML_OP_CROSS_ENTROPY_LOSS, GGML_TYPE_F32, {1, 1, 1, 1}, FRESH, {&Env::ga, &Env::b}, true, "", {}},
        {"cross_entropy_loss_back", [](Env & e) { return ggml_cross_entropy_loss_back(e.ctx, e.ga, e.gb, e.s); }, GGML_OP_CROSS_ENTROPY_LOSS_BACK, GGML_TYPE_F32, S43, DUP, {&Env::ga, &Env::gb, &Env::s}, false, "", {}},
    };
}

// Supplies one context per test for the cases that are written out by hand. The table test builds
// its own contexts and leaves this one untouched.
class Constructors : public testing::Test {
protected:
    // The fields are pool size, caller's buffer and no_alloc. A null buffer makes the library
    // allocate the 16 MiB itself, and no_alloc keeps tensor data out of the pool, so just the
    // tensor records count against it.
    void SetUp() override { ctx = ggml_init({16 << 20, nullptr, true}); }
    void TearDown() override { ggml_free(ctx); }
    ggml_context * ctx = nullptr;
};

}  // namespace

// Checks every row of the table against the same list of properties. Most checks are EXPECT, so
// one wrong row reports all its differences and the loop moves on; the ASSERT lines guard pointers
// that are dereferenced next and end the whole test.
TEST_F(Constructors, Table) {
    for (const Case & c : cases()) {
        SCOPED_TRACE(c.label);
        // Each row gets its own pool and Env because some builders alter their operands. With a
        // shared Env, the row that blanks the name of b or the one that makes rq a parameter would
        // change the expectations of later rows.
        ggml_context * cctx = ggml_init({4 << 20, nullptr, true});
        Env e(cctx);
        // First expected source, looked up through the member pointer and used by the DUP and VIEW
        // checks below. It stays null if a row lists no sources, and those two forms then fail
        // instead of dereferencing null.
        ggml_tensor * src0 = c.srcs.empty() || c.srcs[0] == nullptr ? nullptr : e.*(c.srcs[0]);
        ggml_tensor * t = c.build(e);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->op, c.op) << ggml_op_name(t->op);
        EXPECT_EQ(t->type, c.type) << ggml_type_name(t->type);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t->ne[i], c.ne[i]) << "dim " << i;
        // Goes through all source slots, not just the listed ones, so a constructor that leaves an
        // extra source behind is caught. The explicit nullptr in the soft_max row means the same
        // as leaving the entry out.
        for (int i = 0; i < GGML_MAX_SRC; ++i) {
            ggml_tensor * want = i < (int) c.srcs.size() && c.srcs[i] != nullptr ? e.*(c.srcs[i]) : nullptr;
            EXPECT_EQ(t->src[i], want) << "src " << i;
        }
        // Compared in both directions: an unexpected gradient fails just as a lacking one does.
        EXPECT_EQ(t->grad != nullptr, c.grad);
        if (t->grad) {
            EXPECT_TRUE(ggml_are_same_shape(t->grad, t));
            // The gradient must be a plain tensor with no operation behind it. Together with the
            // empty name this shows that it was created new and was not itself the result of a
            // graph operation.
            EXPECT_EQ(t->grad->op, GGML_OP_NONE);
            EXPECT_STREQ(t->grad->name, "");
            // created right after the result
            EXPECT_EQ(ggml_get_next_tensor(cctx, t), t->grad);
        }
        EXPECT_STREQ(t->name, c.name);
        // Starting from zeros turns every slot a row does not mention into a check for zero. The
        // array has 16 entries, so a slot number in a row must be below 16.
        int32_t want_params[16] = {};
        for (auto [slot, v] : c.params) want_params[slot] = v;
        for (int i = 0; i < 16; ++i) EXPECT_EQ(t->op_params[i], want_params[i]) << "slot " << i;
        switch (c.form) {
            case DUP:
                EXPECT_EQ(t->view_src, nullptr);
                // An ASSERT because the lines after it read src0; it ends the test for the
                // remaining rows too.
                ASSERT_NE(src0, nullptr);
                EXPECT_EQ(t->type, src0->type);
                EXPECT_TRUE(ggml_are_same_shape(t, src0));
                break;
            case VIEW:
                ASSERT_NE(src0, nullptr);
                // A view of a view must point at the tensor that owns the storage, not at the
                // intermediate view. The Env tensors own theirs, so here the comparison comes down
                // to src0 itself.
                EXPECT_EQ(t->view_src, src0->view_src ? src0->view_src : src0);
                break;
            case FRESH:
                break;
        }
        ggml_free(cctx);
    }
}

// Covers what the table cannot: h16 in Env is not a parameter, and the table checks the shape of a
// gradient but not its type. Here the sum is requested as F16, yet its gradient must be F32, so
// the gradient may not simply be a duplicate of the result.
TEST_F(Constructors, AddCastGradientIsF32OfOperandShape) {
    Env e(ctx);
    ggml_tensor * h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
    ggml_set_param(ctx, h);
    ggml_tensor * t = ggml_add_cast(ctx, h, e.gb, GGML_TYPE_F16);
    ASSERT_NE(t->grad, nullptr);
    EXPECT_EQ(t->type, GGML_TYPE_F16);
    EXPECT_EQ(t->grad->type, GGML_TYPE_F32);
    EXPECT_TRUE(ggml_are_same_shape(t->grad, h));
}

// Collects results that do not fit the table's columns. The first is repeat_back with equal
// shapes: with a it returns the operand itself and makes no node, while the table row using ga
// expects a real node, because a gradient is then involved.
TEST_F(Constructors, SpecialResults) {
    Env e(ctx);
    // repeat_back with nothing to sum returns its operand
    EXPECT_EQ(ggml_repeat_back(ctx, e.a, e.b), e.a);
    // cast names the copy and is its own destination, never with a gradient
    ggml_tensor * w = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3), "w");
    // Makes w a parameter so that the null gradient checked below is a property of cast and not
    // just the effect of an operand without one.
    ggml_set_param(ctx, w);
    ggml_tensor * c = ggml_cast(ctx, w, GGML_TYPE_F16);
    EXPECT_EQ(c->op, GGML_OP_CPY);
    EXPECT_EQ(c->type, GGML_TYPE_F16);
    EXPECT_EQ(c->src[0], w);
    // The node lists itself as its second source, so code that walks sources must not follow this
    // link without remembering what it has visited.
    EXPECT_EQ(c->src[1], c);
    EXPECT_EQ(c->grad, nullptr);
    EXPECT_STREQ(c->name, "w (copy)");
    // view strides
    ggml_tensor * v2 = ggml_view_2d(ctx, e.x, 4, 2, 64, 32);
    // The caller gives just the row stride. The element stride comes from the type, 4 bytes, and
    // the outer strides follow from the row stride: 64*2 rows = 128, repeated for the last
    // dimension because the third has size 1.
    EXPECT_EQ(v2->nb[0], 4u);
    EXPECT_EQ(v2->nb[1], 64u);
    EXPECT_EQ(v2->nb[2], 128u);
    EXPECT_EQ(v2->nb[3], 128u);
    // The byte offset is kept in the tensor as well as in op_params, where the table's view_2d row
    // checks it.
    EXPECT_EQ(v2->view_offs, 32u);
    ggml_tensor * v3 = ggml_view_3d(ctx, e.x, 4, 2, 3, 256, 1024, 0);
    // The last stride is the given plane stride times the plane count, 1024*3 = 3072, and does not
    // depend on how much of each plane the view covers.
    EXPECT_EQ(v3->nb[3], 3072u);
    // a VIEW at an offset beyond 32 bits keeps both halves
    ggml_context * big = ggml_init({1 << 20, nullptr, true});
    // An 8 GiB tensor is possible here just because the context stores no data. It has to be this
    // large so that 16 bytes at offset 2^32 + 8 still lie inside it and pass the extent check.
    ggml_tensor * huge = ggml_new_tensor_1d(big, GGML_TYPE_I8, (1ll << 33));
    ggml_tensor * vh = ggml_view_1d(big, huge, 16, (1ull << 32) + 8);
    // The offset 2^32 + 8 splits into a low half of 8 and a high half of 1. Smaller offsets leave
    // slot 1 at zero, so they could not show whether the upper half gets stored.
    EXPECT_EQ(vh->op_params[0], 8);
    EXPECT_EQ(vh->op_params[1], 1);
    ggml_free(big);
    // permute moves each dimension to its axis
    ggml_tensor * p = ggml_permute(ctx, e.x, 2, 0, 3, 1);
    // The arguments say where each source dimension goes, not where each result dimension comes
    // from. x is {64, 7, 3, 2} and the axes are 2, 0, 3, 1, so 64 lands in position 2 and 7 in
    // position 0, giving {7, 2, 64, 3}. Reading them the other way round would give {3, 64, 2, 7}.
    EXPECT_EQ(p->ne[2], 64); EXPECT_EQ(p->ne[0], 7); EXPECT_EQ(p->ne[3], 3); EXPECT_EQ(p->ne[1], 2);
    // Strides have to travel with their dimensions, since no data is moved; the table rows check
    // just the sizes.
    EXPECT_EQ(p->nb[2], e.x->nb[0]); EXPECT_EQ(p->nb[0], e.x->nb[1]);
    ggml_tensor * tr = ggml_transpose(ctx, e.a);
    // The strides 4 and 16 of a change places. A first stride larger than the second is what makes
    // this tensor count as transposed and non-contiguous, which the death cases for mul_mat and
    // reshape depend on.
    EXPECT_EQ(tr->nb[0], 16u);
    EXPECT_EQ(tr->nb[1], 4u);
    // top_k: a view of a descending argsort
    ggml_tensor * tk = ggml_top_k(ctx, e.m8, 3);
    // top_k adds two nodes and returns the second, so the sort has to be reached through src[0].
    EXPECT_EQ(tk->op, GGML_OP_VIEW);
    ASSERT_NE(tk->src[0], nullptr);
    EXPECT_EQ(tk->src[0]->op, GGML_OP_ARGSORT);
    EXPECT_EQ(tk->src[0]->op_params[0], GGML_SORT_DESC);
    EXPECT_EQ(tk->ne[0], 3);
    EXPECT_EQ(tk->ne[1], 6);
    // The view keeps the sort's row stride: 8 indices of 4 bytes are 32 bytes per row, though just
    // the first 3, or 12 bytes, belong to the view. The result is therefore not contiguous, and a
    // packed stride would read the wrong rows.
    EXPECT_EQ(tk->nb[1], tk->src[0]->nb[1]);
    // mul_mat_id takes eight candidates into sources 2 to 9
    ggml_tensor * as[8];
    // Eight is the upper limit, as two source slots are taken by the ids and the input; the death
    // case with nine shows the next value being refused. Separate tensors are made so that the
    // order of the sources can be checked.
    for (auto & m : as) m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 32);
    ggml_tensor * id = ggml_mul_mat_id(ctx, as, 8, e.ids, 0, e.x2);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(id->src[2 + i], as[i]);
    ggml_mul_mat_set_prec(id, GGML_PREC_F32);
    EXPECT_EQ(id->op_params[0], 1);
    // pool widths
    ggml_tensor * five = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 5);
    // (5-2)/2+1 is 2.5, and the size is cut down to 2, so the last column of the input has no
    // window of its own.
    EXPECT_EQ(ggml_pool_2d(ctx, five, GGML_OP_POOL_MAX, 2, 2, 2, 2, 0.0f, 0.0f)->ne[0], 2);
}

// Pins both ends of the range and both clamps. The dimension for a rotation count n is
// 128*ln(4096/(2*pi*n))/(2*ln(10000)). For 32 this is about 20.9, rounded down to 20, and for 1
// about 45.03, rounded up to 46. After rounding the results are whole numbers, so exact float
// comparison works.
TEST(YarnCorrDims, KnownValues) {
    float dims[2];
    ggml_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1.0f, dims);
    EXPECT_EQ(dims[0], 20.0f);
    EXPECT_EQ(dims[1], 46.0f);
    // A tiny rotation count pushes the upper value to about 141, past the last dimension, so it is
    // held at 128-1 = 127.
    ggml_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1e-6f, dims);
    EXPECT_EQ(dims[1], 127.0f);
    // A huge rotation count makes the logarithm negative, and the lower value is held at 0.
    ggml_rope_yarn_corr_dims(128, 4096, 10000.0f, 1e6f, 1.0f, dims);
    EXPECT_EQ(dims[0], 0.0f);
}

// Convolutions are built from several nodes, so these checks follow src links backwards from the
// returned node. They fix the composition and the final layout, and a change to the helper's chain
// of operations shows up here even if the shape stays right.
TEST_F(Constructors, ConvolutionCompositions) {
    // 2-d, batch 1: exactly im2col -> mul_mat -> reshape [OW, OH, OC, 1]
    ggml_tensor * k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 4, 8);
    // Kernel 3 with stride 1 and padding 1 keeps the size: (16+2-2-1)/1+1 = 16, and likewise 12.
    // The channel count then comes from the last dimension of the kernel, 8.
    ggml_tensor * x1 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 12, 4, 1);
    ggml_tensor * y1 = ggml_conv_2d(ctx, k, x1, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(y1->op, GGML_OP_RESHAPE);
    EXPECT_EQ(y1->src[0]->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(y1->ne[0], 16); EXPECT_EQ(y1->ne[1], 12); EXPECT_EQ(y1->ne[2], 8); EXPECT_EQ(y1->ne[3], 1);
    // batch 2: the product's [OW*OH*N, OC] rows are reordered to [OW, OH, OC, N]
    ggml_tensor * x2 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 12, 4, 2);
    ggml_tensor * y2 = ggml_conv_2d(ctx, k, x2, 1, 1, 1, 1, 1, 1);
    // With more than one image the permute swaps the image and channel dimensions by changing
    // strides alone, so a cont follows to give callers a packed result. A batch of one needs no
    // swap and ends in a reshape, as checked above.
    EXPECT_EQ(y2->op, GGML_OP_CONT);
    EXPECT_EQ(y2->ne[0], 16); EXPECT_EQ(y2->ne[1], 12); EXPECT_EQ(y2->ne[2], 8); EXPECT_EQ(y2->ne[3], 2);
    ggml_tensor * perm = y2->src[0];
    // An ASSERT because the next line reads a source of this node.
    ASSERT_EQ(perm->op, GGML_OP_PERMUTE);
    ggml_tensor * re = perm->src[0];
    EXPECT_EQ(re->ne[2], 2);  // N before OC in the product's layout
    EXPECT_EQ(re->ne[3], 8);
    // 1-d
    ggml_tensor * k1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 4, 8);
    ggml_tensor * s1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 20, 4, 1);
    // The three numbers are stride, padding and dilation: (20+2-2-1)/1+1 = 20 keeps the length,
    // and 8 is the last dimension of the kernel.
    ggml_tensor * z1 = ggml_conv_1d(ctx, k1, s1, 1, 1, 1);
    EXPECT_EQ(z1->op, GGML_OP_RESHAPE);
    EXPECT_EQ(z1->ne[0], 20); EXPECT_EQ(z1->ne[1], 8); EXPECT_EQ(z1->ne[2], 1);
    ggml_tensor * s3 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 20, 4, 3);
    // This form takes stride and dilation and derives the padding as half the kernel, 3/2 = 1, so
    // the length stays 20. With a batch of 3 the result ends in cont, the same split as in the 2-d
    // case.
    ggml_tensor * z3 = ggml_conv_1d_ph(ctx, k1, s3, 1, 1);
    EXPECT_EQ(z3->op, GGML_OP_CONT);
    EXPECT_EQ(z3->ne[0], 20); EXPECT_EQ(z3->ne[1], 8); EXPECT_EQ(z3->ne[2], 3);
    // stride-equals-kernel and half-padding forms
    ggml_tensor * sk = ggml_conv_2d_sk_p0(ctx, k, x1);
    // Stride 3 without padding gives (16-3)/3+1 = 5 and (12-3)/3+1 = 4 in integer division, so the
    // last column of the 16 is not covered.
    EXPECT_EQ(sk->ne[0], 5); EXPECT_EQ(sk->ne[1], 4);
    ggml_tensor * ph = ggml_conv_2d_s1_ph(ctx, k, x1);
    EXPECT_EQ(ph->ne[0], 16); EXPECT_EQ(ph->ne[1], 12);
    // depthwise: one kernel plane per channel
    ggml_tensor * dk = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 1, 4);
    // The 4 planes of dk pair up with the 4 channels of x1, and the channels are not summed
    // together: the output again has 4, whereas an ordinary convolution would have one per kernel.
    ggml_tensor * dw = ggml_conv_depthwise_2d(ctx, dk, x1, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(dw->ne[0], 16); EXPECT_EQ(dw->ne[1], 12); EXPECT_EQ(dw->ne[2], 4); EXPECT_EQ(dw->ne[3], 1);
}

// ---- assertion texts ----

namespace {
// A call that must abort, with the text it must print. The function returns nothing, as a call
// that comes back at all already counts as a failure.
struct DeathCase {
    const char * label;
    std::function<void(Env &)> run;
    // Regular expression searched for in the child's error output. It quotes the condition as
    // written in the assertion, so brackets, bars and plus signs are escaped, with the backslash
    // doubled for the string literal. Rewording an assertion in the library means changing it here
    // too.
    const char * pattern;
};
}  // namespace

// Uses no fixture, since each context is created inside the process that is going to die. Operands
// are picked so that checks placed earlier pass and the named one fires: the transposed product
// uses c1, whose width of 3 fits the transposed a, leaving the transposition as the sole
// objection.
TEST(ConstructorsDeath, AssertionTexts) {
    // In this style the child starts the test binary again and runs up to the death statement,
    // instead of going on from a forked copy. That is slower, but it works if the parent has
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two view rows probe different checks. The packed one needs 12*4+4 = 52 bytes of the 48
    // available and is refused before strides matter. The strided one is 48 bytes when packed, so
    // it passes that first check, but with a stride of 32 it reaches 2*32+16 = 80 bytes and is
    // refused once its strides are set. Patterns with just ": false" match assertions that fail
    // unconditionally, where no condition text exists.
    const DeathCase cases[] = {
        {"add grad bcast", [](Env & e) { ggml_add(e.ctx, e.ga, e.r); }, "ggml_are_same_shape\\(a, b\\)"},
        {"mul grad bcast", [](Env & e) { ggml_mul(e.ctx, e.a, e.gr); }, "ggml_are_same_shape\\(a, b\\)"},
        {"div grad bcast", [](Env & e) { ggml_div(e.ctx, e.ga, e.r); }, "ggml_are_same_shape\\(a, b\\)"},
        {"add no repeat", [](Env & e) { ggml_add(e.ctx, e.r, e.a); }, "ggml_can_repeat\\(b, a\\)"},
        {"add_cast f32", [](Env & e) { ggml_add_cast(e.ctx, e.a, e.r, GGML_TYPE_F32); }, "ggml_is_quantized\\(a->type\\) \\|\\| a->type == GGML_TYPE_F16"},
        {"add1 non-scalar", [](Env & e) { ggml_add1(e.ctx, e.a, e.r); }, "ggml_is_scalar\\(b\\)"},
        {"acc type", [](Env & e) { ggml_acc(e.ctx, e.h16, e.r, 8, 24, 24, 0); }, "a->type == GGML_TYPE_F32"},
        {"acc offset 2^31", [](Env & e) { ggml_acc(e.ctx, e.a, e.r, 16, 48, 48, 1ull << 31); }, "offset <= INT32_MAX"},
        {"set stride 2^32", [](Env & e) { ggml_set(e.ctx, e.a, e.r, 1ull << 32, 48, 48, 0); }, "nb1 <= INT32_MAX"},
        {"set too big", [](Env & e) { ggml_set(e.ctx, e.r, e.a, 16, 48, 48, 0); }, "ggml_nelements\\(a\\) >= ggml_nelements\\(b\\)"},
        {"sub shapes", [](Env & e) { ggml_sub(e.ctx, e.a, e.r); }, "ggml_are_same_shape\\(a, b\\)"},
        {"mean grad", [](Env & e) { ggml_mean(e.ctx, e.ga); }, "GGML_ASSERT: ggml:[0-9]+: false"},
        {"argmax grad", [](Env & e) { ggml_argmax(e.ctx, e.ga); }, ": false"},
        {"argmax not matrix", [](Env & e) { ggml_argmax(e.ctx, e.x); }, "ggml_is_matrix\\(a\\)"},
        {"concat", [](Env & e) { ggml_concat(e.ctx, e.a, e.r); }, "a->ne\\[0\\] == b->ne\\[0\\] && a->ne\\[1\\] == b->ne\\[1\\] && a->ne\\[3\\] == b->ne\\[3\\]"},
        {"cpy count", [](Env & e) { ggml_cpy(e.ctx, e.a, e.r); }, "ggml_nelements\\(a\\) == ggml_nelements\\(b\\)"},
        {"cont_4d count", [](Env & e) { ggml_cont_4d(e.ctx, e.a, 5, 1, 1, 1); }, "ggml_nelements\\(a\\) == \\(ne0\\*ne1\\*ne2\\*ne3\\)"},
        {"reshape non-contiguous", [](Env & e) { ggml_reshape_2d(e.ctx, ggml_transpose(e.ctx, e.a), 3, 4); }, "ggml_is_contiguous\\(a\\)"},
        {"reshape count", [](Env & e) { ggml_reshape_2d(e.ctx, e.a, 5, 2); }, "ggml_nelements\\(a\\) == ne0\\*ne1"},
        {"view packed beyond", [](Env & e) { ggml_view_1d(e.ctx, e.a, 12, 4); }, "data_size \\+ view_offs <= ggml_nbytes\\(view_src\\)"},
        {"view strided beyond", [](Env & e) { ggml_view_2d(e.ctx, e.a, 4, 3, 32, 0); }, "view->view_offs \\+ ggml_nbytes\\(view\\) <= ggml_nbytes\\(view->view_src\\)"},
        {"permute same axes", [](Env & e) { ggml_permute(e.ctx, e.x, 0, 0, 2, 3); }, "axis0 != axis1"},
        {"permute range", [](Env & e) { ggml_permute(e.ctx, e.x, 0, 1, 2, 4); }, "axis3 >= 0 && axis3 < GGML_MAX_DIMS"},
        {"get_rows planes", [](Env & e) { ggml_get_rows(e.ctx, e.a, e.idx3); }, "a->ne\\[2\\] == b->ne\\[1\\]"},
        {"get_rows index type", [](Env & e) { ggml_get_rows(e.ctx, e.a, e.r); }, "b->type == GGML_TYPE_I32"},
        {"get_rows outer planes", [](Env & e) {
             // The third dimension is 2 to agree with the 2 index columns of idx3, so the first
             // plane check passes. The last dimension is 3 against 1 in idx3, and that is the
             // mismatch under test.
             ggml_tensor * t = ggml_new_tensor_4d(e.ctx, GGML_TYPE_F32, 4, 3, 2, 3);
             ggml_get_rows(e.ctx, t, e.idx3);
         }, "a->ne\\[3\\] == b->ne\\[2\\]"},
        {"diag", [](Env & e) { ggml_diag(e.ctx, e.a); }, "a->ne\\[1\\] == 1"},
        {"norm grad", [](Env & e) { ggml_norm(e.ctx, e.ga, 1e-5f); }, ": false"},
        {"mul_mat transposed", [](Env & e) { ggml_mul_mat(e.ctx, ggml_transpose(e.ctx, e.a), e.c1); }, "!ggml_is_transposed\\(a\\)"},
        {"mul_mat shapes", [](Env & e) { ggml_mul_mat(e.ctx, e.w, e.a); }, "ggml_can_mul_mat\\(a, b\\)"},
        {"mul_mat_id n_as 9", [](Env & e) {
             ggml_tensor * as[9];
             // All nine entries can be the same tensor, because the count is refused whatever the
             // candidates are. Their shape and the id of 0 are valid, leaving the count as the
             // sole problem.
             for (auto & m : as) m = e.w;
             ggml_mul_mat_id(e.ctx, as, 9, e.ids, 0, e.x2);
         }, "n_as > 0 && n_as <= GGML_MAX_SRC - 2"},
        {"mul_mat_id id", [](Env & e) { ggml_tensor * as[1] = {e.w}; ggml_mul_mat_id(e.ctx, as, 1, e.ids, 2, e.x2); }, "id >= 0 && id < ids->ne\\[0\\]"},
        {"mul_mat_id shapes", [](Env & e) { ggml_tensor * as[2] = {e.w, e.x2}; ggml_mul_mat_id(e.ctx, as, 2, e.ids, 0, e.x2); }, "ggml_are_same_shape\\(as\\[0\\], a\\)"},
        {"out_prod", [](Env & e) { ggml_out_prod(e.ctx, e.a, e.x); }, "ggml_can_out_prod\\(a, b\\)"},
        {"soft_max mask rows", [](Env & e) { ggml_soft_max_ext(e.ctx, e.m8, e.a, 1.0f); }, "ggml_can_repeat_rows\\(mask, a\\)"},
        {"rope positions", [](Env & e) { ggml_rope(e.ctx, e.rq, e.idx, 8, 0, 0); }, "a->ne\\[2\\] == b->ne\\[0\\]"},
        {"rope position type", [](Env & e) { ggml_rope(e.ctx, e.a, e.r, 8, 0, 0); }, "b->type == GGML_TYPE_I32"},
        {"rope_back glm", [](Env & e) { ggml_rope_back(e.ctx, e.rq, e.pos, 8, 4, 0, 0, 1e4f, 1, 0, 1, 0, 0, 0, false); },
         "\\(mode & 4\\) == 0 && \"ggml_rope_back\\(\\) for ChatGLM not implemented yet\""},
        {"alibi n_past", [](Env & e) { ggml_alibi(e.ctx, e.a, -1, 8, 8.0f); }, "n_past >= 0"},
        {"clamp grad", [](Env & e) { ggml_clamp(e.ctx, e.ga, 0, 1); }, ": false"},
        {"im2col channels", [](Env & e) { ggml_im2col(e.ctx, e.kern, e.sig, 1, 1, 0, 0, 1, 1, true); }, "a->ne\\[2\\] == b->ne\\[2\\]"},
        {"conv_transpose_1d p0", [](Env & e) { ggml_conv_transpose_1d(e.ctx, e.tk, e.tsig, 1, 1, 1); }, "p0 == 0"},
        {"conv_transpose_2d", [](Env & e) { ggml_conv_transpose_2d_p0(e.ctx, e.kern, e.sig, 1); }, "a->ne\\[3\\] == b->ne\\[2\\]"},
        {"pad grad", [](Env & e) { ggml_pad(e.ctx, e.ga, 1, 0, 0, 0); }, ": false"},
        {"top_k", [](Env & e) { ggml_top_k(e.ctx, e.a, 5); }, "a->ne\\[0\\] >= k"},
        {"flash_attn", [](Env & e) { ggml_flash_attn(e.ctx, e.fq, e.fv, e.fv, false); }, "ggml_can_mul_mat\\(k, q\\)"},
        {"flash_attn_back v", [](Env & e) { ggml_flash_attn_back(e.ctx, e.fq, e.fk, e.fk, e.fd, false); }, "v->ne\\[0\\] == M"},
        {"win_part type", [](Env & e) { ggml_win_part(e.ctx, e.h16, 2); }, "a->type == GGML_TYPE_F32"},
        {"get_rel_pos", [](Env & e) { ggml_get_rel_pos(e.ctx, e.relpos, 3, 3); }, "2\\*MAX\\(qh, kh\\) - 1 == a->ne\\[1\\]"},
        {"add_rel_pos", [](Env & e) { ggml_add_rel_pos(e.ctx, e.a, e.pw, e.ph); }, "pw->ne\\[3\\] == a->ne\\[2\\]"},
        {"map_binary shapes", [](Env & e) { ggml_map_binary_f32(e.ctx, e.a, e.r, binary_f32); }, "ggml_are_same_shape\\(a, b\\)"},
        {"map_custom1 n_tasks 0", [](Env & e) { ggml_map_custom1(e.ctx, e.a, custom1, 0, nullptr); }, "n_tasks == GGML_N_TASKS_MAX \\|\\| n_tasks > 0"},
        {"cross_entropy_loss_back", [](Env & e) { ggml_cross_entropy_loss_back(e.ctx, e.a, e.b, e.a); }, "ggml_is_scalar\\(c\\)"},
        {"full pool", [](Env & e) {
             // 512 bytes cannot hold two tensor records. The first tensor uses up most of the
             // pool, so ggml_neg finds no room for its result and the assertion on the null tensor
             // ends the process.
             ggml_context * tiny = ggml_init({512, nullptr, true});
             ggml_tensor * t = ggml_new_tensor_1d(tiny, GGML_TYPE_F32, 4);
             ggml_neg(tiny, t);
         }, "GGML_ASSERT: ggml:[0-9]+: tensor != NULL"},
    };
    for (const DeathCase & c : cases) {
        SCOPED_TRACE(c.label);
        // The block runs in the child process, so the pool it creates needs no ggml_free. A fresh
        // Env per case also keeps operand changes from carrying over.
        EXPECT_DEATH(
            {
                ggml_context * ctx = ggml_init({4 << 20, nullptr, true});
                Env e(ctx);
                c.run(e);
            },
            c.pattern);
    }
}

// The counterpart of the death table: inputs that sit right at the edge of a guard and must still
// be accepted, so that a check made too strict is noticed. Adding r in place to ga is one, while
// the plain add of the same two tensors aborts.
TEST_F(Constructors, GuardedFormsSucceed) {
    Env e(ctx);
    // broadcast without gradients, in-place forms never take one
    EXPECT_NE(ggml_add_inplace(ctx, e.ga, e.r), nullptr);
    // -1 asks for the maximum number of tasks and is valid, unlike the 0 that the death table
    // expects to abort. A null userdata pointer is accepted as well.
    EXPECT_NE(ggml_map_custom1(ctx, e.a, custom1, -1, nullptr), nullptr);
    // a view that exactly fills its source passes the extent check, so does an empty one
    EXPECT_NE(ggml_view_2d(ctx, e.a, 4, 3, 16, 0), nullptr);
    // A width of 0 makes the view occupy no bytes, whatever the stride. If the extent were worked
    // out from the stride alone, two steps of 1000 bytes would run far past the 48 bytes of a.
    EXPECT_NE(ggml_view_2d(ctx, e.a, 0, 3, 1000, 0), nullptr);
    // INT32_MAX is the largest stride accepted, one below the 2^31 that is refused for the offset
    // in the death table. These strides reach far outside a, yet building the node succeeds, so
    // the constructor checks just that they fit a 32-bit slot and not that they stay within the
    // tensor.
    EXPECT_NE(ggml_acc(ctx, e.a, e.r, INT32_MAX, INT32_MAX, INT32_MAX, 0), nullptr);
}
