// The v2 operation ids and node constructors: shapes, strides, links, gradients, shared data,
// parameter tensors and the refusals.
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "otherarch/ggml_v2/op_names.h"
#include "v2_test.h"

namespace {

using v2test::Ctx;
using v2test::report;
namespace v2 = lectern::v2;

TEST(V2Ops, LabelsAndSymbols) {
    const std::string labels =
        "NONE DUP ADD ADD1 ACC SUB MUL DIV SQR SQRT LOG SUM SUM_ROWS MEAN REPEAT ABS SGN NEG STEP RELU GELU SILU SILU_BACK NORM RMS_NORM RMS_NORM_BACK MUL_MAT SCALE SET CPY CONT RESHAPE VIEW PERMUTE TRANSPOSE GET_ROWS GET_ROWS_BACK DIAG DIAG_MASK_INF DIAG_MASK_ZERO SOFT_MAX ROPE ROPE_BACK ALIBI CONV_1D_1S CONV_1D_2S FLASH_ATTN FLASH_FF MAP_UNARY MAP_BINARY";
    const std::string symbols =
        "none x x+y x+y view(x,nb,offset)+=y->x x-y x*y x/y x^2 \u221Ax log(x) \u03A3x \u03A3x_k \u03A3x/n repeat(x) abs(x) sgn(x) -x step(x) relu(x) gelu(x) silu(x) silu_back(x) norm(x) rms_norm(x) rms_norm_back(x) X*Y x*v y-\\>view(x) x-\\>y cont(x) reshape(x) view(x) permute(x) transpose(x) get_rows(x) get_rows_back(x) diag(x) diag_mask_inf(x) diag_mask_zero(x) soft_max(x) rope(x) rope_back(x) alibi(x) conv_1d_1s(x) conv_1d_2s(x) flash_attn(x) flash_ff(x) f(x) f(x,y)";
    std::istringstream ls(labels), ss(symbols);
    std::string label, symbol;
    int op = 0;
    // The position of a word is the operation id, so both lists must follow the enum: ADD is the
    // third word and is checked as id 2. Extraction splits at blanks, so no symbol may contain
    // one.
    while (ls >> label && ss >> symbol) {
        // This has to stop the test, because the lines below would otherwise index the two tables
        // past their end.
        ASSERT_LT(op, GGML_V2_OP_COUNT);
        ASSERT_NE(v2::op_label[op], nullptr) << op;
        ASSERT_NE(v2::op_symbol[op], nullptr) << op;
        EXPECT_EQ(v2::op_label[op], label) << op;
        EXPECT_EQ(v2::op_symbol[op], symbol) << op;
        ++op;
    }
    // A list that is too short ends the loop early and shows up here as a smaller count, so adding
    // an operation means a new word in both strings as well as new numbers here.
    EXPECT_EQ(op, 50);
    EXPECT_EQ(GGML_V2_OP_COUNT, 50);
    EXPECT_EQ(GGML_V2_OP_MAP_BINARY, 49);
    EXPECT_STREQ(v2::op_symbol[GGML_V2_OP_SQRT], "\xE2\x88\x9Ax");
    EXPECT_STREQ(v2::op_symbol[GGML_V2_OP_SUM], "\xCE\xA3x");
    EXPECT_EQ(strlen(v2::op_symbol[GGML_V2_OP_CPY]), 5u);  // x - \ > y
}

// Operands every row may use.
struct Operands {
    // Borrowed from the caller, who must keep it alive as long as the operands, since all of them
    // live in its pool.
    ggml_v2_context * ctx;
    // The digits are the sizes from ne[0] upward, so b43 has ne[0] = 4 and ne[1] = 3. A g after
    // the sizes (p456g) or in front of them (g43, g43b) marks an operand that carries a gradient;
    // the others must stay without one, because the rows rely on the difference.
    ggml_v2_tensor *a21, *b43, *q64x10, *f64x7, *p456, *p456g, *f10x5, *m44, *s22, *k345, *x74, *g43, *g43b;
    explicit Operands(ggml_v2_context * c) : ctx(c) {
        a21 = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 2, 1);
        b43 = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4, 3);
        q64x10 = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_Q4_0, 64, 10);
        f64x7 = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 64, 7);
        p456 = ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F32, 4, 5, 6);
        p456g = ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F32, 4, 5, 6);
        // Attaching a tensor of the same shape by hand is enough: the rows that use this operand
        // expect a result with a gradient simply because grad is not null.
        p456g->grad = ggml_v2_dup_tensor(c, p456g);
        f10x5 = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 10, 5);
        m44 = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4, 4);
        s22 = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 2, 2);
        k345 = ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F32, 3, 4, 5);
        x74 = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 7, 4);
        g43 = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4, 3);
        g43->grad = ggml_v2_dup_tensor(c, g43);
        g43b = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4, 3);
        g43b->grad = ggml_v2_dup_tensor(c, g43b);
    }
};

