// Matrix-product bodies: MUL_MAT and MUL_MAT_ID. Activations are converted once per node (INIT)
// into the weight type's dot-product type; COMPUTE walks the result in 16 x 16 tiles, one dot
// product per element, so results do not depend on the thread count. Inside a graph run the tasks
// of a product take chunks of tiles from a shared counter; called alone (no counter), each task
// walks a fixed share.
//
// The dot products are the traits' row functions, except for f32 and f16 (the row primitives
// and their two-row forms) and the quantized types with tiles or panels of several rows and
// columns at once (q4_0, q8_0, q4_K, q6_K); every result is still the one dot product of its row
// and column.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/process/cpu_features.h"
#include "core/kernels/panel_cols.h"
#include "core/kernels/row_ranges.h"
#include "core/kernels/view.h"
#include "core/quants/dot_avx512.h"
#include "core/quants/dot_tiles.h"
#include "core/quants/quants.h"
#include "core/vec.h"
#include "core/vec_panel.h"

namespace lectern::kernels {

namespace mul_mat_detail {

constexpr int64_t kTile = 16;

typedef void (*vec_dot_t)(int n, float * s, const void * x, const void * y);
typedef void (*vec_dot_x2_t)(int n, float * s0, float * s1, const void * x0, const void * x1, const void * y);
// kTileRows weight rows (stride bx) against kTileCols, one or kTileCols columns; result (r, c) at
// s[c * ldc + r].
typedef void (*vec_dot_tile_t)(int n, float * s, size_t ldc, const void * x, size_t bx, const void * const * y);
// nr <= dot_info::panel_rows weight rows (stride bx) against nc <= kPanelCols columns y[c]; result (r, c) at
// d[c][r]. same_rows: the rows of the thread's previous panel, unchanged since.
// A single column made ready once (ready_column, ready_bytes(n) bytes, 32-byte aligned) for many
// weight rows against it: r1_rows rows (stride bx) against it, result r at s[r].
typedef size_t (*ready_bytes_t)(int n);
typedef void (*ready_column_t)(int n, const void * y, void * ready);
typedef void (*vec_dot_ready_t)(int n, float * s, const void * x, size_t bx, const void * ready);
typedef void (*vec_dot_panel_t)(int n, int nr, int nc, const void * x, size_t bx, const void * const * y,
                                float * const * d, bool same_rows);
// The same panel over columns rearranged once for the whole product (columns c0 ... c0 + nc of
// the cols_n at cols, c0 a multiple of dot_info::ready_panel_cols).
typedef void (*vec_dot_panel_ready_t)(int n, int nr, int nc, const void * x, size_t bx, const void * const * y,
                                      float * const * d, bool same_rows, const float * cols, int cols_n, int c0);
using lectern::vec::kPanelCols;
using lectern::vec::kPanelRows;
// The fewest columns worth a panel: below, the shared column is read too few times to gain.
constexpr int kPanelMinCols = 4;
// The fewest rows worth a quantized panel: below, making its columns ready costs more than the
// tiles lose by unpacking each column again for every few rows.
constexpr int kPanelMinQuantRows = 16;

constexpr int kTileRows = 4;
constexpr int kTileCols = 4;

struct dot_info {
    vec_dot_t vec_dot;
    int vec_dot_type;
    // Two weight rows against one column at once, with each result's bits unchanged; null when
    // the type has none.
    vec_dot_x2_t vec_dot_x2;
    // Several rows and columns at once, each result's bits unchanged; null when the type has none.
    vec_dot_tile_t tile_rc;       // kTileRows x kTileCols
    vec_dot_tile_t tile_r1;       // r1_rows x 1
    vec_dot_tile_t tile_r1_last;  // the same, fetching no rows ahead
    vec_dot_tile_t tile_1c;       // 1 x kTileCols
    // Panels of rows and columns, each result's bits unchanged; null when the type has none.
    vec_dot_panel_t panel;
    // The rows of tile_r1 and tile_r1_last: kTileRows, or a divisor of kTile.
    int r1_rows;
    // The fewest rows of a share worth a panel (its columns are made ready once per panel).
    int panel_min_rows;
    // The most rows of a panel.
    int panel_rows = kPanelRows;
    // Rows shorter than this take the panel at any share of at least kPanelShortMinRows rows and
    // any column count (0: never): their panels rearrange nothing.
    int panel_short_len = 0;
    // The matrix-vector form of tile_r1 and tile_r1_last over a column made ready once for all
    // the rows of a share; null when the type has none.
    ready_bytes_t ready_bytes = nullptr;
    ready_column_t ready_column = nullptr;
    vec_dot_ready_t ready_r1 = nullptr;
    vec_dot_ready_t ready_r1_last = nullptr;
    // The fewest weight rows of a task's chunk of a product of kPanelMinCols columns or more
    // (0: no floor): its panels rearrange the columns once per that many rows.
    int chunk_min_rows = 0;
    // The panel over a product's columns rearranged once for all its tasks (null: none), the
    // most columns it takes at a time (its panels start on multiples of them), and whether the
    // columns are half precision.
    vec_dot_panel_ready_t panel_ready = nullptr;
    int ready_panel_cols = kPanelCols;
    bool ready_half = false;
};

// The most rows of an AVX2 q8_0 panel and the fewest of a task's chunk of a product of many
// columns.
constexpr int kQ8PanelRows = 128;

// The fewest rows of a share worth a short-row panel: it widens its columns once for them.
constexpr int kPanelShortMinRows = 8;

// The AVX2 f32/f16 panels rearrange their columns once for up to kPanelRowsAvx2 rows. Even a
// share of one tile of rows (the last chunks of a long product) multiplies each rearranged column
// value sixteen times, more than rearranging it costs, where the row primitives would read every
// column again for each pair of rows; few columns against such rows go to the row primitives
// inside the panel anyway.
inline void avx2_panel_shape(dot_info & d, bool half) {
    d.panel_rows = lectern::vec::kPanelRowsAvx2;
    d.panel_min_rows = kTile;
    d.panel_short_len = lectern::vec::kPanelShortRowsAvx2;
    d.chunk_min_rows = d.panel_rows;
    d.panel_ready = half ? lectern::vec::dot_panel_f16_avx2_ready : lectern::vec::dot_panel_f32_avx2_ready;
    d.ready_panel_cols = lectern::vec::kPanelColsAvx2;
    d.ready_half = half;
}

// Bytes of ne elements of a type in rows of whole blocks.
template <typename P>
inline size_t row_size(int type, int64_t ne) {
    const auto tr = P::traits(type);
    return tr.type_size * (size_t)ne / tr.blck_size;
}

template <typename P>
[[noreturn]] void fail_no_dot(int line, int type) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "vec_dot != NULL (type %s has no dot product)", P::traits(type).type_name);
    P::fail(line, msg);
}

