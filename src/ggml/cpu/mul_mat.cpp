// CPU matrix products: MUL_MAT, MUL_MAT_ID and OUT_PROD. Activations are converted once per node
// (INIT) into the weight type's dot-product type; COMPUTE walks the result in 16 x 16 tiles, one
// dot product per element, so results do not depend on the thread count. Inside a graph run the
// tasks of a MUL_MAT take chunks of tiles from a shared counter; called alone, each task walks a
// fixed share.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include "ggml/compute.h"
#include "ggml/cpu/kernel.h"
#include "ggml/cpu/ops.h"
#include "ggml/cpu/vec.h"
#include "core/quants/dot_tiles.h"

using lectern::cpu::block_split;

namespace {

constexpr int64_t kTile = 16;


[[noreturn]] void fail_no_dot(int line, ggml_type type) {
    char msg[160];
    snprintf(msg, sizeof msg, "vec_dot != NULL (type %s has no dot product)", ggml_type_name(type));
    ggml_assert_fail(GGML_ASSERT_FILE, line, msg);
    abort();
}

typedef void (*vec_dot_x2_t)(int n, float * s0, float * s1, const void * x0, const void * x1, const void * y);
// kTileRows weight rows (stride bx) against kTileCols, one or kTileCols columns; result (r, c) at
// s[c * ldc + r].
typedef void (*vec_dot_tile_t)(int n, float * s, size_t ldc, const void * x, size_t bx, const void * const * y);

constexpr int kTileRows = 4;

// The longest run of products over one input that share a round.
constexpr int kMaxRun = 8;
constexpr int kTileCols = 4;

struct dot_info {
    ggml_vec_dot_t vec_dot;
    ggml_type vec_dot_type;
    // Two weight rows against one column at once, with each result's bits unchanged; null when
    // the type has none.
    vec_dot_x2_t vec_dot_x2;
    // Several rows and columns at once, each result's bits unchanged; null when the type has none.
    vec_dot_tile_t tile_rc;  // kTileRows x kTileCols
    vec_dot_tile_t tile_r1;       // kTileRows x 1
    vec_dot_tile_t tile_r1_last;  // the same, fetching no rows ahead
    vec_dot_tile_t tile_1c;  // 1 x kTileCols
};

// The dot product of a weight type and the type src1 rows must have for it.
dot_info weight_dot(ggml_type type) {
    const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
    dot_info d{tr.vec_dot, tr.vec_dot_type, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (type == GGML_TYPE_F32) {
        d.vec_dot = ggml_vec_dot_f32;
        d.vec_dot_type = GGML_TYPE_F32;
        d.vec_dot_x2 = ggml_vec_dot_f32_x2;
    } else if (type == GGML_TYPE_F16) {
        d.vec_dot = ggml_vec_dot_f16;
        d.vec_dot_type = GGML_TYPE_F16;
        d.vec_dot_x2 = ggml_vec_dot_f16_x2;
    } else if (type == GGML_TYPE_Q4_0 && d.vec_dot_type == GGML_TYPE_Q8_0) {
        d.tile_rc = lectern::core::vec_dot_q4_0_q8_0_tile<kTileRows, kTileCols>;
        d.tile_r1 = lectern::core::vec_dot_q4_0_q8_0_tile<kTileRows, 1>;
        d.tile_r1_last = lectern::core::vec_dot_q4_0_q8_0_tile<kTileRows, 1, false>;
        d.tile_1c = lectern::core::vec_dot_q4_0_q8_0_tile<1, kTileCols>;
    }
    if (!d.vec_dot) {
        fail_no_dot(__LINE__, type);
    }
    return d;
}

void check_mul_mat_shapes(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    GGML_CHECK(dst->ne[0] == src0->ne[1], "ne0 == ne01");
    GGML_CHECK(dst->ne[1] == src1->ne[1], "ne1 == ne11");
    GGML_CHECK(dst->ne[2] == src1->ne[2], "ne2 == ne12");
    GGML_CHECK(dst->ne[3] == src1->ne[3], "ne3 == ne13");
    GGML_CHECK(src0->nb[0] == ggml_type_size(src0->type), "nb00 == ggml_type_size(type)");
    GGML_CHECK(src1->nb[0] == ggml_type_size(src1->type), "nb10 == ggml_type_size(src1->type)");
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    GGML_CHECK(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    GGML_CHECK(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
}

// Converts every f32 row of src1 into the dot-product type, packed in the order i13, i12, i11.
void convert_src1(const ggml_tensor * src1, ggml_type vdt, void * wdata) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    const ggml_type_traits_t tv = ggml_internal_get_type_traits(vdt);
    if (!tv.from_float) {
        char msg[160];
        snprintf(msg, sizeof msg, "from_float != NULL (type %s has no converter)", ggml_type_name(vdt));
        ggml_assert_fail(GGML_ASSERT_FILE, __LINE__, msg);
    }
    const size_t row_size = ggml_row_size(vdt, src1->ne[0]);
    char * w = static_cast<char *>(wdata);
    for (int64_t i13 = 0; i13 < src1->ne[3]; ++i13) {
        for (int64_t i12 = 0; i12 < src1->ne[2]; ++i12) {
            for (int64_t i11 = 0; i11 < src1->ne[1]; ++i11) {
                const float * s = reinterpret_cast<const float *>(static_cast<const char *>(src1->data) +
                                                                  i11 * src1->nb[1] + i12 * src1->nb[2] +
                                                                  i13 * src1->nb[3]);
                tv.from_float(s, w, static_cast<int>(src1->ne[0]));
                w += row_size;
            }
        }
    }
}

// The part of the result one task owns: src0 rows [r0.ir0, r0.ir1) by src1 rows [r1.ir0, r1.ir1).
struct mm_share {
    int64_t ir00, ir01, ir10, ir11;
    bool empty() const { return ir00 >= ir01 || ir10 >= ir11; }
};

mm_share split_mul_mat(int64_t nr0, int64_t nr1, int ith, int nth) {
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
bool converts_per_task(const ggml_tensor * src1, ggml_type vdt, int nth) {
    return src1->type != vdt && nth > 1 && ggml_nrows(src1) == 1;
}

// Where the tasks find src1 in the dot-product type: src1 itself, the shared copy made at INIT, or
// this task's own copy, made now.
const void * src1_for_dot(const ggml_compute_params * params, const ggml_tensor * src1, ggml_type vdt) {
    if (src1->type == vdt) {
        return src1->data;
    }
    if (!converts_per_task(src1, vdt, params->nth)) {
        return params->wdata;
    }
    static thread_local std::vector<char> own;
    own.resize(ggml_row_size(vdt, src1->ne[0]));
    convert_src1(src1, vdt, own.data());
    return own.data();
}

// One src1 row (column of the result) with what addresses it.
struct mm_col {
    const char * src0_plane;
    const char * src1_col;
    float * dst_col;
};

// The src0 rows [iir0, end0) of one tile against one column, staged in tmp. The task's share ends
// at row share_end: its last tile fetches nothing ahead, since the rows after it are another
// task's, already read or about to be.
inline void mul_mat_col(int64_t ne00, size_t nb01, const dot_info & dot, const mm_col & c, int64_t iir0,
                        int64_t end0, float * tmp, int64_t share_end) {
    int64_t ir0 = iir0;
    if (dot.tile_r1) {
        for (; ir0 + kTileRows <= end0; ir0 += kTileRows) {
            const void * y = c.src1_col;
            const vec_dot_tile_t tile = ir0 + 2 * kTileRows > share_end ? dot.tile_r1_last : dot.tile_r1;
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
    memcpy(&c.dst_col[iir0], tmp, static_cast<size_t>(end0 - iir0) * sizeof(float));
}

// Walks a share in tiles of 16 src1 rows by 16 src0 rows. col(ir1, &i11, &i12, &i13) decomposes
// a src1 row index. Where the type has multi-row kernels, groups of columns that share a src0
// plane go through them; every result is still the one dot product of its row and column.
template <typename ColFn>
void mul_mat_tiles(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const mm_share & s,
                   const dot_info & dot, const char * wbase, size_t row_size, bool packed, ColFn col) {
    const int64_t ne00 = src0->ne[0];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t r2 = src1->ne[2] / src0->ne[2];
    const int64_t r3 = src1->ne[3] / src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    auto column = [&](int64_t ir1) {
        int64_t i11, i12, i13;
        col(ir1, &i11, &i12, &i13);
        const int64_t i03 = i13 / r3;
        const int64_t i02 = i12 / r2;
        mm_col c;
        c.src0_plane = static_cast<const char *>(src0->data) + i02 * nb02 + i03 * nb03;
        c.src1_col = wbase + (packed ? (i11 + i12 * ne11 + i13 * ne12 * ne11) * row_size
                                     : i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3]);
        c.dst_col = reinterpret_cast<float *>(static_cast<char *>(dst->data) + i11 * dst->nb[1] + i12 * dst->nb[2] +
                                              i13 * dst->nb[3]);
        return c;
    };
    float tmp[kTileCols][kTile];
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
                        for (int j = 0; j < kTileCols; ++j) mul_mat_col(ne00, nb01, dot, cs[j], iir0, end0, tmp[0], s.ir01);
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
                        memcpy(&cs[j].dst_col[iir0], tmp[j], static_cast<size_t>(end0 - iir0) * sizeof(float));
                    }
                }
            }
            for (; ir1 < end1; ++ir1) mul_mat_col(ne00, nb01, dot, column(ir1), iir0, end0, tmp[0], s.ir01);
        }
    }
}

}  // namespace