// Where the result's data must point: directly behind its own header, at the data of one of its
// operands, or at src0's data moved by the row's offset in bytes.
enum class Data { own, same_as_src0, same_as_src1, src0_plus };

// One constructor call and the node it must return. The call and the expected operands are
// functions because the tensors exist only once the test has built its Operands.
struct Row {
    const char * what;
    std::function<ggml_v2_tensor *(Operands &)> make;
    ggml_v2_type type;
    int n_dims;
    // Four sizes are always given, with 1 for unused dimensions, because the test compares all of
    // them whatever n_dims is.
    std::vector<int64_t> ne;
    std::vector<size_t> nb;  // empty: packed
    ggml_v2_op op;
    // The src1 column has three meanings. A function that returns a tensor demands exactly that
    // operand, the function none demands a null src1, and a plain nullptr leaves the operand
    // unchecked and makes the test look for the parameter tensor in src1 instead of opt[0].
    std::function<ggml_v2_tensor *(Operands &)> src0, src1;
    bool grad;
    Data data;
    // Bytes from the start of src0's data, read only for src0_plus.
    size_t offset = 0;
    std::vector<int32_t> params = {};  // the I32 parameter tensor in opt[0] (ACC/SET) or src1
};

using O = Operands;
// Not the same as nullptr in a row: this is a callable function whose null result is compared with
// the node, while an empty function skips that comparison.
auto none = [](O &) -> ggml_v2_tensor * { return nullptr; };