// An f32 column made ready is the column itself, copied to an aligned buffer: an activation of
// a scratch buffer may lie at any multiple of four bytes, and every other load of it would then
// cross a cache line, for every pair of weight rows. Same values in the same lanes: the same bits.
inline size_t f32_column_bytes(int n) { return static_cast<size_t>(n) * sizeof(float); }
inline void prepare_f32_column(int n, const void * y, void * ready) {
    std::memcpy(ready, y, f32_column_bytes(n));
}
inline void dot_f32_x2_ready(int n, float * s, const void * x, size_t bx, const void * ready) {
    lectern::vec::dot_f32_x2(n, s, s + 1, x, static_cast<const char *>(x) + bx, ready);
}

// The dot product of a weight type and the type src1 rows must have for it.
template <typename P>
dot_info weight_dot(int type) {
    const auto tr = P::traits(type);
    dot_info d{tr.vec_dot, (int)tr.vec_dot_type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kTileRows, 0};
    const bool avx512 = lectern::core::cpu::use_avx512();
    // Core's tile and panel kernels read core's block layouts: a weight type, or a dot type, of
    // another layout keeps the generation's own dot product from its traits.
    const bool core_blocks = P::core_layout(type) && P::core_layout(d.vec_dot_type);
    if (type == P::F32) {
        d.vec_dot = lectern::vec::dot_f32;
        d.vec_dot_type = P::F32;
        d.vec_dot_x2 = lectern::vec::dot_f32_x2;
        d.r1_rows = 2;
        d.ready_bytes = f32_column_bytes;
        d.ready_column = prepare_f32_column;
        d.ready_r1 = d.ready_r1_last = dot_f32_x2_ready;
        d.panel = avx512 ? lectern::vec::dot_panel_f32_avx512 : lectern::vec::dot_panel_f32_avx2;
        if (!avx512) avx2_panel_shape(d, false);
    } else if (type == P::F16) {
        d.vec_dot = lectern::vec::dot_f16;
        d.vec_dot_type = P::F16;
        d.vec_dot_x2 = lectern::vec::dot_f16_x2;
        d.panel = avx512 ? lectern::vec::dot_panel_f16_avx512 : lectern::vec::dot_panel_f16_avx2;
        if (!avx512) avx2_panel_shape(d, true);
    } else if (core_blocks && type == P::Q4_0 && d.vec_dot_type == P::Q8_0) {
        d.tile_rc = lectern::core::vec_dot_q4_0_q8_0_tile<kTileRows, kTileCols>;
        // Eight rows per pass against a single column: the column's unpacking is shared by twice
        // as many rows, and the rows still fit the sixteen registers.
        d.tile_r1 = lectern::core::vec_dot_q4_0_q8_0_tile<8, 1>;
        d.tile_r1_last = lectern::core::vec_dot_q4_0_q8_0_tile<8, 1, false>;
        d.tile_1c = lectern::core::vec_dot_q4_0_q8_0_tile<1, kTileCols>;
        d.r1_rows = 8;
        d.ready_bytes = lectern::core::q4_0_column_bytes;
        d.ready_column = lectern::core::prepare_q4_0_column;
        d.ready_r1 = lectern::core::vec_dot_q4_0_q8_0_rows_ready<8, true>;
        d.ready_r1_last = lectern::core::vec_dot_q4_0_q8_0_rows_ready<8, false>;
        d.panel = lectern::core::vec_dot_q4_0_q8_0_panel;
        d.panel_min_rows = kPanelMinQuantRows;
        if (avx512) {
            d.ready_bytes = nullptr;
            d.ready_column = nullptr;
            d.ready_r1 = d.ready_r1_last = nullptr;
            static_assert(kTileRows == 4 && kTileCols == 4, "the AVX-512 q4_0 tiles are 4 x 4, 8 x 1 and 1 x 4");
            d.tile_rc = lectern::core::vec_dot_q4_0_q8_0_tile_4x4_avx512;
            d.tile_r1 = lectern::core::vec_dot_q4_0_q8_0_tile_8x1_avx512;
            d.tile_r1_last = lectern::core::vec_dot_q4_0_q8_0_tile_8x1_last_avx512;
            d.tile_1c = lectern::core::vec_dot_q4_0_q8_0_tile_1x4_avx512;
            d.r1_rows = 8;
            d.panel = lectern::core::vec_dot_q4_0_q8_0_panel_avx512;
            d.panel_min_rows = kPanelMinQuantRows;
        }
    } else if (core_blocks && type == P::Q8_0 && d.vec_dot_type == P::Q8_0 && avx512) {
        d.tile_rc = lectern::core::vec_dot_q8_0_q8_0_tile_4x4_avx512;
        d.tile_r1 = lectern::core::vec_dot_q8_0_q8_0_tile_8x1_avx512;
        d.tile_r1_last = lectern::core::vec_dot_q8_0_q8_0_tile_8x1_last_avx512;
        d.tile_1c = lectern::core::vec_dot_q8_0_q8_0_tile_1x4_avx512;
        d.r1_rows = 8;
        d.panel = lectern::core::vec_dot_q8_0_q8_0_panel_avx512;
        d.panel_min_rows = kPanelMinQuantRows;
    } else if (core_blocks && type == P::Q8_0 && d.vec_dot_type == P::Q8_0) {
        d.tile_rc = lectern::core::vec_dot_q8_0_q8_0_tile<kTileRows, kTileCols>;
        d.tile_r1 = lectern::core::vec_dot_q8_0_q8_0_tile<kTileRows, 1>;
        d.tile_r1_last = lectern::core::vec_dot_q8_0_q8_0_tile<kTileRows, 1, false>;
        d.tile_1c = lectern::core::vec_dot_q8_0_q8_0_tile<1, kTileCols>;
        d.panel = lectern::core::vec_dot_q8_0_q8_0_panel;
        d.panel_min_rows = kPanelMinQuantRows;
        // The panel widens its columns once for all its rows: twice the rows of a plain chunk
        // halve that share of the work.
        d.panel_rows = kQ8PanelRows;
        d.chunk_min_rows = kQ8PanelRows;
    } else if (core_blocks && type == P::Q4_K && d.vec_dot_type == P::Q8_K && !avx512) {
        static_assert(kTileRows == 4 && kTileCols == 4, "the AVX2 q4_K tiles are 4 x 4 and 1 x 4");
        d.tile_rc = lectern::core::vec_dot_q4_K_q8_K_tile_4x4;
        d.tile_1c = lectern::core::vec_dot_q4_K_q8_K_tile_1x4;
        d.tile_r1 = lectern::core::vec_dot_q4_K_q8_K_rows4;
        d.tile_r1_last = lectern::core::vec_dot_q4_K_q8_K_rows4_last;
        d.r1_rows = 4;
    } else if (core_blocks && type == P::Q6_K && d.vec_dot_type == P::Q8_K && !avx512) {
        d.tile_rc = lectern::core::vec_dot_q6_K_q8_K_tile_4x4;
        d.tile_1c = lectern::core::vec_dot_q6_K_q8_K_tile_1x4;
        d.tile_r1 = lectern::core::vec_dot_q6_K_q8_K_rows4;
        d.tile_r1_last = lectern::core::vec_dot_q6_K_q8_K_rows4_last;
        d.r1_rows = 4;
    } else if (core_blocks && type == P::Q4_K && d.vec_dot_type == P::Q8_K && avx512) {
        d.tile_rc = lectern::core::vec_dot_q4_K_q8_K_tile_4x4_avx512;
        d.tile_r1 = d.tile_r1_last = lectern::core::vec_dot_q4_K_q8_K_tile_8x1_avx512;
        d.tile_1c = lectern::core::vec_dot_q4_K_q8_K_tile_1x4_avx512;
        d.r1_rows = 8;
    } else if (core_blocks && type == P::Q6_K && d.vec_dot_type == P::Q8_K && avx512) {
        d.tile_rc = lectern::core::vec_dot_q6_K_q8_K_tile_4x4_avx512;
        d.tile_r1 = d.tile_r1_last = lectern::core::vec_dot_q6_K_q8_K_tile_8x1_avx512;
        d.tile_1c = lectern::core::vec_dot_q6_K_q8_K_tile_1x4_avx512;
        d.r1_rows = 8;
    }
    if (!d.vec_dot) {
        fail_no_dot<P>(__LINE__, type);
    }
    return d;
}

