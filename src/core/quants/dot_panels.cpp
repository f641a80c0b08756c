// Panels of quantized weight rows against many activation columns (prompt processing) for AVX2:
// d[c][r] = dot(row r, column c), each result with the bits of the type's row dot product.
//
// In the tiles every block's two half-precision scales are widened again for every few products,
// and a tile's operands come from the second-level cache; here each column's scales are widened
// once per panel and each row's once for the panels of a share that follow one another over the
// same rows, and the loops keep a few rows (q8_0) or a few columns made ready (q4_0) in the
// first-level cache while the others stream past them. The products and their order per result
// are the row dot product's: per block the exact lane sums, one fused multiply-add by the product
// of the two scales, the lanes reduced by hsum_float_8 at the end.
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
    auto half = [&](int i) { return static_cast<uint64_t>(simd::half_bits(p + size_t(i) * stride)); };
    int i = 0;
    // Eight at a time, by one conversion.
    for (; i + 8 <= nb; i += 8) {
        const uint64_t a = half(i) | half(i + 1) << 16 | half(i + 2) << 32 | half(i + 3) << 48;
        const uint64_t b = half(i + 4) | half(i + 5) << 16 | half(i + 6) << 32 | half(i + 7) << 48;
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a))));
    }
    for (; i < nb; ++i) out[i] = _cvtsh_ss(simd::half_bits(p + size_t(i) * stride));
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
// The columns a few rows meet before the next rows: 16 columns of 4096 values (68 KiB) stay in
// the second-level cache beside the panel's rows.
constexpr int kQ8PartCols = 16;

q8_0_kernel_t q8_0_kernel_for(int r, int c) {
    static const q8_0_kernel_t t[kQ8Rows][kQ8Cols] = {{q8_0_kernel<1, 1>, q8_0_kernel<1, 2>},
                                                      {q8_0_kernel<2, 1>, q8_0_kernel<2, 2>},
                                                      {q8_0_kernel<3, 1>, q8_0_kernel<3, 2>},
                                                      {q8_0_kernel<4, 1>, q8_0_kernel<4, 2>}};
    return t[r - 1][c - 1];
}

// ---- q4_0 x q8_0 ----
//
// The blocks two at a time, one per 128-bit half, as the q4_0 tiles take them (dot_tiles.h):
// each column made ready once per panel (its codes by halves, the exact sums that offset the
// weight codes and its scales widened, read as memory operands), each row's scales widened once
// per panel, a pair's two of them spread over the register halves by one permutation.

// Row r's pair p of scales (blocks 2p, 2p + 1; the second 0 past a lone last block) at
// xs[r * np + p] as two floats.
struct scale_pair {
    float a, b;
};

template <int R, int C>
void q4_0_kernel(int nb, const block_q4_0 * const * x, const scale_pair * xs, size_t np,
                 const q4_0_column_pair * const * yp, float * const * d, int r0) {
    __m256 acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
    }
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    // Lanes 0 ... 3 from the pair's first scale, 4 ... 7 from its second.
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    auto step = [&](int i, bool second) __attribute__((always_inline)) {
        const int p = i / 2;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256i v = simd::load_halves(x[r][i].codes, second ? x[r][i + 1].codes : nullptr);
            const __m256i lo = _mm256_and_si256(v, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
            const __m256 pair = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double *>(&xs[r * np + p])));
            const __m256 fx = _mm256_permutevar_ps(pair, spread);
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const q4_0_column_pair & py = yp[c][p];
                const __m256 dd = _mm256_mul_ps(fx, py.fy);
                const __m256i p16 = _mm256_sub_epi16(
                    _mm256_add_epi16(_mm256_maddubs_epi16(lo, py.ylo), _mm256_maddubs_epi16(hi, py.yhi)), py.oy);
                acc[r][c] = _mm256_fmadd_ps(dd, _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, ones)), acc[r][c]);
            }
        }
    };
    int i = 0;
    for (; i + 1 < nb; i += 2) step(i, true);
    if (i < nb) step(i, false);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) d[c][r0 + r] = simd::hsum_float_8(acc[r][c]);
    }
}

