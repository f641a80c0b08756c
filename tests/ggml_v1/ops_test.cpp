// v1 node constructors: result shape, strides, type, where the data lives, operands and gradient,
// the operations that are always in place, their parameter tensors, and the refusals.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "otherarch/ggml_v1/op_table.h"
#include "v1_test.h"

namespace {

using v1test::Ctx;
using v1test::report;
using T = ggml_v1_tensor;

// Operands every case may use.
struct Operands {
    // The pool has to come first: members are initialised in declaration order, and the tensors
    // below, including the gradient made in with_grad, are allocated from it.
    Ctx c{1 << 16};
    T * a = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 3);
    T * b = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 3);
    // Same shape as a and b, so it can stand in for either of them where a case needs an operand
    // with a gradient.
    T * g = with_grad(ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 3));
    // One row of four elements, which a repeat stacks three times to fill the 4 x 3 of a.
    T * row = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 4, 1);
    T * s = ggml_v1_new_f32(c, 2.0f);
    // A row takes 32 * 4 = 128 bytes, the row stride the view_2d case passes. Its shape also
    // differs from that of a, which the refused add and repeat rely on.
    T * wide = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 32, 6);
    // m and n agree in their first dimension, 64, the one mul_mat sums over. What remains, 10 and
    // 7, becomes the shape of the product.
    T * m = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 64, 10);
    T * n = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 64, 7);
    T * n1 = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, 64);
    // Twelve elements, as many as a has, but one-dimensional and F16. That shows which operand
    // decides the type: cpy takes F16 from here, while reshape takes only the shape and stays F32.
    T * h = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F16, 12);
    // Two row numbers, so get_rows on a gives 4 x 2. The cases look only at the node, so no values
    // are filled in.
    T * idx = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, 2);
    T * a3 = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, 4, 2, 3);
    // The second dimension, 4, has to equal that of sig. The third, 5, becomes the second
    // dimension of the convolution result.
    T * kern = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F16, 3, 4, 5);
    T * sig = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 7, 4);
    // q and k share their first and third dimensions, 8 and 2, and differ only in the second, 5
    // against 6, so a result shape taken from the wrong operand shows.
    T * q = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F16, 8, 5, 2);
    T * k = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F16, 8, 6, 2);

    // Attaches the gradient by hand instead of calling ggml_v1_set_param. The tensor passed in is
    // itself changed, so a case that calls this on o.idx or o.k alters that operand for the rest
    // of its run.
    T * with_grad(T * t) {
        t->grad = ggml_v1_dup_tensor(c, t);
        return t;
    }
};

// What the node must look like. The pointers refer to tensors of the Operands the case was run on,
// so a Want is meaningful only while those are alive.
struct Want {
    ggml_v1_op op;
    ggml_v1_type type;
    int n_dims;
    int ne[4];
    // Strides in bytes. For an F32 tensor of 4 x 3 they are 4, 4 * 4 = 16, 16 * 3 = 48 and again
    // 48, since the unused dimensions have size 1.
    size_t nb[4];
    const T * shares;  // the operand whose data the result is over (plus offset); null: its own
    size_t offset;
    const T * src0;
    // Null means that the node must have no second operand, except for MUL_MAT, where null leaves
    // the operand unchecked.
    const T * src1;
    // Whether the result must carry a gradient tensor of its own. The in-place cases on g expect
    // false although the operand has one.
    bool grad;
};

// The node and its expectation are built by one call, because the expectation names operands that
// exist only once the test has made them.
struct Case {
    const char * what;
    std::function<std::pair<T *, Want>(Operands &)> make;
};

