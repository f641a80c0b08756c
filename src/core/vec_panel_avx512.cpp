// The f32 and f16 dot-product panels (vec_panel.h), built for AVX-512 alone.
//
// dot_f32 keeps four eight-lane accumulators a0 ... a3 over each 32 values; here a 512-bit
// register holds a0 and a1 (values 0 ... 15 of the 32), another a2 and a3 (16 ... 31), so each
// lane gets the same fused multiply-adds in the same order. The lanes of a result stay in a
// buffer between blocks of the shared dimension (a store and a load are exact), and the final
// reduction and the unfused tail are dot_f32's own.
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/vec_panel.h"

// The compiler's AVX-512 intrinsics leave the unused lanes of some results undefined on purpose,
// which its flow analysis reports as uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// clang takes no target from the GCC pragma: it gets the same features as an attribute of
// every function that follows.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")
#endif

namespace lectern::vec {

namespace {

constexpr int kMR = 4;     // rows of the register block
constexpr int kNR = 6;     // columns of the register block
constexpr int kKC = 1024;  // values of the shared dimension per block
constexpr int kStride = kKC + 16;  // floats from one packed row to the next
// The longest vector part that goes through the transposed kernel (short_panel).
constexpr int kShortMax = 128;

// The lanes of every result of a panel, and the widened panels of a half-precision block.
// The copied rows are kept for the whole shared dimension (block after block, kPanelRows x kKC
// each), so that the next panel over the same rows reads them as they are.
struct panel_buffers {
    __m512 * acc = nullptr;  // result (r, c): acc[(c * kPanelRows + r) * 2 + h]
    float * xp = nullptr;    // blocks x kPanelRows x kKC
    float * yp = nullptr;    // kPanelCols x kKC
    float * xt = nullptr;    // short rows transposed: group g of 16 rows, value k, row i at (g * n + k) * 16 + i
    float red[kPanelCols * kPanelRows];  // result (r, c), its lanes reduced: red[c * kPanelRows + r]
    size_t xp_blocks = 0;
    panel_buffers() {
        acc = static_cast<__m512 *>(std::aligned_alloc(64, sizeof(__m512) * 2 * kPanelRows * kPanelCols));
        yp = static_cast<float *>(std::aligned_alloc(64, sizeof(float) * kPanelCols * kStride));
        xt = static_cast<float *>(std::aligned_alloc(64, sizeof(float) * kPanelRows * kShortMax));
        if (!acc || !yp || !xt) throw std::bad_alloc();
    }
    ~panel_buffers() {
        std::free(acc);
        std::free(xp);
        std::free(yp);
        std::free(xt);
    }
    float * rows(size_t blocks) {
        if (blocks > xp_blocks) {
            std::free(xp);
            xp = static_cast<float *>(std::aligned_alloc(64, sizeof(float) * kPanelRows * kStride * blocks));
            xp_blocks = xp ? blocks : 0;
            if (!xp) throw std::bad_alloc();
        }
        return xp;
    }
};

panel_buffers & buffers() {
    static thread_local panel_buffers b;
    return b;
}

// dot_f32's reduce4 of the lanes of one result, lo = a0 | a1 and hi = a2 | a3:
// (a0 + a2) + (a1 + a3), the upper four lanes onto the lower four, then (l0 + l1) + (l2 + l3).
inline float reduce_lanes(__m512 lo, __m512 hi) {
    const __m512 s = _mm512_add_ps(lo, hi);  // a0 + a2 | a1 + a3
    const __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(s), _mm512_extractf32x8_ps(s, 1));
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    const __m128 h = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(_mm_hadd_ps(h, h));
}

// reduce_lanes of four results at once, result r from lo[r] and hi[r], into lanes 0 ... 3: the
// same additions on the same operands in the same order, four results to a register.
inline __m128 reduce_lanes4(const __m512 * lo, const __m512 * hi) {
    const __m512 s0 = _mm512_add_ps(lo[0], hi[0]), s1 = _mm512_add_ps(lo[1], hi[1]);
    const __m512 s2 = _mm512_add_ps(lo[2], hi[2]), s3 = _mm512_add_ps(lo[3], hi[3]);
    // Lanes 0 ... 7 plus lanes 8 ... 15 of each result, two results to a register.
    const __m512 x01 = _mm512_add_ps(_mm512_shuffle_f32x4(s0, s1, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_f32x4(s0, s1, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 x23 = _mm512_add_ps(_mm512_shuffle_f32x4(s2, s3, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_f32x4(s2, s3, _MM_SHUFFLE(3, 2, 3, 2)));
    // The upper four onto the lower four: result r in the 128-bit lane r.
    const __m512 t = _mm512_add_ps(_mm512_shuffle_f32x4(x01, x23, _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm512_shuffle_f32x4(x01, x23, _MM_SHUFFLE(3, 1, 3, 1)));
    // (l0 + l1) and (l2 + l3) in lanes 0 and 1 of each 128-bit lane, then their sum.
    const __m512 h = _mm512_add_ps(_mm512_permute_ps(t, _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm512_permute_ps(t, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512i first = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 8, 4, 0);
    const __m512i second = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 13, 9, 5, 1);
    return _mm_add_ps(_mm512_castps512_ps128(_mm512_permutexvar_ps(first, h)),
                      _mm512_castps512_ps128(_mm512_permutexvar_ps(second, h)));
}

// MR rows (stride xs floats) against NR columns over kc values (a multiple of 32), their lanes
// at acc (column stride cs registers), started from zero when first; on the last block (red set)
// each result's lanes reduced into red (column stride kPanelRows) instead. The two halves of the
// 32 lanes are separate chains, so they go in two passes, each with one register per result:
// more results at once, fewer loads per multiply-add.
template <int MR, int NR>
void micro(const float * x, size_t xs, const float * const * y, int kc, __m512 * acc, size_t cs, bool first,
           float * red) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        __m512 a[MR][NR];
#pragma GCC unroll 8
        for (int c = 0; c < NR; ++c) {
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) a[r][c] = first ? _mm512_setzero_ps() : acc[c * cs + 2 * r + h];
        }
        const float * yc[NR];
        for (int c = 0; c < NR; ++c) yc[c] = y[c] + 16 * h;
        const float * xh = x + 16 * h;
        for (int k = 0; k < kc; k += 32) {
            __m512 xr[MR];
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) xr[r] = _mm512_loadu_ps(xh + r * xs + k);
#pragma GCC unroll 8
            for (int c = 0; c < NR; ++c) {
                __m512 yv = _mm512_loadu_ps(yc[c] + k);
                // One load for all rows: kept in a register rather than folded into each
                // multiply-add, which would load it once per row.
                __asm__("" : "+v"(yv));
#pragma GCC unroll 8
                for (int r = 0; r < MR; ++r) a[r][c] = _mm512_fmadd_ps(xr[r], yv, a[r][c]);
            }
        }
        if (h == 1 && red) {
            // The second half still in registers and the first just stored (in L1): reduced
            // here rather than all the lanes stored and read back from L2 afterwards.
#pragma GCC unroll 8
            for (int c = 0; c < NR; ++c) {
                if constexpr (MR == 4) {
                    const __m512 lo[4] = {acc[c * cs], acc[c * cs + 2], acc[c * cs + 4], acc[c * cs + 6]};
                    const __m512 hi[4] = {a[0][c], a[1][c], a[2][c], a[3][c]};
                    _mm_storeu_ps(red + c * kPanelRows, reduce_lanes4(lo, hi));
                } else {
#pragma GCC unroll 8
                    for (int r = 0; r < MR; ++r) red[c * kPanelRows + r] = reduce_lanes(acc[c * cs + 2 * r], a[r][c]);
                }
            }
        } else {
#pragma GCC unroll 8
            for (int c = 0; c < NR; ++c) {
#pragma GCC unroll 8
                for (int r = 0; r < MR; ++r) acc[c * cs + 2 * r + h] = a[r][c];
            }
        }
    }
}

typedef void (*micro_t)(const float *, size_t, const float * const *, int, __m512 *, size_t, bool, float *);

template <int MR, int... NR>
micro_t micro_of(int nr, std::integer_sequence<int, NR...>) {
    static const micro_t table[] = {micro<MR, NR + 1>...};
    return table[nr - 1];
}

micro_t micro_kernel(int mr, int nr) {
    const auto cols = std::make_integer_sequence<int, kNR>{};
    switch (mr) {
        case 1: return micro_of<1>(nr, cols);
        case 2: return micro_of<2>(nr, cols);
        case 3: return micro_of<3>(nr, cols);
        default: return micro_of<4>(nr, cols);
    }
}

void widen_half(const uint16_t * src, float * dst, int kc) {
    for (int k = 0; k < kc; k += 16) {
        _mm512_store_ps(dst + k, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + k))));
    }
}

