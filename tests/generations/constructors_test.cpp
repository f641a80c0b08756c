// The operation constructors of every generation from one table: each row is written once and
// run through each generation's names (ggml_add, ggml_v3_add). Then the checks in the order they
// are made, the hardenings, and the unary kinds each generation has.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <type_traits>
#include <string>
#include <vector>

#include "core/tensor/opcode.h"
#include "generations/ops_generations.h"

namespace {

using lectern::core::tensor::opcode;

// The pool of operands that table rows draw on, built anew in whichever context it is given. The
// context owns the tensors and this struct only points at them, so it must not outlive the
// context. Rows name expected operands as pointers to these members, so renaming one also affects
// the included tables.
template <typename G>
struct EnvOf {
    using tensor = typename G::tensor;
    typename G::context * ctx;
    tensor *a, *b, *r, *s, *ga, *gb, *gr, *h16, *q4, *anon, *c1, *c2, *c5;
    tensor *w, *w2, *w3, *x, *x2, *x10, *ids, *idx, *pos, *rq, *grq, *m32, *mask4;
    tensor *k1d, *in1d, *kern, *img, *tk, *tsig, *kt, *ct_in, *p10, *p55;
    tensor *fq, *fk, *fv, *fd, *img14, *relpos, *rpa, *pw, *ph;
    tensor *empty, *empty_planes, *idx2, *mask16;

