// The f32 and f16 dot-product panels (vec_panel.h) on AVX2, and the unfused tail both
// instruction sets finish a panel with.
//
// dot_f32 keeps 32 lanes over each 32 values: lane l of a result is a chain of fused
// multiply-adds over the values l, l + 32, l + 64, ... in index order, and the 32 lanes are
// summed in reduce4's tree. With 256-bit registers a result's lanes take four registers, so few
// results fit at once and the loads outnumber the multiply-adds. Here the lanes go the other way:
// a register holds lane l of eight results (eight rows of one column), the column's value
// broadcast into it, and runs lane l's chain for all eight. Rows and columns are first
// rearranged lane by lane (value l + 32 m of every row of the panel side by side), so that a
// lane's operands are a few kilobytes read in order and a step's six column values share a
// cache line. Sixteen rows by six columns go at a time (twelve accumulators, two row loads and
// six broadcasts per twelve multiply-adds). The lanes of every result wait in a buffer (a store
// and a load are exact) and are summed afterwards in reduce4's own tree with whole-register
// additions: the same operations on the same operands in the same order.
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
constexpr int kNR = 6;      // columns of a register block (by two registers of rows)
constexpr int kKC = 1024;   // values of the shared dimension per block
constexpr int kPart = 64;   // rows whose lanes go through together
constexpr int kParts = kPanelRowsAvx2 / kPart;
constexpr int kShortRows = kPanelShortRowsAvx2;  // rows shorter than this go eight results at a time
constexpr int kFewCols = 32;     // and so do fewer columns against rows not rearranged yet
// Floats from one column's lanes to the next in the buffer of lanes: a cache line more than
// they take, so that the six columns of a register block do not fall into one set of the cache.
constexpr size_t kAccCol = size_t(kLanes) * kPart + 16;

// Floats from one lane to the next in a rearranged block: a cache line more than the lane's
// values, so that the lanes of a step do not all fall into one set of the cache.
constexpr size_t lane_stride(int kc) { return size_t(kc / kLanes) * 64 + 16; }
constexpr size_t kBlockFloats = kLanes * lane_stride(kKC);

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

// Rows and columns rearranged lane by lane, the lanes of every result by parts of 64 rows and
// the reduced results. In a rearranged block of kc values, value k0 + l + 32 m of row (or
// column) i is at [l * lane_stride(kc) + m * 64 + i]; the rows of part p, block j at
// xt[(p * blocks + j) * kBlockFloats], the columns of the block at hand at yt.
struct panel_buffers {
    grow_buffer xt;  // kept for the next panel over the same rows
    bool rows_ready = false;  // whether xt holds the rows of the last panel
    grow_buffer yt;
    float * acc = nullptr;  // result (r, c) of part p, lane l: acc[(p * kPanelCols + c) * kAccCol + l * kPart + r]
    alignas(32) float red[kPanelCols * kPanelRowsAvx2];  // red[c * kPanelRowsAvx2 + r]
    panel_buffers() {
        acc = static_cast<float *>(std::aligned_alloc(64, sizeof(float) * kParts * kPanelCols * kAccCol));
        if (!acc) throw std::bad_alloc();
    }
    ~panel_buffers() { std::free(acc); }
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

// count <= 64 vectors (vector i at row(i)) over values [k0, k0 + kc) rearranged lane by lane
// into dst, half precision widened; the vectors past count, up to a multiple of eight, zero.
// Eight values of every vector at a time, so that each line of dst is written whole while it
// is in the first-level cache.
template <bool kHalf, typename Row>
void rearrange(Row row, int count, int k0, int kc, float * dst) {
    // Zeros of either type stand for the missing vectors.
    alignas(32) static const float zeros[kKC] = {};
    using T = std::conditional_t<kHalf, uint16_t, float>;
    const int groups = (count + 7) / 8;
    const void * src[kPanelRows];
    for (int i = 0; i < groups * 8; ++i) {
        src[i] = i < count ? static_cast<const void *>(static_cast<const T *>(row(i)) + k0)
                           : static_cast<const void *>(zeros);
    }
    const size_t ls = lane_stride(kc);
    for (int g = 0; g < groups; ++g) {
        for (int k = 0; k < kc; k += 8) {
            float * p = dst + size_t(k % kLanes) * ls + size_t(k / kLanes) * 64 + 8 * g;
            __m256 v[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) v[i] = load8<kHalf>(src[8 * g + i], k);
            transpose8(v);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) _mm256_store_ps(p + j * ls, v[j]);
        }
    }
}

