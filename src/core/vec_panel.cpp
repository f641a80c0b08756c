// The f32 and f16 dot-product panels (vec_panel.h) on AVX2, and the unfused tail both
// instruction sets finish a panel with.
//
// dot_f32 keeps 32 lanes over each 32 values: lane l of a result is a chain of fused
// multiply-adds over the values l, l + 32, l + 64, ... in index order, and the 32 lanes are
// summed in reduce4's tree. With 256-bit registers a result's lanes take four registers, so few
// results fit at once and the loads outnumber the multiply-adds. Here the lanes go the other way:
// a register holds lane l of eight results (eight rows of one column), the column's value
// broadcast into it, and runs lane l's chain for all eight. Rows and columns are first
// rearranged lane by lane (value l + 32 m of sixteen rows side by side, of six columns side by
// side), so that a register block's operands are two streams read in order. Sixteen rows by six
// columns go at a time (twelve accumulators, two row loads and six broadcasts per twelve
// multiply-adds), each chain whole, from the first value to the last. The lanes go one after
// another in an order where every pair reduce4's tree adds is complete the moment its second
// member is: a finished chain is added at once to the partial sums it pairs with (a store and a
// load are exact), so a result keeps five partial sums, not thirty-two lanes, and the last lane
// ends with the result: the same operations on the same operands in the same order.
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/fp16.h"
#include "core/vec.h"
#include "core/vec_panel.h"

namespace lectern::vec {

void finish_panel_tail(bool half, int n, int np, int nr, int nc, const float * red, int ldr, const void * vx,
                       size_t bx, const void * const * vy, float * const * d) {
    for (int c = 0; c < nc; ++c) {
        for (int r = 0; r < nr; ++r) {
            const float vector_part = np > 0 ? red[c * ldr + r] : 0.0f;
            if (half) {
                const uint16_t * xr = reinterpret_cast<const uint16_t *>(static_cast<const char *>(vx) + r * bx);
                const uint16_t * yr = static_cast<const uint16_t *>(vy[c]);
                double sumf = static_cast<double>(vector_part);
                for (int i = np; i < n; ++i) {
                    const float p = lectern::core::fp16_to_fp32(xr[i]) * lectern::core::fp16_to_fp32(yr[i]);
                    sumf += static_cast<double>(p);
                }
                d[c][r] = static_cast<float>(sumf);
            } else {
                const float * xr = reinterpret_cast<const float *>(static_cast<const char *>(vx) + r * bx);
                const float * yr = static_cast<const float *>(vy[c]);
                float sumf = vector_part;
                for (int i = np; i < n; ++i) {
                    const float p = xr[i] * yr[i];
                    sumf += p;
                }
                d[c][r] = sumf;
            }
        }
    }
}

namespace {

constexpr int kLanes = 32;  // dot_f32's lanes
constexpr int kMR = 16;     // rows of a register block (two registers)
constexpr int kNR = 6;      // columns of a register block
constexpr int kShortRows = kPanelShortRowsAvx2;  // rows shorter than this go eight results at a time
constexpr int kFewCols = 32;     // and so do fewer columns against rows not rearranged yet
// The levels of reduce4's tree a finished chain climbs: lanes 16 apart, 8 apart, 4 apart, then
// the pairs of those sums, then the two halves.
constexpr int kLevels = 5;
// Floats of one level's partial sums of a register block: sixteen rows by six columns.
constexpr int kSlot = kMR * kNR;
// Register blocks of rows whose chains go lane by lane together (their partial sums a few
// hundred kilobytes).
constexpr int kGroupBlocks = 8;

// A buffer of 64-byte aligned floats that only grows.
struct grow_buffer {
    float * p = nullptr;
    size_t n = 0;
    ~grow_buffer() { std::free(p); }
    float * get(size_t floats) {
        if (floats > n) {
            std::free(p);
            p = static_cast<float *>(std::aligned_alloc(64, sizeof(float) * floats));
            n = p ? floats : 0;
            if (!p) throw std::bad_alloc();
        }
        return p;
    }
};

// Where the rearranged values go, for rows and columns of `steps` values per lane. Value
// l + 32 m of row 16 b + i is at xt[b * xb + l * xs + m * 16 + i]; value l + 32 m of column
// 6 j + c at yt[l * ys + j * cs + m * 6 + c]: a register block's operands are two streams read
// in order. The steps of the columns are padded to a multiple of four (four steps of six columns
// are three whole registers). The strides of the lanes are a cache line more than their values
// take, so that the lines a rearrangement writes together do not fall into one set of the cache.
// The columns of a whole product rearranged once (ready_cols_avx2) take the same layout, panel by
// panel of kPanelColsAvx2 columns, each in whole column blocks (its last one padded as a panel's
// own): the lanes of a panel are then where a panel that rearranged its own columns has them.
struct layout {
    int steps;
    size_t xs, xb, cs, ys;
    layout(int steps_, int nc)
        : steps(steps_),
          xs(size_t(steps_) * kMR + 16),
          xb(kLanes * xs),
          cs(size_t((steps_ + 3) & ~3) * kNR),
          ys(size_t((nc + kNR - 1) / kNR) * cs + 16) {}
};
constexpr int kPanelBlocks = (kPanelColsAvx2 + kNR - 1) / kNR;

// The layout of a product's nc columns rearranged once, and where panel p's blocks start in it.
layout ready_layout(int steps, int nc) { return layout(steps, (nc + kPanelColsAvx2 - 1) / kPanelColsAvx2 * kPanelBlocks * kNR); }
size_t ready_panel_at(const layout & lo, int p) { return size_t(p) * kPanelBlocks * lo.cs; }

// The rearranged rows (kept for the next panel over the same rows), the rearranged columns, the
// partial sums of reduce4's tree and the reduced results.
struct panel_buffers {
    grow_buffer xt;
    bool rows_ready = false;  // whether xt holds the rows of the last panel
    int rows_n = 0, rows_nr = 0;  // and their shape
    grow_buffer yt;
    grow_buffer slots;  // register block (b, j), level k: slots[((b * blocks of columns + j) * kLevels + k) * kSlot]
    alignas(32) float red[kPanelCols * kPanelRowsAvx2];  // red[c * kPanelRowsAvx2 + r]
};

panel_buffers & buffers() {
    static thread_local panel_buffers b;
    return b;
}

// v[i] = element i of each of the eight registers, in register order.
__attribute__((always_inline)) inline void transpose8(__m256 * v) {
    __m256 t[8];
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
    }
    // u[e] (e < 4): elements e and 4 + e of rows 0 ... 3 in its two halves; u[4 + e] the same
    // for rows 4 ... 7.
    __m256 u[8];
#pragma GCC unroll 2
    for (int g = 0; g < 2; ++g) {
        const __m256d a = _mm256_castps_pd(t[4 * g]), b = _mm256_castps_pd(t[4 * g + 1]);
        const __m256d c = _mm256_castps_pd(t[4 * g + 2]), d = _mm256_castps_pd(t[4 * g + 3]);
        u[4 * g + 0] = _mm256_castpd_ps(_mm256_unpacklo_pd(a, c));
        u[4 * g + 1] = _mm256_castpd_ps(_mm256_unpackhi_pd(a, c));
        u[4 * g + 2] = _mm256_castpd_ps(_mm256_unpacklo_pd(b, d));
        u[4 * g + 3] = _mm256_castpd_ps(_mm256_unpackhi_pd(b, d));
    }
#pragma GCC unroll 4
    for (int e = 0; e < 4; ++e) {
        v[e] = _mm256_permute2f128_ps(u[e], u[4 + e], 0x20);
        v[4 + e] = _mm256_permute2f128_ps(u[e], u[4 + e], 0x31);
    }
}

template <bool kHalf>
inline __m256 load8(const void * p, int k) {
    if constexpr (kHalf) {
        return _mm256_cvtph_ps(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(static_cast<const uint16_t *>(p) + k)));
    } else {
        return _mm256_loadu_ps(static_cast<const float *>(p) + k);
    }
}

