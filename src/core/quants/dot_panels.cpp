// Panels of quantized weight rows against many activation columns (prompt processing) for AVX2:
// d[c][r] = dot(row r, column c), each result with the bits of the type's row dot product.
//
// In the tiles every block's two half-precision scales are widened again for every few products,
// and a tile's operands come from the second-level cache; here each row's scales are widened once
// per panel and each column's once per panel, the kernels read them as single floats broadcast
// from memory, and the loop keeps a few rows in the first-level cache while the panel's columns
// stream past them. The products and their order per result are the row dot product's: per
// block the exact lane sums, one fused multiply-add by the product of the two scales, the lanes
// reduced by hsum_float_8 at the end.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/quants/blocks.h"
#include "core/quants/dot_tiles.h"
#include "core/quants/quants.h"
#include "core/quants/simd.h"

namespace lectern::core {

namespace {

// Per-thread scratch of a panel: the rows' and the columns' widened scales.
struct panel_scratch {
    std::vector<float> rows, cols;
};

panel_scratch & scratch() {
    static thread_local panel_scratch s;
    return s;
}

// The scales of nb blocks at a stride of `stride` bytes, widened into out.
inline void widen_scales(const void * first_scale, size_t stride, int nb, float * out) {
    const char * p = static_cast<const char *>(first_scale);
    for (int i = 0; i < nb; ++i) out[i] = _cvtsh_ss(simd::half_bits(p + size_t(i) * stride));
}

// ---- q8_0 x q8_0 ----

// The products of the two scales of kGroup blocks at a time, one multiplication for all of them;
// the kernels broadcast each from memory into its multiply-add. The scale buffers are padded to
// whole groups.
constexpr int kGroup = 8;

inline int padded_blocks(int nb) { return (nb + kGroup - 1) / kGroup * kGroup; }

// R rows against C columns over all nb blocks; row r's widened scales at xs + r * nbp, column
// c's at ys[c] (nbp: nb padded to whole groups). Per block and row: its codes and their
// magnitudes; per product the activation codes with the row's signs, their exact pair sums, the
// lanes of four, one multiply-add by the product of the scales. The activation codes stay in
// registers for the rows.
template <int R, int C>
void q8_0_kernel(int nb, const block_q8_0 * const * x, const float * xs, const block_q8_0 * const * y,
                 const float * const * ys, float * const * d, int r0) {
    const size_t nbp = static_cast<size_t>(padded_blocks(nb));
    __m256 acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
    }
    const __m256i ones = _mm256_set1_epi16(1);
    alignas(32) float dd[R][C][kGroup];
    for (int i0 = 0; i0 < nb; i0 += kGroup) {
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256 fx = _mm256_loadu_ps(xs + r * nbp + i0);
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) _mm256_store_ps(dd[r][c], _mm256_mul_ps(fx, _mm256_loadu_ps(ys[c] + i0)));
        }
        const int n = nb - i0 < kGroup ? nb - i0 : kGroup;
#pragma GCC unroll 1
        for (int j = 0; j < n; ++j) {
            const int i = i0 + j;
            __m256i qy[C];
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) qy[c] = simd::loadu256(y[c][i].codes);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const __m256i qx = simd::loadu256(x[r][i].codes);
                const __m256i ax = _mm256_sign_epi8(qx, qx);
#pragma GCC unroll 8
                for (int c = 0; c < C; ++c) {
                    const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(ax, _mm256_sign_epi8(qy[c], qx)), ones);
                    acc[r][c] = _mm256_fmadd_ps(_mm256_broadcast_ss(&dd[r][c][j]), _mm256_cvtepi32_ps(p), acc[r][c]);
                }
            }
        }
    }
    // Unrolled, so that the sums stay in registers throughout.
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) d[c][r0 + r] = simd::hsum_float_8(acc[r][c]);
    }
}

typedef void (*q8_0_kernel_t)(int, const block_q8_0 * const *, const float *, const block_q8_0 * const *,
                              const float * const *, float * const *, int);

constexpr int kQ8Rows = 4;
constexpr int kQ8Cols = 2;

q8_0_kernel_t q8_0_kernel_for(int r, int c) {
    static const q8_0_kernel_t t[kQ8Rows][kQ8Cols] = {{q8_0_kernel<1, 1>, q8_0_kernel<1, 2>},
                                                      {q8_0_kernel<2, 1>, q8_0_kernel<2, 2>},
                                                      {q8_0_kernel<3, 1>, q8_0_kernel<3, 2>},
                                                      {q8_0_kernel<4, 1>, q8_0_kernel<4, 2>}};
    return t[r - 1][c - 1];
}

}  // namespace

void vec_dot_q8_0_q8_0_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy,
                             float * const * d, bool same_rows) {
    if (nr <= 0 || nc <= 0) return;
    const int nb = n / QK8_0;
    const size_t nbp = static_cast<size_t>(padded_blocks(nb));
    panel_scratch & s = scratch();
    if (!same_rows || s.rows.size() < size_t(nr) * nbp) {
        // Zeros past the last block: the padding's products are never read.
        s.rows.assign(size_t(nr) * nbp, 0.0f);
        for (int r = 0; r < nr; ++r) {
            const block_q8_0 * row = reinterpret_cast<const block_q8_0 *>(static_cast<const char *>(vx) + r * bx);
            widen_scales(&row[0].scale, sizeof(block_q8_0), nb, s.rows.data() + size_t(r) * nbp);
        }
    }
    s.cols.assign(size_t(nc) * nbp, 0.0f);
    for (int c = 0; c < nc; ++c) {
        widen_scales(&static_cast<const block_q8_0 *>(vy[c])[0].scale, sizeof(block_q8_0), nb,
                     s.cols.data() + size_t(c) * nbp);
    }
    // A few rows at a time against every column: the rows stay in the first-level cache.
    for (int r = 0; r < nr; r += kQ8Rows) {
        const int rn = nr - r < kQ8Rows ? nr - r : kQ8Rows;
        const block_q8_0 * x[kQ8Rows];
        for (int j = 0; j < rn; ++j) {
            x[j] = reinterpret_cast<const block_q8_0 *>(static_cast<const char *>(vx) + size_t(r + j) * bx);
        }
        for (int c = 0; c < nc; c += kQ8Cols) {
            const int cn = nc - c < kQ8Cols ? nc - c : kQ8Cols;
            const block_q8_0 * y[kQ8Cols];
            const float * ys[kQ8Cols];
            for (int j = 0; j < cn; ++j) {
                y[j] = static_cast<const block_q8_0 *>(vy[c + j]);
                ys[j] = s.cols.data() + size_t(c + j) * nbp;
            }
            q8_0_kernel_for(rn, cn)(nb, x, s.rows.data() + size_t(r) * nbp, y, ys, d + c, r);
        }
    }
}

}  // namespace lectern::core
