// The quantize entry points of the second generation for model-file writers: rows of floats into
// blocks with the reference quantizers, and a 16-bucket count of the stored codes. The functions
// without a suffix write the unshuffled order, the _v2 family the legacy one.
#include <cstdint>
#include <cstring>

#include "core/quants/histogram.h"
#include "otherarch/ggml_v2/quants.h"

namespace core = lectern::core;
namespace rows = lectern::v2::rows;

namespace {

using row_quantizer = void (*)(const float *, void *, int);

// One count per nibble, low before high: the 4-bit types in either order.
template <int kBytes>
inline void count_nibbles(const uint8_t * qs, int64_t * hist) {
    for (int j = 0; j < kBytes; ++j) {
        ++hist[qs[j] & 15];
        ++hist[qs[j] >> 4];
    }
}

// One count per value of a q5 block: its 5-bit code halved. The fifth bit of value e is bit e of
// qh in both orders; the nibble of value e depends on the order.
template <bool kLegacy, typename Block>
inline void count_five_bit(const Block & b, int64_t * hist) {
    if constexpr (!kLegacy) {
        core::count_codes(b, hist);
    } else {
        uint32_t qh;
        std::memcpy(&qh, b.high_bits, sizeof qh);
        for (int e = 0; e < 32; ++e) {
            const int low = (e & 1) ? b.codes[e / 2] >> 4 : b.codes[e / 2] & 15;
            ++hist[(low | static_cast<int>(((qh >> e) & 1) << 4)) / 2];
        }
    }
}

inline void count_q8(const ggml_v2_block_q8_0 & b, int64_t * hist) {
    for (int e = 0; e < QK8_0; ++e) ++hist[b.codes[e] / 16 + 8];
}

// n values in rows of k, each row into the blocks from its first value / QK, then the codes of
// its blocks counted.
template <typename Block, int QK, row_quantizer Quantize, typename Count>
size_t quantize_counted(const float * src, void * dst, int n, int k, int64_t * hist, Count count) {
    GGML_V2_QUANTS_ASSERT(n >= 0);
    GGML_V2_QUANTS_ASSERT(n == 0 || k > 0);
    return core::quantize_rows_each<Block, QK>(
        src, dst, n, k, [](const float * x, Block * y, int len) { Quantize(x, y, len); },
        [&](const Block & b) {
            if (hist) count(b, hist);
        });
}

template <typename Block, int QK, row_quantizer Quantize>
size_t quantize_q4(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_counted<Block, QK, Quantize>(src, dst, n, k, hist,
                                                 [](const Block & b, int64_t * h) { count_nibbles<QK / 2>(b.codes, h); });
}

template <typename Block, bool kLegacy, row_quantizer Quantize>
size_t quantize_q5(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_counted<Block, 32, Quantize>(src, dst, n, k, hist,
                                                 [](const Block & b, int64_t * h) { count_five_bit<kLegacy>(b, h); });
}

size_t quantize_q8(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_counted<ggml_v2_block_q8_0, QK8_0, rows::quantize_q8_0_reference>(src, dst, n, k, hist, count_q8);
}

// A chunk function's types: block length, block bytes, the per-type function, and the test of an
// aligned start as the failure reports it.
struct chunk_type {
    ggml_v2_type type;
    int qk;
    size_t block;
    size_t (*quantize)(const float *, void *, int, int, int64_t *);
    const char * aligned;
};

// The n values from value start, as one row, into the blocks from block start / qk; 0 for a type
// the family does not have.
template <size_t N>
size_t quantize_chunk(const chunk_type (&types)[N], ggml_v2_type type, const float * src, void * dst, int start,
                      int n, int64_t * hist) {
    for (const chunk_type & t : types) {
        if (t.type != type) continue;
        if (start % t.qk != 0) lectern::v2::assert_fail(__LINE__, t.aligned);
        uint8_t * out = static_cast<uint8_t *>(dst) + static_cast<int64_t>(start / t.qk) * static_cast<int64_t>(t.block);
        return t.quantize(src + start, out, n, n, hist);
    }
    return 0;
}

}  // namespace

