// The operation numbering every tensor-library generation from the current one back to v3 shares:
// the same 72 operations in the same order, so shared code names an operation once and each
// generation's wrappers check, at compile time, that their own enumeration agrees.
#pragma once

// X(name) for every operation, in enumeration order.
#define LECTERN_TENSOR_OPS(X)                                                                            \
    X(NONE) X(DUP) X(ADD) X(ADD1) X(ACC) X(SUB) X(MUL) X(DIV) X(SQR) X(SQRT) X(LOG) X(SUM) X(SUM_ROWS)  \
    X(MEAN) X(ARGMAX) X(REPEAT) X(REPEAT_BACK) X(CONCAT) X(SILU_BACK) X(NORM) X(RMS_NORM)                \
    X(RMS_NORM_BACK) X(GROUP_NORM) X(MUL_MAT) X(MUL_MAT_ID) X(OUT_PROD) X(SCALE) X(SET) X(CPY) X(CONT)   \
    X(RESHAPE) X(VIEW) X(PERMUTE) X(TRANSPOSE) X(GET_ROWS) X(GET_ROWS_BACK) X(DIAG) X(DIAG_MASK_INF)     \
    X(DIAG_MASK_ZERO) X(SOFT_MAX) X(SOFT_MAX_BACK) X(ROPE) X(ROPE_BACK) X(ALIBI) X(CLAMP)                \
    X(CONV_TRANSPOSE_1D) X(IM2COL) X(CONV_TRANSPOSE_2D) X(POOL_1D) X(POOL_2D) X(UPSCALE) X(PAD)          \
    X(ARGSORT) X(LEAKY_RELU) X(FLASH_ATTN) X(FLASH_FF) X(FLASH_ATTN_BACK) X(WIN_PART) X(WIN_UNPART)      \
    X(GET_REL_POS) X(ADD_REL_POS) X(UNARY) X(MAP_UNARY) X(MAP_BINARY) X(MAP_CUSTOM1_F32)                 \
    X(MAP_CUSTOM2_F32) X(MAP_CUSTOM3_F32) X(MAP_CUSTOM1) X(MAP_CUSTOM2) X(MAP_CUSTOM3)                   \
    X(CROSS_ENTROPY_LOSS) X(CROSS_ENTROPY_LOSS_BACK)

namespace lectern::core::tensor {

#define LECTERN_OPCODE_ENUMERATOR(name) name,
enum class opcode : int { LECTERN_TENSOR_OPS(LECTERN_OPCODE_ENUMERATOR) COUNT };
#undef LECTERN_OPCODE_ENUMERATOR

}  // namespace lectern::core::tensor

// A generation's wrappers check their own enumeration against it, one line per operation:
//   #define AGREES(name) static_assert((int)GGML_OP_##name == (int)opcode::name, #name);
//   LECTERN_TENSOR_OPS(AGREES)