namespace {

// What one product's tasks need to walk any share of it.
struct mm_node {
    const ggml_tensor * src0 = nullptr;
    const ggml_tensor * src1 = nullptr;
    ggml_tensor * dst = nullptr;
    dot_info dot{};
    const char * wbase = nullptr;
    size_t row_size = 0;
    bool packed = false;
    int64_t nr0 = 0, nr1 = 0;

    mm_node() = default;
    // input: src1 in the dot-product type (src1_for_dot), or null at INIT and FINALIZE.
    mm_node(ggml_tensor * d, const void * input) : src0(d->src[0]), src1(d->src[1]), dst(d) {
        check_mul_mat_shapes(src0, src1, dst);
        dot = weight_dot(src0->type);
        const bool converted = src1->type != dot.vec_dot_type;
        wbase = static_cast<const char *>(input);
        row_size = ggml_row_size(dot.vec_dot_type, src1->ne[0]);
        packed = converted || ggml_is_contiguous(src1);
        nr0 = src0->ne[1];
        nr1 = dst->ne[1] * src1->ne[2] * src1->ne[3];
    }

    void run(const mm_share & s) const {
        const int64_t ne1 = dst->ne[1], ne12 = src1->ne[2];
        auto col = [ne1, ne12](int64_t ir1, int64_t * i11, int64_t * i12, int64_t * i13) {
            *i13 = ir1 / (ne12 * ne1);
            *i12 = (ir1 - *i13 * ne12 * ne1) / ne1;
            *i11 = ir1 - *i13 * ne12 * ne1 - *i12 * ne1;
        };
        mul_mat_tiles(src0, src1, dst, s, dot, wbase, row_size, packed, col);
    }
};

// Chunks are whole tiles. A product too small to give every task two tiles (the attention's
// products over the cache) is cut in multiples of the multi-row kernels' height instead, so that
// every task gets a part rather than a few tasks all of it.
inline int64_t chunk_grain(int64_t len, int nth) {
    return len >= 2 * kTile * static_cast<int64_t>(nth) ? kTile : std::max<int64_t>(kTileRows, kTileCols);
}

// The first chunk of every task: a fixed share, so a task knows its first rows before the node
// starts and can fetch them while it waits (ggml_cpu_mul_mat_first_rows).
inline int64_t first_chunk(int64_t len, int nth) {
    const int64_t div = 2 * static_cast<int64_t>(nth);
    const int64_t grain = chunk_grain(len, nth);
    return ((len + div - 1) / div + grain - 1) / grain * grain;
}

// Chunks of whole tiles of [0, len). Each task starts on its first chunk (together, half of the
// whole); the rest is taken in turn by whichever task is free, each chunk a task's share of what
// is left: long runs at first (the memory prefetchers like them), then shorter ones, so the
// tasks run out of work at nearly the same time. The counter holds the next unclaimed index past
// the first chunks.
template <typename Fn>
void take_chunks(std::atomic<int64_t> * counter, int64_t len, int ith, int nth, Fn fn) {
    const int64_t div = static_cast<int64_t>(nth);
    const int64_t c0 = first_chunk(len, nth);
    const int64_t grain = chunk_grain(len, nth);
    const int64_t base = std::min(len, c0 * nth);
    const int64_t a = std::min(len, c0 * ith), b = std::min(len, a + c0);
    if (a < b) {
        fn(a, b);
    }
    for (;;) {
        int64_t start = counter->load(std::memory_order_relaxed);
        int64_t end;
        do {
            if (base + start >= len) return;
            int64_t chunk = (len - base - start + div - 1) / div;
            chunk = (chunk + grain - 1) / grain * grain;
            end = base + start + chunk < len ? start + chunk : len - base;
        } while (!counter->compare_exchange_weak(start, end, std::memory_order_relaxed));
        fn(base + start, base + end);
    }
}

// The rows of a run of products counted one after another: calls fn(k, a, b) for the rows [a, b)
// of product k that fall in [start, end) of the whole, in order, while fn returns true.
template <typename Fn>
void for_run_rows(struct ggml_tensor * const * nodes, int n, int64_t start, int64_t end, Fn fn) {
    int64_t base = 0;
    for (int k = 0; k < n && base < end; base += nodes[k]->src[0]->ne[1], ++k) {
        const int64_t a = std::max(start, base) - base;
        const int64_t b = std::min(end, base + nodes[k]->src[0]->ne[1]) - base;
        if (a < b && !fn(k, a, b)) return;
    }
}

}  // namespace

