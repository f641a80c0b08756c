// The operation catalogue: names, symbols, op_params packing, predicates, set_param.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ggml.h"
#include "ggml/ggml-impl.h"

// The expected strings are indexed by enum value, so an operation that is inserted, removed or
// moved shows up as a mismatch from that point on.
TEST(Catalogue, OpNamesAndSymbolsByteForByte) {
    // The array is sized by the enum: a surplus name does not compile, and a missing one leaves a
    // null entry that fails the comparison.
    const char * names[GGML_OP_COUNT] = {
        "NONE", "DUP", "ADD", "ADD1", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT", "LOG", "SUM", "SUM_ROWS", "MEAN",
        "ARGMAX", "REPEAT", "REPEAT_BACK", "CONCAT", "SILU_BACK", "NORM", "RMS_NORM", "RMS_NORM_BACK",
        "GROUP_NORM", "MUL_MAT", "MUL_MAT_ID", "OUT_PROD", "SCALE", "SET", "CPY", "CONT", "RESHAPE", "VIEW",
        "PERMUTE", "TRANSPOSE", "GET_ROWS", "GET_ROWS_BACK", "DIAG", "DIAG_MASK_INF", "DIAG_MASK_ZERO",
        "SOFT_MAX", "SOFT_MAX_BACK", "ROPE", "ROPE_BACK", "ALIBI", "CLAMP", "CONV_TRANSPOSE_1D", "IM2COL",
        "CONV_TRANSPOSE_2D", "POOL_1D", "POOL_2D", "UPSCALE", "PAD", "ARGSORT", "LEAKY_RELU", "FLASH_ATTN",
        "FLASH_FF", "FLASH_ATTN_BACK", "WIN_PART", "WIN_UNPART", "GET_REL_POS", "ADD_REL_POS", "UNARY",
        "MAP_UNARY", "MAP_BINARY", "MAP_CUSTOM1_F32", "MAP_CUSTOM2_F32", "MAP_CUSTOM3_F32", "MAP_CUSTOM1",
        "MAP_CUSTOM2", "MAP_CUSTOM3", "CROSS_ENTROPY_LOSS", "CROSS_ENTROPY_LOSS_BACK",
    };
    for (int i = 0; i < GGML_OP_COUNT; ++i) EXPECT_STREQ(ggml_op_name((ggml_op) i), names[i]) << i;
    // Pins the numbers themselves, since the loop above sees only names. With the last operation
    // at 71 there are 72 in all.
    EXPECT_EQ(GGML_OP_UNARY, 61);
    EXPECT_EQ(GGML_OP_CROSS_ENTROPY_LOSS_BACK, 71);

    // the symbol table as stored: UTF-8 for the root and sums, one backslash in SET and CPY
    const char * symbols[GGML_OP_COUNT] = {
        "none", "x", "x+y", "x+y", "view(x,nb,offset)+=y->x", "x-y", "x*y", "x/y", "x^2", "\xE2\x88\x9Ax",
        "log(x)", "\xCE\xA3x", "\xCE\xA3x_k", "\xCE\xA3x/n", "argmax(x)", "repeat(x)", "repeat_back(x)",
        "concat(x, y)", "silu_back(x)", "norm(x)", "rms_norm(x)", "rms_norm_back(x)", "group_norm(x)", "X*Y",
        "X[i]*Y", "X*Y", "x*v", "y-\\>view(x)", "x-\\>y", "cont(x)", "reshape(x)", "view(x)", "permute(x)",
        "transpose(x)", "get_rows(x)", "get_rows_back(x)", "diag(x)", "diag_mask_inf(x)", "diag_mask_zero(x)",
        "soft_max(x)", "soft_max_back(x)", "rope(x)", "rope_back(x)", "alibi(x)", "clamp(x)",
        "conv_transpose_1d(x)", "im2col(x)", "conv_transpose_2d(x)", "pool_1d(x)", "pool_2d(x)", "upscale(x)",
        "pad(x)", "argsort(x)", "leaky_relu(x)", "flash_attn(x)", "flash_ff(x)", "flash_attn_back(x)",
        "win_part(x)", "win_unpart(x)", "get_rel_pos(x)", "add_rel_pos(x)", "unary(x)", "f(x)", "f(x,y)",
        "custom_f32(x)", "custom_f32(x,y)", "custom_f32(x,y,z)", "custom(x)", "custom(x,y)", "custom(x,y,z)",
        "cross_entropy_loss(x,y)", "cross_entropy_loss_back(x,y)",
    };
    for (int i = 0; i < GGML_OP_COUNT; ++i) EXPECT_STREQ(ggml_op_symbol((ggml_op) i), symbols[i]) << i;
    // The five bytes are x, -, one backslash, > and y; the doubled backslash in the source is only
    // C++ escaping.
    EXPECT_EQ(strlen(ggml_op_symbol(GGML_OP_CPY)), 5u);
    // The root sign takes three bytes in UTF-8 and the x one.
    EXPECT_EQ(strlen(ggml_op_symbol(GGML_OP_SQRT)), 4u);

    const char * unary[] = {"ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "GELU", "GELU_QUICK", "SILU",
                            "HARDSWISH", "HARDSIGMOID"};
    for (int i = 0; i < GGML_UNARY_OP_COUNT; ++i) EXPECT_STREQ(ggml_unary_op_name((ggml_unary_op) i), unary[i]);
}

