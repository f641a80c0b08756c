// Quantized dot-product tiles for processors with AVX-512 (with VBMI and VNNI): the interface of
// the AVX2 tiles (dot_tiles.h), every result with the bits of the AVX2 tile or row dot product.
// Only where core::cpu::use_avx512() holds.
#pragma once

#include <cstddef>

namespace lectern::core {

// q4_0 x q8_0, R x C weight rows against columns (8 x 1 for matrix-vector products): s[c * ldc + r] = dot(row r, column c), rows at
// vx + r * bx bytes, columns at vy[c]. The _last form fetches no rows ahead.
void vec_dot_q4_0_q8_0_tile_4x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);
void vec_dot_q4_0_q8_0_tile_8x1_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);
void vec_dot_q4_0_q8_0_tile_8x1_last_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                            const void * const * vy);
void vec_dot_q4_0_q8_0_tile_1x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);

// q8_0 x q8_0 in the same shapes.
void vec_dot_q8_0_q8_0_tile_4x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);
void vec_dot_q8_0_q8_0_tile_8x1_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);
void vec_dot_q8_0_q8_0_tile_8x1_last_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                            const void * const * vy);
void vec_dot_q8_0_q8_0_tile_1x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);

// q4_K x q8_K and q6_K x q8_K in the same shapes (their matrix-vector tiles fetch nothing ahead).
void vec_dot_q4_K_q8_K_tile_4x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);
void vec_dot_q4_K_q8_K_tile_8x1_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);
void vec_dot_q4_K_q8_K_tile_1x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);
void vec_dot_q6_K_q8_K_tile_4x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);
void vec_dot_q6_K_q8_K_tile_8x1_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);
void vec_dot_q6_K_q8_K_tile_1x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy);

// Panels for matrix-matrix products: d[c][r] = dot(row r, column c) for r < nr <= 64 and
// c < nc <= 64, rows at vx + r * bx bytes, columns at vy[c]; every result has the bits of the
// tiles above (the columns are rearranged once per panel, in a buffer kept per thread).
// same_rows: the rows are those of this thread's previous panel of the same type, unchanged
// since (the q8_0 panel keeps their widened scales).
void vec_dot_q4_0_q8_0_panel_avx512(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy,
                                    float * const * d, bool same_rows);
void vec_dot_q8_0_q8_0_panel_avx512(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy,
                                    float * const * d, bool same_rows);

}  // namespace lectern::core