void ggml_cpu_mul_mat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src1 = dst->src[1];
    mm_node mm(dst, nullptr);
    const ggml_type vdt = mm.dot.vec_dot_type;

    if (params->type == GGML_TASK_INIT) {
        if (params->ith != 0 || src1->type == vdt || converts_per_task(src1, vdt, params->nth)) {
            return;
        }
        convert_src1(src1, vdt, params->wdata);
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }
    mm.wbase = static_cast<const char *>(src1_for_dot(params, src1, vdt));

    std::atomic<int64_t> * counter = ggml_compute_node_counter();
    if (counter != nullptr && params->nth > 1) {
        // Chunks along the longer side. Each result is still one dot product, computed once, so
        // the bytes of dst do not depend on who computed what.
        const bool rows = mm.nr0 > mm.nr1;
        take_chunks(counter, rows ? mm.nr0 : mm.nr1, params->ith, params->nth, [&](int64_t start, int64_t end) {
            mm.run(rows ? mm_share{start, end, 0, mm.nr1} : mm_share{0, mm.nr0, start, end});
        });
        return;
    }

    const mm_share s = split_mul_mat(mm.nr0, mm.nr1, params->ith, params->nth);
    if (s.empty()) {
        sched_yield();
        return;
    }
    mm.run(s);
}

