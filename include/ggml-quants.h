/* lectern tensor library: block-quantized formats, their quantizers, dequantizers and dot products. */
#ifndef GGML_QUANTS_H
#define GGML_QUANTS_H

#include <stddef.h>
#include <stdint.h>

#include "core/quants/block_records.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- block records ---- */

/* The records (block_q4_0 ... block_iq2_xs) and the block sizes (QK4_0 ... QK_K) are the shared
 * block formats of every tensor-library generation: defined once, in core/quants/block_records.h
 * (reached through the include root of the shared code). Half-precision fields are ggml_fp16_t
 * bit patterns. */
#define GGML_QUANT_RECORD LECTERN_BLOCK_RECORD

/* ---- 32-value quantizers and dequantizers ---- */

GGML_API void quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int k);
GGML_API void quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int k);
GGML_API void quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int k);
GGML_API void quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int k);
GGML_API void quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int k);
GGML_API void quantize_row_q8_1_reference(const float * x, block_q8_1 * y, int k);

GGML_API void quantize_row_q4_0(const float * x, void * y, int k);
GGML_API void quantize_row_q4_1(const float * x, void * y, int k);
GGML_API void quantize_row_q5_0(const float * x, void * y, int k);
GGML_API void quantize_row_q5_1(const float * x, void * y, int k);
GGML_API void quantize_row_q8_0(const float * x, void * y, int k);
GGML_API void quantize_row_q8_1(const float * x, void * y, int k);

GGML_API void dequantize_row_q4_0(const block_q4_0 * x, float * y, int k);
GGML_API void dequantize_row_q4_1(const block_q4_1 * x, float * y, int k);
GGML_API void dequantize_row_q5_0(const block_q5_0 * x, float * y, int k);
GGML_API void dequantize_row_q5_1(const block_q5_1 * x, float * y, int k);
GGML_API void dequantize_row_q8_0(const block_q8_0 * x, float * y, int k);

/* ---- K-type quantizers and dequantizers ---- */

GGML_API void quantize_row_q2_K_reference(const float * x, block_q2_K * y, int k);
GGML_API void quantize_row_q3_K_reference(const float * x, block_q3_K * y, int k);
GGML_API void quantize_row_q4_K_reference(const float * x, block_q4_K * y, int k);
GGML_API void quantize_row_q5_K_reference(const float * x, block_q5_K * y, int k);
GGML_API void quantize_row_q6_K_reference(const float * x, block_q6_K * y, int k);
GGML_API void quantize_row_q8_K_reference(const float * x, block_q8_K * y, int k);

GGML_API void quantize_row_q2_K(const float * x, void * y, int k);
GGML_API void quantize_row_q3_K(const float * x, void * y, int k);
GGML_API void quantize_row_q4_K(const float * x, void * y, int k);
GGML_API void quantize_row_q5_K(const float * x, void * y, int k);
GGML_API void quantize_row_q6_K(const float * x, void * y, int k);
GGML_API void quantize_row_q8_K(const float * x, void * y, int k);

GGML_API void dequantize_row_q2_K(const block_q2_K * x, float * y, int k);
GGML_API void dequantize_row_q3_K(const block_q3_K * x, float * y, int k);
GGML_API void dequantize_row_q4_K(const block_q4_K * x, float * y, int k);
GGML_API void dequantize_row_q5_K(const block_q5_K * x, float * y, int k);
GGML_API void dequantize_row_q6_K(const block_q6_K * x, float * y, int k);
GGML_API void dequantize_row_q8_K(const block_q8_K * x, float * y, int k);

/* Older histogram-style entries: n values quantized k at a time; hist is never touched. */
GGML_API size_t ggml_quantize_q2_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q3_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q4_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q5_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q6_K(const float * src, void * dst, int n, int k, int64_t * hist);

/* Model-file entries: nrows rows of n_per_row values, row by row; with quant_weights (n_per_row
 * floats, one per column) the importance-weighted row quantizers run instead. hist is never
 * touched. Returns nrows times the row size. */
