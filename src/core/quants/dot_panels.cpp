// Panels of quantized weight rows against many activation columns (prompt processing) for AVX2:
// d[c][r] = dot(row r, column c), each result with the bits of the type's row dot product.
//
// In the tiles every block's two half-precision scales are widened again for every few products,
// and a tile's operands come from the second-level cache; here each column's scales are widened
// once per panel and each row's once for the panels of a share that follow one another over the
// same rows, and the loops keep a few columns made ready in the first-level cache while the rows
// stream past them (q8_0: its codes widened to 16 bits, a slice of the shared dimension at a
// time). The products and their order per result are the row dot product's: per block the exact
// lane sums, one fused multiply-add by the product of the two scales, the lanes reduced by
// hsum_float_8 at the end.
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

// 32 aligned bytes.
struct alignas(32) chunk32 {
    unsigned char b[32];
};

// Per-thread scratch of a panel: the rows' and the columns' widened scales.
struct panel_scratch {
    std::vector<float> rows, cols;
    // q8_0: the widened rows and columns of a slice, the sums carried from slice to slice.
    std::vector<chunk32> xw, yw, sums;
    // The rows and blocks of the rows' last slice in xw.
    int xw_rows = 0, xw_blocks = 0;
    // Per pair of columns whether each holds -128; the columns that do, their operands and
    // their results.
    std::vector<int> min_code, sign;
    std::vector<const block_q8_0 *> sign_y;
    std::vector<float *> sign_d;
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

// ---- q8_0 x q8_0, sign form ----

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

// ---- q8_0 x q8_0 in 16 bits ----
//
// The sign form above moves each row code's sign onto the column code for every product before
// an unsigned-by-signed multiply-add; widened to 16 bits once per panel, the codes go into a
// signed multiply-add of pairs as they are. A register holds half of the lanes of two products,
// those of one column in lanes 0 ... 3 and of the next in 4 ... 7, so that one product of the
// row's scale by the pair's two column scales serves both and no scale is broadcast per product.
// Per block, row and pair of columns: four multiply-adds of pairs (the columns as memory
// operands), two additions, two conversions, one multiplication of the scales and two fused
// multiply-adds, against twelve operations for the same two products in the sign form.
//
// The lane sums are exact, and they are the sign form's for every row code as long as the
// column holds no -128, whose sign 8 bits cannot flip; such columns take the sign form again
// over the widened form's results.
//
// A block widened: 32-bit lane m of half h (values 16h ... 16h + 15) in part k holds the values
// 16h + 4m + 2k and 16h + 4m + 2k + 1; stored [h0 k0, h0 k1, h1 k0, h1 k1], 16 bytes each. The two
// parts of a lane add up to the lane of four values the sign form sums.
//
// A panel goes a slice of the shared dimension at a time: the slice's widened rows, its widened
// columns (four pairs, 20 KiB, in the first-level cache while every row passes them) and the
// sums carried from slice to slice stay in the second-level cache.
constexpr int kWideSlice = 32;
constexpr int kWidePairs = 4;
// Bytes of a widened block of one row, and of one pair of columns with their scales.
constexpr size_t kWideRowBlock = 64;
constexpr size_t kWidePairBlock = 160;

// The two widened halves of a block's codes: [h k0 | h k1] for h = 0, 1.
inline void widen_block(const int8_t * codes, __m256i & h0, __m256i & h1) {
    const __m256i parts = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    h0 = _mm256_permutevar8x32_epi32(_mm256_cvtepi8_epi16(simd::loadu128(codes)), parts);
    h1 = _mm256_permutevar8x32_epi32(_mm256_cvtepi8_epi16(simd::loadu128(codes + 16)), parts);
}

// One row against P pairs of columns over the n blocks of a slice: acc[p][h] holds the lanes of
// half h of the products with the pair's two columns (the first in lanes 0 ... 3).
template <int P>
__attribute__((always_inline)) inline void wide_blocks(int n, const char * xw, const float * xs, const char * yw,
                                                       size_t pair_stride, __m256 (&acc)[P][2]) {
    for (int i = 0; i < n; ++i) {
        const char * xb = xw + size_t(i) * kWideRowBlock;
        const __m256i x00 = _mm256_broadcastsi128_si256(simd::loadu128(xb));
        const __m256i x01 = _mm256_broadcastsi128_si256(simd::loadu128(xb + 16));
        const __m256i x10 = _mm256_broadcastsi128_si256(simd::loadu128(xb + 32));
        const __m256i x11 = _mm256_broadcastsi128_si256(simd::loadu128(xb + 48));
        const __m256 fx = _mm256_broadcast_ss(xs + i);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
            const char * yb = yw + size_t(p) * pair_stride + size_t(i) * kWidePairBlock;
            // In this order three registers hold what is in flight, beside the sums, the row and
            // its scale: sixteen in all for four pairs.
            const __m256i s0 = _mm256_add_epi32(_mm256_madd_epi16(x00, simd::loadu256(yb)),
                                                _mm256_madd_epi16(x01, simd::loadu256(yb + 32)));
            const __m256 d = _mm256_mul_ps(fx, _mm256_loadu_ps(reinterpret_cast<const float *>(yb + 128)));
            acc[p][0] = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(s0), acc[p][0]);
            const __m256i s1 = _mm256_add_epi32(_mm256_madd_epi16(x10, simd::loadu256(yb + 64)),
                                                _mm256_madd_epi16(x11, simd::loadu256(yb + 96)));
            acc[p][1] = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(s1), acc[p][1]);
        }
    }
}

