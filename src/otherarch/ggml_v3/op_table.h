// The v3 operation table: one row per operation with what the library knows about it (its name
// and symbol, the phases it runs besides COMPUTE). Readers name their operation and get the column
// at compile time; later columns (task split, work buffer, CPU kernel) join the same rows.
#pragma once

#include <cstddef>

#include "ggml_v3.h"

namespace lectern::v3 {

struct op_row {
    ggml_v3_op op;
    const char * name;    // ggml_v3_op_name
    const char * symbol;  // ggml_v3_op_symbol, as the graph drawing prints it into record labels
    bool init = false;
    bool finalize = false;

    constexpr op_row(ggml_v3_op o, const char * n, const char * s) : op(o), name(n), symbol(s) {}
    constexpr op_row with_init() const { op_row r = *this; r.init = true; return r; }
    constexpr op_row with_finalize() const { op_row r = *this; r.finalize = true; return r; }
};

// The SET and CPY symbols carry a backslash before '>' as stored: the graph drawing prints
// symbols into record labels.
inline constexpr op_row op_table[GGML_V3_OP_COUNT] = {
    op_row(GGML_V3_OP_NONE, "NONE", "none"),
    op_row(GGML_V3_OP_DUP, "DUP", "x"),
    op_row(GGML_V3_OP_ADD, "ADD", "x+y"),
    op_row(GGML_V3_OP_ADD1, "ADD1", "x+y"),
    op_row(GGML_V3_OP_ACC, "ACC", "view(x,nb,offset)+=y->x").with_init(),
    op_row(GGML_V3_OP_SUB, "SUB", "x-y"),
    op_row(GGML_V3_OP_MUL, "MUL", "x*y"),
    op_row(GGML_V3_OP_DIV, "DIV", "x/y"),
    op_row(GGML_V3_OP_SQR, "SQR", "x^2"),
    op_row(GGML_V3_OP_SQRT, "SQRT", "\u221Ax"),
    op_row(GGML_V3_OP_LOG, "LOG", "log(x)"),
    op_row(GGML_V3_OP_SUM, "SUM", "\u03A3x"),
    op_row(GGML_V3_OP_SUM_ROWS, "SUM_ROWS", "\u03A3x_k"),
    op_row(GGML_V3_OP_MEAN, "MEAN", "\u03A3x/n"),
    op_row(GGML_V3_OP_ARGMAX, "ARGMAX", "argmax(x)"),
    op_row(GGML_V3_OP_REPEAT, "REPEAT", "repeat(x)"),
    op_row(GGML_V3_OP_REPEAT_BACK, "REPEAT_BACK", "repeat_back(x)"),
    op_row(GGML_V3_OP_CONCAT, "CONCAT", "concat(x, y)"),
    op_row(GGML_V3_OP_SILU_BACK, "SILU_BACK", "silu_back(x)"),
    op_row(GGML_V3_OP_NORM, "NORM", "norm(x)"),
    op_row(GGML_V3_OP_RMS_NORM, "RMS_NORM", "rms_norm(x)"),
    op_row(GGML_V3_OP_RMS_NORM_BACK, "RMS_NORM_BACK", "rms_norm_back(x)"),
    op_row(GGML_V3_OP_GROUP_NORM, "GROUP_NORM", "group_norm(x)"),
    op_row(GGML_V3_OP_MUL_MAT, "MUL_MAT", "X*Y").with_init(),
    op_row(GGML_V3_OP_MUL_MAT_ID, "MUL_MAT_ID", "X[i]*Y").with_init(),
    op_row(GGML_V3_OP_OUT_PROD, "OUT_PROD", "X*Y").with_init(),
    op_row(GGML_V3_OP_SCALE, "SCALE", "x*v"),
    op_row(GGML_V3_OP_SET, "SET", "y-\\>view(x)").with_init(),
    op_row(GGML_V3_OP_CPY, "CPY", "x-\\>y"),
    op_row(GGML_V3_OP_CONT, "CONT", "cont(x)"),
    op_row(GGML_V3_OP_RESHAPE, "RESHAPE", "reshape(x)"),
    op_row(GGML_V3_OP_VIEW, "VIEW", "view(x)"),
    op_row(GGML_V3_OP_PERMUTE, "PERMUTE", "permute(x)"),
    op_row(GGML_V3_OP_TRANSPOSE, "TRANSPOSE", "transpose(x)"),
    op_row(GGML_V3_OP_GET_ROWS, "GET_ROWS", "get_rows(x)"),
    op_row(GGML_V3_OP_GET_ROWS_BACK, "GET_ROWS_BACK", "get_rows_back(x)").with_init(),
    op_row(GGML_V3_OP_DIAG, "DIAG", "diag(x)"),
    op_row(GGML_V3_OP_DIAG_MASK_INF, "DIAG_MASK_INF", "diag_mask_inf(x)").with_init(),
    op_row(GGML_V3_OP_DIAG_MASK_ZERO, "DIAG_MASK_ZERO", "diag_mask_zero(x)").with_init(),
    op_row(GGML_V3_OP_SOFT_MAX, "SOFT_MAX", "soft_max(x)"),
    op_row(GGML_V3_OP_SOFT_MAX_BACK, "SOFT_MAX_BACK", "soft_max_back(x)"),
    op_row(GGML_V3_OP_ROPE, "ROPE", "rope(x)"),
    op_row(GGML_V3_OP_ROPE_BACK, "ROPE_BACK", "rope_back(x)"),
    op_row(GGML_V3_OP_ALIBI, "ALIBI", "alibi(x)"),
    op_row(GGML_V3_OP_CLAMP, "CLAMP", "clamp(x)"),
    op_row(GGML_V3_OP_CONV_TRANSPOSE_1D, "CONV_TRANSPOSE_1D", "conv_transpose_1d(x)").with_init(),
    op_row(GGML_V3_OP_IM2COL, "IM2COL", "im2col(x)"),
    op_row(GGML_V3_OP_CONV_TRANSPOSE_2D, "CONV_TRANSPOSE_2D", "conv_transpose_2d(x)").with_init(),
    op_row(GGML_V3_OP_POOL_1D, "POOL_1D", "pool_1d(x)"),
    op_row(GGML_V3_OP_POOL_2D, "POOL_2D", "pool_2d(x)"),
    op_row(GGML_V3_OP_UPSCALE, "UPSCALE", "upscale(x)"),
    op_row(GGML_V3_OP_PAD, "PAD", "pad(x)"),
    op_row(GGML_V3_OP_ARGSORT, "ARGSORT", "argsort(x)"),
    op_row(GGML_V3_OP_LEAKY_RELU, "LEAKY_RELU", "leaky_relu(x)"),
    op_row(GGML_V3_OP_FLASH_ATTN, "FLASH_ATTN", "flash_attn(x)"),
    op_row(GGML_V3_OP_FLASH_FF, "FLASH_FF", "flash_ff(x)"),
    op_row(GGML_V3_OP_FLASH_ATTN_BACK, "FLASH_ATTN_BACK", "flash_attn_back(x)").with_init(),
    op_row(GGML_V3_OP_WIN_PART, "WIN_PART", "win_part(x)"),
    op_row(GGML_V3_OP_WIN_UNPART, "WIN_UNPART", "win_unpart(x)"),
    op_row(GGML_V3_OP_GET_REL_POS, "GET_REL_POS", "get_rel_pos(x)"),
    op_row(GGML_V3_OP_ADD_REL_POS, "ADD_REL_POS", "add_rel_pos(x)").with_init(),
    op_row(GGML_V3_OP_UNARY, "UNARY", "unary(x)"),
    op_row(GGML_V3_OP_MAP_UNARY, "MAP_UNARY", "f(x)"),
    op_row(GGML_V3_OP_MAP_BINARY, "MAP_BINARY", "f(x,y)"),
    op_row(GGML_V3_OP_MAP_CUSTOM1_F32, "MAP_CUSTOM1_F32", "custom_f32(x)"),
    op_row(GGML_V3_OP_MAP_CUSTOM2_F32, "MAP_CUSTOM2_F32", "custom_f32(x,y)"),
    op_row(GGML_V3_OP_MAP_CUSTOM3_F32, "MAP_CUSTOM3_F32", "custom_f32(x,y,z)"),
    op_row(GGML_V3_OP_MAP_CUSTOM1, "MAP_CUSTOM1", "custom(x)"),
    op_row(GGML_V3_OP_MAP_CUSTOM2, "MAP_CUSTOM2", "custom(x,y)"),
    op_row(GGML_V3_OP_MAP_CUSTOM3, "MAP_CUSTOM3", "custom(x,y,z)"),
    op_row(GGML_V3_OP_CROSS_ENTROPY_LOSS, "CROSS_ENTROPY_LOSS", "cross_entropy_loss(x,y)").with_init().with_finalize(),
    op_row(GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK, "CROSS_ENTROPY_LOSS_BACK", "cross_entropy_loss_back(x,y)"),
};

struct unary_row {
    ggml_v3_unary_op op;
    const char * name;  // ggml_v3_unary_op_name
};

inline constexpr int kUnaryOpCount = 10;

inline constexpr unary_row unary_table[kUnaryOpCount] = {
    {GGML_V3_UNARY_OP_ABS, "ABS"},   {GGML_V3_UNARY_OP_SGN, "SGN"},   {GGML_V3_UNARY_OP_NEG, "NEG"},
    {GGML_V3_UNARY_OP_STEP, "STEP"}, {GGML_V3_UNARY_OP_TANH, "TANH"}, {GGML_V3_UNARY_OP_ELU, "ELU"},
    {GGML_V3_UNARY_OP_RELU, "RELU"}, {GGML_V3_UNARY_OP_GELU, "GELU"}, {GGML_V3_UNARY_OP_GELU_QUICK, "GELU_QUICK"},
    {GGML_V3_UNARY_OP_SILU, "SILU"},
};

// True when a table has one row per value below count, in order, each naming its own value.
template <typename Row, size_t N>
constexpr bool rows_in_order(const Row (&rows)[N], size_t count) {
    if (N != count) return false;
    for (size_t i = 0; i < N; ++i) {
        if (static_cast<size_t>(rows[i].op) != i) return false;
    }
    return true;
}
static_assert(rows_in_order(op_table, GGML_V3_OP_COUNT), "one row per operation, in enum order");
static_assert(rows_in_order(unary_table, kUnaryOpCount), "one row per unary kind, in enum order");

}  // namespace lectern::v3