    explicit EnvOf(typename G::context * c) : ctx(c) {
        // Types travel as plain int because the two generations have distinct enum types, so this
        // one list can serve both.
        auto t = [&](const char * name, int type, std::array<int64_t, 4> ne) { return G::named(ctx, type, ne, name); };
        const int F32 = G::F32, F16 = G::F16, I32 = G::I32;
        a = t("a", F32, {4, 3, 1, 1});
        b = t("b", F32, {4, 3, 1, 1});
        r = t("r", F32, {4, 1, 1, 1});
        s = t("s", F32, {1, 1, 1, 1});
        ga = t("ga", F32, {4, 3, 1, 1});
        gb = t("gb", F32, {4, 3, 1, 1});
        gr = t("gr", F32, {4, 1, 1, 1});
        h16 = t("h16", F16, {4, 3, 1, 1});
        // 64 is two whole q4_0 blocks of 32, since a quantized row cannot hold part of a block.
        q4 = t("q4", 2 /* q4_0 in both */, {64, 3, 1, 1});
        anon = t("", F32, {4, 3, 1, 1});
        c1 = t("c1", F32, {3, 4, 1, 1});
        c2 = t("c2", F32, {4, 3, 2, 1});
        c5 = t("c5", F32, {4, 3, 5, 1});
        w = t("w", F32, {64, 32, 1, 1});
        w2 = t("w2", F32, {64, 32, 1, 1});
        w3 = t("w3", F32, {64, 32, 1, 1});
        x = t("x", F32, {64, 7, 3, 2});
        x2 = t("x2", F32, {64, 7, 1, 1});
        x10 = t("x10", F32, {64, 10, 4, 1});
        ids = t("ids", I32, {2, 7, 1, 1});
        idx = t("idx", I32, {5, 1, 1, 1});
        pos = t("pos", I32, {3, 1, 1, 1});
        rq = t("rq", F32, {8, 2, 3, 1});
        grq = t("grq", F32, {8, 2, 3, 1});
        m32 = t("m32", F32, {32, 8, 1, 1});
        mask4 = t("mask4", F32, {32, 4, 1, 1});
        k1d = t("k1d", F16, {3, 4, 8, 1});
        in1d = t("in1d", F32, {10, 4, 2, 1});
        kern = t("kern", F16, {3, 3, 4, 8});
        img = t("img", F32, {32, 32, 4, 2});
        tk = t("tk", F32, {3, 5, 4, 1});
        tsig = t("tsig", F32, {10, 4, 1, 1});
        kt = t("kt", F16, {3, 3, 5, 4});
        ct_in = t("ct_in", F32, {16, 4, 4, 1});
        p10 = t("p10", F32, {10, 3, 1, 1});
        p55 = t("p55", F32, {5, 5, 1, 1});
        fq = t("fq", F32, {2, 5, 1, 1});
        fk = t("fk", F32, {2, 3, 1, 1});
        fv = t("fv", F32, {3, 2, 1, 1});
        fd = t("fd", F32, {2, 5, 1, 1});
        img14 = t("img14", F32, {8, 14, 14, 1});
        relpos = t("relpos", F32, {6, 7, 1, 1});
        rpa = t("rpa", F32, {16, 16, 2, 1});
        pw = t("pw", F32, {4, 4, 4, 2});
        ph = t("ph", F32, {4, 4, 4, 2});
        // Two ways of having no elements: a zero row length here, and a zero plane count in the
        // next one. The guards use both, because a repeat or broadcast test that takes a remainder
        // must not divide by such a zero.
        empty = t("empty", F32, {0, 3, 1, 1});
        empty_planes = t("empty_planes", F32, {4, 3, 0, 1});
        idx2 = t("idx2", I32, {2, 5, 1, 1});
        mask16 = t("mask16", F32, {16, 8, 1, 1});
        // Marking these as parameters gives them gradients, so results built from them can need
        // one too; the rest of the pool has none. It happens before any row is built, which keeps
        // the gradients made here ahead of the result in the context.
        for (tensor * p : {ga, gb, gr, grq, fk}) G::param(ctx, p);
    }
};

// dup(a), view(a), view(b) (the destination of a copy), or a tensor of its own.
enum Form { DUP, VIEW, VIEW_B, FRESH };
using Words = std::vector<std::pair<int, int32_t>>;

// One row: how to build a node, and everything the node must then hold. Op and type are ints so
// that rows of both generations compare against the same kind of value.
template <typename G>
struct CaseOf {
    using Env = EnvOf<G>;
    const char * label;
    // Runs after the environment is complete and returns the node under test, which lives in the
    // environment's context.
    std::function<typename G::tensor *(Env &)> build;
    int op;
    int type;
    std::array<int64_t, 4> ne;
    Form form;
    // Pointers to members rather than tensors, because the rows are listed before any environment
    // exists; the test resolves them with e.*.
    std::vector<typename G::tensor * Env::*> srcs;  // expected src[0..]; nullptr entry = null; the rest null
    bool grad;
    const char * name;
    Words words;  // words that hold these values; every other word is zero
};

// The bit pattern of a float, as parameter words are compared as integers. W(1.0f) is 0x3F800000,
// or 1065353216, not 1. The memcpy avoids reading a float through an int pointer.
int32_t W(float f) {
    int32_t i;
    memcpy(&i, &f, 4);
    return i;
}
// A row using this passes only if the generation's own op number equals the opcode's value, since
// the test compares both as int.
#define O(name) (int)opcode::name

// Only its address matters: it is the user data pointer that fn_words expects to find split over
// words 4 and 5.
int g_userdata;
// The callbacks have empty bodies because the rows build nodes without computing them; what is
// checked is the stored address. The custom forms take the generation's own tensor type, hence a
// template per generation.
template <typename G>
void unary_fn(const int, float *, const float *) {}
template <typename G>
void binary_fn(const int, float *, const float *, const float *) {}
template <typename G>
void custom1_fn(typename G::tensor *, const typename G::tensor *, int, int, void *) {}
template <typename G>
void custom2_f32_fn(typename G::tensor *, const typename G::tensor *, const typename G::tensor *) {}
template <typename G>
void custom3_fn(typename G::tensor *, const typename G::tensor *, const typename G::tensor *,
                const typename G::tensor *, int, int, void *) {}

// Words 0-1 a function, and for the task forms 2 the task count and 4-5 the user data.
template <typename Fn>
Words fn_words(Fn f, int n_tasks = 0) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(f);
    // The low half goes first: 0x00007F1234567890 gives word 0 = 0x34567890 and word 1 =
    // 0x00007F12. The shift by 32 relies on uintptr_t being 64 bits wide.
    Words v = {{0, (int32_t)(uint32_t)p}, {1, (int32_t)(uint32_t)(p >> 32)}};
    // Zero means a form without task words. Any other count, negative included, adds words 2, 4
    // and 5; word 3 is left out and is therefore expected to be zero.
    if (n_tasks != 0) {
        const uintptr_t u = reinterpret_cast<uintptr_t>(&g_userdata);
        v.insert(v.end(), {{2, n_tasks}, {4, (int32_t)(uint32_t)u}, {5, (int32_t)(uint32_t)(u >> 32)}});
    }
    return v;
}

