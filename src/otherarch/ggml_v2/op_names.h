// Labels and symbols of the 50 v2 operations, indexed by the operation id: the operation table
// names its rows with them, and the graph listing and the Graphviz dump print them.
#pragma once

#include "ggml_v2.h"

namespace lectern::v2 {


inline constexpr const char * op_label[GGML_V2_OP_COUNT] = {
    "NONE", "DUP", "ADD", "ADD1", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT", "LOG", "SUM", "SUM_ROWS", "MEAN",
    "REPEAT", "ABS", "SGN", "NEG", "STEP", "RELU", "GELU", "SILU", "SILU_BACK", "NORM", "RMS_NORM",
    "RMS_NORM_BACK", "MUL_MAT", "SCALE", "SET", "CPY", "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE",
    "GET_ROWS", "GET_ROWS_BACK", "DIAG", "DIAG_MASK_INF", "DIAG_MASK_ZERO", "SOFT_MAX", "ROPE", "ROPE_BACK",
    "ALIBI", "CONV_1D_1S", "CONV_1D_2S", "FLASH_ATTN", "FLASH_FF", "MAP_UNARY", "MAP_BINARY",
};

inline constexpr const char * op_symbol[GGML_V2_OP_COUNT] = {
    "none",
    "x",
    "x+y",
    "x+y",
    "view(x,nb,offset)+=y->x",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "\xE2\x88\x9Ax",  // square root sign
    "log(x)",
    "\xCE\xA3x",  // capital sigma
    "\xCE\xA3x_k",
    "\xCE\xA3x/n",
    "repeat(x)",
    "abs(x)",
    "sgn(x)",
    "-x",
    "step(x)",
    "relu(x)",
    "gelu(x)",
    "silu(x)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",
    "X*Y",
    "x*v",
    "y-\\>view(x)",
    "x-\\>y",
    "cont(x)",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "get_rows_back(x)",
    "diag(x)",
    "diag_mask_inf(x)",
    "diag_mask_zero(x)",
    "soft_max(x)",
    "rope(x)",
    "rope_back(x)",
    "alibi(x)",
    "conv_1d_1s(x)",
    "conv_1d_2s(x)",
    "flash_attn(x)",
    "flash_ff(x)",
    "f(x)",
    "f(x,y)",
};

}  // namespace lectern::v2
