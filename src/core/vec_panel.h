// Panels of f32 and f16 dot products for the matrix-matrix products on processors with AVX-512:
// every result of a panel has the bits of dot_f32 / dot_f16 on its row and column (the same
// 32 lanes, each a chain of fused multiply-adds in index order, the same reduction, the same
// tail), only computed many at a time. Blocks of the shared dimension go through a
// register-blocked kernel over panels of rows and columns (half precision widened into f32
// panels first, once per block), the lanes kept between blocks.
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

}  // namespace lectern::vec