// The slots are 32-bit signed integers, and each wider or differently typed value is checked both
// through its accessor and in the raw slots. The steps share one tensor, so later writes may
// replace earlier ones.
TEST(Catalogue, OpParamsPacking) {
    ggml_tensor t{};
    // A 64-bit value takes two slots with the low half first: 2^32 + 8 is stored as 8 and then 1.
    ggml_set_op_params_u64(&t, 0, (1ull << 32) + 8);
    EXPECT_EQ(t.op_params[0], 8);
    EXPECT_EQ(t.op_params[1], 1);
    EXPECT_EQ(ggml_get_op_params_u64(&t, 0), (1ull << 32) + 8);
    // Both halves have their top bit set, so the signed slots read INT32_MIN and -1, and the
    // getter must still rebuild the same 64 bits.
    ggml_set_op_params_u64(&t, 2, 0xFFFFFFFF80000000ull);
    EXPECT_EQ(t.op_params[2], INT32_MIN);
    EXPECT_EQ(t.op_params[3], -1);
    EXPECT_EQ(ggml_get_op_params_u64(&t, 2), 0xFFFFFFFF80000000ull);

    ggml_set_op_params_f32(&t, 5, -1.5f);
    float f;
    // Copying the raw bytes shows that the float is stored as its bit pattern and not converted to
    // an integer.
    memcpy(&f, &t.op_params[5], 4);
    EXPECT_EQ(f, -1.5f);
    EXPECT_EQ(ggml_get_op_params_f32(&t, 5), -1.5f);

    int dummy;
    // With 64-bit pointers this fills slots 14 and 15, the last two. It is read back before slot
    // 15 is overwritten at the end of the test.
    ggml_set_op_params_ptr(&t, 14, &dummy);
    EXPECT_EQ(ggml_get_op_params_ptr(&t, 14), &dummy);

    // Starting from all ones shows that the setter replaces the whole slot: writing a single byte
    // would leave the upper bits set and the slot would not equal 1.
    t.op_params[12] = -1;
    ggml_set_op_params_bool(&t, 12, true);
    EXPECT_EQ(t.op_params[12], 1);
    EXPECT_TRUE(ggml_get_op_params_bool(&t, 12));

    const int32_t p[3] = {4, 5, 6};
    // The size is in bytes, here 12, which covers slots 0 to 2.
    ggml_set_op_params(&t, p, sizeof p);
    EXPECT_EQ(ggml_get_op_params_i32(&t, 2), 6);
    ggml_set_op_params_i32(&t, 15, 9);
    EXPECT_EQ(t.op_params[15], 9);
}

TEST(CatalogueDeath, OpParamsBounds) {
    ggml_tensor t{};
    // One byte more than the 64 bytes that sixteen 32-bit slots hold.
    char big[65] = {};
    EXPECT_DEATH(ggml_set_op_params(&t, big, sizeof big), "params_size <= GGML_MAX_OP_PARAMS");
}