// Short rows (the attention's products over a head's few values): the reduction of 32 lanes
// would cost more than the multiply-adds, so the lanes go the other way. A register holds one
// lane of sixteen results (sixteen rows of one column, the rows transposed beforehand), the
// column's value broadcast into it; lane l of every result is then a chain of multiply-adds over
// the values l, l + 32, ... in index order, and the chains are summed in reduce_lanes' tree with
// whole-register additions: S_j = L_j + L_(j+16), S_j + S_(j+8), then + the one 4 higher, then
// (t0 + t1) + (t2 + t3). The same operations on the same operands in the same order as the
// register-blocked kernel, sixteen results to an instruction.
template <int NR>
__attribute__((always_inline)) inline void lane_chain(const float * xt, const float * const * y, int np, int l,
                                                      __m512 * a) {
#pragma GCC unroll 8
    for (int c = 0; c < NR; ++c) a[c] = _mm512_setzero_ps();
    // A loop rather than unrolled steps: unrolled, the compiler hoists every load of the tree
    // ahead and runs out of registers.
    for (int k = l; k < np; k += 32) {
        const __m512 x = _mm512_load_ps(xt + k * 16);
#pragma GCC unroll 8
        for (int c = 0; c < NR; ++c) a[c] = _mm512_fmadd_ps(x, _mm512_set1_ps(y[c][k]), a[c]);
    }
}