typedef void (*q4_0_kernel_t)(int, const block_q4_0 * const *, const scale_pair *, size_t,
                              const q4_0_column_pair * const *, float * const *, int);

constexpr int kQ4Rows = 2;
constexpr int kQ4Cols = 4;

q4_0_kernel_t q4_0_kernel_for(int r, int c) {
    static const q4_0_kernel_t t[kQ4Rows][kQ4Cols] = {{q4_0_kernel<1, 1>, q4_0_kernel<1, 2>, q4_0_kernel<1, 3>, q4_0_kernel<1, 4>},
                                                      {q4_0_kernel<2, 1>, q4_0_kernel<2, 2>, q4_0_kernel<2, 3>, q4_0_kernel<2, 4>}};
    return t[r - 1][c - 1];
}

struct q4_0_scratch {
    std::vector<scale_pair> rows;
    std::vector<q4_0_column_pair> cols;
};

q4_0_scratch & q4_scratch() {
    static thread_local q4_0_scratch s;
    return s;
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
    // A few rows at a time against a part of the columns: the rows stay in the first-level
    // cache while the columns pass, and the part's columns stay in the second-level one with the
    // panel's rows for all of them.
    for (int c0 = 0; c0 < nc; c0 += kQ8PartCols) {
      const int c1 = nc - c0 < kQ8PartCols ? nc : c0 + kQ8PartCols;
      for (int r = 0; r < nr; r += kQ8Rows) {
        const int rn = nr - r < kQ8Rows ? nr - r : kQ8Rows;
        const block_q8_0 * x[kQ8Rows];
        for (int j = 0; j < rn; ++j) {
            x[j] = reinterpret_cast<const block_q8_0 *>(static_cast<const char *>(vx) + size_t(r + j) * bx);
        }
        for (int c = c0; c < c1; c += kQ8Cols) {
            const int cn = c1 - c < kQ8Cols ? c1 - c : kQ8Cols;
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
}

void vec_dot_q4_0_q8_0_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy,
                             float * const * d, bool same_rows) {
    if (nr <= 0 || nc <= 0) return;
    const int nb = n / QK8_0;
    const size_t np = static_cast<size_t>(q4_0_column_pairs(n));
    q4_0_scratch & s = q4_scratch();
    if (!same_rows || s.rows.size() < size_t(nr) * np) {
        s.rows.resize(size_t(nr) * np);
        for (int r = 0; r < nr; ++r) {
            const block_q4_0 * row = reinterpret_cast<const block_q4_0 *>(static_cast<const char *>(vx) + r * bx);
            for (int i = 0; i < nb; i += 2) {
                scale_pair & p = s.rows[size_t(r) * np + size_t(i / 2)];
                p.a = _cvtsh_ss(row[i].scale);
                p.b = i + 1 < nb ? _cvtsh_ss(row[i + 1].scale) : 0.0f;
            }
        }
    }
    // A few columns made ready at a time, in the first-level cache while every row passes by.
    s.cols.resize(np * kQ4Cols);
    for (int c = 0; c < nc; c += kQ4Cols) {
        const int cn = nc - c < kQ4Cols ? nc - c : kQ4Cols;
        const q4_0_column_pair * yp[kQ4Cols];
        for (int j = 0; j < cn; ++j) {
            prepare_q4_0_column(n, vy[c + j], s.cols.data() + np * size_t(j));
            yp[j] = s.cols.data() + np * size_t(j);
        }
        for (int r = 0; r < nr; r += kQ4Rows) {
            const int rn = nr - r < kQ4Rows ? nr - r : kQ4Rows;
            const block_q4_0 * x[kQ4Rows];
            for (int j = 0; j < rn; ++j) {
                x[j] = reinterpret_cast<const block_q4_0 *>(static_cast<const char *>(vx) + size_t(r + j) * bx);
            }
            q4_0_kernel_for(rn, cn)(nb, x, s.rows.data() + size_t(r) * np, np, yp, d + c, r);
        }
    }
}

}  // namespace lectern::core