int ggml_cpu_mul_mat_run_length(struct ggml_tensor * const * nodes, int n) {
    const ggml_tensor * first = nodes[0];
    auto fits = [first](const ggml_tensor * t) {
        const ggml_tensor * src0 = t->src[0];
        const ggml_tensor * src1 = t->src[1];
        const int64_t nr1 = t->ne[1] * t->ne[2] * t->ne[3];
        return t->op == GGML_OP_MUL_MAT && src1 == first->src[1] && src0->ne[1] > nr1 &&
               ggml_internal_get_type_traits(src0->type).vec_dot_type ==
                   ggml_internal_get_type_traits(first->src[0]->type).vec_dot_type &&
               t->backend == GGML_BACKEND_CPU && src0->backend == GGML_BACKEND_CPU && src1->backend == GGML_BACKEND_CPU;
    };
    if (!fits(first)) {
        return 1;
    }
    int len = 1;
    while (len < n && len < kMaxRun && fits(nodes[len])) {
        // A product that reads an earlier one of the run must wait for it.
        bool reads_run = false;
        for (int j = 0; j < len; ++j) reads_run = reads_run || nodes[len]->src[0] == nodes[j];
        if (reads_run) {
            break;
        }
        ++len;
    }
    return len;
}

void ggml_cpu_mul_mat_run(const struct ggml_compute_params * params, struct ggml_tensor * const * nodes, int n) {
    if (params->type == GGML_TASK_INIT) {
        // One input, converted once for all of them (or by each task, as for one product).
        ggml_cpu_mul_mat(params, nodes[0]);
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    GGML_ASSERT(n >= 1 && n <= kMaxRun);
    mm_node mms[kMaxRun];
    mms[0] = mm_node(nodes[0], nullptr);
    const void * input = src1_for_dot(params, nodes[0]->src[1], mms[0].dot.vec_dot_type);
    for (int k = 0; k < n; ++k) mms[k] = mm_node(nodes[k], input);
    int64_t total = 0;
    for (int k = 0; k < n; ++k) total += mms[k].nr0;
    // The rows of all the products one after another; a chunk that crosses from one product into
    // the next is two runs, one in each.
    take_chunks(ggml_compute_node_counter(), total, params->ith, params->nth, [&](int64_t start, int64_t end) {
        for_run_rows(nodes, n, start, end, [&](int k, int64_t a, int64_t b) {
            mms[k].run(mm_share{a, b, 0, mms[k].nr1});
            return true;
        });
    });
}

void ggml_cpu_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * ids = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * src0 = dst->src[2];
    const int32_t id = dst->op_params[0];
    const int32_t n_as = dst->op_params[1];
    check_mul_mat_shapes(src0, src1, dst);
    const dot_info dot = weight_dot(src0->type);
    const ggml_type vdt = dot.vec_dot_type;

    const bool converted = src1->type != vdt;
    const size_t converted_size = converted ? ggml_row_size(vdt, ggml_nelements(src1)) : 0;
    const int64_t ne11 = src1->ne[1];
    int64_t * counts = reinterpret_cast<int64_t *>(static_cast<char *>(params->wdata) + GGML_PAD(converted_size, 8));
    int64_t * rows = counts + (n_as > 0 ? n_as : 0);

    if (params->type == GGML_TASK_INIT) {
        if (params->ith != 0) {
            return;
        }
        if (converted) {
            convert_src1(src1, vdt, params->wdata);
        }
        for (int32_t a = 0; a < n_as; ++a) {
            counts[a] = 0;
        }
        for (int64_t i01 = 0; i01 < ids->ne[1]; ++i01) {
            const int32_t row_id = *reinterpret_cast<const int32_t *>(static_cast<const char *>(ids->data) +
                                                                      i01 * ids->nb[1] + id * ids->nb[0]);
            GGML_ASSERT(row_id >= 0 && row_id < n_as);
            rows[row_id * ne11 + counts[row_id]] = i01;
            counts[row_id] += 1;
        }
        return;
    }
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }
    if (n_as < 1) {
        return;
    }

    const char * wbase = static_cast<const char *>(converted ? params->wdata : src1->data);
    const size_t row_size = ggml_row_size(vdt, src1->ne[0]);
    const bool packed = converted || ggml_is_contiguous(src1);
    const int64_t ne12 = src1->ne[2];

    for (int32_t a = 0; a < n_as; ++a) {
        const int64_t cne1 = counts[a];
        if (cne1 == 0) {
            continue;
        }
        const ggml_tensor * src0_cur = dst->src[a + 2];
        const int64_t nr0 = src0->ne[1];
        const int64_t nr1 = cne1 * ne12 * src1->ne[3];
        const mm_share s = split_mul_mat(nr0, nr1, params->ith, params->nth);
        if (s.empty()) {
            sched_yield();
            continue;
        }
        const int64_t * list = rows + a * ne11;
        mul_mat_tiles(src0_cur, src1, dst, s, dot, wbase, row_size, packed,
                      [cne1, ne12, list](int64_t ir1, int64_t * i11, int64_t * i12, int64_t * i13) {
                          *i13 = ir1 / (ne12 * cne1);
                          *i12 = (ir1 - *i13 * ne12 * cne1) / cne1;
                          const int64_t j = ir1 - *i13 * ne12 * cne1 - *i12 * cne1;
                          *i11 = list[j];
                      });
    }
}

