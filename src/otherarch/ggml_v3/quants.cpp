// The v3 names of the shared row functions: half-precision rows and the quantizers,
// dequantizers and dot products of the block formats. Each is the shared implementation itself;
// the v3 type-traits table reaches them under these names.
#include "ggml_v3-quants.h"

#include "core/fp16.h"
#include "core/quants/iq2.h"
#include "core/quants/quants.h"

namespace core = lectern::core;

extern "C" {

// Widening goes through the conversion instruction, which gives the exact value that
// ggml_v3_table_f32_f16 holds for every pattern, and needs no table filled by ggml_v3_init first.
void ggml_v3_fp16_to_fp32_row(const ggml_v3_fp16_t * x, float * y, int n) {
    // A count of zero or below returns before the core call, so x and y are not touched for an
    // empty row.
    if (n > 0) core::fp16_to_fp32_row(x, y, n);
}
// The F16 case of ggml_v3_quantize_chunk comes through here with both pointers already advanced by
// start, so n counts values from x and y, not from the start of the tensor. Nothing is returned,
// and the caller works out the byte count itself: start 64 with n 32 fills elements 64 to 95 and
// reports 32 times the size of one half.
void ggml_v3_fp32_to_fp16_row(const float * x, ggml_v3_fp16_t * y, int n) {
    // ggml_v3_quantize_chunk does not check n for F16, so this test is what turns an empty span
    // into a no-op.
    if (n > 0) core::fp32_to_fp16_row(x, y, n);
}

/* 32-value types */
void ggml_v3_quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int k) { core::quantize_row_q4_0_reference(x, y, k); }
// This is the same core function that ggml_v3_quantize_q4_1 hands to its template, so a change
// there reaches both the row and the bulk entry. k is forwarded as given; the assertions on counts
// sit only in the bulk path.
void ggml_v3_quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int k) { core::quantize_row_q4_1_reference(x, y, k); }
void ggml_v3_quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int k) { core::quantize_row_q5_0_reference(x, y, k); }
void ggml_v3_quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int k) { core::quantize_row_q5_1_reference(x, y, k); }
void ggml_v3_quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int k) { core::quantize_row_q8_0_reference(x, y, k); }
// q8_1 has no case in the switch of ggml_v3_quantize_chunk, which returns 0 for it, so its rows
// are made through the row functions here.
void ggml_v3_quantize_row_q8_1_reference(const float * x, block_q8_1 * y, int k) { core::quantize_row_q8_1_reference(x, y, k); }

// The untyped destination gives these entries one shared signature across formats. The cast
// converts nothing, so y must already point to storage for blocks of exactly this format.
void ggml_v3_quantize_row_q4_0(const float * x, void * y, int k) { core::quantize_row_q4_0_reference(x, static_cast<block_q4_0 *>(y), k); }
void ggml_v3_quantize_row_q4_1(const float * x, void * y, int k) { core::quantize_row_q4_1_reference(x, static_cast<block_q4_1 *>(y), k); }
void ggml_v3_quantize_row_q5_0(const float * x, void * y, int k) { core::quantize_row_q5_0_reference(x, static_cast<block_q5_0 *>(y), k); }
void ggml_v3_quantize_row_q5_1(const float * x, void * y, int k) { core::quantize_row_q5_1_reference(x, static_cast<block_q5_1 *>(y), k); }
// Unlike the q4 and q5 entries, this one and q8_1 call a core function separate from the reference
// quantizer, so an edit to the reference version alone does not change what is called here.
void ggml_v3_quantize_row_q8_0(const float * x, void * y, int k) { core::quantize_row_q8_0(x, static_cast<block_q8_0 *>(y), k); }
void ggml_v3_quantize_row_q8_1(const float * x, void * y, int k) { core::quantize_row_q8_1(x, static_cast<block_q8_1 *>(y), k); }

// k counts values, not blocks: with 32 values to a block, k = 64 reads two blocks from x and
// writes 64 floats to y.
void ggml_v3_dequantize_row_q4_0(const block_q4_0 * x, float * y, int k) { core::dequantize_row_q4_0(x, y, k); }
void ggml_v3_dequantize_row_q4_1(const block_q4_1 * x, float * y, int k) { core::dequantize_row_q4_1(x, y, k); }
void ggml_v3_dequantize_row_q5_0(const block_q5_0 * x, float * y, int k) { core::dequantize_row_q5_0(x, y, k); }
void ggml_v3_dequantize_row_q5_1(const block_q5_1 * x, float * y, int k) { core::dequantize_row_q5_1(x, y, k); }
void ggml_v3_dequantize_row_q8_0(const block_q8_0 * x, float * y, int k) { core::dequantize_row_q8_0(x, y, k); }

/* 256-value types */
void ggml_v3_quantize_row_q2_K_reference(const float * x, block_q2_K * y, int k) { core::quantize_row_q2_K_reference(x, y, k); }
void ggml_v3_quantize_row_q3_K_reference(const float * x, block_q3_K * y, int k) { core::quantize_row_q3_K_reference(x, y, k); }
void ggml_v3_quantize_row_q4_K_reference(const float * x, block_q4_K * y, int k) { core::quantize_row_q4_K_reference(x, y, k); }
void ggml_v3_quantize_row_q5_K_reference(const float * x, block_q5_K * y, int k) { core::quantize_row_q5_K_reference(x, y, k); }
void ggml_v3_quantize_row_q6_K_reference(const float * x, block_q6_K * y, int k) { core::quantize_row_q6_K_reference(x, y, k); }