template <typename P>
void check_shapes(const view & src0, const view & src1, const view & dst) {
    LECTERN_KCHECK(P, dst.ne[0] == src0.ne[1], "ne0 == ne01");
    LECTERN_KCHECK(P, dst.ne[1] == src1.ne[1], "ne1 == ne11");
    LECTERN_KCHECK(P, dst.ne[2] == src1.ne[2], "ne2 == ne12");
    LECTERN_KCHECK(P, dst.ne[3] == src1.ne[3], "ne3 == ne13");
    LECTERN_KCHECK(P, src0.nb[0] == P::traits(src0.type).type_size, "nb00 == ggml_type_size(type)");
    LECTERN_KCHECK(P, src1.nb[0] == P::traits(src1.type).type_size, "nb10 == ggml_type_size(src1->type)");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, dst.nb[0] <= dst.nb[1], "nb0 <= nb1");
    LECTERN_KCHECK(P, dst.nb[1] <= dst.nb[2], "nb1 <= nb2");
    LECTERN_KCHECK(P, dst.nb[2] <= dst.nb[3], "nb2 <= nb3");
}

// Converts the f32 rows [r0, r1) of src1 (counted in the order i13, i12, i11) into the dot-product
// type, each at its place in the packed copy at wdata.
template <typename P>
void convert_src1_rows(const view & src1, int vdt, void * wdata, int64_t r0, int64_t r1) {
    LECTERN_KCHECK(P, src1.type == P::F32, "src1->type == GGML_TYPE_F32");
    const auto tv = P::traits(vdt);
    if (!tv.from_float) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "from_float != NULL (type %s has no converter)", tv.type_name);
        P::fail(__LINE__, msg);
    }
    const size_t rs = row_size<P>(vdt, src1.ne[0]);
    char * w = static_cast<char *>(wdata) + r0 * rs;
    const int64_t ne11 = src1.ne[1], ne12 = src1.ne[2];
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i11 = r % ne11, i12 = r / ne11 % ne12, i13 = r / (ne11 * ne12);
        tv.from_float(src1.row<const float>(i11, i12, i13), w, static_cast<int>(src1.ne[0]));
        w += rs;
    }
}

// Converts every f32 row of src1 into the dot-product type, packed in the order i13, i12, i11.
template <typename P>
void convert_src1(const view & src1, int vdt, void * wdata) {
    convert_src1_rows<P>(src1, vdt, wdata, 0, src1.nrows());
}

// The bytes of the work buffer the converted src1 takes (0: src1 is read where it is).
template <typename P>
size_t converted_bytes(const view & src1, int vdt) {
    return src1.type != vdt ? row_size<P>(vdt, src1.nelements()) : 0;
}

// The part of the result one task owns: src0 rows [ir00, ir01) by src1 rows [ir10, ir11).
// fetch_end: the src0 rows up to which the task reads on right after the share (its next chunk
// follows on), so its last tiles may fetch ahead as the others do; -1: none past ir01.
struct mm_share {
    int64_t ir00, ir01, ir10, ir11;
    int64_t fetch_end = -1;
    bool empty() const { return ir00 >= ir01 || ir10 >= ir11; }
    int64_t rows_read_on() const { return fetch_end > ir01 ? fetch_end : ir01; }
};

// The node counter of a product whose tasks share its rearranged columns (panel_cols.h) holds
// three fields: the row chunks taken (take_chunks) in the low bits, then the groups of columns
// claimed, then one bit per group whose columns are in place. Every task claims groups until none
// is left and rearranges those it got before it takes rows; a panel over a group not yet in place
// (its task is slow, or descheduled) rearranges its columns itself, as without the shared copy,
// so no task ever waits for another.
constexpr int kClaimShift = 32;
constexpr int kDoneShift = 48;
constexpr int kMaxColGroups = 15;
constexpr int64_t kRowClaims = (int64_t(1) << kClaimShift) - 1;

// The columns of a product rearranged once (null data: none): group g holds columns [g * group,
// (g + 1) * group), in place once bit kDoneShift + g of the counter is set.
struct shared_cols {
    const float * data = nullptr;
    int64_t n = 0;
    int64_t group = 0;
    const std::atomic<int64_t> * counter = nullptr;
    bool in_place(int64_t c0) const {
        return (counter->load(std::memory_order_acquire) >> (kDoneShift + c0 / group)) & 1;
    }
};

inline mm_share split_mul_mat(int64_t nr0, int64_t nr1, int ith, int nth) {
    // Split the longer side, so a single column still spreads its weight rows over all tasks.
    const int nth0 = nr0 > nr1 ? nth : 1;
    const int nth1 = nr0 > nr1 ? 1 : nth;
    const int ith0 = ith % nth0;
    const int ith1 = ith / nth0;
    const int64_t dr0 = (nr0 + nth0 - 1) / nth0;
    const int64_t dr1 = (nr1 + nth1 - 1) / nth1;
    mm_share s;
    s.ir00 = dr0 * ith0;
    s.ir01 = s.ir00 + dr0 < nr0 ? s.ir00 + dr0 : nr0;
    s.ir10 = dr1 * ith1;
    s.ir11 = s.ir10 + dr1 < nr1 ? s.ir10 + dr1 : nr1;
    return s;
}

// A single column to convert, with several tasks: each task converts its own copy, in a buffer of
// its thread, when it starts on the node. Sharing one copy would leave the tasks waiting while the
// first converts it, then send its cache lines to every processor; a column is a few kilobytes.
inline bool converts_per_task(const view & src1, int vdt, int nth) {
    return src1.type != vdt && nth > 1 && src1.nrows() == 1;
}

// Where the tasks find src1 in the dot-product type: src1 itself, the shared copy made at INIT, or
// this task's own copy, made now.
template <typename P>
const void * src1_for_dot(const task & t, const view & src1, int vdt) {
    if (src1.type == vdt) {
        return src1.data;
    }
    if (!converts_per_task(src1, vdt, t.nth)) {
        return t.wdata;
    }
    static thread_local std::vector<char> own;
    own.resize(row_size<P>(vdt, src1.ne[0]));
    convert_src1<P>(src1, vdt, own.data());
    return own.data();
}