namespace {

// The OUT_PROD kernels accumulate into dst: INIT zeroes it on task 0 and FINALIZE has nothing to
// do. True for those two phases, false for COMPUTE.
bool out_prod_setup_phase(const ggml_compute_params * params, ggml_tensor * dst) {
    if (params->type == GGML_TASK_INIT) {
        if (params->ith == 0) {
            const int64_t n = dst->ne[0] * dst->ne[1] * dst->ne[2] * dst->ne[3];
            if (n > 0) {
                memset(dst->data, 0, static_cast<size_t>(n) * sizeof(float));
            }
        }
        return true;
    }
    return params->type == GGML_TASK_FINALIZE;
}

struct index3 {
    int64_t i1, i2, i3;
};

inline index3 split_dst_row(int64_t ir, const ggml_tensor * dst) {
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t i3 = ir / (ne2 * ne1);
    const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
    return {ir - i3 * ne2 * ne1 - i2 * ne1, i2, i3};
}

inline float * dst_row(ggml_tensor * dst, const index3 & x) {
    return reinterpret_cast<float *>(static_cast<char *>(dst->data) + x.i1 * dst->nb[1] + x.i2 * dst->nb[2] +
                                     x.i3 * dst->nb[3]);
}

// The operands a dst row (i1, i2, i3) pairs at step i01: row i01 of src0's matrix (i2, i3) and the
// element (i1, i01) of src1's.
struct out_prod_operands {
    const char * s0;
    const char * s1;
    size_t nb01, nb02, nb03;
    size_t nb10, nb11, nb12, nb13;