// The panel's nr rows over their first np values into xt, half precision widened. A row block
// past the last row repeats it: those results are never read. Sixteen rows by eight values at a
// time, so that each line of xt is written whole while it is in the first-level cache.
template <bool kHalf>
void rearrange_rows(const void * vx, size_t bx, int nr, int np, const layout & lo, float * xt) {
    using T = std::conditional_t<kHalf, uint16_t, float>;
    constexpr int kLineElems = 64 / sizeof(T);
    constexpr int kAhead = 1024 / sizeof(T);
    const int blocks = (nr + kMR - 1) / kMR;
    for (int b = 0; b < blocks; ++b) {
        const void * src[kMR];
        for (int i = 0; i < kMR; ++i) {
            const int r = b * kMR + i < nr ? b * kMR + i : nr - 1;
            src[i] = static_cast<const char *>(vx) + size_t(r) * bx;
        }
        float * dst = xt + size_t(b) * lo.xb;
        for (int k = 0; k < np; k += 8) {
            // The weights come from memory, sixteen streams at once: each fetched a kilobyte ahead.
            if (k % kLineElems == 0 && k + kAhead < np) {
#pragma GCC unroll 16
                for (int i = 0; i < kMR; ++i) {
                    _mm_prefetch(reinterpret_cast<const char *>(static_cast<const T *>(src[i]) + k + kAhead), _MM_HINT_T0);
                }
            }
            float * p = dst + size_t(k % kLanes) * lo.xs + size_t(k / kLanes) * kMR;
#pragma GCC unroll 2
            for (int g = 0; g < 2; ++g) {
                __m256 v[8];
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) v[i] = load8<kHalf>(src[8 * g + i], k);
                transpose8(v);
#pragma GCC unroll 8
                for (int j = 0; j < 8; ++j) _mm256_store_ps(p + j * lo.xs + 8 * g, v[j]);
            }
        }
    }
}

