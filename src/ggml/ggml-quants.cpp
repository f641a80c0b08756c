// Exported names of the block formats: thin wrappers over the shared implementations.
#define GGML_ASSERT_FILE "ggml-quants"
#include "ggml-quants.h"


#include "core/quants/histogram.h"
#include "core/quants/iq2.h"
#include "core/quants/quants.h"

namespace core = lectern::core;

extern "C" {

/* 32-value types */
void quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int k) { core::quantize_row_q4_0_reference(x, y, k); }
// The reference form takes a typed block pointer, so the compiler rejects a buffer of another
// format. Here k counts floats, not blocks or bytes.
void quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int k) { core::quantize_row_q4_1_reference(x, y, k); }
void quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int k) { core::quantize_row_q5_0_reference(x, y, k); }
void quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int k) { core::quantize_row_q5_1_reference(x, y, k); }
void quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int k) { core::quantize_row_q8_0_reference(x, y, k); }
void quantize_row_q8_1_reference(const float * x, block_q8_1 * y, int k) { core::quantize_row_q8_1_reference(x, y, k); }

// The void pointer gives every format one signature, so callers can hold these functions in a
// single pointer type. The cast checks nothing: y must already point at suitably aligned storage
// with room for the blocks of k values. This entry and the next three run the reference quantizer,
// so their output is identical to that of the typed functions above.
void quantize_row_q4_0(const float * x, void * y, int k) { core::quantize_row_q4_0_reference(x, static_cast<block_q4_0 *>(y), k); }
void quantize_row_q4_1(const float * x, void * y, int k) { core::quantize_row_q4_1_reference(x, static_cast<block_q4_1 *>(y), k); }
void quantize_row_q5_0(const float * x, void * y, int k) { core::quantize_row_q5_0_reference(x, static_cast<block_q5_0 *>(y), k); }
void quantize_row_q5_1(const float * x, void * y, int k) { core::quantize_row_q5_1_reference(x, static_cast<block_q5_1 *>(y), k); }
// Unlike the four entries above, this one and the q8_1 entry call a separate core routine instead
// of the reference one. A change to the 8-bit reference quantizer therefore does not reach callers
// of this name by itself.
void quantize_row_q8_0(const float * x, void * y, int k) { core::quantize_row_q8_0(x, static_cast<block_q8_0 *>(y), k); }
void quantize_row_q8_1(const float * x, void * y, int k) { core::quantize_row_q8_1(x, static_cast<block_q8_1 *>(y), k); }

// In the decoding direction x holds blocks and y receives k floats, so k still counts values and y
// needs room for all of them.
void dequantize_row_q4_0(const block_q4_0 * x, float * y, int k) { core::dequantize_row_q4_0(x, y, k); }
void dequantize_row_q4_1(const block_q4_1 * x, float * y, int k) { core::dequantize_row_q4_1(x, y, k); }
void dequantize_row_q5_0(const block_q5_0 * x, float * y, int k) { core::dequantize_row_q5_0(x, y, k); }
void dequantize_row_q5_1(const block_q5_1 * x, float * y, int k) { core::dequantize_row_q5_1(x, y, k); }
void dequantize_row_q8_0(const block_q8_0 * x, float * y, int k) { core::dequantize_row_q8_0(x, y, k); }

/* K types */
void quantize_row_q2_K_reference(const float * x, block_q2_K * y, int k) { core::quantize_row_q2_K_reference(x, y, k); }
void quantize_row_q3_K_reference(const float * x, block_q3_K * y, int k) { core::quantize_row_q3_K_reference(x, y, k); }
void quantize_row_q4_K_reference(const float * x, block_q4_K * y, int k) { core::quantize_row_q4_K_reference(x, y, k); }
void quantize_row_q5_K_reference(const float * x, block_q5_K * y, int k) { core::quantize_row_q5_K_reference(x, y, k); }
void quantize_row_q6_K_reference(const float * x, block_q6_K * y, int k) { core::quantize_row_q6_K_reference(x, y, k); }
void quantize_row_q8_K_reference(const float * x, block_q8_K * y, int k) { core::quantize_row_q8_K_reference(x, y, k); }