    out_prod_operands(const ggml_tensor * src0, const ggml_tensor * src1)
        : s0(static_cast<const char *>(src0->data)),
          s1(static_cast<const char *>(src1->data)),
          nb01(src0->nb[1]), nb02(src0->nb[2]), nb03(src0->nb[3]),
          nb10(src1->nb[0]), nb11(src1->nb[1]), nb12(src1->nb[2]), nb13(src1->nb[3]) {}

    const char * a_row(int64_t i01, const index3 & x) const { return s0 + i01 * nb01 + x.i2 * nb02 + x.i3 * nb03; }
    const float * b_at(int64_t i01, const index3 & x) const {
        return reinterpret_cast<const float *>(s1 + x.i1 * nb10 + i01 * nb11 + x.i2 * nb12 + x.i3 * nb13);
    }
};

void out_prod_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_CHECK(dst->ne[0] == src0->ne[0], "ne0 == ne00");
    GGML_CHECK(dst->ne[1] == src1->ne[0], "ne1 == ne10");
    GGML_CHECK(dst->ne[2] == src0->ne[2], "ne2 == ne02");
    GGML_CHECK(src0->ne[2] == src1->ne[2], "ne02 == ne12");
    GGML_CHECK(dst->ne[3] == src1->ne[3], "ne3 == ne13");
    GGML_CHECK(src0->ne[3] == src1->ne[3], "ne03 == ne13");
    GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");

    if (out_prod_setup_phase(params, dst)) {
        return;
    }

    const int64_t ne0 = dst->ne[0], ne01 = src0->ne[1];
    const int64_t nr = dst->ne[1] * dst->ne[2] * dst->ne[3];
    const auto r = block_split(nr, params->ith, params->nth);
    const out_prod_operands op(src0, src1);

    constexpr int64_t kRows = 16;
    constexpr int64_t kRed = 32;
    for (int64_t bir = r.ir0; bir < r.ir1; bir += kRows) {
        const int64_t bir1 = bir + kRows < r.ir1 ? bir + kRows : r.ir1;
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += kRed) {
            const int64_t bne01 = bi01 + kRed < ne01 ? bi01 + kRed : ne01;
            const int64_t unroll_end = bne01 - (bne01 % kRed);
            for (int64_t ir = bir; ir < bir1; ++ir) {
                const index3 x = split_dst_row(ir, dst);
                float * d = dst_row(dst, x);
                int64_t i01 = bi01;
                for (; i01 < unroll_end; i01 += kRed) {
                    ggml_vec_mad_f32_unroll(static_cast<int>(ne0), static_cast<int>(op.nb01), static_cast<int>(op.nb11),
                                            d, reinterpret_cast<const float *>(op.a_row(i01, x)), op.b_at(i01, x));
                }
                for (; i01 < bne01; ++i01) {
                    const float v = *op.b_at(i01, x);
                    ggml_vec_mad_f32(static_cast<int>(ne0), d, reinterpret_cast<const float *>(op.a_row(i01, x)), v);
                }
            }
        }
    }
}