// Strides show how a view is formed. In the three-dimensional permute, a3 has sizes 4, 2, 3 and
// strides 4, 16, 32, 96; swapping axes 1 and 2 gives sizes 4, 3, 2 and strides 4, 32, 16, 96 over
// the same data. A convolution keeps the signal length 7 with step 1 and gives 7 / 2 = 3 with step
// 2. The transposed mul_mat creates its second operand inside the call, so its Want cannot name it
// and leaves src1 null.
const Case kCases[] = {
    {"add", [](Operands & o) { return std::pair{ggml_v1_add(o.c, o.a, o.b), Want{GGML_V1_OP_ADD, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, {4, 16, 48, 48}, nullptr, 0, o.a, o.b, false}}; }},
    {"add with a gradient", [](Operands & o) { return std::pair{ggml_v1_add(o.c, o.b, o.g), Want{GGML_V1_OP_ADD, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, {4, 16, 48, 48}, nullptr, 0, o.b, o.g, true}}; }},
    {"add in place", [](Operands & o) { return std::pair{ggml_v1_add_inplace(o.c, o.g, o.g), Want{GGML_V1_OP_ADD, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, {4, 16, 48, 48}, o.g, 0, o.g, o.g, false}}; }},
    {"gelu", [](Operands & o) { return std::pair{ggml_v1_gelu(o.c, o.g), Want{GGML_V1_OP_GELU, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, {4, 16, 48, 48}, nullptr, 0, o.g, nullptr, true}}; }},
    {"dup in place", [](Operands & o) { return std::pair{ggml_v1_dup_inplace(o.c, o.a), Want{GGML_V1_OP_DUP, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, {4, 16, 48, 48}, o.a, 0, o.a, nullptr, false}}; }},
    {"sum", [](Operands & o) { return std::pair{ggml_v1_sum(o.c, o.g), Want{GGML_V1_OP_SUM, GGML_V1_TYPE_F32, 1, {1, 1, 1, 1}, {4, 4, 4, 4}, nullptr, 0, o.g, nullptr, true}}; }},
    {"mean", [](Operands & o) { return std::pair{ggml_v1_mean(o.c, o.a), Want{GGML_V1_OP_MEAN, GGML_V1_TYPE_F32, 2, {1, 3, 1, 1}, {4, 4, 12, 12}, nullptr, 0, o.a, nullptr, false}}; }},
    {"repeat onto a larger tensor", [](Operands & o) { return std::pair{ggml_v1_repeat(o.c, o.row, o.a), Want{GGML_V1_OP_REPEAT, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, {4, 16, 48, 48}, nullptr, 0, o.row, o.a, false}}; }},
    {"mul_mat", [](Operands & o) { return std::pair{ggml_v1_mul_mat(o.c, o.m, o.n), Want{GGML_V1_OP_MUL_MAT, GGML_V1_TYPE_F32, 2, {10, 7, 1, 1}, {4, 40, 280, 280}, nullptr, 0, o.m, o.n, false}}; }},
    {"mul_mat by a vector", [](Operands & o) { return std::pair{ggml_v1_mul_mat(o.c, o.m, o.n1), Want{GGML_V1_OP_MUL_MAT, GGML_V1_TYPE_F32, 1, {10, 1, 1, 1}, {4, 40, 40, 40}, nullptr, 0, o.m, o.n1, false}}; }},
    {"mul_mat of a transposed operand", [](Operands & o) { T * t = ggml_v1_transpose(o.c, o.a); return std::pair{ggml_v1_mul_mat(o.c, t, ggml_v1_new_tensor_2d(o.c, GGML_V1_TYPE_F32, 3, 2)), Want{GGML_V1_OP_MUL_MAT, GGML_V1_TYPE_F32, 2, {4, 2, 1, 1}, {4, 16, 32, 32}, nullptr, 0, t, nullptr, false}}; }},
    {"scale is in place", [](Operands & o) { return std::pair{ggml_v1_scale(o.c, o.a, o.s), Want{GGML_V1_OP_SCALE, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, {4, 16, 48, 48}, o.a, 0, o.a, o.s, false}}; }},
    {"scale in place of a tensor with a gradient", [](Operands & o) { return std::pair{ggml_v1_scale_inplace(o.c, o.g, o.s), Want{GGML_V1_OP_SCALE, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, {4, 16, 48, 48}, o.g, 0, o.g, o.s, false}}; }},
    {"cpy writes into b", [](Operands & o) { return std::pair{ggml_v1_cpy(o.c, o.a, o.h), Want{GGML_V1_OP_CPY, GGML_V1_TYPE_F16, 1, {12, 1, 1, 1}, {2, 24, 24, 24}, o.h, 0, o.a, o.h, false}}; }},
    {"reshape to a donor's shape", [](Operands & o) { return std::pair{ggml_v1_reshape(o.c, o.a, o.h), Want{GGML_V1_OP_RESHAPE, GGML_V1_TYPE_F32, 1, {12, 1, 1, 1}, {4, 48, 48, 48}, o.a, 0, o.a, nullptr, false}}; }},
    {"reshape_2d", [](Operands & o) { return std::pair{ggml_v1_reshape_2d(o.c, o.a, 6, 2), Want{GGML_V1_OP_RESHAPE, GGML_V1_TYPE_F32, 2, {6, 2, 1, 1}, {4, 24, 48, 48}, o.a, 0, o.a, nullptr, false}}; }},
    {"reshape_3d", [](Operands & o) { return std::pair{ggml_v1_reshape_3d(o.c, o.a, 2, 3, 2), Want{GGML_V1_OP_RESHAPE, GGML_V1_TYPE_F32, 3, {2, 3, 2, 1}, {4, 8, 24, 48}, o.a, 0, o.a, nullptr, false}}; }},
    {"view_1d", [](Operands & o) { return std::pair{ggml_v1_view_1d(o.c, o.a, 5, 8), Want{GGML_V1_OP_VIEW, GGML_V1_TYPE_F32, 1, {5, 1, 1, 1}, {4, 20, 20, 20}, o.a, 8, o.a, nullptr, false}}; }},
    {"view_2d", [](Operands & o) { return std::pair{ggml_v1_view_2d(o.c, o.wide, 2, 5, 128, 4), Want{GGML_V1_OP_VIEW, GGML_V1_TYPE_F32, 2, {2, 5, 1, 1}, {4, 128, 640, 640}, o.wide, 4, o.wide, nullptr, false}}; }},
    {"permute as a transpose", [](Operands & o) { return std::pair{ggml_v1_permute(o.c, o.a, 1, 0, 2, 3), Want{GGML_V1_OP_PERMUTE, GGML_V1_TYPE_F32, 2, {3, 4, 1, 1}, {16, 4, 48, 48}, o.a, 0, o.a, nullptr, false}}; }},
    {"permute of three dimensions", [](Operands & o) { return std::pair{ggml_v1_permute(o.c, o.a3, 0, 2, 1, 3), Want{GGML_V1_OP_PERMUTE, GGML_V1_TYPE_F32, 3, {4, 3, 2, 1}, {4, 32, 16, 96}, o.a3, 0, o.a3, nullptr, false}}; }},
    {"transpose", [](Operands & o) { return std::pair{ggml_v1_transpose(o.c, o.a), Want{GGML_V1_OP_TRANSPOSE, GGML_V1_TYPE_F32, 2, {3, 4, 1, 1}, {16, 4, 48, 48}, o.a, 0, o.a, nullptr, false}}; }},
    {"get_rows", [](Operands & o) { return std::pair{ggml_v1_get_rows(o.c, o.a, o.idx), Want{GGML_V1_OP_GET_ROWS, GGML_V1_TYPE_F32, 2, {4, 2, 1, 1}, {4, 16, 32, 32}, nullptr, 0, o.a, o.idx, false}}; }},
    {"soft_max is in place", [](Operands & o) { return std::pair{ggml_v1_soft_max(o.c, o.a), Want{GGML_V1_OP_SOFT_MAX, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, {4, 16, 48, 48}, o.a, 0, o.a, nullptr, false}}; }},
    {"norm in place of a tensor with a gradient", [](Operands & o) { return std::pair{ggml_v1_norm_inplace(o.c, o.g), Want{GGML_V1_OP_NORM, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, {4, 16, 48, 48}, o.g, 0, o.g, nullptr, false}}; }},
    {"conv_1d_1s", [](Operands & o) { return std::pair{ggml_v1_conv_1d_1s(o.c, o.kern, o.sig), Want{GGML_V1_OP_CONV_1D_1S, GGML_V1_TYPE_F32, 2, {7, 5, 1, 1}, {4, 28, 140, 140}, nullptr, 0, o.kern, o.sig, false}}; }},
    {"conv_1d_2s", [](Operands & o) { return std::pair{ggml_v1_conv_1d_2s(o.c, o.kern, o.sig), Want{GGML_V1_OP_CONV_1D_2S, GGML_V1_TYPE_F32, 2, {3, 5, 1, 1}, {4, 12, 60, 60}, nullptr, 0, o.kern, o.sig, false}}; }},
    {"flash_ff", [](Operands & o) { return std::pair{ggml_v1_flash_ff(o.c, o.q, o.k, o.k, o.q, o.q), Want{GGML_V1_OP_FLASH_FF, GGML_V1_TYPE_F32, 4, {8, 5, 2, 1}, {4, 32, 160, 320}, nullptr, 0, o.q, o.k, false}}; }},
};

