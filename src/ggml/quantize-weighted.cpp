// Exported importance-weighted and lattice quantizers: thin wrappers over the shared code.
#define GGML_ASSERT_FILE "ggml-quants"
#include "ggml-quants.h"

#include "core/quants/iq2_quantize.h"
#include "core/quants/weighted.h"
#include "ggml/checks.h"

namespace core = lectern::core;
using lectern::ggml_checks::kLattice;
using lectern::ggml_checks::kQuants;

namespace {

// Row by row with 64-bit offsets: the same weights for every row.
template <typename Block, void (*Row)(const float *, Block *, int, const float *)>
size_t quantize_weighted_rows(enum ggml_type type, const float * src, void * dst, int nrows, int n_per_row,
                              const float * quant_weights) {
    // The counts are converted to size_t below, where a negative one would become huge. Zero is
    // allowed: no rows means nothing is written and 0 is returned.
    GGML_ASSERT(nrows >= 0 && n_per_row >= 0);
    // The byte distance between output rows. A q4_0 block packs 32 values into 18 bytes, so a row
    // of 64 values takes 36 bytes and row 3 starts at byte 108.
    const size_t row_size = ggml_row_size(type, n_per_row);
    uint8_t * out = static_cast<uint8_t *>(dst);
    // A 64-bit r makes the source offset 64-bit as well: row 50000 of 65536 values starts at value
    // 3276800000, which no 32-bit int can hold.
    for (int64_t r = 0; r < nrows; ++r) {
        // quant_weights is not advanced with the row, so it needs n_per_row entries, one for each
        // column, and not one for each value of src.
        Row(src + r * n_per_row, reinterpret_cast<Block *>(out + static_cast<size_t>(r) * row_size), n_per_row,
            quant_weights);
    }
    return static_cast<size_t>(nrows) * row_size;
}

// Without weights the histogram quantizer runs one row at a time (the same bytes as one call
// over all rows, without a 32-bit element count).
template <typename Block, void (*Row)(const float *, Block *, int, const float *)>
size_t quantize_32(enum ggml_type type, size_t (*hist_quantizer)(const float *, void *, int, int, int64_t *),
                   const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    // Weights choose the path: with them the Row template argument does the work and hist is left
    // untouched, without them only hist_quantizer runs.
    if (qw) return quantize_weighted_rows<Block, Row>(type, src, dst, nrows, n_per_row, qw);
    GGML_ASSERT(nrows >= 0 && n_per_row >= 0);
    const size_t row_size = ggml_row_size(type, n_per_row);
    uint8_t * out = static_cast<uint8_t *>(dst);
    for (int64_t r = 0; r < nrows; ++r) {
        // Total count and row length are both n_per_row, so each call sees exactly one row, and
        // all calls share one hist. The quantizers passed in below require a positive row length,
        // so empty rows stop here although the assert above admits them.
        hist_quantizer(src + r * n_per_row, out + static_cast<size_t>(r) * row_size, n_per_row, n_per_row, hist);
    }
    return static_cast<size_t>(nrows) * row_size;
}

}  // namespace