void out_prod_q_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_type type = src0->type;
    GGML_CHECK(src0->ne[2] == src1->ne[2], "ne02 == ne12");
    GGML_CHECK(src0->ne[3] == src1->ne[3], "ne03 == ne13");
    GGML_CHECK(dst->ne[2] == src1->ne[2], "ne2 == ne12");
    GGML_CHECK(dst->ne[3] == src1->ne[3], "ne3 == ne13");
    GGML_CHECK(src0->nb[0] == ggml_type_size(type), "nb00 == ggml_type_size(type)");
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(dst->ne[0] == src0->ne[0], "ne0 == ne00");
    GGML_CHECK(dst->ne[1] == src1->ne[0], "ne1 == ne10");
    const ggml_type_traits_t tq = ggml_internal_get_type_traits(type);
    if (!tq.to_float) {
        char msg[160];
        snprintf(msg, sizeof msg, "to_float != NULL (type %s has no dequantizer)", ggml_type_name(type));
        ggml_assert_fail(GGML_ASSERT_FILE, __LINE__, msg);
    }

    if (out_prod_setup_phase(params, dst)) {
        return;
    }

    const int64_t ne0 = dst->ne[0], ne01 = src0->ne[1];
    const int64_t nr = dst->ne[1] * dst->ne[2] * dst->ne[3];
    const auto r = block_split(nr, params->ith, params->nth);
    const out_prod_operands op(src0, src1);
    float * w = static_cast<float *>(params->wdata) + (ne0 + 16) * params->ith;

    for (int64_t ir = r.ir0; ir < r.ir1; ++ir) {
        const index3 x = split_dst_row(ir, dst);
        float * d = dst_row(dst, x);
        for (int64_t i01 = 0; i01 < ne01; ++i01) {
            tq.to_float(op.a_row(i01, x), w, static_cast<int>(ne0));
            const float v = *op.b_at(i01, x);
            ggml_vec_mad_f32(static_cast<int>(ne0), d, w, v);
        }
    }
}

}  // namespace

void ggml_cpu_out_prod(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_type type = dst->src[0]->type;
    if (type == GGML_TYPE_F32) {
        out_prod_f32(params, dst);
    } else if (lectern::cpu::is_block_storage_type(type)) {
        out_prod_q_f32(params, dst);
    } else {
        GGML_ASSERT(false);
    }
}

int ggml_cpu_mul_mat_first_rows(struct ggml_tensor * const * nodes, int n, int ith, int nth, size_t budget,
                                 struct ggml_cpu_span * spans, int max_spans) {
    int64_t total = 0;
    for (int k = 0; k < n; ++k) {
        const ggml_tensor * src0 = nodes[k]->src[0];
        // Only products split along contiguous weight rows: their first chunks are known.
        if (src0->ne[1] <= nodes[k]->ne[1] * nodes[k]->ne[2] * nodes[k]->ne[3] || !ggml_is_contiguous(src0)) {
            return 0;
        }
        total += src0->ne[1];
    }
    const int64_t c0 = first_chunk(total, nth);
    const int64_t a = std::min(total, c0 * ith);
    const int64_t b = std::min(total, a + c0);
    int count = 0;
    for_run_rows(nodes, n, a, b, [&](int k, int64_t lo, int64_t hi) {
        const ggml_tensor * src0 = nodes[k]->src[0];
        const size_t bytes = std::min(budget, size_t(hi - lo) * src0->nb[1]);
        spans[count++] = {static_cast<const char *>(src0->data) + lo * src0->nb[1], bytes};
        budget -= bytes;
        return budget > 0 && count < max_spans;
    });
    return count;
}