TEST(V1Constructors, Table) {
    for (const Case & tc : kCases) {
        SCOPED_TRACE(tc.what);
        // Fresh operands for every case, so neither the pool space used nor a changed operand
        // carries over to the next one.
        Operands o;
        auto [r, w] = tc.make(o);
        // The checks below dereference the node, so a null result has to end the test here.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->op, w.op);
        EXPECT_EQ(r->type, w.type);
        EXPECT_EQ(r->n_dims, w.n_dims);
        // Copied into vectors so that the contents are compared, not the addresses, and a mismatch
        // prints all four values.
        EXPECT_EQ(std::vector<int>(r->ne, r->ne + 4), std::vector<int>(w.ne, w.ne + 4));
        EXPECT_EQ(std::vector<size_t>(r->nb, r->nb + 4), std::vector<size_t>(w.nb, w.nb + 4));
        if (w.shares != nullptr) {
            // The offset counts bytes, hence the char pointer. The view_1d case starts 8 bytes in,
            // at the third float of a.
            EXPECT_EQ(r->data, static_cast<char *>(w.shares->data) + w.offset);
        } else {
            // A result with its own data has it directly behind its 160-byte tensor struct, in the
            // same pool.
            EXPECT_EQ(static_cast<char *>(r->data), reinterpret_cast<char *>(r) + 160);
        }
        EXPECT_EQ(r->src0, w.src0);
        // The check is skipped only for a MUL_MAT case without a named src1; a null src1 for
        // another operation still has to match a null in the node.
        if (w.src1 != nullptr || w.op != GGML_V1_OP_MUL_MAT) EXPECT_EQ(r->src1, w.src1);
        EXPECT_EQ(r->grad != nullptr, w.grad);
        if (w.grad) {
            // The gradient has the shape of the result, not of the operand: for sum over the 4 x 3
            // tensor g it is a single element.
            EXPECT_EQ(std::vector<int>(r->grad->ne, r->grad->ne + 4), std::vector<int>(w.ne, w.ne + 4));
        }
    }
}