// Lane l of RG registers of rows (8 RG rows, lane l's values at x, 64 floats a step) against NR
// columns (at y, 64 floats a step) over `steps` steps: the chains continued from lane l's slot
// (column c of lane l at acc + c * kAccCol + l * kPart, or started from zero when first). With
// no levels the chains go back into that slot; with `levels` of reduce_lanes' tree (the last
// block, lanes in bit-reversed order) they are first added to the partial sums of the lanes
// they pair with in the tree, in the slots of lanes into[0 ... levels), and the sum goes into
// the slot of lanes into[levels - 1].
template <int RG, int NR>
void micro(const float * x, const float * y, int steps, float * acc, int l, bool first, int levels,
           const int * into) {
    constexpr size_t cs = kAccCol;
    __m256 a[RG][NR];
    const float * own = acc + size_t(l) * kPart;
#pragma GCC unroll 8
    for (int c = 0; c < NR; ++c) {
#pragma GCC unroll 2
        for (int q = 0; q < RG; ++q) a[q][c] = first ? _mm256_setzero_ps() : _mm256_load_ps(own + c * cs + 8 * q);
    }
    for (int m = 0; m < steps; ++m) {
        __m256 xr[RG];
#pragma GCC unroll 2
        for (int q = 0; q < RG; ++q) xr[q] = _mm256_load_ps(x + m * 64 + 8 * q);
#pragma GCC unroll 8
        for (int c = 0; c < NR; ++c) {
            const __m256 yv = _mm256_broadcast_ss(y + m * 64 + c);
#pragma GCC unroll 2
            for (int q = 0; q < RG; ++q) a[q][c] = _mm256_fmadd_ps(xr[q], yv, a[q][c]);
        }
    }
    float * dst = acc + size_t(l) * kPart;
    for (int k = 0; k < levels; ++k) {
        dst = acc + size_t(into[k]) * kPart;
#pragma GCC unroll 8
        for (int c = 0; c < NR; ++c) {
#pragma GCC unroll 2
            for (int q = 0; q < RG; ++q) a[q][c] = _mm256_add_ps(_mm256_load_ps(dst + c * cs + 8 * q), a[q][c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NR; ++c) {
#pragma GCC unroll 2
        for (int q = 0; q < RG; ++q) _mm256_store_ps(dst + c * cs + 8 * q, a[q][c]);
    }
}

typedef void (*micro_t)(const float *, const float *, int, float *, int, bool, int, const int *);

template <int RG, int... NR>
micro_t micro_of(int nc, std::integer_sequence<int, NR...>) {
    static const micro_t table[] = {micro<RG, NR + 1>...};
    return table[nc - 1];
}

micro_t micro_kernel(int rg, int nc) {
    const auto cols = std::make_integer_sequence<int, kNR>{};
    return rg == 1 ? micro_of<1>(nc, cols) : micro_of<2>(nc, cols);
}

// Lane order of the last block: bit-reversed, so that the lanes reduce_lanes' tree pairs first
// (l and l + 16, then the pairs 8 apart, then 4 apart) finish one after the other.
constexpr int bit_reversed(int i) {
    return ((i & 1) << 4) | ((i & 2) << 2) | (i & 4) | ((i & 8) >> 2) | ((i & 16) >> 4);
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
            for (int i0 = 0; i0 < rb; i0 += 8) {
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

template <bool kHalf>
void short_rows_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy, float * const * d) {
    const int np = n > 0 ? n & ~(kLanes - 1) : 0;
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

template <bool kHalf>
void dot_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy, float * const * d,
               bool same_rows) {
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
        const char * x = static_cast<const char *>(vx);
        // Row pairs outside, columns inside: the pair stays in the first-level cache for every
        // column, where the other way round every column would read all the rows again (the
        // cached keys or values of a head group, more than the second-level cache holds).
        int r = 0;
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
        const int blocks = (np + kKC - 1) / kKC;
        const int parts = (nr + kPart - 1) / kPart;
        float * xt = b.xt.get(size_t(blocks) * parts * kBlockFloats);
        float * yt = b.yt.get(kBlockFloats);
        for (int k0 = 0; k0 < np; k0 += kKC) {
            const int kc = np - k0 < kKC ? np - k0 : kKC;
            const int j = k0 / kKC;
            const int steps = kc / kLanes;
            const bool first = k0 == 0;
            const bool last = k0 + kKC >= np;
            for (int p = 0; p < parts && !same_rows; ++p) {
                const int pr = nr - p * kPart < kPart ? nr - p * kPart : kPart;
                const auto row = [vx, bx, p](int i) {
                    return static_cast<const void *>(static_cast<const char *>(vx) + (p * kPart + i) * bx);
                };
                rearrange<kHalf>(row, pr, k0, kc, xt + (size_t(p) * blocks + j) * kBlockFloats);
            }
            // The block of the columns once for every part of the rows.
            rearrange<kHalf>([vy](int i) { return vy[i]; }, nc, k0, kc, yt);
            for (int p = 0; p < parts; ++p) {
                const int pr = nr - p * kPart < kPart ? nr - p * kPart : kPart;
                const int rregs = (pr + 7) / 8;  // registers of rows
                const float * xb = xt + (size_t(p) * blocks + j) * kBlockFloats;
                float * acc = b.acc + size_t(p) * kPanelCols * kAccCol;
                // Lane by lane: the lane's rows and columns (a few kilobytes each) stay in the
                // first-level cache for every register block. On the last block, the lanes go
                // in bit-reversed order and each chain joins dot_f32's tree as soon as its
                // partner is done: S_j = L_j + L_(j+16), U_j = S_j + S_(j+8),
                // T_j = U_j + U_(j+4), held in the slots of lanes 0 ... 3.
                for (int i = 0; i < kLanes; ++i) {
                    const int l = last ? bit_reversed(i) : i;
                    int levels = 0;
                    int into[3];
                    if (last) {
                        for (; levels < 3 && ((i >> levels) & 1); ++levels) {
                            into[levels] = bit_reversed(i & ~((2 << levels) - 1));
                        }
                    }
                    const float * xl = xb + size_t(l) * lane_stride(kc);
                    const float * yl = yt + size_t(l) * lane_stride(kc);
                    for (int c0 = 0; c0 < nc; c0 += kNR) {
                        const int cn = nc - c0 < kNR ? nc - c0 : kNR;
                        for (int r0 = 0; r0 < rregs * 8; r0 += 16) {
                            const int rg = rregs * 8 - r0 > 8 ? 2 : 1;
                            micro_kernel(rg, cn)(xl + r0, yl + c0, steps, acc + size_t(c0) * kAccCol + r0, l, first,
                                                 levels, into);
                        }
                    }
                }
            }
        }
        b.rows_ready = true;
        // (T_0 + T_1) + (T_2 + T_3).
        for (int p = 0; p < parts; ++p) {
            const int pr = nr - p * kPart < kPart ? nr - p * kPart : kPart;
            const float * acc = b.acc + size_t(p) * kPanelCols * kAccCol;
            for (int c = 0; c < nc; ++c) {
                const float * t = acc + size_t(c) * kAccCol;
                for (int r0 = 0; r0 < pr; r0 += 8) {
                    const __m256 t01 = _mm256_add_ps(_mm256_load_ps(t + r0), _mm256_load_ps(t + kPart + r0));
                    const __m256 t23 = _mm256_add_ps(_mm256_load_ps(t + 2 * kPart + r0), _mm256_load_ps(t + 3 * kPart + r0));
                    _mm256_store_ps(b.red + c * kPanelRowsAvx2 + p * kPart + r0, _mm256_add_ps(t01, t23));
                }
            }
        }
    }
    if (np == n && np > 0) {
        for (int c = 0; c < nc; ++c) std::memcpy(d[c], b.red + c * kPanelRowsAvx2, sizeof(float) * size_t(nr));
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

}  // namespace lectern::vec
