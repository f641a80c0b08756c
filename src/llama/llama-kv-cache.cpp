// The key/value cache: slot search and the per-sequence operations. None of them moves key or
#define GGML_ASSERT_FILE "llama"
// value data; keys are re-rotated lazily by the next decode.
#include <algorithm>
#include <climits>
#include <limits>
#include <cstdlib>
#include <string>

#include "llama/llama-context.h"
#include "llama/llama-log.h"

namespace {

// Tracks which cells of a fixed-size cache are taken, by position and by the set of sequences that
// share them. A decode claims a contiguous run through llama_kv_cache_find_slot, and the
// per-sequence operations then edit only this bookkeeping: they free cells, share them or change
// their positions. Position changes are accumulated in each cell's delta and flagged by has_shift.
// All of them keep head, where the next search starts, and used, the number of occupied cells, in
// step with the cells. A free cell has position -1, and ranges are half-open, with a negative
// bound meaning unbounded on that side.
void normalise_range(llama_pos & p0, llama_pos & p1) {
    if (p0 < 0) p0 = 0;
    if (p1 < 0) p1 = std::numeric_limits<llama_pos>::max();
}

bool has_cache(const llama_context * ctx) { return ctx != nullptr && !ctx->kv_self.cells.empty(); }

}  // namespace

// Finds batch.n_tokens free cells in a row, starting at head and wrapping once the end is too
// near, then claims them for the batch. On success head is the first claimed cell. On failure no
// cell is changed, though head may have moved.
bool llama_kv_cache_find_slot(llama_kv_cache & cache, const llama_batch & batch) {
    const uint32_t n_ctx = cache.size;
    const uint32_t n_tokens = uint32_t(batch.n_tokens);
    // Besides refusing the impossible, this guarantees that a run starting at cell 0 fits, so the
    // wrap below cannot repeat itself endlessly.
    if (n_tokens > n_ctx) {
        llama_log_error("%s: n_tokens=%d > n_ctx=%d\n", __func__, n_tokens, n_ctx);
        return false;
    }
    uint32_t n_tested = 0;
    while (true) {
        if (cache.head + n_tokens > n_ctx) {
            // The skipped tail counts as tested. With 8 cells, head 6 and 4 tokens, 6 + 4 passes
            // the end, so 2 cells are counted and the search resumes at 0.
            n_tested += n_ctx - cache.head;
            cache.head = 0;
            continue;
        }
        bool found = true;
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (cache.cells[cache.head + i].pos >= 0) {
                found = false;
                // No run containing the occupied cell can work, so the search jumps just past it
                // instead of advancing by one.
                cache.head += i + 1;
                n_tested += i + 1;
                break;
            }
        }
        if (found) break;
        if (n_tested >= n_ctx) return false;
    }
    for (uint32_t i = 0; i < n_tokens; i++) {
        llama_kv_cell & cell = cache.cells[cache.head + i];
        cell.pos = batch.pos[i];
        for (int32_t j = 0; j < batch.n_seq_id[i]; j++) cell.seq_id.insert(batch.seq_id[i][j]);
    }
    cache.used += n_tokens;
    return true;
}

// Returns one past the last occupied cell, or 0 for an empty cache. With cells 0, 1 and 5 taken
// the result is 6: gaps below the last one are included.
uint32_t llama_kv_cache_cell_max(const llama_kv_cache & cache) {
    for (uint32_t i = cache.size; i > 0; --i) {
        const llama_kv_cell & cell = cache.cells[i - 1];
        if (cell.pos >= 0 && !cell.seq_id.empty()) return i;
    }
    return 0;
}

void llama_kv_cache_seq_rm_internal(llama_kv_cache & cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    uint32_t new_head = cache.size;
    // After this p0 is at least 0, so free cells at -1 fail the range test below and cannot be
    // counted off used a second time.
    normalise_range(p0, p1);
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        if (cell.pos < p0 || cell.pos >= p1) continue;
        // A negative id stands for every sequence. Otherwise only the one id is removed, and a
        // cell that other sequences still share stays occupied.
        if (seq_id < 0) {
            cell.seq_id.clear();
        } else if (cell.has_seq_id(seq_id)) {
            cell.seq_id.erase(seq_id);
        } else {
            continue;
        }
        if (cell.seq_id.empty()) {
            if (cache.used > 0) cache.used--;
            cell.pos = -1;
            if (new_head == cache.size) new_head = i;
        }
    }
    // The scan ascends, so new_head is the lowest cell freed. head only moves backwards, letting
    // the next search reuse the gap.
    if (new_head != cache.size && new_head < cache.head) cache.head = new_head;
}