// All nr rows of a panel against P pairs of columns over a slice of n blocks, row r's sums
// carried at sums + 2P r from the slice before (unless first); the last slice writes the
// results, column j of the pairs at d[j] (ncols of them; a lone last column's pair holds it
// twice).
template <int P>
void wide_pass(int n, int nr, const char * xw, const float * xs, size_t nbp, const char * yw, size_t pair_stride,
               __m256 * sums, bool first, bool last, float * const * d, int ncols) {
    for (int r = 0; r < nr; ++r) {
        __m256 acc[P][2];
        __m256 * sr = sums + size_t(r) * 2 * P;
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
            acc[p][0] = first ? _mm256_setzero_ps() : sr[2 * p];
            acc[p][1] = first ? _mm256_setzero_ps() : sr[2 * p + 1];
        }
        wide_blocks<P>(n, xw + size_t(r) * size_t(n) * kWideRowBlock, xs + size_t(r) * nbp, yw, pair_stride, acc);
        if (!last) {
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) {
                sr[2 * p] = acc[p][0];
                sr[2 * p + 1] = acc[p][1];
            }
            continue;
        }
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
            d[2 * p][r] = simd::hsum_float_8(_mm256_permute2f128_ps(acc[p][0], acc[p][1], 0x20));
            if (2 * p + 1 < ncols) {
                d[2 * p + 1][r] = simd::hsum_float_8(_mm256_permute2f128_ps(acc[p][0], acc[p][1], 0x31));
            }
        }
    }
}

typedef void (*wide_pass_t)(int, int, const char *, const float *, size_t, const char *, size_t, __m256 *, bool, bool,
                            float * const *, int);

wide_pass_t wide_pass_for(int p) {
    static const wide_pass_t t[4] = {wide_pass<1>, wide_pass<2>, wide_pass<3>, wide_pass<4>};
    return t[p - 1];
}

// The lines of the n blocks from b on, into the first-level cache ahead of their widening.
inline void fetch_blocks(const block_q8_0 * b, int n) {
    const char * p = reinterpret_cast<const char *>(b);
    const char * end = reinterpret_cast<const char *>(b + n);
    for (; p < end; p += 64) _mm_prefetch(p, _MM_HINT_T0);
    _mm_prefetch(end - 1, _MM_HINT_T0);
}