// From q2_K to q6_K the untyped entry is the reference quantizer behind a cast, so both names give
// the same bytes for the same row.
void quantize_row_q2_K(const float * x, void * y, int k) { core::quantize_row_q2_K_reference(x, static_cast<block_q2_K *>(y), k); }
void quantize_row_q3_K(const float * x, void * y, int k) { core::quantize_row_q3_K_reference(x, static_cast<block_q3_K *>(y), k); }
void quantize_row_q4_K(const float * x, void * y, int k) { core::quantize_row_q4_K_reference(x, static_cast<block_q4_K *>(y), k); }
void quantize_row_q5_K(const float * x, void * y, int k) { core::quantize_row_q5_K_reference(x, static_cast<block_q5_K *>(y), k); }
void quantize_row_q6_K(const float * x, void * y, int k) { core::quantize_row_q6_K_reference(x, static_cast<block_q6_K *>(y), k); }
// The q8_K entry is the exception among the K types: it goes to its own core routine, not to
// quantize_row_q8_K_reference.
void quantize_row_q8_K(const float * x, void * y, int k) { core::quantize_row_q8_K(x, static_cast<block_q8_K *>(y), k); }

void dequantize_row_q2_K(const block_q2_K * x, float * y, int k) { core::dequantize_row_q2_K(x, y, k); }
void dequantize_row_q3_K(const block_q3_K * x, float * y, int k) { core::dequantize_row_q3_K(x, y, k); }
void dequantize_row_q4_K(const block_q4_K * x, float * y, int k) { core::dequantize_row_q4_K(x, y, k); }
void dequantize_row_q5_K(const block_q5_K * x, float * y, int k) { core::dequantize_row_q5_K(x, y, k); }
void dequantize_row_q6_K(const block_q6_K * x, float * y, int k) { core::dequantize_row_q6_K(x, y, k); }
void dequantize_row_q8_K(const block_q8_K * x, float * y, int k) { core::dequantize_row_q8_K(x, y, k); }


/* histogram-style K entries */
size_t ggml_quantize_q2_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    (void)hist;
    // An empty input (n of 0) is accepted but a k of 0 is refused. The histogram argument exists
    // only for the signature: it is never written, so a caller's counters keep their old values.
    GGML_ASSERT(n >= 0 && k > 0);
    // Block type, block length and row quantizer are template arguments, so they are fixed at
    // compile time and must name the same format. The total n is an int, which caps one call at
    // 2^31 - 1 values; quantize_q2_K below takes the row count and row length separately and has
    // no such cap on their product.
    return core::quantize_rows<block_q2_K, QK_K, core::quantize_row_q2_K_reference>(src, dst, n, k);
}
size_t ggml_quantize_q3_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    (void)hist;
    GGML_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows<block_q3_K, QK_K, core::quantize_row_q3_K_reference>(src, dst, n, k);
}
size_t ggml_quantize_q4_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    (void)hist;
    GGML_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows<block_q4_K, QK_K, core::quantize_row_q4_K_reference>(src, dst, n, k);
}
size_t ggml_quantize_q5_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    (void)hist;
    GGML_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows<block_q5_K, QK_K, core::quantize_row_q5_K_reference>(src, dst, n, k);
}
size_t ggml_quantize_q6_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    (void)hist;
    GGML_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows<block_q6_K, QK_K, core::quantize_row_q6_K_reference>(src, dst, n, k);
}

}  // extern "C"

namespace {

// Row by row with 64-bit offsets, so tensors of 2^31 values or more are quantized intact.
template <typename Block, void (*Reference)(const float *, Block *, int),
          void (*Weighted)(const float *, Block *, int, const float *)>
size_t quantize_k_model_rows(enum ggml_type type, const float * src, void * dst, int nrows, int n_per_row,
                             const float * quant_weights) {
    // Zero is allowed for both: with no rows the loop is skipped and the result is 0. A negative
    // row count would also skip the loop, but would turn into a huge size_t in the returned
    // product.
    GGML_ASSERT(nrows >= 0 && n_per_row >= 0);
    // This is the encoded size of one row in bytes, used as the output stride. The type passed in
    // must match Block, because type decides where each row starts while Block decides what is
    // written there.
    const size_t row_size = ggml_row_size(type, n_per_row);
    uint8_t * out = static_cast<uint8_t *>(dst);
    // The 64-bit counter widens the source offset too: row 70000 of 32768 values starts at
    // 2293760000, which is past the int limit of 2147483647.
    for (int64_t r = 0; r < nrows; ++r) {
        // The source advances in floats while the destination advances in bytes, so the two
        // offsets use different strides.
        const float * row = src + r * n_per_row;
        // Adding to a byte pointer before the cast keeps the stride in bytes. With a row_size of
        // 144, rows 0, 1 and 2 start at bytes 0, 144 and 288.
        Block * q = reinterpret_cast<Block *>(out + static_cast<size_t>(r) * row_size);
        // A null pointer selects the reference quantizer. Otherwise the same weights pointer goes
        // to every row without being advanced by r, so the weights belong to positions within a
        // row, not to the whole tensor.
        if (quant_weights) {
            Weighted(row, q, n_per_row, quant_weights);
        } else {
            Reference(row, q, n_per_row);
        }
    }
    // Rows are packed without gaps, so this is also the offset just past the last one: 3 rows of
    // 144 bytes give 432.
    return static_cast<size_t>(nrows) * row_size;
}

}  // namespace