// The column y of n values made ready by dot.ready_column, in a buffer of the calling thread that
// holds it until the thread's next call of the same kind: kept, the column a task makes once for
// all its shares of a product (mm_node::make_ready); otherwise one a share makes for itself, which
// so never overwrites a kept column still in use (a run's other products may make their own).
inline const void * make_ready_column(const dot_info & dot, int64_t n, const void * y, bool kept = false) {
    struct alignas(32) line32 {
        unsigned char b[32];
    };
    static thread_local std::vector<line32> kept_buf, share_buf;
    std::vector<line32> & buf = kept ? kept_buf : share_buf;
    const size_t bytes = dot.ready_bytes(static_cast<int>(n));
    buf.resize((bytes + sizeof(line32) - 1) / sizeof(line32));
    dot.ready_column(static_cast<int>(n), y, buf.data());
    return buf.data();
}

// One src1 row (column of the result) with what addresses it.
struct mm_col {
    const char * src0_plane;
    const char * src1_col;
    float * dst_col;
};

// The src0 rows [iir0, end0) of one tile against one column, staged in tmp. Rows left over from
// the multi-row kernel go through the two-row form or the single dot product. The task's share ends
// at row share_end: its last tile fetches nothing ahead, since the rows after it are another
// task's, already read or about to be.
// ready: the column made ready by dot.ready_column, or null.
inline void mul_mat_col(int64_t ne00, size_t nb01, const dot_info & dot, const mm_col & c, int64_t iir0,
                        int64_t end0, float * tmp, int64_t share_end, const void * ready = nullptr) {
    int64_t ir0 = iir0;
    if (ready) {
        const int64_t rows = dot.r1_rows;
        for (; ir0 + rows <= end0; ir0 += rows) {
            const vec_dot_ready_t tile = ir0 + 2 * rows > share_end ? dot.ready_r1_last : dot.ready_r1;
            tile(static_cast<int>(ne00), &tmp[ir0 - iir0], c.src0_plane + ir0 * nb01, nb01, ready);
        }
    } else if (dot.tile_r1) {
        const int64_t rows = dot.r1_rows;
        for (; ir0 + rows <= end0; ir0 += rows) {
            const void * y = c.src1_col;
            const vec_dot_tile_t tile = ir0 + 2 * rows > share_end ? dot.tile_r1_last : dot.tile_r1;
            tile(static_cast<int>(ne00), &tmp[ir0 - iir0], 0, c.src0_plane + ir0 * nb01, nb01, &y);
        }
    } else if (dot.vec_dot_x2) {
        for (; ir0 + 2 <= end0; ir0 += 2) {
            dot.vec_dot_x2(static_cast<int>(ne00), &tmp[ir0 - iir0], &tmp[ir0 + 1 - iir0], c.src0_plane + ir0 * nb01,
                           c.src0_plane + (ir0 + 1) * nb01, c.src1_col);
        }
    }
    for (; ir0 < end0; ++ir0) {
        dot.vec_dot(static_cast<int>(ne00), &tmp[ir0 - iir0], c.src0_plane + ir0 * nb01, c.src1_col);
    }
    std::memcpy(&c.dst_col[iir0], tmp, static_cast<size_t>(end0 - iir0) * sizeof(float));
}

// Whether n half-precision values are all numbers (no infinity, no NaN).
inline bool halves_finite(const uint16_t * p, int64_t n) {
    const __m256i e = _mm256_set1_epi16(0x7C00);
    __m256i bad = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i)), e);
        bad = _mm256_or_si256(bad, _mm256_cmpeq_epi16(v, e));
    }
    if (!_mm256_testz_si256(bad, bad)) return false;
    for (; i < n; ++i) {
        if ((p[i] & 0x7C00) == 0x7C00) return false;
    }
    return true;
}

// Whether the mask hides every score of src0 rows [r0, r1) by result columns [c0, c0 + nc):
// column ir1 reads mask row ir1 % ne[1], as the soft-max after the product does.
inline bool scores_hidden(const view & mask, int64_t r0, int64_t r1, int64_t c0, int nc) {
    for (int j = 0; j < nc; ++j) {
        const float * m = reinterpret_cast<const float *>(static_cast<const char *>(mask.data) +
                                                          ((c0 + j) % mask.ne[1]) * mask.nb[1]);
        const __m256 ninf = _mm256_set1_ps(-INFINITY);
        int64_t r = r0;
        for (; r + 8 <= r1; r += 8) {
            if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(m + r), ninf, _CMP_EQ_OQ)) != 0xff) return false;
        }
        for (; r < r1; ++r) {
            if (!(m[r] == -INFINITY)) return false;
        }
    }
    return true;
}