// Blocks [k0, k0 + n) of nr rows widened into xw, n * kWideRowBlock bytes a row; each row's
// blocks are fetched while the row before is widened.
inline void widen_rows(const void * vx, size_t bx, int nr, int k0, int n, char * xw) {
    auto row_at = [&](int r) {
        return reinterpret_cast<const block_q8_0 *>(static_cast<const char *>(vx) + size_t(r) * bx) + k0;
    };
    fetch_blocks(row_at(0), n);
    for (int r = 0; r < nr; ++r) {
        const block_q8_0 * row = row_at(r);
        if (r + 1 < nr) fetch_blocks(row_at(r + 1), n);
        char * out = xw + size_t(r) * size_t(n) * kWideRowBlock;
        for (int i = 0; i < n; ++i) {
            __m256i h0, h1;
            widen_block(row[i].codes, h0, h1);
            _mm256_store_si256(reinterpret_cast<__m256i *>(out + size_t(i) * kWideRowBlock), h0);
            _mm256_store_si256(reinterpret_cast<__m256i *>(out + size_t(i) * kWideRowBlock + 32), h1);
        }
    }
}

// Blocks [0, n) of the column pair (a, b) widened into yw: per block the four registers
// [a's part | b's part] and the scales [a's x 4 | b's x 4]. Returns whether a holds the code
// -128 (bit 0) and whether b does (bit 1).
inline int widen_pair(const block_q8_0 * a, const block_q8_0 * b, int n, char * yw) {
    const __m256i min_code = _mm256_set1_epi8(-128);
    __m256i min_a = _mm256_setzero_si256(), min_b = _mm256_setzero_si256();
    for (int i = 0; i < n; ++i) {
        const __m256i ca = simd::loadu256(a[i].codes), cb = simd::loadu256(b[i].codes);
        min_a = _mm256_or_si256(min_a, _mm256_cmpeq_epi8(ca, min_code));
        min_b = _mm256_or_si256(min_b, _mm256_cmpeq_epi8(cb, min_code));
        __m256i a0, a1, b0, b1;
        widen_block(a[i].codes, a0, a1);
        widen_block(b[i].codes, b0, b1);
        __m256i * out = reinterpret_cast<__m256i *>(yw + size_t(i) * kWidePairBlock);
        _mm256_store_si256(out, _mm256_permute2x128_si256(a0, b0, 0x20));
        _mm256_store_si256(out + 1, _mm256_permute2x128_si256(a0, b0, 0x31));
        _mm256_store_si256(out + 2, _mm256_permute2x128_si256(a1, b1, 0x20));
        _mm256_store_si256(out + 3, _mm256_permute2x128_si256(a1, b1, 0x31));
        const __m128 fa = _mm_set1_ps(_cvtsh_ss(simd::half_bits(&a[i].scale)));
        const __m128 fb = _mm_set1_ps(_cvtsh_ss(simd::half_bits(&b[i].scale)));
        _mm256_store_ps(reinterpret_cast<float *>(out + 4), _mm256_set_m128(fb, fa));
    }
    return (_mm256_testz_si256(min_a, min_a) ? 0 : 1) | (_mm256_testz_si256(min_b, min_b) ? 0 : 2);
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
    if (nb == 0) {
        for (int c = 0; c < nc; ++c) std::memset(d[c], 0, sizeof(float) * size_t(nr));
        return;
    }
    // Every column by the widened form; those found to hold -128 on the way, again by the sign
    // form over the widened form's results (a stored activation may hold it; the quantizer never
    // writes it).
    const int np = (nc + 1) / 2;
    const int slice = nb < kWideSlice ? nb : kWideSlice;
    s.xw.resize(size_t(nr) * size_t(slice) * kWideRowBlock / sizeof(chunk32));
    s.yw.resize(size_t(np) * size_t(slice) * kWidePairBlock / sizeof(chunk32));
    s.sums.resize(size_t(nr) * size_t(np) * 2);
    s.min_code.assign(size_t(np), 0);
    char * xw = reinterpret_cast<char *>(s.xw.data());
    char * yw = reinterpret_cast<char *>(s.yw.data());
    __m256 * sums = reinterpret_cast<__m256 *>(s.sums.data());
    auto column = [&](int c, int k0) { return static_cast<const block_q8_0 *>(vy[c]) + k0; };
    for (int k0 = 0; k0 < nb; k0 += slice) {
        const int sn = nb - k0 < slice ? nb - k0 : slice;
        // A single slice's widened rows serve every panel over the same rows.
        if (!(same_rows && sn == nb && s.xw_rows == nr && s.xw_blocks == nb)) widen_rows(vx, bx, nr, k0, sn, xw);
        const size_t pair_stride = size_t(sn) * kWidePairBlock;
        for (int p = 0; p < np; ++p) {
            // The next pair's blocks fetched while this one is widened.
            if (p + 1 < np) {
                fetch_blocks(column(2 * p + 2, k0), sn);
                if (2 * p + 3 < nc) fetch_blocks(column(2 * p + 3, k0), sn);
            }
            const block_q8_0 * a = column(2 * p, k0);
            const block_q8_0 * b = 2 * p + 1 < nc ? column(2 * p + 1, k0) : a;
            s.min_code[size_t(p)] |= widen_pair(a, b, sn, yw + size_t(p) * pair_stride);
        }
        for (int p0 = 0; p0 < np; p0 += kWidePairs) {
            const int pn = np - p0 < kWidePairs ? np - p0 : kWidePairs;
            const int c0 = 2 * p0;
            wide_pass_for(pn)(sn, nr, xw, s.rows.data() + k0, nbp, yw + size_t(p0) * pair_stride, pair_stride,
                              sums + size_t(p0) * 2 * size_t(nr), k0 == 0, k0 + sn == nb, d + c0,
                              nc - c0 < 2 * pn ? nc - c0 : 2 * pn);
        }
    }
    s.xw_rows = nr;
    s.xw_blocks = nb;
    s.sign.clear();
    for (int c = 0; c < nc; ++c) {
        if (s.min_code[size_t(c / 2)] & (1 << (c % 2))) s.sign.push_back(c);
    }
    const int ns = static_cast<int>(s.sign.size());
    if (ns == 0) return;
    s.sign_y.resize(size_t(ns));
    s.sign_d.resize(size_t(ns));
    const block_q8_0 ** ys_cols = s.sign_y.data();
    float ** ds = s.sign_d.data();
    s.cols.assign(size_t(ns) * nbp, 0.0f);
    for (int j = 0; j < ns; ++j) {
        ys_cols[j] = static_cast<const block_q8_0 *>(vy[s.sign[size_t(j)]]);
        ds[j] = d[s.sign[size_t(j)]];
        widen_scales(&ys_cols[j][0].scale, sizeof(block_q8_0), nb, s.cols.data() + size_t(j) * nbp);
    }
    // A few rows at a time against a part of the columns: the rows stay in the first-level
    // cache while the columns pass, and the part's columns stay in the second-level one with the
    // panel's rows for all of them.
    for (int c0 = 0; c0 < ns; c0 += kQ8PartCols) {
      const int c1 = ns - c0 < kQ8PartCols ? ns : c0 + kQ8PartCols;
      for (int r = 0; r < nr; r += kQ8Rows) {
        const int rn = nr - r < kQ8Rows ? nr - r : kQ8Rows;
        const block_q8_0 * x[kQ8Rows];
        for (int j = 0; j < rn; ++j) {
            x[j] = reinterpret_cast<const block_q8_0 *>(static_cast<const char *>(vx) + size_t(r + j) * bx);
        }
        for (int c = c0; c < c1; c += kQ8Cols) {
            const int cn = c1 - c < kQ8Cols ? c1 - c : kQ8Cols;
            const float * ys[kQ8Cols];
            for (int j = 0; j < cn; ++j) ys[j] = s.cols.data() + size_t(c + j) * nbp;
            q8_0_kernel_for(rn, cn)(nb, x, s.rows.data() + size_t(r) * nbp, ys_cols + c, ys, ds + c, r);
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
