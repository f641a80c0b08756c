// The v3 quantize API: one entry point per weight type over the shared histogram quantizers, and
// the dispatcher the older file quantizers call, which quantizes a span of a tensor as one row.
#include <cstring>

#include "core/quants/histogram.h"
#include "core/quants/quants.h"
#include "ggml_v3-quants.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace core = lectern::core;

namespace {

// A row length of 0 or below would never advance through the values.
template <typename Block, int QK, void (*Quantize)(const float *, Block *, int)>
size_t quantize_counted(const float * src, void * dst, int n, int k, int64_t * hist) {
    GGML_V3_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows_counted<Block, QK, Quantize>(src, dst, n, k, hist);
}

template <typename Block, void (*Quantize)(const float *, Block *, int)>
size_t quantize_uncounted(const float * src, void * dst, int n, int k) {
    GGML_V3_ASSERT(n >= 0 && k > 0);
    return core::quantize_rows<Block, QK_K, Quantize>(src, dst, n, k);
}

}  // namespace

extern "C" {

size_t ggml_v3_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_counted<block_q4_0, QK4_0, core::quantize_row_q4_0_reference>(src, dst, n, k, hist);
}
size_t ggml_v3_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_counted<block_q4_1, QK4_1, core::quantize_row_q4_1_reference>(src, dst, n, k, hist);
}
size_t ggml_v3_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_counted<block_q5_0, QK5_0, core::quantize_row_q5_0_reference>(src, dst, n, k, hist);
}
size_t ggml_v3_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_counted<block_q5_1, QK5_1, core::quantize_row_q5_1_reference>(src, dst, n, k, hist);
}
size_t ggml_v3_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_counted<block_q8_0, QK8_0, core::quantize_row_q8_0_reference>(src, dst, n, k, hist);
}

// The 256-value types count nothing: hist is left as it is.
size_t ggml_v3_quantize_q2_K(const float * src, void * dst, int n, int k, int64_t *) {
    return quantize_uncounted<block_q2_K, core::quantize_row_q2_K_reference>(src, dst, n, k);
}
size_t ggml_v3_quantize_q3_K(const float * src, void * dst, int n, int k, int64_t *) {
    return quantize_uncounted<block_q3_K, core::quantize_row_q3_K_reference>(src, dst, n, k);
}
size_t ggml_v3_quantize_q4_K(const float * src, void * dst, int n, int k, int64_t *) {
    return quantize_uncounted<block_q4_K, core::quantize_row_q4_K_reference>(src, dst, n, k);
}
size_t ggml_v3_quantize_q5_K(const float * src, void * dst, int n, int k, int64_t *) {
    return quantize_uncounted<block_q5_K, core::quantize_row_q5_K_reference>(src, dst, n, k);
}
size_t ggml_v3_quantize_q6_K(const float * src, void * dst, int n, int k, int64_t *) {
    return quantize_uncounted<block_q6_K, core::quantize_row_q6_K_reference>(src, dst, n, k);
}

// This library has no iq2 quantizer. Reporting the full size of data never written would let a
// file quantizer store the buffer's stale bytes as tensor data, so the size is 0, as for every
// other type without a quantizer.
size_t ggml_v3_quantize_iq2_xxs(const float *, void *, int, int, int64_t *) { return 0; }
size_t ggml_v3_quantize_iq2_xs(const float *, void *, int, int, int64_t *) { return 0; }

size_t ggml_v3_quantize_chunk(enum ggml_v3_type type, const float * src, void * dst, int start, int n,
                              int64_t * hist) {
    using entry = size_t (*)(const float *, void *, int, int, int64_t *);
    entry quantize = nullptr;
    // Compared unsigned, so a negative type is an unknown one.
    switch (static_cast<unsigned>(type)) {
        case GGML_V3_TYPE_Q4_0: GGML_V3_ASSERT(start % QK4_0 == 0); quantize = ggml_v3_quantize_q4_0; break;
        case GGML_V3_TYPE_Q4_1: GGML_V3_ASSERT(start % QK4_1 == 0); quantize = ggml_v3_quantize_q4_1; break;
        case GGML_V3_TYPE_Q5_0: GGML_V3_ASSERT(start % QK5_0 == 0); quantize = ggml_v3_quantize_q5_0; break;
        case GGML_V3_TYPE_Q5_1: GGML_V3_ASSERT(start % QK5_1 == 0); quantize = ggml_v3_quantize_q5_1; break;
        case GGML_V3_TYPE_Q8_0: GGML_V3_ASSERT(start % QK8_0 == 0); quantize = ggml_v3_quantize_q8_0; break;
        case GGML_V3_TYPE_Q2_K: GGML_V3_ASSERT(start % QK_K == 0); quantize = ggml_v3_quantize_q2_K; break;
        case GGML_V3_TYPE_Q3_K: GGML_V3_ASSERT(start % QK_K == 0); quantize = ggml_v3_quantize_q3_K; break;
        case GGML_V3_TYPE_Q4_K: GGML_V3_ASSERT(start % QK_K == 0); quantize = ggml_v3_quantize_q4_K; break;
        case GGML_V3_TYPE_Q5_K: GGML_V3_ASSERT(start % QK_K == 0); quantize = ggml_v3_quantize_q5_K; break;
        case GGML_V3_TYPE_Q6_K: GGML_V3_ASSERT(start % QK_K == 0); quantize = ggml_v3_quantize_q6_K; break;
        case GGML_V3_TYPE_IQ2_XXS: GGML_V3_ASSERT(start % QK_K == 0); return 0;
        case GGML_V3_TYPE_IQ2_XS: GGML_V3_ASSERT(start % QK_K == 0); return 0;
        case GGML_V3_TYPE_F16:
            ggml_v3_fp32_to_fp16_row(src + start, static_cast<ggml_v3_fp16_t *>(dst) + start, n);
            return static_cast<size_t>(n) * sizeof(ggml_v3_fp16_t);
        case GGML_V3_TYPE_F32:
            if (n > 0) std::memcpy(static_cast<float *>(dst) + start, src + start, static_cast<size_t>(n) * sizeof(float));
            return static_cast<size_t>(n) * sizeof(float);
        default:
            return 0;
    }
    // The span is one row of n values, its records starting at the record of value start (an empty
    // span writes nothing).
    char * out = static_cast<char *>(dst) + ggml_v3_row_size(type, start);
    return quantize(src + start, out, n, n != 0 ? n : ggml_v3_blck_size(type), hist);
}

}  // extern "C"