// Walks a share in tiles of 16 src1 rows by 16 src0 rows. col(ir1, &i11, &i12, &i13) decomposes
// a src1 row index. Where the type has multi-row kernels, groups of columns that share a src0
// plane go through them; every result is still the one dot product of its row and column.
//
// mask (half-precision weights and columns only, see mul_mat): a panel whose scores the mask
// hides entirely and whose operands are all numbers is left at 0 rather than computed.
// ready: a share of one column finds it made ready there (dot.ready_column) by the caller, who
// made it once for all its shares of the product; null: the share makes its own.
// shared_c: the product's columns rearranged once for the panels, or null.
template <typename ColFn>
void mul_mat_tiles(const view & src0, const view & src1, const view & dst, const mm_share & s,
                   const dot_info & dot, const char * wbase, size_t row_size, bool packed, ColFn col,
                   const view * mask = nullptr, const void * ready_column = nullptr,
                   const shared_cols * shared_c = nullptr) {
    const int64_t ne00 = src0.ne[0];
    const size_t nb01 = src0.nb[1], nb02 = src0.nb[2], nb03 = src0.nb[3];
    const int64_t r2 = src1.ne[2] / src0.ne[2];
    const int64_t r3 = src1.ne[3] / src0.ne[3];
    const int64_t ne11 = src1.ne[1], ne12 = src1.ne[2];
    auto column = [&](int64_t ir1) {
        int64_t i11, i12, i13;
        col(ir1, &i11, &i12, &i13);
        const int64_t i03 = i13 / r3;
        const int64_t i02 = i12 / r2;
        mm_col c;
        c.src0_plane = static_cast<const char *>(src0.data) + i02 * nb02 + i03 * nb03;
        c.src1_col = wbase + (packed ? (i11 + i12 * ne11 + i13 * ne12 * ne11) * row_size
                                     : i11 * src1.nb[1] + i12 * src1.nb[2] + i13 * src1.nb[3]);
        c.dst_col = dst.row<float>(i11, i12, i13);
        return c;
    };
    // Short rows (a head's keys): the AVX2 panels take them eight results at a time, any number
    // of columns (a single token's few heads per task).
    const bool short_panel = dot.panel && ne00 < dot.panel_short_len && s.ir01 - s.ir00 >= kPanelShortMinRows;
    if (short_panel || (dot.panel && s.ir11 - s.ir10 >= kPanelMinCols && s.ir01 - s.ir00 >= dot.panel_min_rows)) {
        // Panels of up to panel_rows rows by kPanelCols columns on one weight plane, written in
        // place; columns on another plane start a new panel. The panels of a row range follow
        // one another, so that the weight rows of one plane are copied once for all of them.
        // The share's columns worked out once (three divisions each) for all its row panels.
        static thread_local std::vector<mm_col> cols;
        cols.resize(static_cast<size_t>(s.ir11 - s.ir10));
        for (int64_t ir1 = s.ir10; ir1 < s.ir11; ++ir1) cols[static_cast<size_t>(ir1 - s.ir10)] = column(ir1);
        const char * prev_rows = nullptr;
        // Over shared columns, panels that start where the shared copy's panels start.
        const bool shared = shared_c != nullptr && shared_c->data != nullptr && dot.panel_ready != nullptr;
        const int64_t panel_cols = shared ? dot.ready_panel_cols : kPanelCols;
        for (int64_t iir0 = s.ir00; iir0 < s.ir01; iir0 += dot.panel_rows) {
            const int64_t end0 = iir0 + dot.panel_rows < s.ir01 ? iir0 + dot.panel_rows : s.ir01;
            for (int64_t iir1 = s.ir10; iir1 < s.ir11;) {
                const int64_t end1 = iir1 + panel_cols < s.ir11 ? iir1 + panel_cols : s.ir11;
                const void * ys[kPanelCols];
                float * outs[kPanelCols];
                const mm_col & c0 = cols[static_cast<size_t>(iir1 - s.ir10)];
                int nc = 0;
                for (int64_t ir1 = iir1; ir1 < end1; ++ir1, ++nc) {
                    const mm_col & c = cols[static_cast<size_t>(ir1 - s.ir10)];
                    if (c.src0_plane != c0.src0_plane) break;
                    ys[nc] = c.src1_col;
                    outs[nc] = c.dst_col + iir0;
                }
                const char * rows = c0.src0_plane + iir0 * nb01;
                if (mask != nullptr && scores_hidden(*mask, iir0, end0, iir1, nc)) {
                    bool finite = true;
                    for (int64_t r = 0; r < end0 - iir0 && finite; ++r) {
                        finite = halves_finite(reinterpret_cast<const uint16_t *>(rows + r * nb01), ne00);
                    }
                    for (int j = 0; j < nc && finite; ++j) {
                        finite = halves_finite(static_cast<const uint16_t *>(ys[j]), ne00);
                    }
                    if (finite) {
                        for (int j = 0; j < nc; ++j) {
                            std::memset(outs[j], 0, static_cast<size_t>(end0 - iir0) * sizeof(float));
                        }
                        // The thread's copied rows are still those of prev_rows.
                        iir1 += nc;
                        continue;
                    }
                }
                if (shared && iir1 % panel_cols == 0 && shared_c->in_place(iir1)) {
                    dot.panel_ready(static_cast<int>(ne00), static_cast<int>(end0 - iir0), nc, rows, nb01, ys, outs,
                                    rows == prev_rows, shared_c->data, static_cast<int>(shared_c->n),
                                    static_cast<int>(iir1));
                } else {
                    dot.panel(static_cast<int>(ne00), static_cast<int>(end0 - iir0), nc, rows, nb01, ys, outs,
                              rows == prev_rows);
                }
                prev_rows = rows;
                iir1 += nc;
            }
        }
        return;
    }
    float tmp[kTileCols][kTile];
    // A share of a single column (a matrix-vector product): the column made ready once for
    // all the share's rows.
    const void * ready = nullptr;
    if (dot.ready_column && s.ir11 - s.ir10 == 1 && s.ir01 - s.ir00 >= dot.r1_rows) {
        ready = ready_column != nullptr ? ready_column : make_ready_column(dot, ne00, column(s.ir10).src1_col);
    }
    for (int64_t iir1 = s.ir10; iir1 < s.ir11; iir1 += kTile) {
        const int64_t end1 = iir1 + kTile < s.ir11 ? iir1 + kTile : s.ir11;
        for (int64_t iir0 = s.ir00; iir0 < s.ir01; iir0 += kTile) {
            const int64_t end0 = iir0 + kTile < s.ir01 ? iir0 + kTile : s.ir01;
            int64_t ir1 = iir1;
            if (dot.tile_rc) {
                for (; ir1 + kTileCols <= end1; ir1 += kTileCols) {
                    mm_col cs[kTileCols];
                    const void * ys[kTileCols];
                    bool one_plane = true;
                    for (int j = 0; j < kTileCols; ++j) {
                        cs[j] = column(ir1 + j);
                        ys[j] = cs[j].src1_col;
                        one_plane = one_plane && cs[j].src0_plane == cs[0].src0_plane;
                    }
                    if (!one_plane) {
                        for (int j = 0; j < kTileCols; ++j) mul_mat_col(ne00, nb01, dot, cs[j], iir0, end0, tmp[0], s.rows_read_on());
                        continue;
                    }
                    int64_t ir0 = iir0;
                    for (; ir0 + kTileRows <= end0; ir0 += kTileRows) {
                        dot.tile_rc(static_cast<int>(ne00), &tmp[0][ir0 - iir0], kTile, cs[0].src0_plane + ir0 * nb01,
                                    nb01, ys);
                    }
                    for (; ir0 < end0; ++ir0) {
                        dot.tile_1c(static_cast<int>(ne00), &tmp[0][ir0 - iir0], kTile, cs[0].src0_plane + ir0 * nb01,
                                    nb01, ys);
                    }
                    for (int j = 0; j < kTileCols; ++j) {
                        std::memcpy(&cs[j].dst_col[iir0], tmp[j], static_cast<size_t>(end0 - iir0) * sizeof(float));
                    }
                }
            }
            for (; ir1 < end1; ++ir1) mul_mat_col(ne00, nb01, dot, column(ir1), iir0, end0, tmp[0], s.rows_read_on(), ready);
        }
    }
}

// What one product's tasks need to walk any share of it. The views stay the caller's.
struct mm_node {
    const view * src0 = nullptr;
    const view * src1 = nullptr;
    const view * dst = nullptr;
    dot_info dot{};
    const char * wbase = nullptr;
    size_t row_size = 0;
    bool packed = false;
    int64_t nr0 = 0, nr1 = 0;
    // The soft-max mask whose hidden scores may be left at 0 (see mul_mat), or null.
    const view * mask = nullptr;
    // A product of one column: the column made ready once for all the task's shares of it
    // (make_ready), or null.
    const void * ready = nullptr;
    // The columns rearranged once for the panels of all the tasks (share_cols), or none.
    shared_cols cols;