template <int NR>
__attribute__((always_inline)) inline void add_into(__m512 * z, const __m512 * a, const __m512 * b) {
#pragma GCC unroll 8
    for (int c = 0; c < NR; ++c) z[c] = _mm512_add_ps(a[c], b[c]);
}

// S_j + S_(j+8) with S_i = L_i + L_(i+16).
template <int NR>
__attribute__((always_inline)) inline void lanes_s8(const float * xt, const float * const * y, int np, int j,
                                                    __m512 * z) {
    __m512 a[NR], b[NR], s0[NR], s1[NR];
    lane_chain<NR>(xt, y, np, j, a);
    lane_chain<NR>(xt, y, np, j + 16, b);
    add_into<NR>(s0, a, b);
    lane_chain<NR>(xt, y, np, j + 8, a);
    lane_chain<NR>(xt, y, np, j + 24, b);
    add_into<NR>(s1, a, b);
    add_into<NR>(z, s0, s1);
}

// t_j = (S_j + S_(j+8)) + (S_(j+4) + S_(j+12)).
template <int NR>
__attribute__((always_inline)) inline void lanes_t(const float * xt, const float * const * y, int np, int j,
                                                   __m512 * z) {
    __m512 a[NR], b[NR];
    lanes_s8<NR>(xt, y, np, j, a);
    lanes_s8<NR>(xt, y, np, j + 4, b);
    add_into<NR>(z, a, b);
}

// Sixteen rows (transposed at xt) against NR columns: the vector parts into red (column stride
// kPanelRows).
template <int NR>
void short_micro(const float * xt, const float * const * y, int np, float * red) {
    __m512 t[NR], u[NR], a[NR];
    lanes_t<NR>(xt, y, np, 0, t);
    lanes_t<NR>(xt, y, np, 1, u);
    add_into<NR>(t, t, u);  // t0 + t1
    lanes_t<NR>(xt, y, np, 2, u);
    lanes_t<NR>(xt, y, np, 3, a);
    add_into<NR>(u, u, a);  // t2 + t3
    add_into<NR>(t, t, u);
#pragma GCC unroll 8
    for (int c = 0; c < NR; ++c) _mm512_storeu_ps(red + c * kPanelRows, t[c]);
}

constexpr int kShortNR = 4;

typedef void (*short_micro_t)(const float *, const float * const *, int, float *);

short_micro_t short_kernel(int nc) {
    static const short_micro_t table[] = {short_micro<1>, short_micro<2>, short_micro<3>, short_micro<4>};
    return table[nc - 1];
}