// The panel's nc columns over their first np values into yt, half precision widened. Four steps
// of six columns of eight lanes at a time: the 24 registers, in the order (step, column), go
// through three transposes, after which lane l0 + j's four steps of six columns are register j
// of each. The columns past the last (up to six) and the steps past the last (up to four)
// repeat it; they are never read.
template <bool kHalf>
void rearrange_cols(const void * const * vy, int nc, const layout & lo, float * yt) {
    using T = std::conditional_t<kHalf, uint16_t, float>;
    const int steps = lo.steps;
    const size_t ys = lo.ys, cs = lo.cs;
    const int blocks = (nc + kNR - 1) / kNR;
    // Four steps of the block's columns from base[c] (lanes l0 ... l0 + 7 of step s at
    // base[c] + step[s] + l0) to lane l0's four steps at d.
    const auto four_steps = [ys](const T * const * base, const int * step, float * d) __attribute__((always_inline)) {
#pragma GCC unroll 1
        for (int l0 = 0; l0 < kLanes; l0 += 8) {
            float * dl = d + size_t(l0) * ys;
#pragma GCC unroll 3
            for (int t = 0; t < 3; ++t) {
                __m256 v[8];
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) {
                    const int e = 8 * t + i;  // step e / 6, column e % 6
                    v[i] = load8<kHalf>(base[e % kNR] + step[e / kNR], l0);
                }
                transpose8(v);
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) _mm256_store_ps(dl + i * ys + 8 * t, v[i]);
            }
        }
    };
    for (int j = 0; j < blocks; ++j) {
        const T * src[kNR];
        for (int c = 0; c < kNR; ++c) src[c] = static_cast<const T *>(vy[j * kNR + c < nc ? j * kNR + c : nc - 1]);
        float * dst = yt + size_t(j) * cs;
        static constexpr int kSteps[4] = {0, kLanes, 2 * kLanes, 3 * kLanes};
        int m0 = 0;
        for (; m0 + 4 <= steps; m0 += 4) {
            const T * base[kNR];
#pragma GCC unroll 6
            for (int c = 0; c < kNR; ++c) base[c] = src[c] + size_t(kLanes) * m0;
            four_steps(base, kSteps, dst + size_t(m0) * kNR);
        }
        if (m0 < steps) {
            int step[4];
            for (int i = 0; i < 4; ++i) step[i] = kLanes * (m0 + i < steps ? m0 + i : steps - 1);
            four_steps(src, step, dst + size_t(m0) * kNR);
        }
    }
}