// In the permute rows axis i of the source moves to the position given by argument i. The packed
// 4x5x6 operand has strides 4, 16, 80, 480; with 2,0,1,3 the size 4 goes to place 2, 5 to place 0
// and 6 to place 1, which gives sizes {5, 6, 4} and strides {16, 80, 4}.
std::vector<Row> rows() {
    // The five parameters of the set rows are three strides, the offset and the in-place flag. The
    // caller passes stride 16 and offset 20; the other two strides come from the packed 4x4
    // target, 4 * 16 = 64 and 64 * 1 = 64. In the view row the strides after the given 40 continue
    // from it, 40 * 4 rows = 160.
    return {
        {"repeat 2x1 over 4x3", [](O & o) { return ggml_v2_repeat(o.ctx, o.a21, o.b43); }, GGML_V2_TYPE_F32, 2,
         {4, 3, 1, 1}, {}, GGML_V2_OP_REPEAT, [](O & o) { return o.a21; }, [](O & o) { return o.b43; }, false, Data::own},
        {"repeat of a gradient operand has one", [](O & o) { return ggml_v2_repeat(o.ctx, o.g43, o.b43); },
         GGML_V2_TYPE_F32, 2, {4, 3, 1, 1}, {}, GGML_V2_OP_REPEAT, [](O & o) { return o.g43; },
         [](O & o) { return o.b43; }, true, Data::own},
        {"mul_mat of q4_0 64x10 and f32 64x7", [](O & o) { return ggml_v2_mul_mat(o.ctx, o.q64x10, o.f64x7); },
         GGML_V2_TYPE_F32, 2, {10, 7, 1, 1}, {}, GGML_V2_OP_MUL_MAT, [](O & o) { return o.q64x10; },
         [](O & o) { return o.f64x7; }, false, Data::own},
        {"permute 0,2,1,3 swaps the middle axes", [](O & o) { return ggml_v2_permute(o.ctx, o.p456, 0, 2, 1, 3); },
         GGML_V2_TYPE_F32, 3, {4, 6, 5, 1}, {4, 80, 16, 480}, GGML_V2_OP_PERMUTE, [](O & o) { return o.p456; }, none,
         false, Data::same_as_src0},
        {"permute with a gradient keeps its axes", [](O & o) { return ggml_v2_permute(o.ctx, o.p456g, 2, 0, 1, 3); },
         GGML_V2_TYPE_F32, 3, {5, 6, 4, 1}, {16, 80, 4, 480}, GGML_V2_OP_PERMUTE, [](O & o) { return o.p456g; }, none,
         true, Data::same_as_src0},
        {"view_2d(a, 8, 4, 40, 16)", [](O & o) { return ggml_v2_view_2d(o.ctx, o.f10x5, 8, 4, 40, 16); },
         GGML_V2_TYPE_F32, 2, {8, 4, 1, 1}, {4, 40, 160, 160}, GGML_V2_OP_VIEW, [](O & o) { return o.f10x5; }, none,
         false, Data::src0_plus, 16},
        {"set_2d_inplace: a view of a, flag 1",
         [](O & o) { return ggml_v2_set_2d_inplace(o.ctx, o.m44, o.s22, 16, 20); }, GGML_V2_TYPE_F32, 2, {4, 4, 1, 1},
         {}, GGML_V2_OP_SET, [](O & o) { return o.m44; }, [](O & o) { return o.s22; }, false, Data::same_as_src0, 0,
         {16, 64, 64, 20, 1}},
        {"set_2d: a new tensor, flag 0", [](O & o) { return ggml_v2_set_2d(o.ctx, o.m44, o.s22, 16, 20); },
         GGML_V2_TYPE_F32, 2, {4, 4, 1, 1}, {}, GGML_V2_OP_SET, [](O & o) { return o.m44; },
         [](O & o) { return o.s22; }, false, Data::own, 0, {16, 64, 64, 20, 0}},
        {"conv_1d_2s halves b.ne[0] = 7 to 3", [](O & o) { return ggml_v2_conv_1d_2s(o.ctx, o.k345, o.x74); },
         GGML_V2_TYPE_F32, 2, {3, 5, 1, 1}, {}, GGML_V2_OP_CONV_1D_2S, [](O & o) { return o.k345; },
         [](O & o) { return o.x74; }, false, Data::own},
        {"add where only b has a gradient", [](O & o) { return ggml_v2_add(o.ctx, o.b43, o.g43); }, GGML_V2_TYPE_F32, 2,
         {4, 3, 1, 1}, {}, GGML_V2_OP_ADD, [](O & o) { return o.b43; }, [](O & o) { return o.g43; }, true, Data::own},
        {"add_inplace: no gradient, a's data", [](O & o) { return ggml_v2_add_inplace(o.ctx, o.b43, o.g43); },
         GGML_V2_TYPE_F32, 2, {4, 3, 1, 1}, {}, GGML_V2_OP_ADD, [](O & o) { return o.b43; },
         [](O & o) { return o.g43; }, false, Data::same_as_src0},
        {"diag_mask_inf_inplace keeps a's gradient",
         [](O & o) { return ggml_v2_diag_mask_inf_inplace(o.ctx, o.g43, 2); }, GGML_V2_TYPE_F32, 2, {4, 3, 1, 1}, {},
         GGML_V2_OP_DIAG_MASK_INF, [](O & o) { return o.g43; }, nullptr, true, Data::same_as_src0, 0, {2, 1}},
        {"rope_inplace drops it", [](O & o) { return ggml_v2_rope_inplace(o.ctx, o.g43, 3, 4, 0); }, GGML_V2_TYPE_F32,
         2, {4, 3, 1, 1}, {}, GGML_V2_OP_ROPE, [](O & o) { return o.g43; }, nullptr, false, Data::same_as_src0, 0,
         {3, 4, 0}},
        {"cpy is a view of b", [](O & o) { return ggml_v2_cpy(o.ctx, o.q64x10, ggml_v2_new_tensor_1d(o.ctx, GGML_V2_TYPE_F16, 640)); },
         GGML_V2_TYPE_F16, 1, {640, 1, 1, 1}, {}, GGML_V2_OP_CPY, [](O & o) { return o.q64x10; }, nullptr, false,
         Data::same_as_src1},
        {"transpose swaps the first two axes", [](O & o) { return ggml_v2_transpose(o.ctx, o.b43); }, GGML_V2_TYPE_F32,
         2, {3, 4, 1, 1}, {16, 4, 48, 48}, GGML_V2_OP_TRANSPOSE, [](O & o) { return o.b43; }, none, false,
         Data::same_as_src0},
        {"mean is f32 without a gradient rule", [](O & o) { return ggml_v2_mean(o.ctx, o.p456); }, GGML_V2_TYPE_F32, 3,
         {1, 5, 6, 1}, {}, GGML_V2_OP_MEAN, [](O & o) { return o.p456; }, none, false, Data::own},
    };
}