extern "C" {

size_t quantize_q2_K(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    (void)hist;
    // The block type, both quantizers and the enum value must all name one format. The enum is an
    // ordinary argument, so the compiler would not notice if it disagreed with the template
    // arguments.
    return quantize_k_model_rows<block_q2_K, core::quantize_row_q2_K_reference, quantize_row_q2_K_weighted>(
        GGML_TYPE_Q2_K, src, dst, nrows, n_per_row, qw);
}
size_t quantize_q3_K(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    (void)hist;
    return quantize_k_model_rows<block_q3_K, core::quantize_row_q3_K_reference, quantize_row_q3_K_weighted>(
        GGML_TYPE_Q3_K, src, dst, nrows, n_per_row, qw);
}
size_t quantize_q4_K(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    (void)hist;
    return quantize_k_model_rows<block_q4_K, core::quantize_row_q4_K_reference, quantize_row_q4_K_weighted>(
        GGML_TYPE_Q4_K, src, dst, nrows, n_per_row, qw);
}
size_t quantize_q5_K(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    (void)hist;
    return quantize_k_model_rows<block_q5_K, core::quantize_row_q5_K_reference, quantize_row_q5_K_weighted>(
        GGML_TYPE_Q5_K, src, dst, nrows, n_per_row, qw);
}
size_t quantize_q6_K(const float * src, void * dst, int nrows, int n_per_row, int64_t * hist, const float * qw) {
    (void)hist;
    return quantize_k_model_rows<block_q6_K, core::quantize_row_q6_K_reference, quantize_row_q6_K_weighted>(
        GGML_TYPE_Q6_K, src, dst, nrows, n_per_row, qw);
}

/* dot products */
void ggml_vec_dot_q4_0_q8_0(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q4_0_q8_0(n, s, vx, vy); }
// The second operand's format follows the first: the _0 formats pair with q8_0 and the _1 formats
// with q8_1. Both operands arrive as void pointers, so swapping them or passing the wrong format
// compiles silently. The result is written through s.
void ggml_vec_dot_q4_1_q8_1(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q4_1_q8_1(n, s, vx, vy); }
void ggml_vec_dot_q5_0_q8_0(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q5_0_q8_0(n, s, vx, vy); }
void ggml_vec_dot_q5_1_q8_1(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q5_1_q8_1(n, s, vx, vy); }
void ggml_vec_dot_q8_0_q8_0(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q8_0_q8_0(n, s, vx, vy); }
// The K formats all take a q8_K second operand, so that vector must come from quantize_row_q8_K or
// its reference form, not from the q8_0 entry.
void ggml_vec_dot_q2_K_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q2_K_q8_K(n, s, vx, vy); }
void ggml_vec_dot_q3_K_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q3_K_q8_K(n, s, vx, vy); }
void ggml_vec_dot_q4_K_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q4_K_q8_K(n, s, vx, vy); }
void ggml_vec_dot_q5_K_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q5_K_q8_K(n, s, vx, vy); }
void ggml_vec_dot_q6_K_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q6_K_q8_K(n, s, vx, vy); }

/* two-bit lattice formats */
void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int k) { core::dequantize_row_iq2_xxs(x, y, k); }
void dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int k) { core::dequantize_row_iq2_xs(x, y, k); }
// The lattice formats share the q8_K operand with the K types, so one converted activation row can
// serve either family.
void ggml_vec_dot_iq2_xxs_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_iq2_xxs_q8_K(n, s, vx, vy); }
void ggml_vec_dot_iq2_xs_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_iq2_xs_q8_K(n, s, vx, vy); }

}  // extern "C"