    // Column ir1 of the product: row i11 of plane (i12, i13) of src1 and of dst.
    void col_index(int64_t ir1, int64_t * i11, int64_t * i12, int64_t * i13) const {
        const int64_t ne1 = dst->ne[1], ne12 = src1->ne[2];
        *i13 = ir1 / (ne12 * ne1);
        *i12 = (ir1 - *i13 * ne12 * ne1) / ne1;
        *i11 = ir1 - *i13 * ne12 * ne1 - *i12 * ne1;
    }

    // Where the dot product finds column ir1 of src1.
    const char * src1_col(int64_t ir1) const {
        if (packed) return wbase + ir1 * row_size;
        int64_t i11, i12, i13;
        col_index(ir1, &i11, &i12, &i13);
        return wbase + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
    }

    // Before a task takes rows of a product whose columns its tasks share (shared_cols_bytes, a
    // counter starting at zero and the bytes reserved past converted bytes of the work buffer):
    // claims groups of the columns and rearranges them until none is left. Products that read
    // the same input in the same type (a run's) may share one copy: share_cols_of.
    void share_cols(const task & t, std::atomic<int64_t> * counter, size_t converted) {
        const size_t bytes = shared_cols_bytes(dot.panel_ready != nullptr, src0->ne[0], src0->ne[2] * src0->ne[3], nr0,
                                               nr1, t.nth);
        if (bytes == 0 || counter == nullptr || t.wsize < converted + bytes) return;
        const uintptr_t at = reinterpret_cast<uintptr_t>(t.wdata) + converted;
        float * data = reinterpret_cast<float *>((at + 63) & ~uintptr_t(63));
        const int64_t pc = dot.ready_panel_cols;
        const int64_t panels = (nr1 + pc - 1) / pc;
        const int64_t group = (panels + kMaxColGroups - 1) / kMaxColGroups * pc;
        const int64_t groups = (nr1 + group - 1) / group;
        static thread_local std::vector<const void *> ys;
        for (;;) {
            const int64_t g = (counter->fetch_add(int64_t(1) << kClaimShift, std::memory_order_relaxed) >> kClaimShift) &
                              ((int64_t(1) << (kDoneShift - kClaimShift)) - 1);
            if (g >= groups) break;
            const int64_t c0 = g * group, c1 = std::min(nr1, c0 + group);
            ys.resize(static_cast<size_t>(c1 - c0));
            for (int64_t c = c0; c < c1; ++c) ys[static_cast<size_t>(c - c0)] = src1_col(c);
            lectern::vec::ready_cols_avx2(dot.ready_half, static_cast<int>(src0->ne[0]), static_cast<int>(nr1),
                                          static_cast<int>(c0), static_cast<int>(c1 - c0), ys.data(), data);
            counter->fetch_or(int64_t(1) << (kDoneShift + g), std::memory_order_release);
        }
        cols.data = data;
        cols.n = nr1;
        cols.group = group;
        cols.counter = counter;
    }

    // The shared columns of another product over the same input in the same type.
    void share_cols_of(const mm_node & other) {
        if (other.cols.data != nullptr && dot.panel_ready == other.dot.panel_ready && nr1 == other.nr1 &&
            src0->ne[0] == other.src0->ne[0] && wbase == other.wbase && row_size == other.row_size &&
            packed == other.packed) {
            cols = other.cols;
        }
    }

    // Before a task's shares of a one-column product, which it walks in many chunks: the column
    // made ready once rather than for every chunk (a 5632-value column is 11 KiB of it).
    void make_ready() {
        if (dot.ready_column && nr1 == 1 && nr0 >= dot.r1_rows) {
            ready = make_ready_column(dot, src0->ne[0], wbase, true);
        }
    }

    void run(const mm_share & s) const {
        auto col = [this](int64_t ir1, int64_t * i11, int64_t * i12, int64_t * i13) { col_index(ir1, i11, i12, i13); };
        mul_mat_tiles(*src0, *src1, *dst, s, dot, wbase, row_size, packed, col, mask, ready,
                      cols.data != nullptr ? &cols : nullptr);
    }
};

// input: src1 in the dot-product type (src1_for_dot), or null at INIT and FINALIZE.
template <typename P>
mm_node make_node(const view & src0, const view & src1, const view & dst, const void * input) {
    check_shapes<P>(src0, src1, dst);
    mm_node mm;
    mm.src0 = &src0;
    mm.src1 = &src1;
    mm.dst = &dst;
    mm.dot = weight_dot<P>(src0.type);
    const bool converted = src1.type != mm.dot.vec_dot_type;
    mm.wbase = static_cast<const char *>(input);
    mm.row_size = row_size<P>(mm.dot.vec_dot_type, src1.ne[0]);
    mm.packed = converted || is_contiguous<P>(src1);
    mm.nr0 = src0.ne[1];
    mm.nr1 = dst.ne[1] * src1.ne[2] * src1.ne[3];
    return mm;
}

// Chunks are whole tiles. A product too small to give every task two tiles (the attention's
// products over the cache) is cut in multiples of the multi-row kernels' height instead, so that
// every task gets a part rather than a few tasks all of it.
inline int64_t chunk_grain(int64_t len, int nth) {
    return len >= 2 * kTile * static_cast<int64_t>(nth) ? kTile : std::max<int64_t>(kTileRows, kTileCols);
}

// The most weight rows a task takes at once, about kChunkBytes of them (whole tiles): a task the
// system stops for a while holds up the others by at most that much work (on a loaded machine a
// thread loses its processor for milliseconds at a time), while one chunk is still long enough
// for the memory prefetchers to stream it. A split along the columns takes no cap (cap_rows(0)).
constexpr size_t kChunkBytes = size_t(256) << 10;

inline int64_t cap_rows(size_t row_bytes) {
    if (row_bytes == 0) return INT64_MAX;
    const int64_t rows = static_cast<int64_t>(kChunkBytes / row_bytes);
    return std::max<int64_t>(kTile, rows / kTile * kTile);
}

// The cap of a product split along its weight rows, nr1 columns: cap_rows, except that a product
// of many columns (far more work per row than a stream of its weights) is never cut below the
// rows its panels take at once. Long f32 rows would otherwise leave chunks of 16 rows, too few
// for a panel at all.
inline int64_t product_cap_rows(const dot_info & dot, size_t row_bytes, int64_t nr1) {
    const int64_t cap = cap_rows(row_bytes);
    if (nr1 < kPanelMinCols || dot.chunk_min_rows <= 0) return cap;
    return std::max<int64_t>(cap, dot.chunk_min_rows);
}

// Rounds a chunk length up to the grain and limits it to the cap (itself a multiple of the grain
// once it is at least one).
inline int64_t chunk_length(int64_t want, int64_t grain, int64_t cap) {
    const int64_t c = (want + grain - 1) / grain * grain;
    return c < cap ? c : std::max(grain, cap / grain * grain);
}

// The first chunk of every task: a fixed share, so a task knows its first rows before the node
// starts and can fetch them while it waits (mul_mat_first_rows).
inline int64_t first_chunk(int64_t len, int nth, int64_t cap) {
    const int64_t div = 2 * static_cast<int64_t>(nth);
    return chunk_length((len + div - 1) / div, chunk_grain(len, nth), cap);
}