// All rows share one context and one set of operands, so a constructor that altered an operand
// could upset later rows. A row must not depend on another having run before it.
TEST(V2Constructors, Table) {
    Ctx ctx(1 << 20);
    Operands o(ctx);
    for (const Row & r : rows()) {
        SCOPED_TRACE(r.what);
        ggml_v2_tensor * t = r.make(o);
        // Everything below dereferences the node, so a null result ends the whole table, not just
        // this row.
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, r.type);
        EXPECT_EQ(t->n_dims, r.n_dims);
        EXPECT_EQ(t->op, r.op);
        std::vector<size_t> nb = r.nb;
        // An empty nb stands for packed strides worked out from the type and sizes. For f32 {4, 3,
        // 1, 1} that is 4, then 4 * 4 / 1 = 16, then 16 * 3 = 48 and 48 * 1 = 48. The division by
        // the block size turns elements into blocks for quantized types.
        if (nb.empty()) {
            const size_t ts = ggml_v2_type_size(r.type);
            nb = {ts, ts * (size_t)r.ne[0] / ggml_v2_blck_size(r.type), 0, 0};
            nb[2] = nb[1] * r.ne[1];
            nb[3] = nb[2] * r.ne[2];
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(t->ne[i], r.ne[i]) << i;
            EXPECT_EQ(t->nb[i], nb[i]) << i;
        }
        // The function returns a stored operand, so this is the very pointer the constructor was
        // given. A tensor created inside make cannot be named this way, which is why the cpy row
        // leaves src1 open and is checked through t->src1.
        ggml_v2_tensor * src0 = r.src0(o);
        EXPECT_EQ(t->src0, src0);
        ggml_v2_tensor * param = nullptr;
        if (r.src1) {
            EXPECT_EQ(t->src1 == nullptr, r.src1(o) == nullptr);
            if (r.src1(o)) {
                EXPECT_EQ(t->src1, r.src1(o));
            }
            // Here src1 is taken by an operand or required to be null, so the parameters of a set
            // operation sit in opt[0].
            param = r.params.empty() ? nullptr : t->opt[0];
        } else {
            // Operations with a single operand keep their parameters in src1, such as {2, 1} for
            // diag_mask_inf with n_past 2 in place. For cpy this is the target tensor, but its row
            // lists no parameters and the block below is skipped.
            param = t->src1;
        }
        if (!r.params.empty()) {
            ASSERT_NE(param, nullptr);
            EXPECT_EQ(param->type, GGML_V2_TYPE_I32);
            // The length must match before the loop reads the values, or it could run past the end
            // of the tensor.
            ASSERT_EQ(param->ne[0], (int64_t)r.params.size());
            for (size_t k = 0; k < r.params.size(); ++k) EXPECT_EQ(ggml_v2_get_i32_1d(param, (int)k), r.params[k]) << k;
        }
        EXPECT_EQ(t->grad != nullptr, r.grad);
        if (t->grad) {
            // The gradient needs storage of its own even when the result is a view, since
            // accumulating into shared data would overwrite the values.
            EXPECT_NE(t->grad->data, t->data);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(t->grad->ne[i], t->ne[i]);
        }
        switch (r.data) {
            case Data::own:
                EXPECT_NE(t->data, nullptr);
                // The address one past the header is where the pool places a tensor's own data.
                // This holds here because no scratch buffer is set on this context.
                EXPECT_EQ(static_cast<char *>(t->data), reinterpret_cast<char *>(t + 1));
                break;
            case Data::same_as_src0: EXPECT_EQ(t->data, src0->data); break;
            case Data::same_as_src1: EXPECT_EQ(t->data, t->src1->data); break;
            case Data::src0_plus: EXPECT_EQ(static_cast<char *>(t->data), static_cast<char *>(src0->data) + r.offset); break;
        }
        // The backward pass's records: a view's offset, a permutation's axes, only with a gradient.
        char zero[16] = {0};
        // The axes 2, 0, 1, 3 are stored one per byte. They include a zero byte, so the comparison
        // must go by length and not treat them as a string.
        if (r.op == GGML_V2_OP_PERMUTE && r.grad) {
            EXPECT_EQ(memcmp(t->reserved, "\x02\x00\x01\x03", 4), 0);
        } else {
            EXPECT_EQ(memcmp(t->reserved, zero, 16), 0);
        }
    }
    // The gradient on the shape operand does not matter here; only one on the repeated tensor
    // would force a new node.
    EXPECT_EQ(ggml_v2_repeat(ctx, o.b43, o.g43b), o.b43);  // same shape, no gradient: a itself
}