TEST(V1Constructors, ParameterTensors) {
    Operands o;
    alignas(16) static char scratch[4096];
    // Set after the operands are built, so their data stays in the pool and the scratch is still
    // empty when the first node is made.
    ggml_v1_set_scratch(o.c, {0, sizeof scratch, scratch});

    // The mask works on the data of a, and its number, 2, is kept in a one-element tensor. Neither
    // takes scratch space, which the address check on the rope parameters below depends on.
    T * mask = ggml_v1_diag_mask_inf(o.c, o.a, 2);
    EXPECT_EQ(mask->data, o.a->data);
    ASSERT_EQ(mask->src1->type, GGML_V1_TYPE_I32);
    EXPECT_EQ(mask->src1->ne[0], 1);
    EXPECT_EQ(ggml_v1_get_i32_1d(mask->src1, 0), 2);
    EXPECT_EQ(static_cast<char *>(mask->src1->data), reinterpret_cast<char *>(mask->src1) + 160);  // in the pool

    // The three numbers 3, 4 and 1 travel as one I32 tensor in argument order.
    T * rope = ggml_v1_rope(o.c, o.a3, 3, 4, 1);
    EXPECT_EQ(rope->data, o.a3->data);
    ASSERT_EQ(rope->src1->ne[0], 3);
    EXPECT_EQ(rope->src1->data, static_cast<void *>(scratch));  // an ordinary tensor: in the scratch
    const int32_t args[3] = {3, 4, 1};
    EXPECT_EQ(memcmp(rope->src1->data, args, sizeof args), 0);
    // A 32-byte object header precedes a tensor struct. The rope result has no data of its own, so
    // the header of the parameter tensor begins right after its 160 bytes.
    EXPECT_EQ(reinterpret_cast<char *>(rope->src1) - 32, reinterpret_cast<char *>(rope) + 160);  // made after the result

    // The fourth operand goes to opt[0], as src0 and src1 hold only two, and the flag becomes an
    // integer tensor in opt[1].
    T * fa = ggml_v1_flash_attn(o.c, o.q, o.k, o.k, true);
    EXPECT_EQ(fa->n_dims, 4);
    EXPECT_EQ(fa->opt[0], o.k);
    EXPECT_EQ(ggml_v1_get_i32_1d(fa->opt[1], 0), 1);
    // A false flag is stored as 0; the parameter tensor is made in both cases.
    EXPECT_EQ(ggml_v1_get_i32_1d(ggml_v1_flash_attn(o.c, o.q, o.k, o.k, false)->opt[1], 0), 0);
}