// Chunks of whole tiles of [0, len). Each task starts on its first chunk (together, at most half
// of the whole); the rest is taken in turn by whichever task is free, each chunk a task's share of
// what is left, up to cap rows: as long as the cap allows at first (the memory prefetchers like
// long runs), then shorter ones, so the tasks run out of work at nearly the same time. The counter
// holds the next unclaimed index past the first chunks.
template <typename Fn>
void take_chunks(std::atomic<int64_t> * counter, int64_t len, int ith, int nth, int64_t cap, Fn fn) {
    const int64_t div = static_cast<int64_t>(nth);
    const int64_t c0 = first_chunk(len, nth, cap);
    const int64_t grain = chunk_grain(len, nth);
    const int64_t base = std::min(len, c0 * nth);
    const int64_t a = std::min(len, c0 * ith), b = std::min(len, a + c0);
    if (a < b) {
        fn(a, b);
    }
    for (;;) {
        // The counter's bits above kRowClaims belong to the shared columns (shared_cols).
        int64_t v = counter->load(std::memory_order_relaxed);
        int64_t start, end;
        do {
            start = v & kRowClaims;
            if (base + start >= len) return;
            const int64_t chunk = chunk_length((len - base - start + div - 1) / div, grain, cap);
            end = base + start + chunk < len ? start + chunk : len - base;
        } while (!counter->compare_exchange_weak(v, (v & ~kRowClaims) | end, std::memory_order_relaxed));
        fn(base + start, base + end);
    }
}

// Products of at most this many columns (a decode step's, of one or a few sequences) take their
// rows from owned ranges. Beyond, each chunk reads every column again, and the short chunks near a
// range's end would read them many more times; those long rounds keep the counter's chunks.
constexpr int64_t kOwnedMaxColumns = 8;

inline bool takes_ranges(const row_ranges * r, int64_t len, int64_t columns, int nth) {
    return r != nullptr && columns <= kOwnedMaxColumns && r->usable(len, nth);
}

// The range of task i of nth over [0, len), in whole grains (the last one ends at len).
inline int64_t range_start(int64_t len, int64_t grain, int i, int nth) {
    return i >= nth ? len : std::min(len, len / grain * i / nth * grain);
}

// The word of range j, set to its range if it is still unset this round.
inline uint64_t range_word(row_ranges * r, int64_t len, int64_t grain, int j, int nth) {
    std::atomic<uint64_t> & w = r->slots[j].word;
    uint64_t v = w.load(std::memory_order_relaxed);
    if (v == row_ranges::kUnset) {
        const uint64_t init = row_ranges::pack(range_start(len, grain, j, nth), range_start(len, grain, j + 1, nth));
        if (w.compare_exchange_strong(v, init, std::memory_order_relaxed)) v = init;
    }
    return v;
}

// The owner's chunks: this share of what is left of its range. Small, so that near the end no task
// is held in a long chunk that nobody else can share; cheap, since the owner's chunks follow on
// one another and its claims stay in its cache.
constexpr int64_t kOwnerDiv = 8;

// The rows [0, len) in chunks over the owned ranges of r (reset before the round), as fn(start,
// end, read_on): task ith walks its own range front to back, each chunk 1 / kOwnerDiv of what is
// left of it (at most cap rows; read_on is where its range then ends, as far as it knows), then
// takes from the back of the others' ranges, half of what is left of one at a time, and makes what
// it took its own range, walked the same way: the others may take from its back in turn. A task
// is then never alone in a long piece near the end, so the tasks end within about a chunk of one
// another. Every row is in exactly one chunk, whoever takes it.
template <typename Fn>
void take_ranges(row_ranges * r, int64_t len, int ith, int nth, int64_t cap, Fn fn) {
    const int64_t grain = chunk_grain(len, nth);
    // n / div rows in whole grains, at least a grain, at most cap; all n when that leaves less
    // than a grain.
    auto part = [grain, cap](int64_t n, int64_t div) {
        const int64_t c = chunk_length((n + div - 1) / div, grain, cap);
        return n - c < grain ? n : c;
    };
    const bool owner = ith < nth;
    // The task's word holding v, walked from the front.
    auto walk = [&](std::atomic<uint64_t> & w, uint64_t v) {
        for (;;) {
            const int64_t f = row_ranges::front(v), b = row_ranges::back(v);
            if (f >= b) return;
            const int64_t c = part(b - f, kOwnerDiv);
            if (!w.compare_exchange_weak(v, row_ranges::pack(f + c, b), std::memory_order_relaxed)) continue;
            fn(f, f + c, b);
            v = w.load(std::memory_order_relaxed);
        }
    };
    if (owner) walk(r->slots[ith].word, range_word(r, len, grain, ith, nth));
    // Passes over the others' words until one finds nothing left: a word emptied in one pass may
    // hold rows its task took from another by the next.
    for (bool took = true; took;) {
        took = false;
        for (int k = 1; k < nth; ++k) {
            const int j = (ith + k) % nth;
            std::atomic<uint64_t> & w = r->slots[j].word;
            uint64_t v = range_word(r, len, grain, j, nth);
            for (;;) {
                const int64_t f = row_ranges::front(v), b = row_ranges::back(v);
                if (f >= b) break;
                // From a whole grain on (only the last range may end inside one).
                const int64_t s = std::max(f, (b - part(b - f, 2)) / grain * grain);
                if (!w.compare_exchange_weak(v, row_ranges::pack(f, s), std::memory_order_relaxed)) continue;
                took = true;
                if (owner) {
                    // The task's own word is empty, and nobody else writes an empty word: the rows
                    // taken become its range.
                    std::atomic<uint64_t> & mine = r->slots[ith].word;
                    mine.store(row_ranges::pack(s, b), std::memory_order_relaxed);
                    walk(mine, row_ranges::pack(s, b));
                } else {
                    fn(s, b, b);
                }
                v = w.load(std::memory_order_relaxed);
            }
        }
    }
}

}  // namespace mul_mat_detail