TEST(Catalogue, PredicatesAndDesc) {
    // The last field turns off data allocation. The predicates read only shapes and strides, so
    // the tensors need no data.
    ggml_context * ctx = ggml_init({1 << 16, nullptr, true});
    ggml_tensor * a = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 1, 2, 1);
    ggml_tensor * b = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 3, 4, 5);
    ggml_tensor * c = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 3, 4, 5);
    // Each dimension of b is a multiple of the one in a: 8 of 4, 3 of 1, 4 of 2 and 5 of 1. The
    // reverse fails at once because 4 is not a multiple of 8.
    EXPECT_TRUE(ggml_can_repeat(a, b));
    EXPECT_FALSE(ggml_can_repeat(b, a));
    // Repeating rows also needs equal row lengths: a has 4, b has 8 and c has 4.
    EXPECT_FALSE(ggml_can_repeat_rows(a, b));
    EXPECT_TRUE(ggml_can_repeat_rows(a, c));
    // A matrix product needs equal first dimensions, and the outer dimensions of the second
    // operand must be multiples of those of the first.
    EXPECT_TRUE(ggml_can_mul_mat(a, c));
    EXPECT_FALSE(ggml_can_mul_mat(a, b));
    ggml_tensor * d = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 7, 3, 2, 1);
    // An outer product matches the second dimension instead: 3 in both d and c, but 1 in a.
    EXPECT_TRUE(ggml_can_out_prod(d, c));
    EXPECT_FALSE(ggml_can_out_prod(a, c));
    EXPECT_TRUE(ggml_is_padded_1d(c));

    a->op = GGML_OP_UNARY;
    a->op_params[0] = GGML_UNARY_OP_RELU;
    EXPECT_STREQ(ggml_op_desc(a), "RELU");
    EXPECT_EQ(ggml_get_unary_op(a), GGML_UNARY_OP_RELU);
    a->op = GGML_OP_ADD;
    // Slot 0 still holds the RELU kind, so this shows that the description goes by op and ignores
    // leftover parameters.
    EXPECT_STREQ(ggml_op_desc(a), "ADD");
    EXPECT_DEATH(ggml_get_unary_op(a), "GGML_ASSERT: ggml:[0-9]+: tensor->op == GGML_OP_UNARY");
    ggml_free(ctx);
}

TEST(Catalogue, SetParamAttachesNamedGradient) {
    // Data allocation is on here, so the 64 KB must hold the parameter and its gradient, headers
    // and data included.
    ggml_context * ctx = ggml_init({1 << 16, nullptr, false});
    // The name has to be set before ggml_set_param, because the gradient's name is built from it
    // at that moment.
    ggml_tensor * w = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2), "w");
    ggml_set_param(ctx, w);
    EXPECT_TRUE(w->is_param);
    ASSERT_NE(w->grad, nullptr);
    EXPECT_STREQ(w->grad->name, "w (grad)");
    EXPECT_TRUE(ggml_are_same_shape(w, w->grad));
    EXPECT_EQ(w->grad->type, GGML_TYPE_F32);
    EXPECT_EQ(w->grad->op, GGML_OP_NONE);
    // The first call left a gradient in place, and a second one is refused rather than replacing
    // it.
    EXPECT_DEATH(ggml_set_param(ctx, w), "GGML_ASSERT: ggml:[0-9]+: tensor->grad == NULL");
    ggml_free(ctx);
}

TEST(Catalogue, PhaseTablesAfterInit) {
    // The context itself is not needed and is freed at once; the tables are read only after this
    // ggml_init call.
    ggml_free(ggml_init({16, nullptr, true}));
    int n_init = 0;
    for (int i = 0; i < GGML_OP_COUNT; ++i) {
        n_init += GGML_OP_HAS_INIT[i];
        EXPECT_EQ(GGML_OP_HAS_FINALIZE[i], i == GGML_OP_CROSS_ENTROPY_LOSS) << i;
    }
    // Together with the thirteen operations listed below, this count makes the check exact: if
    // each of them has an init phase, no other operation can.
    EXPECT_EQ(n_init, 13);
    for (ggml_op op : {GGML_OP_ACC, GGML_OP_MUL_MAT, GGML_OP_MUL_MAT_ID, GGML_OP_OUT_PROD, GGML_OP_SET,
                       GGML_OP_GET_ROWS_BACK, GGML_OP_DIAG_MASK_INF, GGML_OP_DIAG_MASK_ZERO, GGML_OP_CONV_TRANSPOSE_1D,
                       GGML_OP_CONV_TRANSPOSE_2D, GGML_OP_FLASH_ATTN_BACK, GGML_OP_ADD_REL_POS,
                       GGML_OP_CROSS_ENTROPY_LOSS})
        EXPECT_TRUE(GGML_OP_HAS_INIT[op]) << op;
}
