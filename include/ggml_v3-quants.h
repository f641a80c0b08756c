/* lectern tensor library, third generation: the row functions of the block-quantized formats
 * (reference and activation quantizers, dequantizers, dot products), which fill its type-traits
 * table. Rows of k values are k / (block size) records back to back; a remainder is ignored. */
#ifndef GGML_V3_QUANTS_H
#define GGML_V3_QUANTS_H

#include <stddef.h>
#include <stdint.h>

#include "core/quants/block_records.h"
#include "ggml_v3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The records (block_q4_0 ... block_iq2_xs) and the block sizes (QK4_0 ... QK_K) are the block
 * formats every generation stores, defined once in core/quants/block_records.h. Half-precision
 * fields hold ggml_v3_fp16_t bit patterns. */

/* ---- 32-value types ---- */

GGML_V3_API void ggml_v3_quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q8_1_reference(const float * x, block_q8_1 * y, int k);

/* q4_0 ... q5_1 run their reference quantizer; q8_0 and q8_1 round the scaled values to even. */
GGML_V3_API void ggml_v3_quantize_row_q4_0(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q4_1(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_0(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_1(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q8_0(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q8_1(const float * x, void * y, int k);

GGML_V3_API void ggml_v3_dequantize_row_q4_0(const block_q4_0 * x, float * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q4_1(const block_q4_1 * x, float * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q5_0(const block_q5_0 * x, float * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q5_1(const block_q5_1 * x, float * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q8_0(const block_q8_0 * x, float * y, int k);

/* ---- 256-value types ---- */

GGML_V3_API void ggml_v3_quantize_row_q2_K_reference(const float * x, block_q2_K * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q3_K_reference(const float * x, block_q3_K * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q4_K_reference(const float * x, block_q4_K * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_K_reference(const float * x, block_q5_K * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q6_K_reference(const float * x, block_q6_K * y, int k);

/* The K types run their reference quantizer; q8_K is the activation format of every K and iq2
 * dot product (an all-zero block stores d = 0, zero codes and zero sums). */
GGML_V3_API void ggml_v3_quantize_row_q2_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q3_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q4_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q5_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q6_K(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_q8_K(const float * x, void * y, int k);

/* iq2 data can be read and multiplied but not produced here: these leave y unchanged. */
GGML_V3_API void ggml_v3_quantize_row_iq2_xxs(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_iq2_xs(const float * x, void * y, int k);
GGML_V3_API void ggml_v3_quantize_row_iq2_xxs_reference(const float * x, block_iq2_xxs * y, int k);
GGML_V3_API void ggml_v3_quantize_row_iq2_xs_reference(const float * x, block_iq2_xs * y, int k);

GGML_V3_API void ggml_v3_dequantize_row_q2_K(const block_q2_K * x, float * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q3_K(const block_q3_K * x, float * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q4_K(const block_q4_K * x, float * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q5_K(const block_q5_K * x, float * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_q6_K(const block_q6_K * x, float * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int k);
GGML_V3_API void ggml_v3_dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int k);

/* ---- dot products: one weight row with one row of its activation format, into *s ---- */

GGML_V3_API void ggml_v3_vec_dot_q4_0_q8_0(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_q4_1_q8_1(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_q5_0_q8_0(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_q5_1_q8_1(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_q8_0_q8_0(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_q2_K_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_q3_K_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_q4_K_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_q5_K_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_q6_K_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_iq2_xxs_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_V3_API void ggml_v3_vec_dot_iq2_xs_q8_K(int n, float * s, const void * vx, const void * vy);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V3_QUANTS_H */
