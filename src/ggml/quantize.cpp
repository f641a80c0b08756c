// Quantization entry points: the chunk dispatcher, the histogram quantizers of the 32-value types
// and the set-up and release of the lattice tables.
#include <atomic>
#include <cstring>

#include "core/fp16.h"
#include "core/quants/histogram.h"
#include "core/quants/iq2_quantize.h"
#include "core/quants/quants.h"
#include "ggml-impl.h"
#include "ggml/checks.h"
#include "ggml-quants.h"
#include "ggml.h"

namespace core = lectern::core;

namespace {

// Set once the tables of a size are complete, so chunks after the first skip the lock.
std::atomic<bool> g_iq2_ready[2];

// The number of lattice points, which also identifies the table set to build or free; 0 means the
// type needs no tables.
inline int grid_size_of(enum ggml_type type) {
    return type == GGML_TYPE_IQ2_XXS ? 256 : type == GGML_TYPE_IQ2_XS ? 512 : 0;
}

}  // namespace

extern "C" {

size_t ggml_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    // n counts the values of all rows and k those of one row: n = 8192 with k = 4096 is two rows.
    // An n of zero passes, a k of zero does not.
    GGML_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows_counted<block_q4_0, QK4_0, core::quantize_row_q4_0_reference>(src, dst, n, k, hist);
}
size_t ggml_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    GGML_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows_counted<block_q4_1, QK4_1, core::quantize_row_q4_1_reference>(src, dst, n, k, hist);
}
size_t ggml_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    GGML_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows_counted<block_q5_0, QK5_0, core::quantize_row_q5_0_reference>(src, dst, n, k, hist);
}
size_t ggml_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    GGML_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows_counted<block_q5_1, QK5_1, core::quantize_row_q5_1_reference>(src, dst, n, k, hist);
}
size_t ggml_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    GGML_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows_counted<block_q8_0, QK8_0, core::quantize_row_q8_0_reference>(src, dst, n, k, hist);
}

void ggml_quantize_init(enum ggml_type type) {
    const int grid_size = grid_size_of(type);
    if (!grid_size) return;
    std::atomic<bool> & ready = g_iq2_ready[grid_size == 256 ? 0 : 1];
    // The acquire load pairs with the release store below, so a thread that sees true also sees
    // the finished tables.
    if (ready.load(std::memory_order_acquire)) return;
    ggml_critical_section_start();
    // Two threads can both find the flag unset and enter the lock in turn, so this call has to
    // accept a size whose tables are already built.
    core::iq2xs_init_impl(grid_size, lectern::ggml_checks::kQuants);
    // Set only after the build; an earlier store would let another thread skip the lock and read
    // unfinished tables.
    ready.store(true, std::memory_order_release);
    ggml_critical_section_end();
}

// Quantizers read the tables without taking this lock, so no lattice quantization may be running
// when this is called.
void ggml_quantize_free(void) {
    ggml_critical_section_start();
    // Clearing the flags makes a later ggml_quantize_init build the tables again instead of
    // returning early.
    g_iq2_ready[0].store(false, std::memory_order_release);
    g_iq2_ready[1].store(false, std::memory_order_release);
    core::iq2xs_free_impl(256, lectern::ggml_checks::kQuants);
    core::iq2xs_free_impl(512, lectern::ggml_checks::kQuants);
    ggml_critical_section_end();
}

bool ggml_quantize_requires_imatrix(enum ggml_type type) {
    return type == GGML_TYPE_IQ2_XXS || type == GGML_TYPE_IQ2_XS;
}