const std::array<int64_t, 4> S43 = {4, 3, 1, 1};

// Declared without a general body: each generation needs its own specialization, and one added to
// the type list without it would fail to link.
template <typename G>
std::vector<CaseOf<G>> rows();

template <>
std::vector<CaseOf<CurrentOps>> rows<CurrentOps>() {
    using G = CurrentOps;
    using Env = EnvOf<G>;
// The included rows are expanded with these two macros, so F(add) becomes ggml_add here and
// ggml_v3_add in the other specialization. They are undefined after the include so that the next
// specialization can define them differently.
#define F(stem) ggml_##stem
#define E(name) GGML_##name
    return {
#include "constructor_rows.inc"
    };
#undef F
#undef E
}

template <>
std::vector<CaseOf<V3Ops>> rows<V3Ops>() {
    using G = V3Ops;
    using Env = EnvOf<G>;
#define F(stem) ggml_v3_##stem
#define E(name) GGML_V3_##name
    return {
#include "constructor_rows.inc"
    };
#undef F
#undef E
}

template <typename G>
class ConstructorTable : public testing::Test {};
TYPED_TEST_SUITE(ConstructorTable, OpsGenerations, GenerationName);

// Each row gets its own context and operands, so no row sees tensors or gradients left by another.
// A failed EXPECT lets the remaining checks run, but a failed ASSERT leaves the whole test, and
// later rows of that generation are then not tried.
TYPED_TEST(ConstructorTable, EveryRow) {
    using G = TypeParam;
    for (const CaseOf<G> & c : rows<G>()) {
        SCOPED_TRACE(std::string(G::prefix) + c.label);
        GenCtx<G> ctx(4 << 20, true);
        EnvOf<G> e(ctx);
        typename G::tensor * t = c.build(e);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ((int)t->op, c.op);
        EXPECT_EQ((int)t->type, c.type);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t->ne[i], c.ne[i]) << "ne " << i;
        // The expected first operand, not the one found in the node. It stays null when the row
        // lists none, which the DUP and VIEW forms below do not allow.
        typename G::tensor * src0 = c.srcs.empty() || !c.srcs[0] ? nullptr : e.*c.srcs[0];
        // All ten slots are compared, so an operand too many also fails: a row with two sources
        // requires src[2] to src[9] to be null.
        for (int i = 0; i < 10; ++i) {
            typename G::tensor * want = i < (int)c.srcs.size() && c.srcs[i] ? e.*c.srcs[i] : nullptr;
            EXPECT_EQ(t->src[i], want) << "src " << i;
        }
        EXPECT_EQ(t->grad != nullptr, c.grad);
        if (t->grad) {
            EXPECT_TRUE(G::same_shape(t->grad, t));
            // Op 0 is the none op: a fresh gradient is a leaf, not the result of a computation.
            EXPECT_EQ((int)t->grad->op, 0);
            EXPECT_STREQ(t->grad->name, "");
            // This fixes the creation order as well: a constructor that made a helper tensor
            // between the result and its gradient would fail here.
            EXPECT_EQ(G::next(ctx, t), t->grad);  // created right after the result
        }
        EXPECT_STREQ(t->name, c.name);
        // Starts from all zeros, so a row lists just the words it cares about and a stray value in
        // another word is still caught. Word numbers in a row must lie in 0 to 15.
        int32_t want_words[16] = {};
        for (auto [word, v] : c.words) want_words[word] = v;
        for (int i = 0; i < 16; ++i) EXPECT_EQ(t->op_params[i], want_words[i]) << "word " << i;
        switch (c.form) {
            case DUP:
                EXPECT_EQ(t->view_src, nullptr);
                ASSERT_NE(src0, nullptr);
                EXPECT_EQ(t->type, src0->type);
                EXPECT_TRUE(G::same_shape(t, src0));
                break;
            case VIEW:
                ASSERT_NE(src0, nullptr);
                // Views do not chain: a view of a view refers to the tensor that owns the memory,
                // so the source's own view_src is preferred when it has one.
                EXPECT_EQ(t->view_src, src0->view_src ? src0->view_src : src0);
                break;
            case VIEW_B:
                ASSERT_GE(c.srcs.size(), 2u);
                // Compared with the second operand itself, without the step to its owner, so a row
                // of this form needs a destination that is not a view.
                EXPECT_EQ(t->view_src, e.*c.srcs[1]);
                break;
            case FRESH:
                EXPECT_EQ(t->view_src, nullptr);
                break;
        }
    }
}