// MUL_MAT: dst = src0 x src1 (dst row i11 of plane (i12, i13), element i01, is the dot product of
// src0 row i01 of plane (i12 / r2, i13 / r3) and src1 row i11 of plane (i12, i13)). counter: the
// node's shared work counter inside a graph run, or null.
//
// mask, scale: the scores are read only by a soft-max of that mask and scale (f32, a row of at
// least ne0 entries per result column, column ir1 on row ir1 % ne[1]); scores the mask hides
// (-inf) may then be left at 0. Only with half-precision weights and columns, and a scale
// small enough that a score of finite halves stays finite once scaled: the soft-max then gives
// the same bytes whatever a hidden score holds.
//
// ranges: the round's owned row ranges (take_ranges), or null: a split along the weight rows then
// takes its chunks from them, otherwise from the counter.
template <typename P>
void mul_mat(const task & t, const view & src0, const view & src1, const view & dst,
             std::atomic<int64_t> * counter, const view * mask = nullptr, float scale = 1.0f,
             row_ranges * ranges = nullptr) {
    using namespace mul_mat_detail;
    mm_node mm = make_node<P>(src0, src1, dst, nullptr);
    const int vdt = mm.dot.vec_dot_type;
    if (mask != nullptr && src0.type == P::F16 && vdt == P::F16 && mask->type == P::F32 &&
        mask->nb[0] == sizeof(float) && mask->ne[0] >= dst.ne[0] && mask->ne[1] > 0 && std::isfinite(scale) &&
        static_cast<double>(src0.ne[0]) * 65504.0 * 65504.0 * std::fabs(static_cast<double>(scale)) < 1e37) {
        mm.mask = mask;
    }

    if (t.is_init()) {
        if (t.ith != 0 || src1.type == vdt || converts_per_task(src1, vdt, t.nth)) {
            return;
        }
        convert_src1<P>(src1, vdt, t.wdata);
        return;
    }
    if (t.is_finalize()) {
        return;
    }
    mm.wbase = static_cast<const char *>(src1_for_dot<P>(t, src1, vdt));

    if (counter != nullptr && t.nth > 1) {
        // Chunks along the longer side. Each result is still one dot product, computed once, so
        // the bytes of dst do not depend on who computed what.
        const bool rows = mm.nr0 > mm.nr1;
        const int64_t cap = rows ? product_cap_rows(mm.dot, src0.nb[1], mm.nr1) : cap_rows(0);
        if (rows && takes_ranges(ranges, mm.nr0, mm.nr1, t.nth)) {
            mm.make_ready();
            take_ranges(ranges, mm.nr0, t.ith, t.nth, cap, [&](int64_t start, int64_t end, int64_t read_on) {
                mm_share s{start, end, 0, mm.nr1};
                s.fetch_end = read_on;
                mm.run(s);
            });
            return;
        }
        if (rows) mm.share_cols(t, counter, converted_bytes<P>(src1, vdt));
        take_chunks(counter, rows ? mm.nr0 : mm.nr1, t.ith, t.nth, cap, [&](int64_t start, int64_t end) {
            mm.run(rows ? mm_share{start, end, 0, mm.nr1} : mm_share{0, mm.nr0, start, end});
        });
        return;
    }

    const mm_share s = split_mul_mat(mm.nr0, mm.nr1, t.ith, t.nth);
    if (s.empty()) {
        std::this_thread::yield();
        return;
    }
    mm.run(s);
}

// The INIT conversion of a product's input shared out among its tasks (a round of its own before
// COMPUTE, where the input has many rows): whether the product has such a conversion worth
// sharing, and task t.ith's part of it, a slice of the rows. Each row is converted as INIT alone
// converts it.
template <typename P>
bool mul_mat_init_splits(const view & src0, const view & src1, int nth) {
    using namespace mul_mat_detail;
    constexpr int64_t kMinElements = 32 * 1024;
    const int vdt = weight_dot<P>(src0.type).vec_dot_type;
    return nth > 1 && src1.type == P::F32 && src1.type != vdt && !converts_per_task(src1, vdt, nth) &&
           src1.nrows() >= 2 * static_cast<int64_t>(nth) && src1.nelements() >= kMinElements;
}

template <typename P>
void mul_mat_init_part(const task & t, const view & src0, const view & src1) {
    using namespace mul_mat_detail;
    const int vdt = weight_dot<P>(src0.type).vec_dot_type;
    const int64_t nr = src1.nrows();
    convert_src1_rows<P>(src1, vdt, t.wdata, nr * t.ith / t.nth, nr * (t.ith + 1) / t.nth);
}

namespace mul_mat_detail {
struct no_expert_hook {
    void operator()(int32_t) const {}
};
}  // namespace mul_mat_detail

// MUL_MAT_ID: every src1 row i01 goes through the weights weight(ids[i01, id]) of n_as; the
// result is as MUL_MAT's with those weights. weight(a) is the view of expert a's weights, asked
// for only for experts that get rows (weight(0) is also the shape every expert has). The work
// buffer holds the converted src1, then the per-expert row counts and row lists. In COMPUTE,
// every task calls used(a) for each expert a that received rows, in expert order, before it
// works out its share of that expert.
template <typename P, typename Weights, typename Used = mul_mat_detail::no_expert_hook>
void mul_mat_id(const task & t, const view & ids, const view & src1, const view & dst, int32_t id, int32_t n_as,
                Weights weight, Used used = {}) {
    using namespace mul_mat_detail;
    const view src0 = weight(0);
    check_shapes<P>(src0, src1, dst);
    const dot_info dot = weight_dot<P>(src0.type);
    const int vdt = dot.vec_dot_type;

    const bool converted = src1.type != vdt;
    const size_t converted_size = converted ? row_size<P>(vdt, src1.nelements()) : 0;
    const int64_t ne11 = src1.ne[1];
    int64_t * counts = reinterpret_cast<int64_t *>(static_cast<char *>(t.wdata) + ((converted_size + 7) & ~size_t(7)));
    int64_t * rows = counts + (n_as > 0 ? n_as : 0);

    if (t.is_init()) {
        if (t.ith != 0) {
            return;
        }
        if (converted) {
            convert_src1<P>(src1, vdt, t.wdata);
        }
        for (int32_t a = 0; a < n_as; ++a) {
            counts[a] = 0;
        }
        for (int64_t i01 = 0; i01 < ids.ne[1]; ++i01) {
            const int32_t row_id = *ids.at<const int32_t>(i01 * ids.nb[1] + id * ids.nb[0]);
            LECTERN_KASSERT(P, row_id >= 0 && row_id < n_as);
            rows[row_id * ne11 + counts[row_id]] = i01;
            counts[row_id] += 1;
        }
        return;
    }
    if (t.is_finalize()) {
        return;
    }
    if (n_as < 1) {
        return;
    }

    const char * wbase = static_cast<const char *>(converted ? t.wdata : src1.data);
    const size_t rs = row_size<P>(vdt, src1.ne[0]);
    const bool packed = converted || is_contiguous<P>(src1);
    const int64_t ne12 = src1.ne[2];

    for (int32_t a = 0; a < n_as; ++a) {
        const int64_t cne1 = counts[a];
        if (cne1 == 0) {
            continue;
        }
        used(a);
        const int64_t nr0 = src0.ne[1];
        const int64_t nr1 = cne1 * ne12 * src1.ne[3];
        const mm_share s = split_mul_mat(nr0, nr1, t.ith, t.nth);
        if (s.empty()) {
            std::this_thread::yield();
            continue;
        }
        const view src0_cur = weight(a);
        const int64_t * list = rows + a * ne11;
        mul_mat_tiles(src0_cur, src1, dst, s, dot, wbase, rs, packed,
                      [cne1, ne12, list](int64_t ir1, int64_t * i11, int64_t * i12, int64_t * i13) {
                          *i13 = ir1 / (ne12 * cne1);
                          *i12 = (ir1 - *i13 * ne12 * cne1) / cne1;
                          const int64_t j = ir1 - *i13 * ne12 * cne1 - *i12 * cne1;
                          *i11 = list[j];
                      });
    }
}

}  // namespace lectern::kernels
