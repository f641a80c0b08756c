// Defaults for the importance-weighted K-type row quantizers while they are not built into this
// library: a request for weighted quantization is refused through the assertion path instead of
// silently falling back. The real routines replace these at link time.
#define GGML_ASSERT_FILE "ggml-quants"
#include "ggml-quants.h"

extern "C" {
__attribute__((weak)) void quantize_row_q2_K_weighted(const float *, block_q2_K *, int, const float *) { GGML_ASSERT(false); }
__attribute__((weak)) void quantize_row_q3_K_weighted(const float *, block_q3_K *, int, const float *) { GGML_ASSERT(false); }
__attribute__((weak)) void quantize_row_q4_K_weighted(const float *, block_q4_K *, int, const float *) { GGML_ASSERT(false); }
__attribute__((weak)) void quantize_row_q5_K_weighted(const float *, block_q5_K *, int, const float *) { GGML_ASSERT(false); }
__attribute__((weak)) void quantize_row_q6_K_weighted(const float *, block_q6_K *, int, const float *) { GGML_ASSERT(false); }
}