// v[i] = element i of each of the sixteen registers, in register order.
inline void transpose16(__m512 * v) {
    __m512 t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(v[i], v[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(v[i], v[i + 1]);
    }
    // Per 128-bit lane q, u[4 * g + e] holds element 4 q + e of rows 4 g ... 4 g + 3.
    for (int g = 0; g < 4; ++g) {
        const __m512d a = _mm512_castps_pd(t[4 * g]), b = _mm512_castps_pd(t[4 * g + 1]);
        const __m512d c = _mm512_castps_pd(t[4 * g + 2]), d = _mm512_castps_pd(t[4 * g + 3]);
        u[4 * g + 0] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
        u[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        u[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
        u[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
    }
    // t[e] (e < 4): elements e and 8 + e of rows 0 ... 7, t[4 + e]: elements 4 + e and 12 + e; the
    // same for rows 8 ... 15 in t[8 ...].
    for (int h = 0; h < 2; ++h) {
        for (int e = 0; e < 4; ++e) {
            t[8 * h + e] = _mm512_shuffle_f32x4(u[8 * h + e], u[8 * h + 4 + e], 0x88);
            t[8 * h + 4 + e] = _mm512_shuffle_f32x4(u[8 * h + e], u[8 * h + 4 + e], 0xdd);
        }
    }
    for (int e = 0; e < 8; ++e) {
        v[e] = _mm512_shuffle_f32x4(t[e], t[8 + e], 0x88);
        v[8 + e] = _mm512_shuffle_f32x4(t[e], t[8 + e], 0xdd);
    }
}

// The vector parts of a panel whose rows are at most kShortMax values long: rows transposed in
// groups of sixteen (the rows past nr zero), columns at ycol.
template <bool kHalf>
void short_panel(int np, int nr, int nc, const void * vx, size_t bx, const float * const * ycol, bool same_rows,
                 panel_buffers & b) {
    const int groups = (nr + 15) / 16;
    if (!same_rows) {
        for (int g = 0; g < groups; ++g) {
            float * xg = b.xt + size_t(g) * np * 16;
            for (int k0 = 0; k0 < np; k0 += 16) {
                __m512 v[16];
                for (int i = 0; i < 16; ++i) {
                    const int r = g * 16 + i;
                    const char * row = static_cast<const char *>(vx) + (r < nr ? r : 0) * bx;
                    if (r >= nr) {
                        v[i] = _mm512_setzero_ps();
                    } else if constexpr (kHalf) {
                        v[i] = _mm512_cvtph_ps(_mm256_loadu_si256(
                            reinterpret_cast<const __m256i *>(reinterpret_cast<const uint16_t *>(row) + k0)));
                    } else {
                        v[i] = _mm512_loadu_ps(reinterpret_cast<const float *>(row) + k0);
                    }
                }
                transpose16(v);
                for (int i = 0; i < 16; ++i) _mm512_store_ps(xg + (k0 + i) * 16, v[i]);
            }
        }
    }
    for (int c0 = 0; c0 < nc; c0 += kShortNR) {
        const int cn = nc - c0 < kShortNR ? nc - c0 : kShortNR;
        const short_micro_t kernel = short_kernel(cn);
        for (int g = 0; g < groups; ++g) {
            kernel(b.xt + size_t(g) * np * 16, ycol + c0, np, b.red + c0 * kPanelRows + g * 16);
        }
    }
}

template <bool kHalf>
void dot_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy, float * const * d,
               bool same_rows) {
    panel_buffers & b = buffers();
    const int np = n > 0 ? n & ~31 : 0;
    const size_t cs = 2 * kPanelRows;
    const float * ycol[kPanelCols];
    if (np > 0 && np <= kShortMax) {
        for (int c = 0; c < nc; ++c) {
            if constexpr (kHalf) {
                widen_half(static_cast<const uint16_t *>(vy[c]), b.yp + c * kStride, np);
                ycol[c] = b.yp + c * kStride;
            } else {
                ycol[c] = static_cast<const float *>(vy[c]);
            }
        }
        short_panel<kHalf>(np, nr, nc, vx, bx, ycol, same_rows, b);
    }
    if (np > kShortMax) {
        const int blocks = (np + kKC - 1) / kKC;
        float * xp_all = b.rows(size_t(blocks));
        // The rows copied (half precision widened) into rows a little longer than a block, block
        // after block, so that neither the rows' strides nor the block's alias in the caches.
        for (int k0 = 0; k0 < np && !same_rows; k0 += kKC) {
            const int kc = (np - k0 < kKC ? np - k0 : kKC);
            float * xp = xp_all + size_t(k0 / kKC) * kPanelRows * kStride;
            for (int r = 0; r < nr; ++r) {
                const char * row = static_cast<const char *>(vx) + r * bx;
                if constexpr (kHalf) {
                    widen_half(reinterpret_cast<const uint16_t *>(row) + k0, xp + r * kStride, kc);
                } else {
                    std::memcpy(xp + r * kStride, reinterpret_cast<const float *>(row) + k0, sizeof(float) * kc);
                }
            }
        }
        const size_t xs = kStride;
        // Columns c0 ... c0 + cn - 1 against every row over block k0.
        auto group = [&](int c0, int cn, int k0) {
            const int kc = (np - k0 < kKC ? np - k0 : kKC);
            for (int c = c0; c < c0 + cn; ++c) {
                float * yp = b.yp + c * kStride;
                if constexpr (kHalf) {
                    widen_half(static_cast<const uint16_t *>(vy[c]) + k0, yp, kc);
                    ycol[c] = yp;
                } else if (reinterpret_cast<uintptr_t>(vy[c]) % 64 == 0) {
                    // Read in place: the kernel reads each column for all rows of the panel from
                    // the first level of cache, and a copy would only add its own traffic.
                    ycol[c] = static_cast<const float *>(vy[c]) + k0;
                } else {
                    // Copied where it is not on a cache line boundary: otherwise every other load
                    // of the kernel would straddle two lines.
                    std::memcpy(yp, static_cast<const float *>(vy[c]) + k0, sizeof(float) * kc);
                    ycol[c] = yp;
                }
            }
            const float * x = xp_all + size_t(k0 / kKC) * kPanelRows * kStride;
            const bool last = k0 + kKC >= np;
            for (int r0 = 0; r0 < nr; r0 += kMR) {
                const int rn = (nr - r0 < kMR ? nr - r0 : kMR);
                micro_kernel(rn, cn)(x + r0 * xs, xs, ycol + c0, kc, b.acc + c0 * cs + 2 * r0, cs, k0 == 0,
                                     last ? b.red + c0 * kPanelRows + r0 : nullptr);
            }
        };
        if (blocks <= 2) {
            // One group of columns through every block before the next: the lanes carried from
            // block to block are then those of one group (tens of kilobytes), not those of the
            // whole panel, and stay in the second-level cache beside the copied rows.
            for (int c0 = 0; c0 < nc; c0 += kNR) {
                for (int k0 = 0; k0 < np; k0 += kKC) group(c0, nc - c0 < kNR ? nc - c0 : kNR, k0);
            }
        } else {
            // Longer rows: one block through every group of columns, so that the block of copied
            // rows is read from the second-level cache for all of them.
            for (int k0 = 0; k0 < np; k0 += kKC) {
                for (int c0 = 0; c0 < nc; c0 += kNR) group(c0, nc - c0 < kNR ? nc - c0 : kNR, k0);
            }
        }
    }
    if (np == n && np > 0) {
        // No tail: the reduced lanes are the results.
        // A few vector stores per column rather than a call to memcpy for at most 64 floats.
        for (int c = 0; c < nc; ++c) {
            const float * src = b.red + c * kPanelRows;
            float * dst = d[c];
            int r = 0;
            for (; r + 16 <= nr; r += 16) _mm512_storeu_ps(dst + r, _mm512_loadu_ps(src + r));
            if (r < nr) {
                const __mmask16 m = static_cast<__mmask16>((1u << (nr - r)) - 1);
                _mm512_mask_storeu_ps(dst + r, m, _mm512_maskz_loadu_ps(m, src + r));
            }
        }
        return;
    }
    finish_panel_tail(kHalf, n, np, nr, nc, b.red, kPanelRows, vx, bx, vy, d);
}

}  // namespace

void dot_panel_f32_avx512(int n, int nr, int nc, const void * x, size_t bx, const void * const * y, float * const * d,
                          bool same_rows) {
    dot_panel<false>(n, nr, nc, x, bx, y, d, same_rows);
}

void dot_panel_f16_avx512(int n, int nr, int nc, const void * x, size_t bx, const void * const * y, float * const * d,
                          bool same_rows) {
    dot_panel<true>(n, nr, nc, x, bx, y, d, same_rows);
}

}  // namespace lectern::vec

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