// Parameter tensors land in the pool even with a scratch buffer set; the names two of them carry.
TEST(V2Constructors, ParameterTensorsInThePool) {
    Ctx ctx(1 << 16);
    alignas(16) static char scratch[1 << 14];
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 4);
    // Set only after a exists, so a keeps its data in the pool while the results below get theirs
    // from the buffer.
    ggml_v2_set_scratch(ctx, {0, sizeof scratch, scratch});
    auto in_pool = [&](const ggml_v2_tensor * t) {
        // The same test of adjacency as in the table: data in the scratch buffer could not start
        // right behind the header.
        return static_cast<const char *>(t->data) == reinterpret_cast<const char *>(t + 1);
    };
    // Without captures the lambda converts to a plain function pointer. The node stores the bytes
    // of that pointer, which is why they are compared with the address of fun below.
    auto unary = [](const int, float *, const float *) {};
    ggml_v2_unary_op_f32_t fun = unary;
    const size_t offs = ctx->scratch.offs;
    ggml_v2_tensor * m = ggml_v2_map_unary_f32(ctx, a, fun);
    ASSERT_NE(m, nullptr);
    // The result holds 4 * 4 floats, 64 bytes. A parameter tensor placed in scratch would have
    // moved the offset further.
    EXPECT_EQ(ctx->scratch.offs, offs + 64);  // only the result's data went to scratch
    ASSERT_NE(m->opt[0], nullptr);
    EXPECT_TRUE(in_pool(m->opt[0]));
    EXPECT_EQ(memcmp(m->opt[0]->data, &fun, sizeof fun), 0);
    EXPECT_EQ(m->op, GGML_V2_OP_MAP_UNARY);

    ggml_v2_tensor * z = ggml_v2_diag_mask_zero(ctx, a, 1);
    ggml_v2_tensor * rb = ggml_v2_rope_back(ctx, a, 1, 2, 0);
    ggml_v2_tensor * ri = ggml_v2_diag_mask_inf(ctx, a, 1);
    ggml_v2_tensor * fa = ggml_v2_flash_attn(ctx, a, a, a, true);
    ggml_v2_tensor * al = ggml_v2_alibi(ctx, a, 0, 8);
    for (ggml_v2_tensor * p : {z->src1, rb->src1, ri->src1, fa->opt[1], al->src1}) EXPECT_TRUE(in_pool(p));
    EXPECT_STREQ(z->src1->name, "n_past, inplace");
    EXPECT_STREQ(rb->src1->name, "n_past, n_dims, mode");
    EXPECT_STREQ(ri->src1->name, "");
    // The third operand of flash_attn already occupies opt[0], so the flag goes into opt[1], where
    // true is stored as 1.
    EXPECT_EQ(ggml_v2_get_i32_1d(fa->opt[1], 0), 1);
    EXPECT_EQ(fa->opt[0], a);
    EXPECT_EQ(al->data, a->data);
    EXPECT_EQ(ggml_v2_get_i32_1d(al->src1, 1), 8);
}