// ---- failed checks, in the order the constructors make them ----

template <typename G>
struct DeathOf {
    const char * label;
    void (*run)(EnvOf<G> &);
    // Passed through report_of, which turns it into the pattern expected for the generation.
    const char * cond;
};

template <typename G>
std::vector<DeathOf<G>> deaths();

template <>
std::vector<DeathOf<CurrentOps>> deaths<CurrentOps>() {
    using G = CurrentOps;
    using Env = EnvOf<G>;
#define F(stem) ggml_##stem
#define E(name) GGML_##name
    return {
#include "constructor_deaths.inc"
    };
#undef F
#undef E
}

template <>
std::vector<DeathOf<V3Ops>> deaths<V3Ops>() {
    using G = V3Ops;
    using Env = EnvOf<G>;
#define F(stem) ggml_v3_##stem
#define E(name) GGML_V3_##name
    return {
#include "constructor_deaths.inc"
    };
#undef F
#undef E
}

template <typename G>
class ConstructorDeathTest : public testing::Test {};
TYPED_TEST_SUITE(ConstructorDeathTest, OpsGenerations, GenerationName);

TYPED_TEST(ConstructorDeathTest, FirstFailedCheckInEachGenerationsWords) {
    using G = TypeParam;
    // In this style the child process runs the test again from the start up to the death
    // statement, instead of carrying on from a bare fork, which is more robust when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const DeathOf<G> & d : deaths<G>()) {
        SCOPED_TRACE(std::string(G::prefix) + d.label);
        // Context and operands are made inside the statement, so they exist in the dying child and
        // the parent has nothing to clean up.
        EXPECT_DEATH(
            {
                GenCtx<G> ctx(4 << 20, true);
                EnvOf<G> e(ctx);
                d.run(e);
            },
            report_of<G>(d.cond));
    }
}

// v3 has the unary kinds 0 to 9; the current library adds hardswish and hardsigmoid (10, 11).
TEST(UnaryKindDeathTest, EachGenerationRefusesTheKindsItLacks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 12 lies past the end of both generations; 10 and 11 are refused by v3 alone and are built
    // successfully further down.
    for (int kind : {10, 11, 12}) {
        SCOPED_TRACE(kind);
        EXPECT_DEATH(
            {
                GenCtx<V3Ops> ctx(1 << 20, true);
                ggml_v3_unary(ctx, ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4), (ggml_v3_unary_op)kind);
            },
            report_of<V3Ops>("false"));
    }
    GenCtx<CurrentOps> ctx(1 << 20, true);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // Word 0 of a unary node holds its kind, which shows that the named constructor selects the
    // right number.
    EXPECT_EQ(ggml_hardswish(ctx, a)->op_params[0], 10);
    EXPECT_EQ(ggml_hardsigmoid(ctx, a)->op_params[0], 11);
    EXPECT_DEATH(ggml_unary(ctx, a, (ggml_unary_op)12), report_of<CurrentOps>("false"));
}

// ---- the guards accept what they should ----

template <typename G>
class ConstructorGuards : public testing::Test {};
TYPED_TEST_SUITE(ConstructorGuards, OpsGenerations, GenerationName);