void llama_kv_cache_clear(struct llama_context * ctx) {
    if (!has_cache(ctx)) return;
    llama_kv_cache & cache = ctx->kv_self;
    for (auto & cell : cache.cells) {
        cell.pos = -1;
        cell.seq_id.clear();
    }
    cache.head = 0;
    cache.used = 0;
}

void llama_kv_cache_seq_rm(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    if (!has_cache(ctx)) return;
    llama_kv_cache_seq_rm_internal(ctx->kv_self, seq_id, p0, p1);
}

void llama_kv_cache_seq_cp(struct llama_context * ctx, llama_seq_id seq_id_src, llama_seq_id seq_id_dst,
                           llama_pos p0, llama_pos p1) {
    if (!has_cache(ctx) || seq_id_src == seq_id_dst) return;
    llama_kv_cache & cache = ctx->kv_self;
    normalise_range(p0, p1);
    cache.head = 0;
    // Copying adds the new id to the existing cells, so both sequences share the same cached data
    // and used does not change.
    for (auto & cell : cache.cells) {
        if (cell.has_seq_id(seq_id_src) && cell.pos >= p0 && cell.pos < p1) cell.seq_id.insert(seq_id_dst);
    }
}

void llama_kv_cache_seq_keep(struct llama_context * ctx, llama_seq_id seq_id) {
    if (!has_cache(ctx)) return;
    llama_kv_cache & cache = ctx->kv_self;
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        // Free cells also come through here, which is why used drops only for a cell that had a
        // position. Cells that stay lose every other sequence id.
        if (!cell.has_seq_id(seq_id)) {
            if (cell.pos >= 0 && cache.used > 0) cache.used--;
            cell.pos = -1;
            cell.seq_id.clear();
            if (new_head == cache.size) new_head = i;
        } else {
            cell.seq_id.clear();
            cell.seq_id.insert(seq_id);
        }
    }
    if (new_head != cache.size && new_head < cache.head) cache.head = new_head;
}

void llama_kv_cache_seq_shift(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                              llama_pos delta) {
    if (!has_cache(ctx) || delta == 0) return;
    llama_kv_cache & cache = ctx->kv_self;
    uint32_t new_head = cache.size;
    normalise_range(p0, p1);
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell & cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id) || cell.pos < p0 || cell.pos >= p1) continue;
        cache.has_shift = true;
        // Adding as unsigned avoids signed overflow, and a sum past the maximum comes out
        // negative, so the test below frees the cell. Position 10 with a delta of -4 becomes 6,
        // while 3 with -5 becomes -2 and is freed.
        cell.pos = llama_pos(uint32_t(cell.pos) + uint32_t(delta));
        cell.delta = llama_pos(uint32_t(cell.delta) + uint32_t(delta));
        if (cell.pos < 0) {
            if (cache.used > 0) cache.used--;
            cell.pos = -1;
            cell.seq_id.clear();
            if (new_head == cache.size) new_head = i;
        }
    }
    // The next search begins at the lowest freed cell, or at the start when none was freed.
    cache.head = new_head != cache.size ? new_head : 0;
}

void llama_kv_cache_seq_div(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d) {
    if (!has_cache(ctx) || d == 1) return;
    // Zero would divide by zero and a negative divisor would make positions negative, so the cache
    // is left untouched.
    if (d <= 0) {
        llama_log_error("%s: divisor must be positive, got %d\n", __func__, d);
        return;
    }
    llama_kv_cache & cache = ctx->kv_self;
    normalise_range(p0, p1);
    for (auto & cell : cache.cells) {
        if (!cell.has_seq_id(seq_id) || cell.pos < p0 || cell.pos >= p1) continue;
        cache.has_shift = true;
        const llama_pos p_old = cell.pos;
        cell.pos /= d;
        // delta records the change in position, not the divisor: position 7 divided by 2 becomes 3
        // and adds -4. Positions 6 and 7 both end at 3, so distinct positions can merge.
        cell.delta += cell.pos - p_old;
    }
}

int llama_get_kv_cache_token_count(const struct llama_context * ctx) {
    if (!has_cache(ctx)) return 0;
    int result = 0;
    // Counts cell and sequence pairs: a cell shared by two sequences adds 2.
    for (const auto & cell : ctx->kv_self.cells) result += int(cell.seq_id.size());
    return result;
}

int llama_get_kv_cache_used_cells(const struct llama_context * ctx) {
    return has_cache(ctx) ? int(ctx->kv_self.used) : 0;
}

