// Quantizers, dequantizers and dot products of the block formats, shared by every tensor-library
// generation. Each generation exports its own names as thin wrappers over these.
#pragma once

#include "core/quants/blocks.h"

namespace lectern::core {

// 32-value types.
void quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int k);
void quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int k);
void quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int k);
void quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int k);
void quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int k);
void quantize_row_q8_1_reference(const float * x, block_q8_1 * y, int k);
void quantize_row_q8_0(const float * x, block_q8_0 * y, int k);  // AVX2, halves to even
void quantize_row_q8_1(const float * x, block_q8_1 * y, int k);  // AVX2, halves to even
// One block of 32 floats to 32 codes with the multiplier 127 / amax, halves to even; returns the
// scale amax / 127 and, when sums is not null, the code sums of values 0 ... 15 and 16 ... 31.
float quantize_block_q8_rne(const float * x, int8_t * codes, int * sums);

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int k);
void dequantize_row_q4_1(const block_q4_1 * x, float * y, int k);
void dequantize_row_q5_0(const block_q5_0 * x, float * y, int k);
void dequantize_row_q5_1(const block_q5_1 * x, float * y, int k);
void dequantize_row_q8_0(const block_q8_0 * x, float * y, int k);

// K types.
void quantize_row_q2_K_reference(const float * x, block_q2_K * y, int k);
void quantize_row_q3_K_reference(const float * x, block_q3_K * y, int k);
void quantize_row_q4_K_reference(const float * x, block_q4_K * y, int k);
void quantize_row_q5_K_reference(const float * x, block_q5_K * y, int k);
void quantize_row_q6_K_reference(const float * x, block_q6_K * y, int k);
void quantize_row_q8_K_reference(const float * x, block_q8_K * y, int k);
void quantize_row_q8_K(const float * x, block_q8_K * y, int k);  // AVX2, identical records

void dequantize_row_q2_K(const block_q2_K * x, float * y, int k);
void dequantize_row_q3_K(const block_q3_K * x, float * y, int k);
void dequantize_row_q4_K(const block_q4_K * x, float * y, int k);
void dequantize_row_q5_K(const block_q5_K * x, float * y, int k);
void dequantize_row_q6_K(const block_q6_K * x, float * y, int k);
void dequantize_row_q8_K(const block_q8_K * x, float * y, int k);

// Dot products of one weight row with one activation row of the weight type's activation format.
void vec_dot_q4_0_q8_0(int n, float * s, const void * vx, const void * vy);
void vec_dot_q4_1_q8_1(int n, float * s, const void * vx, const void * vy);
void vec_dot_q5_0_q8_0(int n, float * s, const void * vx, const void * vy);
void vec_dot_q5_1_q8_1(int n, float * s, const void * vx, const void * vy);
void vec_dot_q8_0_q8_0(int n, float * s, const void * vx, const void * vy);
void vec_dot_q2_K_q8_K(int n, float * s, const void * vx, const void * vy);
void vec_dot_q3_K_q8_K(int n, float * s, const void * vx, const void * vy);
void vec_dot_q4_K_q8_K(int n, float * s, const void * vx, const void * vy);
void vec_dot_q5_K_q8_K(int n, float * s, const void * vx, const void * vy);
void vec_dot_q6_K_q8_K(int n, float * s, const void * vx, const void * vy);

// Several weight rows (at vx + r * bx bytes) against one column vy[0], s[r] with the bits of the
// single dot product; the _last forms fetch nothing ahead.
void vec_dot_q4_K_q8_K_rows4(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy);
void vec_dot_q4_K_q8_K_rows4_last(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy);
void vec_dot_q6_K_q8_K_rows4(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy);
void vec_dot_q6_K_q8_K_rows4_last(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy);

// Four weight rows (at vx + r * bx bytes) or one against four columns vy[c]: s[c * ldc + r] with
// the bits of the single dot product.
void vec_dot_q4_K_q8_K_tile_4x4(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy);
void vec_dot_q4_K_q8_K_tile_1x4(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy);
void vec_dot_q6_K_q8_K_tile_4x4(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy);
void vec_dot_q6_K_q8_K_tile_1x4(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy);

// Panels of many weight rows (at vx + r * bx bytes) against columns vy[c] (AVX2):
// d[c][r] = dot(row r, column c) for r < nr, c < nc, with the bits of the row dot product.
// same_rows: the rows of this thread's previous panel call, unchanged since (their widened
// scales are kept).
void vec_dot_q8_0_q8_0_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy,
                             float * const * d, bool same_rows);
void vec_dot_q4_0_q8_0_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy,
                             float * const * d, bool same_rows);

}  // namespace lectern::core