TYPED_TEST(ConstructorGuards, LegalEdgesPass) {
    using G = TypeParam;
    GenCtx<G> ctx(4 << 20, true);
    EnvOf<G> e(ctx);
    // The branch not taken is discarded at compile time. It has to be, as e.a has a different
    // tensor type in each generation and the other generation's calls would not compile with it.
    if constexpr (std::is_same_v<G, V3Ops>) {
        // a view that exactly fills its source, and an empty one with any stride
        EXPECT_NE(ggml_v3_view_2d(ctx, e.a, 4, 3, 16, 0), nullptr);
        // With a row length of zero the view covers no bytes, so a stride of 1000 is accepted
        // although the source has just 48 bytes.
        EXPECT_NE(ggml_v3_view_2d(ctx, e.a, 0, 3, 1000, 0), nullptr);
        EXPECT_NE(ggml_v3_view_3d(ctx, e.x, 64, 7, 6, e.x->nb[1], e.x->nb[2], 0), nullptr);
        // the largest window words
        EXPECT_NE(ggml_v3_acc(ctx, e.a, e.r, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX), nullptr);
        EXPECT_NE(ggml_v3_set(ctx, e.a, e.r, INT32_MAX, 0, 0, INT32_MAX), nullptr);
        // without gradients DIV, ADD and MUL broadcast; in place they never take one
        EXPECT_EQ(ggml_v3_div(ctx, e.a, e.r)->grad, nullptr);
        EXPECT_EQ(ggml_v3_add_inplace(ctx, e.ga, e.r)->grad, nullptr);
        EXPECT_NE(ggml_v3_map_custom1(ctx, e.a, custom1_fn<G>, GGML_V3_N_TASKS_MAX, nullptr), nullptr);
        // repeat_back with nothing to sum is its operand; an empty tensor is tiled by anything (no
        // copy) and tiles nothing
        EXPECT_EQ(ggml_v3_repeat_back(ctx, e.a, e.b), e.a);
        // The first argument is the tile and the second the target: 0 is a multiple of 4 and 3 of
        // 3, so it fits. Swapped, the tile length would be 0 and the answer must be no.
        EXPECT_TRUE(ggml_v3_can_repeat(e.a, e.empty));
        EXPECT_FALSE(ggml_v3_can_repeat(e.empty, e.a));
        EXPECT_FALSE(ggml_v3_can_repeat_rows(e.empty, e.empty));
        EXPECT_FALSE(ggml_v3_can_mul_mat(e.empty_planes, e.a));
        EXPECT_FALSE(ggml_v3_can_out_prod(e.empty_planes, e.a));
        // set_param names the gradient after the tensor
        ggml_v3_tensor * p = ggml_v3_set_name(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 3), "w");
        ggml_v3_set_param(ctx, p);
        EXPECT_TRUE(p->is_param);
        EXPECT_STREQ(p->grad->name, "w (grad)");
        // The precision lands in word 0 of whatever tensor is handed over, here a plain parameter.
        ggml_v3_mul_mat_set_prec(p, GGML_V3_PREC_F32);
        EXPECT_EQ(p->op_params[0], 1);
    } else {
        // The same edges as the v3 branch; keep the two in step. The source is 4 x 3 floats with
        // 16 byte rows, so this view ends at 2 * 16 + 16 = 48 bytes, exactly the source's size.
        EXPECT_NE(ggml_view_2d(ctx, e.a, 4, 3, 16, 0), nullptr);
        EXPECT_NE(ggml_view_2d(ctx, e.a, 0, 3, 1000, 0), nullptr);
        // x has 3 * 2 = 6 planes of 64 x 7, so folding its last two dimensions into one of 6
        // reaches its end without passing it.
        EXPECT_NE(ggml_view_3d(ctx, e.x, 64, 7, 6, e.x->nb[1], e.x->nb[2], 0), nullptr);
        EXPECT_NE(ggml_acc(ctx, e.a, e.r, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX), nullptr);
        EXPECT_NE(ggml_set(ctx, e.a, e.r, INT32_MAX, 0, 0, INT32_MAX), nullptr);
        EXPECT_EQ(ggml_div(ctx, e.a, e.r)->grad, nullptr);
        EXPECT_EQ(ggml_add_inplace(ctx, e.ga, e.r)->grad, nullptr);
        EXPECT_NE(ggml_map_custom1(ctx, e.a, custom1_fn<G>, GGML_N_TASKS_MAX, nullptr), nullptr);
        EXPECT_EQ(ggml_repeat_back(ctx, e.a, e.b), e.a);
        EXPECT_TRUE(ggml_can_repeat(e.a, e.empty));
        EXPECT_FALSE(ggml_can_repeat(e.empty, e.a));
        EXPECT_FALSE(ggml_can_repeat_rows(e.empty, e.empty));
        EXPECT_FALSE(ggml_can_mul_mat(e.empty_planes, e.a));
        EXPECT_FALSE(ggml_can_out_prod(e.empty_planes, e.a));
    }
}

}  // namespace