TEST(V1Constructors, SameShapeRepeatAndMissingOperands) {
    Operands o;
    const size_t used = ggml_v1_used_mem(o.c);
    // With equal shapes and no gradient there is nothing to repeat: the operand itself comes back
    // and the pool does not grow.
    EXPECT_EQ(ggml_v1_repeat(o.c, o.a, o.b), o.a);
    EXPECT_EQ(ggml_v1_used_mem(o.c), used);
    T * r = ggml_v1_repeat(o.c, o.g, o.b);  // a gradient makes a node even then
    EXPECT_EQ(r->op, GGML_V1_OP_REPEAT);

    // Measured again because the repeat above did add a node. A missing operand must give null
    // without leaving a partly built node in the pool.
    const size_t before = ggml_v1_used_mem(o.c);
    EXPECT_EQ(ggml_v1_add(o.c, nullptr, o.b), nullptr);
    EXPECT_EQ(ggml_v1_scale(o.c, o.a, nullptr), nullptr);
    EXPECT_EQ(ggml_v1_rope(o.c, nullptr, 0, 4, 0), nullptr);
    EXPECT_EQ(ggml_v1_mul_mat(o.c, o.m, nullptr), nullptr);
    EXPECT_EQ(ggml_v1_used_mem(o.c), before);

    // No room for the gradient: no node, the pool message stands.
    Ctx tiny(32 + 160 + 16 + 32 + 160 + 16);
    // The pool has room for two tensors of 32 + 160 + 16 = 208 bytes, the 8 bytes of data being
    // rounded up to 16. This one takes the first half, so the result and its gradient would have
    // to share the second.
    T * x = ggml_v1_new_tensor_1d(tiny, GGML_V1_TYPE_F32, 2);
    // The result gets a gradient as soon as the operand's pointer is set, so pointing x at itself
    // asks for one without spending pool space.
    x->grad = x;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_sqr(tiny, x), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("not enough space in the context's memory pool"),
              std::string::npos);
}

// A call that must end the process, with the failed condition it has to report.
struct Refusal {
    const char * text;
    std::function<void(Operands &)> make;
};