GGML_API size_t quantize_q2_K(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                              const float * quant_weights);
GGML_API size_t quantize_q3_K(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                              const float * quant_weights);
GGML_API size_t quantize_q4_K(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                              const float * quant_weights);
GGML_API size_t quantize_q5_K(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                              const float * quant_weights);
GGML_API size_t quantize_q6_K(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                              const float * quant_weights);

/* ---- importance-weighted row quantizers ---- */

GGML_API void quantize_row_q2_K_weighted(const float * src, block_q2_K * dst, int n_per_row, const float * quant_weights);
GGML_API void quantize_row_q3_K_weighted(const float * src, block_q3_K * dst, int n_per_row, const float * quant_weights);
GGML_API void quantize_row_q4_K_weighted(const float * src, block_q4_K * dst, int n_per_row, const float * quant_weights);
GGML_API void quantize_row_q5_K_weighted(const float * src, block_q5_K * dst, int n_per_row, const float * quant_weights);
GGML_API void quantize_row_q6_K_weighted(const float * src, block_q6_K * dst, int n_per_row, const float * quant_weights);
GGML_API void quantize_row_q4_0_weighted(const float * src, block_q4_0 * dst, int n_per_row, const float * quant_weights);
GGML_API void quantize_row_q4_1_weighted(const float * src, block_q4_1 * dst, int n_per_row, const float * quant_weights);
GGML_API void quantize_row_q5_0_weighted(const float * src, block_q5_0 * dst, int n_per_row, const float * quant_weights);
GGML_API void quantize_row_q5_1_weighted(const float * src, block_q5_1 * dst, int n_per_row, const float * quant_weights);

/* Model-file entries of the 32-value types: without quant_weights the histogram quantizers run
 * (hist may be null), with them the weighted row routines (hist untouched). Returns nrows times
 * the row size. */
GGML_API size_t quantize_q4_0(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                              const float * quant_weights);
GGML_API size_t quantize_q4_1(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                              const float * quant_weights);
GGML_API size_t quantize_q5_0(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                              const float * quant_weights);
GGML_API size_t quantize_q5_1(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                              const float * quant_weights);

/* Lattice types: importance weights are required and the tables must have been built by
 * ggml_quantize_init. n_per_row is a multiple of 256; hist is not used. */
GGML_API void quantize_row_iq2_xxs_weighted(const float * src, block_iq2_xxs * dst, int n, const float * quant_weights);
GGML_API void quantize_row_iq2_xs_weighted(const float * src, block_iq2_xs * dst, int n, const float * quant_weights);
GGML_API size_t quantize_iq2_xxs(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                                 const float * quant_weights);
GGML_API size_t quantize_iq2_xs(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist,
                                const float * quant_weights);

/* ---- dot products ---- */

GGML_API void ggml_vec_dot_q4_0_q8_0(int n, float * s, const void * vx, const void * vy);
GGML_API void ggml_vec_dot_q4_1_q8_1(int n, float * s, const void * vx, const void * vy);
GGML_API void ggml_vec_dot_q5_0_q8_0(int n, float * s, const void * vx, const void * vy);
GGML_API void ggml_vec_dot_q5_1_q8_1(int n, float * s, const void * vx, const void * vy);
GGML_API void ggml_vec_dot_q8_0_q8_0(int n, float * s, const void * vx, const void * vy);
GGML_API void ggml_vec_dot_q2_K_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_API void ggml_vec_dot_q3_K_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_API void ggml_vec_dot_q4_K_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_API void ggml_vec_dot_q5_K_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_API void ggml_vec_dot_q6_K_q8_K(int n, float * s, const void * vx, const void * vy);

/* ---- two-bit lattice formats ---- */

GGML_API void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int k);
GGML_API void dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int k);
GGML_API void ggml_vec_dot_iq2_xxs_q8_K(int n, float * s, const void * vx, const void * vy);
GGML_API void ggml_vec_dot_iq2_xs_q8_K(int n, float * s, const void * vx, const void * vy);

#ifdef __cplusplus
}
#endif

#endif /* GGML_QUANTS_H */