// One lane's whole chain for RG registers of rows (lane l's values at x, 16 floats a step)
// against NR columns (column c's at y + c, six floats a step): the chains of dot_f32, begun
// from zero. The finished chain then climbs reduce4's tree as far as the lanes it pairs with are
// done: lane position pos (lane_at) adds, at each level k whose bit is set, the partial sum held
// at level k (the earlier lanes', first operand as in reduce4), and where the bit is clear
// leaves its sum there for a later lane. The last lane's climb ends with the result, stored at
// out[c].
template <int RG, int NR>
void micro(const float * x, const float * y, int steps, float * slot, int pos, float * const * out) {
    __m256 a[RG][NR];
#pragma GCC unroll 8
    for (int c = 0; c < NR; ++c) {
#pragma GCC unroll 2
        for (int q = 0; q < RG; ++q) a[q][c] = _mm256_setzero_ps();
    }
    // Two steps a turn: the loop's speed then depends far less on where it falls in the
    // instruction cache's lines.
#pragma GCC unroll 2
    for (int m = 0; m < steps; ++m) {
        __m256 xr[RG];
#pragma GCC unroll 2
        for (int q = 0; q < RG; ++q) xr[q] = _mm256_load_ps(x + m * kMR + 8 * q);
#pragma GCC unroll 8
        for (int c = 0; c < NR; ++c) {
            const __m256 yv = _mm256_broadcast_ss(y + m * kNR + c);
#pragma GCC unroll 2
            for (int q = 0; q < RG; ++q) a[q][c] = _mm256_fmadd_ps(xr[q], yv, a[q][c]);
        }
    }
    for (int k = 0; k < kLevels; ++k, slot += kSlot) {
        if (!((pos >> k) & 1)) {
#pragma GCC unroll 8
            for (int c = 0; c < NR; ++c) {
#pragma GCC unroll 2
                for (int q = 0; q < RG; ++q) _mm256_store_ps(slot + c * kMR + 8 * q, a[q][c]);
            }
            return;
        }
#pragma GCC unroll 8
        for (int c = 0; c < NR; ++c) {
#pragma GCC unroll 2
            for (int q = 0; q < RG; ++q) a[q][c] = _mm256_add_ps(_mm256_load_ps(slot + c * kMR + 8 * q), a[q][c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NR; ++c) {
#pragma GCC unroll 2
        for (int q = 0; q < RG; ++q) _mm256_storeu_ps(out[c] + 8 * q, a[q][c]);
    }
}

typedef void (*micro_t)(const float *, const float *, int, float *, int, float * const *);

template <int RG, int... NR>
micro_t micro_of(int nc, std::integer_sequence<int, NR...>) {
    static const micro_t table[] = {micro<RG, NR + 1>...};
    return table[nc - 1];
}

micro_t micro_kernel(int rg, int nc) {
    const auto cols = std::make_integer_sequence<int, kNR>{};
    return rg == 1 ? micro_of<1>(nc, cols) : micro_of<2>(nc, cols);
}

// The lane at position pos of the order the chains run in. reduce4 sums lane l with l + 16, those
// sums 8 apart, then 4 apart (T_j, j < 4, the sum of the lanes j + 4 t), then (T_0 + T_1) +
// (T_2 + T_3): the lanes of T_0 come first, then those of T_1, T_2 and T_3, each eight in the
// order t = 0, 4, 2, 6, 1, 5, 3, 7, so that every pair the tree adds is complete the moment its
// second member is, the earlier member always its first operand.
constexpr int lane_at(int pos) {
    const int t = pos & 7;
    return (pos >> 3) + 4 * (((t & 1) << 2) | (t & 2) | ((t & 4) >> 2));
}

// Short rows (a head's keys against its queries): each result's whole chain is a step to three,
// so what it costs is its loads and its reduction, not its multiply-adds. A column's values stay
// in registers while the rows go past it, each row's values the multiply-adds' memory operands:
// one load per multiply-add, against two when both sides come from memory. Half-precision rows
// are widened once per block for all the columns (a lone column converts them as it reads them);
// single-precision rows are read where they are. Each row's four registers of lanes are summed as
// reduce4 sums them, and eight rows' sums finish together: one pair of rows' halves per register,
// then two rounds of pairwise additions, the same additions on the same operands as reduce4's
// own, each result in its own lane.
constexpr int kShortBlock = 32;  // rows widened at a time: with the column, a few KB of L1

struct short_buffers {
    grow_buffer y;  // the columns widened, np floats each
    alignas(32) float x[kShortBlock * kShortRows];  // a block of rows widened
};

short_buffers & short_bufs() {
    static thread_local short_buffers b;
    return b;
}

// Lane j of the result: reduce4's sum of the lanes of s[j], for eight rows' s.
__attribute__((always_inline)) inline __m256 reduce8(const __m256 * s) {
    __m256 u[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        // Row j's halves in the low half, row j + 4's in the high half: t = lo + hi of each.
        u[j] = _mm256_add_ps(_mm256_permute2f128_ps(s[j], s[j + 4], 0x20), _mm256_permute2f128_ps(s[j], s[j + 4], 0x31));
    }
    return _mm256_hadd_ps(_mm256_hadd_ps(u[0], u[1]), _mm256_hadd_ps(u[2], u[3]));
}

// reduce4's first additions, (a0 + a2) + (a1 + a3), of one row's lanes against a column held in
// registers: M steps of 32 values, the row's value k from x(k).
template <int M, typename Row>
__attribute__((always_inline)) inline __m256 short_row_sum(Row x, const __m256 * y) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
#pragma GCC unroll 3
    for (int m = 0; m < M; ++m) {
        a0 = _mm256_fmadd_ps(x(32 * m + 0), y[4 * m + 0], a0);
        a1 = _mm256_fmadd_ps(x(32 * m + 8), y[4 * m + 1], a1);
        a2 = _mm256_fmadd_ps(x(32 * m + 16), y[4 * m + 2], a2);
        a3 = _mm256_fmadd_ps(x(32 * m + 24), y[4 * m + 3], a3);
    }
    return _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
}

// reduce8 of the eight sums sum(0) ... sum(7), result j in lane j: the same additions, but sums j
// and j + 4 are paired as soon as both are made, so that four pairs wait for the last additions
// instead of eight sums, which beside the operands' registers would not stay in registers.
template <typename Sum>
__attribute__((always_inline)) inline __m256 reduce8_paired(Sum sum) {
    __m256 u[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __m256 lo = sum(j);
        const __m256 hi = sum(j + 4);
        u[j] = _mm256_add_ps(_mm256_permute2f128_ps(lo, hi, 0x20), _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    return _mm256_hadd_ps(_mm256_hadd_ps(u[0], u[1]), _mm256_hadd_ps(u[2], u[3]));
}

// reduce8 of eight rows' short_row_sum, row(i) giving row i's value k as row(i)(k).
template <int M, typename RowAt>
__attribute__((always_inline)) inline __m256 short_rows8(RowAt row, const __m256 * y) {
    return reduce8_paired([&](int j) __attribute__((always_inline)) { return short_row_sum<M>(row(j), y); });
}

// Result (r0 + i, c) for i < rn from the vector part v[i] (over np values), with the unfused
// products past np added as dot_f32 / dot_f16 add them.
template <bool kHalf>
void short_finish(int n, int np, int r0, int rn, const float * v, const char * x, size_t bx, const void * yc,
                  float * dc) {
    if (np == n) {
        // float(double(v)) == v: dot_f16's conversions change nothing without a tail.
        std::memcpy(dc + r0, v, sizeof(float) * size_t(rn));
        return;
    }
    for (int i = 0; i < rn; ++i) {
        const void * xr = x + (r0 + i) * bx;
        if constexpr (kHalf) {
            const uint16_t * xh = static_cast<const uint16_t *>(xr);
            const uint16_t * yh = static_cast<const uint16_t *>(yc);
            double sumf = static_cast<double>(v[i]);
            for (int k = np; k < n; ++k) {
                const float p = lectern::core::fp16_to_fp32(xh[k]) * lectern::core::fp16_to_fp32(yh[k]);
                sumf += static_cast<double>(p);
            }
            dc[r0 + i] = static_cast<float>(sumf);
        } else {
            const float * xf = static_cast<const float *>(xr);
            const float * yf = static_cast<const float *>(yc);
            float sumf = v[i];
            for (int k = np; k < n; ++k) {
                const float p = xf[k] * yf[k];
                sumf += p;
            }
            dc[r0 + i] = sumf;
        }
    }
}

template <bool kHalf, int M>
void short_rows_steps(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy, float * const * d) {
    constexpr int np = 32 * M;
    short_buffers & b = short_bufs();
    float * yw = b.y.get(size_t(nc) * np);
    for (int c = 0; c < nc; ++c) {
        for (int k = 0; k < np; k += 8) _mm256_store_ps(yw + size_t(c) * np + k, load8<kHalf>(vy[c], k));
    }
    const char * x = static_cast<const char *>(vx);
    // Rows widened once serve every column; a lone column converts them as it goes.
    const bool widen = kHalf && nc >= 2;
    const size_t row_bytes = size_t(n) * (kHalf ? 2 : 4);
    for (int r0 = 0; r0 < nr; r0 += kShortBlock) {
        const int rb = nr - r0 < kShortBlock ? nr - r0 : kShortBlock;
        // The rows are apart (one head's keys among the others'): the next block's are fetched
        // while this one is multiplied.
        for (int i = r0 + kShortBlock; i < r0 + 2 * kShortBlock && i < nr; ++i) {
            const char * p = x + i * bx;
            for (size_t o = 0; o < row_bytes; o += 64) _mm_prefetch(p + o, _MM_HINT_T0);
        }
        if (widen) {
            for (int i = 0; i < rb; ++i) {
                const char * xr = x + (r0 + i) * bx;
#pragma GCC unroll 12
                for (int k = 0; k < np; k += 8) _mm256_store_ps(b.x + i * np + k, load8<true>(xr, k));
            }
        }
        for (int c = 0; c < nc; ++c) {
            __m256 y[4 * M];
#pragma GCC unroll 12
            for (int j = 0; j < 4 * M; ++j) y[j] = _mm256_load_ps(yw + size_t(c) * np + 8 * j);
            int i0 = 0;
            if (np == n) {
                // Whole groups of eight rows, no tail: straight to the results.
                float * const dc = d[c] + r0;
                for (; i0 + 8 <= rb; i0 += 8) {
                    __m256 r;
                    if (widen) {
                        const float * xr = b.x + i0 * np;
                        r = short_rows8<M>(
                            [xr](int i) { return [p = xr + i * np](int k) { return _mm256_load_ps(p + k); }; }, y);
                    } else {
                        const char * xr = x + (r0 + i0) * bx;
                        r = short_rows8<M>(
                            [xr, bx](int i) { return [p = xr + i * bx](int k) { return load8<kHalf>(p, k); }; }, y);
                    }
                    _mm256_storeu_ps(dc + i0, r);
                }
            }
            for (; i0 < rb; i0 += 8) {
                const int rn = rb - i0 < 8 ? rb - i0 : 8;
                __m256 s[8];
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) {
                    if (i >= rn) {
                        s[i] = _mm256_setzero_ps();
                    } else if (widen) {
                        const float * xr = b.x + (i0 + i) * np;
                        s[i] = short_row_sum<M>([xr](int k) { return _mm256_load_ps(xr + k); }, y);
                    } else {
                        const char * xr = x + (r0 + i0 + i) * bx;
                        s[i] = short_row_sum<M>([xr](int k) { return load8<kHalf>(xr, k); }, y);
                    }
                }
                const __m256 r = reduce8(s);
                if (np == n && rn == 8) {
                    // float(double(v)) == v: dot_f16's conversions change nothing without a tail.
                    _mm256_storeu_ps(d[c] + r0 + i0, r);
                    continue;
                }
                alignas(32) float v[8];
                _mm256_store_ps(v, r);
                short_finish<kHalf>(n, np, r0 + i0, rn, v, x, bx, vy[c], d[c]);
            }
        }
    }
}

// Short rows against eight columns at once (a group's heads against its keys): a row's
// values stay in registers while the columns go past it, each column's values the multiply-adds'
// memory operands (the columns, widened once, stay in the first-level cache). A row's eight
// results come out together, one per column in its own lane, through the same additions
// short_rows8 makes for eight rows of one column (reduce4's tree on each result's lanes, only
// lane j of the final register is now column j's rather than row j's); eight rows' results then
// go through one 8 x 8 transpose to their columns. A half-precision row is widened into its
// registers as it is read: no copy of it is written.
template <int M>
__attribute__((always_inline)) inline __m256 short_row_cols8(const __m256 * x, const float * yc) {
    constexpr int np = 32 * M;
    return reduce8_paired([&](int j) __attribute__((always_inline)) {
        return short_row_sum<M>([x](int k) { return x[k / 8]; }, reinterpret_cast<const __m256 *>(yc + j * np));
    });
}

// d[c][r] for eight columns c.
template <bool kHalf, int M>
void short_rows_cols8(int n, int nr, const void * vx, size_t bx, const void * const * vy, float * const * d) {
    constexpr int np = 32 * M;
    short_buffers & b = short_bufs();
    float * yw = b.y.get(size_t(8) * np);  // the columns widened
    for (int c = 0; c < 8; ++c) {
        for (int k = 0; k < np; k += 8) _mm256_store_ps(yw + size_t(c) * np + k, load8<kHalf>(vy[c], k));
    }
    const char * x = static_cast<const char *>(vx);
    const size_t row_bytes = size_t(n) * (kHalf ? 2 : 4);
    constexpr int kAhead = 16;  // rows fetched ahead: the keys of one head group lie apart
    for (int i = 0; i < kAhead && i < nr; ++i) {
        for (size_t o = 0; o < row_bytes; o += 64) _mm_prefetch(x + i * bx + o, _MM_HINT_T0);
    }
    for (int r0 = 0; r0 < nr; r0 += 8) {
        const int rn = nr - r0 < 8 ? nr - r0 : 8;
        for (int i = r0 + kAhead; i < r0 + kAhead + 8 && i < nr; ++i) {
            for (size_t o = 0; o < row_bytes; o += 64) _mm_prefetch(x + i * bx + o, _MM_HINT_T0);
        }
        alignas(32) float t[8][8];
#pragma GCC unroll 1
        for (int i = 0; i < 8; ++i) {
            // Rows past the last repeat it: their results are never stored.
            const char * xr = x + (r0 + (i < rn ? i : rn - 1)) * bx;
            // The columns are read from memory for every row: kept out of the registers (which
            // hold the row), not copied to the stack once for all rows.
            const float * yr = yw;
            asm("" : "+r"(yr));
            __m256 xv[4 * M];
#pragma GCC unroll 12
            for (int k = 0; k < 4 * M; ++k) xv[k] = load8<kHalf>(xr, 8 * k);
            _mm256_store_ps(t[i], short_row_cols8<M>(xv, yr));
        }
        __m256 v[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) v[i] = _mm256_load_ps(t[i]);
        transpose8(v);
        if (np == n && rn == 8) {
            // float(double(v)) == v: dot_f16's conversions change nothing without a tail.
            for (int c = 0; c < 8; ++c) _mm256_storeu_ps(d[c] + r0, v[c]);
            continue;
        }
        for (int c = 0; c < 8; ++c) {
            alignas(32) float vc[8];
            _mm256_store_ps(vc, v[c]);
            short_finish<kHalf>(n, np, r0, rn, vc, x, bx, vy[c], d[c]);
        }
    }
}

template <bool kHalf>
void short_rows_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy, float * const * d) {
    const int np = n > 0 ? n & ~(kLanes - 1) : 0;
    // Eight columns (a group of eight heads against its keys, a single token's scores, where the
    // keys come from memory): a row's results together. With more columns the rows widened once
    // serve enough of them that the form below costs less.
    if (nc == 8) {
        switch (np / kLanes) {
        case 1: short_rows_cols8<kHalf, 1>(n, nr, vx, bx, vy, d); return;
        case 2: short_rows_cols8<kHalf, 2>(n, nr, vx, bx, vy, d); return;
        default: break;
        }
    }
    switch (np / kLanes) {
    case 1: short_rows_steps<kHalf, 1>(n, nr, nc, vx, bx, vy, d); return;
    case 2: short_rows_steps<kHalf, 2>(n, nr, nc, vx, bx, vy, d); return;
    case 3: short_rows_steps<kHalf, 3>(n, nr, nc, vx, bx, vy, d); return;
    default: break;
    }
    const auto dot = kHalf ? dot_f16 : dot_f32;
    for (int r = 0; r < nr; ++r) {
        for (int c = 0; c < nc; ++c) dot(n, &d[c][r], static_cast<const char *>(vx) + r * bx, vy[c]);
    }
}

// ready: the panel's columns already rearranged (the block of its first column in a product's
// layout), ready_ys that layout's stride of the lanes; null: rearranged here.
template <bool kHalf>
void dot_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy, float * const * d,
               bool same_rows, const float * ready = nullptr, size_t ready_ys = 0) {
    panel_buffers & b = buffers();
    same_rows = same_rows && b.rows_ready;
    if (n < kShortRows) {
        // Short rows (a head's keys): a lane's chain is a step or two, and storing the lanes
        // costs more than the reductions, which go eight results at a time instead.
        b.rows_ready = false;
        short_rows_panel<kHalf>(n, nr, nc, vx, bx, vy, d);
        return;
    }
    if (nc < kFewCols && !same_rows) {
        // Few columns against rows not yet rearranged (a single token's product with the cached
        // values, one head's few columns per panel): rearranging the rows would cost more than
        // the products.
        b.rows_ready = false;
        const auto dot = kHalf ? dot_f16 : dot_f32;
        const auto dot_x2 = kHalf ? dot_f16_x2 : dot_f32_x2;
        const auto dot_x3 = kHalf ? dot_f16_x3 : dot_f32_x3;
        const char * x = static_cast<const char *>(vx);
        // Rows by threes outside, columns inside: the rows stay in the first-level cache for every
        // column, where the other way round every column would read all the rows again (the
        // cached keys or values of a head group, more than the second-level cache holds).
        int r = 0;
        for (; r + 3 <= nr; r += 3) {
            for (int c = 0; c < nc; ++c) {
                float * const s[3] = {&d[c][r], &d[c][r + 1], &d[c][r + 2]};
                dot_x3(n, s, x + r * bx, x + (r + 1) * bx, x + (r + 2) * bx, vy[c]);
            }
        }
        for (; r + 2 <= nr; r += 2) {
            for (int c = 0; c < nc; ++c) dot_x2(n, &d[c][r], &d[c][r + 1], x + r * bx, x + (r + 1) * bx, vy[c]);
        }
        if (r < nr) {
            for (int c = 0; c < nc; ++c) dot(n, &d[c][r], x + r * bx, vy[c]);
        }
        return;
    }
    const int np = n > 0 ? n & ~(kLanes - 1) : 0;
    if (np > 0) {
        layout lo(np / kLanes, nc);
        if (ready) lo.ys = ready_ys;
        const int rblocks = (nr + kMR - 1) / kMR;
        const int cblocks = (nc + kNR - 1) / kNR;
        if (!same_rows || b.rows_n != n || b.rows_nr != nr) {
            b.rows_ready = false;
            rearrange_rows<kHalf>(vx, bx, nr, np, lo, b.xt.get(size_t(rblocks) * lo.xb));
            b.rows_n = n;
            b.rows_nr = nr;
        }
        const float * xt = b.xt.p;
        const float * yt = ready;
        if (!ready) {
            float * own = b.yt.get(kLanes * lo.ys);
            rearrange_cols<kHalf>(vy, nc, lo, own);
            yt = own;
        }
        float * slots = b.slots.get(size_t(kGroupBlocks) * cblocks * kLevels * kSlot);
        // Lane by lane, each chain whole: a lane's rows and columns are a few tens of kilobytes
        // read in order, and only the partial sums the tree still waits for are kept (five
        // levels, not thirty-two lanes, per result). Within a lane a register block's rows stay
        // in the first-level cache for all the columns; the rows by groups of kGroupBlocks
        // register blocks, so that the partial sums of a group stay in the second-level cache.
        for (int g0 = 0; g0 < rblocks; g0 += kGroupBlocks) {
            const int g1 = g0 + kGroupBlocks < rblocks ? g0 + kGroupBlocks : rblocks;
            // Lines of the next block's rows to fetch at each call of this block.
            const int row_lines = (lo.steps + cblocks - 1) / cblocks;
            // Columns rearranged once for the product were written by any task, long before: the
            // next lane's are fetched into the second-level cache a little at every call of this
            // one (its own columns a panel has just written).
            const size_t col_bytes = size_t(cblocks) * lo.cs * sizeof(float);
            const int col_lines = ready ? int((col_bytes / 64 + (g1 - g0) * cblocks - 1) / ((g1 - g0) * cblocks)) : 0;
            for (int pos = 0; pos < kLanes; ++pos) {
                const int l = lane_at(pos);
                const float * xl = xt + size_t(l) * lo.xs;
                const float * yl = yt + size_t(l) * lo.ys;
                // The next block's rows (from the shared cache) are fetched a little at every
                // call while this block's are read for every column.
                const int nl = pos + 1 < kLanes ? lane_at(pos + 1) : l;
                const int ncl = pos + 1 < kLanes ? nl : lane_at(0);
                const char * yn = reinterpret_cast<const char *>(yt + size_t(ncl) * lo.ys);
                const char * const yn_end = col_lines > 0 && (pos + 1 < kLanes || g1 < rblocks) ? yn + col_bytes : yn;
                for (int rb = g0; rb < g1; ++rb) {
                    const int rg = nr - rb * kMR > 8 ? 2 : 1;
                    const char * xn = reinterpret_cast<const char *>(
                        rb + 1 < g1 ? xl + size_t(rb + 1) * lo.xb : xt + size_t(nl) * lo.xs + size_t(g0) * lo.xb);
                    const char * const xn_end = xn + 64 * size_t(lo.steps);
                    for (int cb = 0; cb < cblocks; ++cb) {
                        const int cn = nc - cb * kNR < kNR ? nc - cb * kNR : kNR;
                        for (int i = 0; i < row_lines && xn < xn_end; ++i, xn += 64) _mm_prefetch(xn, _MM_HINT_T0);
                        for (int i = 0; i < col_lines && yn < yn_end; ++i, yn += 64) _mm_prefetch(yn, _MM_HINT_T1);
                        // The results go straight to d where they are whole: sixteen rows, no tail.
                        float * out[kNR];
                        if (pos == kLanes - 1) {
                            const bool direct = np == n && (rb + 1) * kMR <= nr;
                            for (int c = 0; c < cn; ++c) {
                                out[c] = direct ? d[cb * kNR + c] + rb * kMR
                                                : b.red + (cb * kNR + c) * kPanelRowsAvx2 + rb * kMR;
                            }
                        }
                        micro_kernel(rg, cn)(xl + size_t(rb) * lo.xb, yl + size_t(cb) * lo.cs, lo.steps,
                                             slots + size_t((rb - g0) * cblocks + cb) * kLevels * kSlot, pos, out);
                    }
                }
            }
        }
        b.rows_ready = true;
    }
    if (np == n && np > 0) {
        // The rows of a last partial register block.
        const int whole = nr / kMR * kMR;
        if (whole < nr) {
            for (int c = 0; c < nc; ++c) {
                std::memcpy(d[c] + whole, b.red + c * kPanelRowsAvx2 + whole, sizeof(float) * size_t(nr - whole));
            }
        }
        return;
    }
    finish_panel_tail(kHalf, n, np, nr, nc, b.red, kPanelRowsAvx2, vx, bx, vy, d);
}

}  // namespace