extern "C" {

// The functions of this group handle a single row. n counts values, not blocks, so for q4_0 an n
// of 64 fills two blocks of y.
void quantize_row_q4_0_weighted(const float * x, block_q4_0 * y, int n, const float * qw) { core::quantize_row_q4_0_weighted(x, y, n, qw); }
void quantize_row_q4_1_weighted(const float * x, block_q4_1 * y, int n, const float * qw) { core::quantize_row_q4_1_weighted(x, y, n, qw); }
void quantize_row_q5_0_weighted(const float * x, block_q5_0 * y, int n, const float * qw) { core::quantize_row_q5_0_weighted(x, y, n, qw); }
void quantize_row_q5_1_weighted(const float * x, block_q5_1 * y, int n, const float * qw) { core::quantize_row_q5_1_weighted(x, y, n, qw); }
// Passes kQuants along as an extra argument, so this wrapper has a plain four-argument signature
// although the shared function does not.
void quantize_row_q2_K_weighted(const float * x, block_q2_K * y, int n, const float * qw) { core::quantize_row_q2_K_weighted(x, y, n, qw, kQuants); }
void quantize_row_q3_K_weighted(const float * x, block_q3_K * y, int n, const float * qw) { core::quantize_row_q3_K_weighted(x, y, n, qw); }
void quantize_row_q4_K_weighted(const float * x, block_q4_K * y, int n, const float * qw) { core::quantize_row_q4_K_weighted(x, y, n, qw); }
void quantize_row_q5_K_weighted(const float * x, block_q5_K * y, int n, const float * qw) { core::quantize_row_q5_K_weighted(x, y, n, qw); }
void quantize_row_q6_K_weighted(const float * x, block_q6_K * y, int n, const float * qw) { core::quantize_row_q6_K_weighted(x, y, n, qw); }
// The lattice tables of this type must exist already; ggml_quantize_chunk builds them itself, a
// direct caller runs ggml_quantize_init first.
void quantize_row_iq2_xxs_weighted(const float * x, block_iq2_xxs * y, int n, const float * qw) { core::quantize_row_iq2_xxs_weighted(x, y, n, qw, kLattice); }
void quantize_row_iq2_xs_weighted(const float * x, block_iq2_xs * y, int n, const float * qw) { core::quantize_row_iq2_xs_weighted(x, y, n, qw, kLattice); }

size_t quantize_q4_0(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    // The type number alone sets the row stride, so it has to agree with both quantizers. A wrong
    // one would still compile, and rows would overlap or leave gaps.
    return quantize_32<block_q4_0, core::quantize_row_q4_0_weighted>(GGML_TYPE_Q4_0, ggml_quantize_q4_0, src, dst,
                                                                     nrows, n_per_row, hist, qw);
}
size_t quantize_q4_1(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    return quantize_32<block_q4_1, core::quantize_row_q4_1_weighted>(GGML_TYPE_Q4_1, ggml_quantize_q4_1, src, dst,
                                                                     nrows, n_per_row, hist, qw);
}
size_t quantize_q5_0(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    return quantize_32<block_q5_0, core::quantize_row_q5_0_weighted>(GGML_TYPE_Q5_0, ggml_quantize_q5_0, src, dst,
                                                                     nrows, n_per_row, hist, qw);
}
size_t quantize_q5_1(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    // A q5_1 block takes 24 bytes for 32 values, so a row of 4096 values returns 3072 bytes for
    // each row.
    return quantize_32<block_q5_1, core::quantize_row_q5_1_weighted>(GGML_TYPE_Q5_1, ggml_quantize_q5_1, src, dst,
                                                                     nrows, n_per_row, hist, qw);
}

size_t quantize_iq2_xxs(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    (void)hist;
    // Blocks do not span rows, so a row has to fill whole ones. With a QK_K of 256, 4096 values
    // pass as 16 blocks and 4000 stop here.
    GGML_ASSERT(n_per_row%QK_K == 0);
    // There is no branch for absent weights as in quantize_32: qw goes straight to the row
    // quantizer, which is why ggml_quantize_chunk insists on imatrix for the lattice types.
    return quantize_weighted_rows<block_iq2_xxs, quantize_row_iq2_xxs_weighted>(GGML_TYPE_IQ2_XXS, src, dst,
                                                                                       nrows, n_per_row, qw);
}
size_t quantize_iq2_xs(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    (void)hist;
    GGML_ASSERT(n_per_row%QK_K == 0);
    // Uses the exported wrapper, not the core function, because the wrapper supplies kLattice and
    // so fits the four-argument Row parameter.
    return quantize_weighted_rows<block_iq2_xs, quantize_row_iq2_xs_weighted>(GGML_TYPE_IQ2_XS, src, dst,
                                                                                     nrows, n_per_row, qw);
}

}  // extern "C"
