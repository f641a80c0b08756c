// Panels of f32 and f16 dot products for the matrix-matrix products: every result of a panel
// has the bits of dot_f32 / dot_f16 on its row and column (the same 32 lanes, each a chain of
// fused multiply-adds in index order, the same reduction, the same tail), only computed many at
// a time. Blocks of the shared dimension go through a register-blocked kernel over panels of
// rows and columns (half precision widened to f32 first, once per block), the lanes kept
// between blocks.
#pragma once

#include <cstddef>

namespace lectern::vec {

// The largest panel: rows (weights) by columns (activations).
constexpr int kPanelRows = 64;
constexpr int kPanelCols = 64;

// d[c][r] = dot(row r, column c) for r < nr <= kPanelRows and c < nc <= kPanelCols; rows at
// x + r * bx bytes, column c at y[c]. same_rows: the rows are those of this thread's previous
// panel, unchanged since, whose copies are still at hand. Only where
// core::cpu::use_avx512() holds.
void dot_panel_f32_avx512(int n, int nr, int nc, const void * x, size_t bx, const void * const * y, float * const * d,
                          bool same_rows);
void dot_panel_f16_avx512(int n, int nr, int nc, const void * x, size_t bx, const void * const * y, float * const * d,
                          bool same_rows);

// The same panels on AVX2 (where the AVX-512 ones are not in use), same bits, of up to
// kPanelRowsAvx2 rows: their columns are rearranged once for that many rows.
constexpr int kPanelRowsAvx2 = 256;
// Rows shorter than this (a head's keys) are neither rearranged nor copied: their results go
// eight at a time, any number of columns, so the panel serves shares of a few columns too.
constexpr int kPanelShortRowsAvx2 = 128;
void dot_panel_f32_avx2(int n, int nr, int nc, const void * x, size_t bx, const void * const * y, float * const * d,
                        bool same_rows);
void dot_panel_f16_avx2(int n, int nr, int nc, const void * x, size_t bx, const void * const * y, float * const * d,
                        bool same_rows);

// A product's columns rearranged once for all its AVX2 panels, in place of once per panel: the
// floats the layout of nc columns of n values takes (0 when n < 32), and columns [c0, c0 +
// count) of it written from y[0 .. count) (c0 a multiple of kPanelColsAvx2; half: y in half
// precision, widened). Panels over such columns take up to kPanelColsAvx2 columns from c0 (a
// multiple of it) on; y still gives the columns themselves, read for the values past the last
// 32. The results' bits are those of dot_panel_f32_avx2 / dot_panel_f16_avx2.
constexpr int kPanelColsAvx2 = kPanelCols;
size_t ready_cols_floats_avx2(int n, int nc);
void ready_cols_avx2(bool half, int n, int nc, int c0, int count, const void * const * y, float * cols);
void dot_panel_f32_avx2_ready(int n, int nr, int nc, const void * x, size_t bx, const void * const * y,
                              float * const * d, bool same_rows, const float * cols, int cols_n, int c0);
void dot_panel_f16_avx2_ready(int n, int nr, int nc, const void * x, size_t bx, const void * const * y,
                              float * const * d, bool same_rows, const float * cols, int cols_n, int c0);

// d[c][r] = the vector part of result (r, c), red[c * ldr + r] (over the first np = n & ~31
// values), plus the unfused products of the values past np, as dot_f32 (half false) or dot_f16
// (half true) adds them.
void finish_panel_tail(bool half, int n, int np, int nr, int nc, const float * red, int ldr, const void * x,
                       size_t bx, const void * const * y, float * const * d);

}  // namespace lectern::vec