// Allocates nothing. The null arrays make the first update allocate them, and
// llama_kv_cache_view_free releases them.
struct llama_kv_cache_view llama_kv_cache_view_init(const struct llama_context * ctx, int32_t n_max_seq) {
    struct llama_kv_cache_view result = {
        /*.n_cells            = */ 0,
        /*.n_max_seq          = */ n_max_seq,
        /*.token_count        = */ 0,
        /*.used_cells         = */ llama_get_kv_cache_used_cells(ctx),
        /*.max_contiguous     = */ 0,
        /*.max_contiguous_idx = */ -1,
        /*.cells              = */ nullptr,
        /*.cells_sequences    = */ nullptr,
    };
    return result;
}

void llama_kv_cache_view_free(struct llama_kv_cache_view * view) {
    if (view->cells != nullptr) {
        free(view->cells);
        view->cells = nullptr;
    }
    if (view->cells_sequences != nullptr) {
        free(view->cells_sequences);
        view->cells_sequences = nullptr;
    }
}

void llama_kv_cache_view_update(const struct llama_context * ctx, struct llama_kv_cache_view * view) {
    if (!has_cache(ctx)) return;
    const llama_kv_cache & cache = ctx->kv_self;
    // The null test matters after a free, which clears the pointers but leaves n_cells as it was.
    if (uint32_t(view->n_cells) < cache.size || view->cells == nullptr) {
        view->n_cells = int32_t(cache.size);
        void * p = realloc(view->cells, sizeof(struct llama_kv_cache_view_cell) * size_t(view->n_cells));
        GGML_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells");
        view->cells = static_cast<struct llama_kv_cache_view_cell *>(p);
        // The extra byte keeps the size above zero when n_max_seq is 0, so a null result can only
        // mean failure.
        p = realloc(view->cells_sequences,
                    sizeof(llama_seq_id) * size_t(std::max(0, view->n_max_seq)) * size_t(view->n_cells) + 1);
        GGML_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells sequences");
        view->cells_sequences = static_cast<llama_seq_id *>(p);
    }
    int32_t used_cells = 0, token_count = 0;
    int32_t curr_contig_idx = -1;
    uint32_t max_contig = 0;
    int32_t max_contig_idx = -1;
    const size_t n_max_seq = size_t(std::max(0, view->n_max_seq));
    for (int32_t i = 0; i < int32_t(cache.size); ++i) {
        const llama_kv_cell & cell = cache.cells[size_t(i)];
        const size_t curr_size = cell.seq_id.size();
        token_count += int32_t(curr_size);
        view->cells[i].pos = cell.pos + cell.delta;
        if (curr_size > 0) {
            // A run of free cells is measured when an occupied cell ends it. The strict comparison
            // keeps the earliest of equal runs: with 8 cells and 0 and 4 taken, the result is 3
            // cells from index 1.
            if (curr_contig_idx >= 0 && uint32_t(i - curr_contig_idx) > max_contig) {
                max_contig = uint32_t(i - curr_contig_idx);
                max_contig_idx = curr_contig_idx;
            }
            curr_contig_idx = -1;
        } else if (curr_contig_idx < 0) {
            curr_contig_idx = i;
        }
        llama_seq_id * row = view->cells_sequences + size_t(i) * n_max_seq;
        size_t seq_idx = 0;
        for (const llama_seq_id id : cell.seq_id) {
            // Each row holds n_max_seq ids. Further ids are dropped and unused places are filled
            // with -1.
            if (seq_idx >= n_max_seq) break;
            row[seq_idx++] = id;
        }
        if (seq_idx != 0) used_cells++;
        for (; seq_idx < n_max_seq; ++seq_idx) row[seq_idx] = -1;
    }
    // A run that reaches the last cell has no occupied cell to end it, so it is measured here.
    if (curr_contig_idx >= 0 && uint32_t(int32_t(cache.size) - curr_contig_idx) > max_contig) {
        max_contig_idx = curr_contig_idx;
        max_contig = uint32_t(int32_t(cache.size) - curr_contig_idx);
    }
    view->max_contiguous = int32_t(max_contig);
    view->max_contiguous_idx = max_contig_idx;
    view->token_count = token_count;
    view->used_cells = used_cells;
    if (uint32_t(used_cells) != cache.used) {
        llama_log_error("%s: used cells mismatch. kv_cache says %d but we calculated %d\n", __func__, cache.used,
                        used_cells);
    }
}

void printcache(struct llama_context * ctx) {
    if (!has_cache(ctx)) return;
    std::string out = "\n";
    for (size_t i = 0; i < ctx->kv_self.cells.size(); ++i) {
        const llama_kv_cell & cell = ctx->kv_self.cells[i];
        out += std::to_string(i) + "= pos:" + std::to_string(cell.pos) + " delta:" + std::to_string(cell.delta) + "\n";
    }
    printf("%s", out.c_str());
}