// Operands are chosen to break the named condition: mul_mat of a and m pairs first dimensions 4
// and 64, reshape_2d to 5 x 2 asks for 10 elements where a has 12, and a transposed tensor has a
// first stride of 16 instead of 4. The entries with the text false use fitting shapes, so that the
// gradient is what gets refused. For scale and norm the _inplace forms accept the same tensor g,
// as kCases shows.
const Refusal kRefusals[] = {
    {"ggml_v1_are_same_shape(a, b)", [](Operands & o) { ggml_v1_add(o.c, o.a, o.wide); }},
    {"ggml_v1_can_repeat(a, b)", [](Operands & o) { ggml_v1_repeat(o.c, o.wide, o.a); }},
    {"ggml_v1_can_mul_mat(a, b)", [](Operands & o) { ggml_v1_mul_mat(o.c, o.a, o.m); }},
    {"ggml_v1_is_scalar(b)", [](Operands & o) { ggml_v1_scale(o.c, o.a, o.b); }},
    {"ggml_v1_is_padded_1d(a)", [](Operands & o) { ggml_v1_scale(o.c, ggml_v1_transpose(o.c, o.a), o.s); }},
    {"ggml_v1_nelements(a) == ggml_v1_nelements(b)", [](Operands & o) { ggml_v1_cpy(o.c, o.a, o.s); }},
    {"ggml_v1_is_contiguous(a)", [](Operands & o) { ggml_v1_reshape_2d(o.c, ggml_v1_transpose(o.c, o.a), 6, 2); }},
    {"ggml_v1_is_contiguous(b)", [](Operands & o) { ggml_v1_reshape(o.c, o.a, ggml_v1_transpose(o.c, o.b)); }},
    {"ggml_v1_nelements(a) == ne0*ne1", [](Operands & o) { ggml_v1_reshape_2d(o.c, o.a, 5, 2); }},
    {"ggml_v1_nelements(a) == ne0*ne1*ne2", [](Operands & o) { ggml_v1_reshape_3d(o.c, o.a, 5, 2, 1); }},
    {"axis0 >= 0 && axis0 < GGML_V1_MAX_DIMS", [](Operands & o) { ggml_v1_permute(o.c, o.a, 4, 0, 1, 2); }},
    {"axis1 != axis3", [](Operands & o) { ggml_v1_permute(o.c, o.a, 0, 1, 2, 1); }},
    {"ggml_v1_is_matrix(a) && ggml_v1_is_vector(b) && b->type == GGML_V1_TYPE_I32",
     [](Operands & o) { ggml_v1_get_rows(o.c, o.a, ggml_v1_new_tensor_1d(o.c, GGML_V1_TYPE_F32, 2)); }},
    {"n_past >= 0", [](Operands & o) { ggml_v1_rope(o.c, o.a, -1, 4, 0); }},
    {"a->ne[1] == b->ne[1]", [](Operands & o) { ggml_v1_conv_1d_1s(o.c, o.kern, o.a); }},
    {"ggml_v1_can_mul_mat(k, q)", [](Operands & o) { ggml_v1_flash_attn(o.c, o.q, o.a3, o.k, false); }},
    // Operations without a gradient rule.
    {"false", [](Operands & o) { ggml_v1_norm(o.c, o.g); }},
    {"false", [](Operands & o) { ggml_v1_mean(o.c, o.g); }},
    {"false", [](Operands & o) { ggml_v1_scale(o.c, o.g, o.s); }},
    {"false", [](Operands & o) { ggml_v1_cpy(o.c, o.a, o.g); }},
    {"false", [](Operands & o) { ggml_v1_reshape(o.c, o.a, o.g); }},
    {"false", [](Operands & o) { ggml_v1_reshape_2d(o.c, o.g, 6, 2); }},
    {"false", [](Operands & o) { ggml_v1_view_1d(o.c, o.g, 2, 0); }},
    {"false", [](Operands & o) { ggml_v1_permute(o.c, o.g, 1, 0, 2, 3); }},
    {"false", [](Operands & o) { ggml_v1_transpose(o.c, o.g); }},
    {"false", [](Operands & o) { ggml_v1_get_rows(o.c, o.a, o.with_grad(o.idx)); }},
    {"false", [](Operands & o) { ggml_v1_diag_mask_inf(o.c, o.g, 0); }},
    {"false", [](Operands & o) { ggml_v1_soft_max(o.c, o.g); }},
    {"false", [](Operands & o) { ggml_v1_rope(o.c, o.g, 0, 4, 0); }},
    {"false", [](Operands & o) { ggml_v1_conv_1d_2s(o.c, o.kern, o.with_grad(o.sig)); }},
    {"false", [](Operands & o) { ggml_v1_flash_attn(o.c, o.q, o.k, o.with_grad(o.k), false); }},
};

TEST(V1Constructors, Refusals) {
    for (const Refusal & r : kRefusals) {
        SCOPED_TRACE(r.text);
        // The statement runs in a child process, which is expected to die. Building the operands
        // inside it keeps the parent's state untouched from one entry to the next.
        EXPECT_DEATH(
            {
                Operands o;
                r.make(o);
            },
            report(r.text));
    }
}

TEST(V1Constructors, LabelsAndSymbols) {
    EXPECT_STREQ(lectern::v1::op_label(GGML_V1_OP_NONE), "NONE");
    EXPECT_STREQ(lectern::v1::op_label(GGML_V1_OP_DIAG_MASK_INF), "DIAG_MASK_INF");
    EXPECT_STREQ(lectern::v1::op_label(GGML_V1_OP_FLASH_FF), "FLASH_FF");
    // The escape ends before the x because x is not a hexadecimal digit; a letter from a to f in
    // that place would be read as part of it.
    EXPECT_STREQ(lectern::v1::op_symbol(GGML_V1_OP_SQRT), "\xE2\x88\x9Ax");
    EXPECT_STREQ(lectern::v1::op_symbol(GGML_V1_OP_SUM), "\xCE\xA3x");
    EXPECT_STREQ(lectern::v1::op_symbol(GGML_V1_OP_MEAN), "\xCE\xA3x/n");
    // The symbol itself holds a single backslash, before the > sign; the second one here is only
    // the C++ escape.
    EXPECT_STREQ(lectern::v1::op_symbol(GGML_V1_OP_CPY), "x-\\>y");
    EXPECT_STREQ(lectern::v1::op_symbol(GGML_V1_OP_MUL_MAT), "X*Y");
    EXPECT_STREQ(lectern::v1::op_symbol(GGML_V1_OP_NEG), "-x");
}

}  // namespace