extern "C" {

GGML_V2_API size_t ggml_v2_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q4<ggml_v2_block_q4_0, QK4_0, rows::quantize_q4_0_reference_unshuffled>(src, dst, n, k, hist);
}
GGML_V2_API size_t ggml_v2_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q4<ggml_v2_block_q4_1, QK4_1, rows::quantize_q4_1_reference_unshuffled>(src, dst, n, k, hist);
}
GGML_V2_API size_t ggml_v2_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q5<ggml_v2_block_q5_0, false, rows::quantize_q5_0_reference_unshuffled>(src, dst, n, k, hist);
}
GGML_V2_API size_t ggml_v2_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q5<ggml_v2_block_q5_1, false, rows::quantize_q5_1_reference_unshuffled>(src, dst, n, k, hist);
}
GGML_V2_API size_t ggml_v2_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q8(src, dst, n, k, hist);
}

GGML_V2_API size_t ggml_v2_quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q4<ggml_v2_block_q4_0, QK4_0, rows::quantize_q4_0_reference_legacy>(src, dst, n, k, hist);
}
GGML_V2_API size_t ggml_v2_quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q4<ggml_v2_block_q4_1, QK4_1, rows::quantize_q4_1_reference_legacy>(src, dst, n, k, hist);
}
GGML_V2_API size_t ggml_v2_quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q4<ggml_v2_block_q4_2, QK4_2, rows::quantize_q4_2_reference>(src, dst, n, k, hist);
}
GGML_V2_API size_t ggml_v2_quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q4<ggml_v2_block_q4_3, QK4_3, rows::quantize_q4_3_reference>(src, dst, n, k, hist);
}
GGML_V2_API size_t ggml_v2_quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q5<ggml_v2_block_q5_0, true, rows::quantize_q5_0_reference_legacy>(src, dst, n, k, hist);
}
GGML_V2_API size_t ggml_v2_quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q5<ggml_v2_block_q5_1, true, rows::quantize_q5_1_reference_legacy>(src, dst, n, k, hist);
}
GGML_V2_API size_t ggml_v2_quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q8(src, dst, n, k, hist);
}

GGML_V2_API size_t ggml_v2_quantize_chunk(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                          int64_t * hist) {
    static const chunk_type types[] = {
        {GGML_V2_TYPE_Q4_0, QK4_0, sizeof(ggml_v2_block_q4_0), ggml_v2_quantize_q4_0, "start % QK4_0 == 0"},
        {GGML_V2_TYPE_Q4_1, QK4_1, sizeof(ggml_v2_block_q4_1), ggml_v2_quantize_q4_1, "start % QK4_1 == 0"},
        {GGML_V2_TYPE_Q5_0, QK5_0, sizeof(ggml_v2_block_q5_0), ggml_v2_quantize_q5_0, "start % QK5_0 == 0"},
        {GGML_V2_TYPE_Q5_1, QK5_1, sizeof(ggml_v2_block_q5_1), ggml_v2_quantize_q5_1, "start % QK5_1 == 0"},
        {GGML_V2_TYPE_Q8_0, QK8_0, sizeof(ggml_v2_block_q8_0), ggml_v2_quantize_q8_0, "start % QK8_0 == 0"},
    };
    return quantize_chunk(types, type, src, dst, start, n, hist);
}

GGML_V2_API size_t ggml_v2_quantize_chunk_v2(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                             int64_t * hist) {
    static const chunk_type types[] = {
        {GGML_V2_TYPE_Q4_0, QK4_0, sizeof(ggml_v2_block_q4_0), ggml_v2_quantize_q4_0_v2, "start % QK4_0 == 0"},
        {GGML_V2_TYPE_Q4_1, QK4_1, sizeof(ggml_v2_block_q4_1), ggml_v2_quantize_q4_1_v2, "start % QK4_1 == 0"},
        {GGML_V2_TYPE_Q4_2, QK4_2, sizeof(ggml_v2_block_q4_2), ggml_v2_quantize_q4_2_v2, "start % QK4_2 == 0"},
        {GGML_V2_TYPE_Q4_3, QK4_3, sizeof(ggml_v2_block_q4_3), ggml_v2_quantize_q4_3_v2, "start % QK4_3 == 0"},
        {GGML_V2_TYPE_Q5_0, QK5_0, sizeof(ggml_v2_block_q5_0), ggml_v2_quantize_q5_0_v2, "start % QK5_0 == 0"},
        {GGML_V2_TYPE_Q5_1, QK5_1, sizeof(ggml_v2_block_q5_1), ggml_v2_quantize_q5_1_v2, "start % QK5_1 == 0"},
        {GGML_V2_TYPE_Q8_0, QK8_0, sizeof(ggml_v2_block_q8_0), ggml_v2_quantize_q8_0_v2, "start % QK8_0 == 0"},
    };
    return quantize_chunk(types, type, src, dst, start, n, hist);
}

}  // extern "C"