// No node for a missing operand or a full pool; nothing is changed for a missing operand.
TEST(V2Constructors, MissingOperandsAndNoRoom) {
    Ctx ctx(1 << 14);
    ggml_v2_tensor * a = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 4);
    // Each call lacks at least one operand, and several put the null last. A constructor must
    // therefore look at all of them before it allocates, or the pool usage compared below would
    // have grown.
    const std::function<ggml_v2_tensor *()> calls[] = {
        [&] { return ggml_v2_add(ctx, a, nullptr); },
        [&] { return ggml_v2_add(ctx, nullptr, a); },
        [&] { return ggml_v2_relu(ctx, nullptr); },
        [&] { return ggml_v2_mul_mat(ctx, nullptr, a); },
        [&] { return ggml_v2_repeat(ctx, a, nullptr); },
        [&] { return ggml_v2_view_2d(ctx, nullptr, 2, 2, 16, 0); },
        [&] { return ggml_v2_permute(ctx, nullptr, 0, 1, 2, 3); },
        [&] { return ggml_v2_set_2d(ctx, nullptr, a, 16, 0); },
        [&] { return ggml_v2_cpy(ctx, a, nullptr); },
        [&] { return ggml_v2_reshape(ctx, a, nullptr); },
        [&] { return ggml_v2_get_rows_back(ctx, a, a, nullptr); },
        [&] { return ggml_v2_flash_ff(ctx, a, a, a, nullptr, a); },
        [&] { return ggml_v2_map_binary_f32(ctx, a, nullptr, nullptr); },
        [&] { return ggml_v2_scale(ctx, nullptr, nullptr); },
    };
    // Taken after a is made, so the later comparison covers just the refused calls.
    const size_t used = ggml_v2_used_mem(ctx);
    for (const auto & call : calls) EXPECT_EQ(call(), nullptr);
    EXPECT_EQ(ggml_v2_used_mem(ctx), used);

    // Room for the result of a set_2d but not for its parameter tensor.
    alignas(16) static char buf[1024];
    // The pool is the caller's 1024 bytes, small enough to work out by hand which allocation
    // fails.
    Ctx small(sizeof buf, buf);
    // Passing a's data means only a header is taken from the small pool. The data still belongs to
    // the first context, which is declared earlier and so outlives this one.
    ggml_v2_tensor * m = ggml_v2_new_tensor_impl(small, GGML_V2_TYPE_F32, 2, a->ne, a->data);  // 256 bytes
    ggml_v2_tensor * s = ggml_v2_new_tensor_impl(small, GGML_V2_TYPE_F32, 1, a->ne, a->data);  // 512
    ASSERT_NE(s, nullptr);
    testing::internal::CaptureStdout();
    // The view's header brings the use from 512 to 768. The parameter tensor then needs 256 for
    // its header and 20 bytes of values, rounded up to 32, so 768 + 256 + 32 = 1056 exceeds 1024.
    EXPECT_EQ(ggml_v2_set_2d_inplace(small, m, s, 16, 0), nullptr);  // the view fits, its 5 values do not
    EXPECT_EQ(ggml_v2_add(small, m, m), nullptr);                    // a result with data does not
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not enough space in the context's memory pool (needed 1056, available 1024)"), std::string::npos)
        << out;
    // A constructor that runs out of room must not leave its operand marked as the result of an
    // operation.
    EXPECT_EQ(m->op, GGML_V2_OP_NONE);
}