void dot_panel_f32_avx2(int n, int nr, int nc, const void * x, size_t bx, const void * const * y, float * const * d,
                        bool same_rows) {
    dot_panel<false>(n, nr, nc, x, bx, y, d, same_rows);
}

void dot_panel_f16_avx2(int n, int nr, int nc, const void * x, size_t bx, const void * const * y, float * const * d,
                        bool same_rows) {
    dot_panel<true>(n, nr, nc, x, bx, y, d, same_rows);
}

size_t ready_cols_floats_avx2(int n, int nc) {
    const int np = n > 0 ? n & ~(kLanes - 1) : 0;
    return np > 0 && nc > 0 ? kLanes * ready_layout(np / kLanes, nc).ys : 0;
}

void ready_cols_avx2(bool half, int n, int nc, int c0, int count, const void * const * y, float * cols) {
    const int np = n > 0 ? n & ~(kLanes - 1) : 0;
    if (np == 0 || count <= 0) return;
    const layout lo = ready_layout(np / kLanes, nc);
    for (int c = c0; c < c0 + count; c += kPanelColsAvx2) {
        const int m = c0 + count - c < kPanelColsAvx2 ? c0 + count - c : kPanelColsAvx2;
        float * at = cols + ready_panel_at(lo, c / kPanelColsAvx2);
        if (half) {
            rearrange_cols<true>(y + (c - c0), m, lo, at);
        } else {
            rearrange_cols<false>(y + (c - c0), m, lo, at);
        }
    }
}