// The untyped q2_K to q6_K entries run the same reference quantizers as the typed ones, so either
// name gives the same blocks for the same input.
void ggml_v3_quantize_row_q2_K(const float * x, void * y, int k) { core::quantize_row_q2_K_reference(x, static_cast<block_q2_K *>(y), k); }
void ggml_v3_quantize_row_q3_K(const float * x, void * y, int k) { core::quantize_row_q3_K_reference(x, static_cast<block_q3_K *>(y), k); }
void ggml_v3_quantize_row_q4_K(const float * x, void * y, int k) { core::quantize_row_q4_K_reference(x, static_cast<block_q4_K *>(y), k); }
void ggml_v3_quantize_row_q5_K(const float * x, void * y, int k) { core::quantize_row_q5_K_reference(x, static_cast<block_q5_K *>(y), k); }
void ggml_v3_quantize_row_q6_K(const float * x, void * y, int k) { core::quantize_row_q6_K_reference(x, static_cast<block_q6_K *>(y), k); }
// q8_K rows are the second operand of the 256-value dot products below.
void ggml_v3_quantize_row_q8_K(const float * x, void * y, int k) { core::quantize_row_q8_K(x, static_cast<block_q8_K *>(y), k); }

// No iq2 quantizer: a row conversion into these formats leaves the destination as it was.
void ggml_v3_quantize_row_iq2_xxs(const float *, void *, int) {}
// The void return gives a caller no sign that nothing was written; the ggml_v3_quantize_iq2
// functions show it by returning 0.
void ggml_v3_quantize_row_iq2_xs(const float *, void *, int) {}
void ggml_v3_quantize_row_iq2_xxs_reference(const float *, block_iq2_xxs *, int) {}
void ggml_v3_quantize_row_iq2_xs_reference(const float *, block_iq2_xs *, int) {}

void ggml_v3_dequantize_row_q2_K(const block_q2_K * x, float * y, int k) { core::dequantize_row_q2_K(x, y, k); }
void ggml_v3_dequantize_row_q3_K(const block_q3_K * x, float * y, int k) { core::dequantize_row_q3_K(x, y, k); }
void ggml_v3_dequantize_row_q4_K(const block_q4_K * x, float * y, int k) { core::dequantize_row_q4_K(x, y, k); }
void ggml_v3_dequantize_row_q5_K(const block_q5_K * x, float * y, int k) { core::dequantize_row_q5_K(x, y, k); }
void ggml_v3_dequantize_row_q6_K(const block_q6_K * x, float * y, int k) { core::dequantize_row_q6_K(x, y, k); }
// The iq2 formats can be read though not produced here: existing blocks can be expanded to floats
// or used directly in the dot products.
void ggml_v3_dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int k) { core::dequantize_row_iq2_xxs(x, y, k); }
void ggml_v3_dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int k) { core::dequantize_row_iq2_xs(x, y, k); }

/* dot products */
void ggml_v3_vec_dot_q4_0_q8_0(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q4_0_q8_0(n, s, vx, vy); }
// The second operand must match the name: q4_1 and q5_1 take q8_1 rows, while q4_0, q5_0 and q8_0
// take q8_0 rows. Both pointers are untyped, so the compiler cannot catch a mix-up.
void ggml_v3_vec_dot_q4_1_q8_1(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q4_1_q8_1(n, s, vx, vy); }
void ggml_v3_vec_dot_q5_0_q8_0(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q5_0_q8_0(n, s, vx, vy); }
void ggml_v3_vec_dot_q5_1_q8_1(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q5_1_q8_1(n, s, vx, vy); }
void ggml_v3_vec_dot_q8_0_q8_0(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q8_0_q8_0(n, s, vx, vy); }
// n counts values on both sides, so n = 512 covers two 256-value blocks of each operand. The
// result goes out through s.
void ggml_v3_vec_dot_q2_K_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q2_K_q8_K(n, s, vx, vy); }
void ggml_v3_vec_dot_q3_K_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q3_K_q8_K(n, s, vx, vy); }
void ggml_v3_vec_dot_q4_K_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q4_K_q8_K(n, s, vx, vy); }
void ggml_v3_vec_dot_q5_K_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q5_K_q8_K(n, s, vx, vy); }
void ggml_v3_vec_dot_q6_K_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_q6_K_q8_K(n, s, vx, vy); }
// The iq2 products take the same q8_K operand as the q2_K to q6_K ones, so a row quantized once to
// q8_K can serve against either family.
void ggml_v3_vec_dot_iq2_xxs_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_iq2_xxs_q8_K(n, s, vx, vy); }
void ggml_v3_vec_dot_iq2_xs_q8_K(int n, float * s, const void * vx, const void * vy) { core::vec_dot_iq2_xs_q8_K(n, s, vx, vy); }

}  // extern "C"