// Quantizes nrows rows beginning at value start. src and dst point to the beginning of the whole
// tensor, so threads can work on separate chunks of one output. The result is the byte count of
// this chunk alone, or 0 for a type not listed.
size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int start, int nrows, int n_per_row,
                           int64_t * hist, const float * imatrix) {
    ggml_quantize_init(type);
    GGML_ASSERT(start >= 0);
    GGML_ASSERT(nrows >= 0);
    // Widened before multiplying: 40000 rows of 65536 values are 2621440000, more than a 32-bit
    // int holds.
    const int64_t n = static_cast<int64_t>(nrows) * n_per_row;
    using row_quantizer = size_t (*)(const float *, void *, int, int, int64_t *, const float *);
    row_quantizer quantize = nullptr;
    switch (type) {
        case GGML_TYPE_F32:
            // One value in is one value out, so start serves as the offset on both sides. This
            // case and F16 return before the row checks and use neither hist nor imatrix.
            std::memcpy(static_cast<char *>(dst) + static_cast<size_t>(start) * 4, src + start,
                        static_cast<size_t>(n) * 4);
            return static_cast<size_t>(n) * 4;
        case GGML_TYPE_F16: {
            lectern::core::fp32_to_fp16_row(src + start, static_cast<ggml_fp16_t *>(dst) + start, n);
            return static_cast<size_t>(n) * 2;
        }
        case GGML_TYPE_Q8_0: {
            // The output position is start / QK8_0, which would round down inside a block and
            // overwrite values of the previous chunk.
            GGML_ASSERT(start % QK8_0 == 0);
            // In pieces of whole blocks, so no count reaches the 32-bit limit; the same bytes as
            // one call over the chunk.
            constexpr int64_t kPiece = int64_t(1) << 24;
            block_q8_0 * out = static_cast<block_q8_0 *>(dst) + start / QK8_0;
            for (int64_t b = 0; b < n; b += kPiece) {
                // The last piece may be shorter: 20000000 values split into 16777216 and 3222784.
                // A full piece is a multiple of 32, so the second starts exactly at block 524288.
                // Each piece is passed as one row.
                const int len = static_cast<int>(n - b < kPiece ? n - b : kPiece);
                ggml_quantize_q8_0(src + start + b, out + b / QK8_0, len, len, hist);
            }
            return static_cast<size_t>(n / QK8_0) * sizeof(block_q8_0);
        }
        // From here on each case checks that start lies on a block boundary and picks a quantizer;
        // the shared steps after the switch run it.
        case GGML_TYPE_Q4_0: GGML_ASSERT(start % QK4_0 == 0); quantize = quantize_q4_0; break;
        case GGML_TYPE_Q4_1: GGML_ASSERT(start % QK4_1 == 0); quantize = quantize_q4_1; break;
        case GGML_TYPE_Q5_0: GGML_ASSERT(start % QK5_0 == 0); quantize = quantize_q5_0; break;
        case GGML_TYPE_Q5_1: GGML_ASSERT(start % QK5_1 == 0); quantize = quantize_q5_1; break;
        case GGML_TYPE_Q2_K: GGML_ASSERT(start % QK_K == 0); quantize = quantize_q2_K; break;
        case GGML_TYPE_Q3_K: GGML_ASSERT(start % QK_K == 0); quantize = quantize_q3_K; break;
        case GGML_TYPE_Q4_K: GGML_ASSERT(start % QK_K == 0); quantize = quantize_q4_K; break;
        case GGML_TYPE_Q5_K: GGML_ASSERT(start % QK_K == 0); quantize = quantize_q5_K; break;
        case GGML_TYPE_Q6_K: GGML_ASSERT(start % QK_K == 0); quantize = quantize_q6_K; break;
        case GGML_TYPE_IQ2_XXS: GGML_ASSERT(start % QK_K == 0); quantize = quantize_iq2_xxs; break;
        case GGML_TYPE_IQ2_XS: GGML_ASSERT(start % QK_K == 0); quantize = quantize_iq2_xs; break;
        default:
            return 0;
    }
    // Has to precede the next check, which divides by n_per_row.
    GGML_ASSERT(n_per_row > 0);
    GGML_ASSERT(start % n_per_row == 0);
    if (type == GGML_TYPE_IQ2_XXS || type == GGML_TYPE_IQ2_XS) GGML_ASSERT(imatrix);
    const size_t row_size = ggml_row_size(type, n_per_row);
    // For Q4_0 with rows of 4096 values a row takes 2304 bytes, so start = 8192 is row 2 and
    // writes from byte 4608.
    char * out = static_cast<char *>(dst) + static_cast<size_t>(start / n_per_row) * row_size;
    const size_t result = quantize(src + start, out, nrows, n_per_row, hist, imatrix);
    // Other chunks compute their positions from row_size, so a quantizer that reported a different
    // size would no longer match the layout they assume.
    GGML_ASSERT(result == row_size * nrows);
    return result;
}

}  // extern "C"