namespace {
// The panel over columns [c0, c0 + nc) of a product's cols_n columns rearranged once.
template <bool kHalf>
void dot_panel_over_ready(int n, int nr, int nc, const void * x, size_t bx, const void * const * y, float * const * d,
                          bool same_rows, const float * cols, int cols_n, int c0) {
    const int np = n > 0 ? n & ~(kLanes - 1) : 0;
    const layout lo = ready_layout(np > 0 ? np / kLanes : 1, cols_n);
    dot_panel<kHalf>(n, nr, nc, x, bx, y, d, same_rows, cols + ready_panel_at(lo, c0 / kPanelColsAvx2), lo.ys);
}
}  // namespace

void dot_panel_f32_avx2_ready(int n, int nr, int nc, const void * x, size_t bx, const void * const * y,
                              float * const * d, bool same_rows, const float * cols, int cols_n, int c0) {
    dot_panel_over_ready<false>(n, nr, nc, x, bx, y, d, same_rows, cols, cols_n, c0);
}

void dot_panel_f16_avx2_ready(int n, int nr, int nc, const void * x, size_t bx, const void * const * y,
                              float * const * d, bool same_rows, const float * cols, int cols_n, int c0) {
    dot_panel_over_ready<true>(n, nr, nc, x, bx, y, d, same_rows, cols, cols_n, c0);
}

}  // namespace lectern::vec