TEST(V2Constructors, Refusals) {
    struct Case {
        // The text of the failed condition, which report turns into the expected death message.
        // Rewording an assertion in the library means changing it here too.
        const char * cond;
        std::function<void(Operands &)> run;
    };
    // The numbers sit just past what is allowed. The view with offset 52 spans at least 3 * 40 + 8
    // * 4 = 152 bytes, and 152 + 52 = 204 is more than the 200 bytes of the 10x5 source; three
    // floats do not fit in the 8 bytes of a21; and 1 << 31 is one more than INT32_MAX. The
    // condition "false" marks branches reached only when an operand has a gradient that the
    // operation cannot handle.
    const Case cases[] = {
        {"ggml_v2_can_repeat(a, b)",
         [](O & o) { ggml_v2_repeat(o.ctx, o.a21, ggml_v2_new_tensor_2d(o.ctx, GGML_V2_TYPE_F32, 3, 3)); }},
        {"a->ne[0] > 0 && a->ne[1] > 0 && a->ne[2] > 0 && a->ne[3] > 0",
         [](O & o) { ggml_v2_repeat(o.ctx, ggml_v2_new_tensor_2d(o.ctx, GGML_V2_TYPE_F32, 0, 1), o.b43); }},
        {"ggml_v2_can_mul_mat(a, b)",
         [](O & o) { ggml_v2_mul_mat(o.ctx, ggml_v2_new_tensor_2d(o.ctx, GGML_V2_TYPE_Q4_0, 32, 10), o.f64x7); }},
        {"!ggml_v2_is_transposed(a)",
         [](O & o) {
             // Square, so the transposed operand still agrees in size with the other one and only
             // the check for transposition can refuse it.
             ggml_v2_tensor * a = ggml_v2_new_tensor_2d(o.ctx, GGML_V2_TYPE_F32, 64, 64);
             ggml_v2_mul_mat(o.ctx, ggml_v2_transpose(o.ctx, a), a);
         }},
        {"axis1 != axis2", [](O & o) { ggml_v2_permute(o.ctx, o.p456, 0, 1, 1, 3); }},
        {"axis0 >= 0 && axis0 < GGML_V2_MAX_DIMS", [](O & o) { ggml_v2_permute(o.ctx, o.p456, 4, 0, 1, 2); }},
        {"ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32",
         [](O & o) { ggml_v2_get_rows(o.ctx, o.b43, ggml_v2_new_tensor_1d(o.ctx, GGML_V2_TYPE_F16, 2)); }},
        {"false",
         [](O & o) {
             // The table makes the same call without a gradient and succeeds, so the added
             // gradient alone causes the refusal.
             o.x74->grad = ggml_v2_dup_tensor(o.ctx, o.x74);
             ggml_v2_conv_1d_2s(o.ctx, o.k345, o.x74);
         }},
        {"false", [](O & o) { ggml_v2_mean(o.ctx, o.g43); }},
        {"false", [](O & o) { ggml_v2_norm(o.ctx, o.g43); }},
        {"ggml_v2_are_same_shape(a, b)", [](O & o) { ggml_v2_add(o.ctx, o.b43, o.a21); }},
        {"ggml_v2_is_scalar(b)", [](O & o) { ggml_v2_scale(o.ctx, o.b43, o.a21); }},
        {"view_bytes + offset <= src_bytes", [](O & o) { ggml_v2_view_2d(o.ctx, o.f10x5, 8, 4, 40, 52); }},
        {"view_bytes + offset <= src_bytes", [](O & o) { ggml_v2_view_1d(o.ctx, o.a21, 3, 0); }},
        {"nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX",
         [](O & o) { ggml_v2_set_1d(o.ctx, o.m44, o.s22, (size_t)1 << 31); }},
        {"a->type == GGML_V2_TYPE_F32", [](O & o) { ggml_v2_acc(o.ctx, ggml_v2_new_tensor_1d(o.ctx, GGML_V2_TYPE_F16, 8), o.s22, 16, 32, 32, 0); }},
        {"ggml_v2_nelements(a) == ne0*ne1", [](O & o) { ggml_v2_reshape_2d(o.ctx, o.b43, 5, 2); }},
        {"n_past >= 0", [](O & o) { ggml_v2_rope(o.ctx, o.b43, -1, 4, 0); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.cond);
        // Context and operands are built inside the statement, so they exist only in the child
        // process. Changes a case makes to its operands, such as the gradient on x74, cannot reach
        // the next case.
        EXPECT_DEATH(
            {
                Ctx ctx(1 << 20);
                Operands o(ctx);
                c.run(o);
            },
            report(c.cond));
    }
}

}  // namespace
