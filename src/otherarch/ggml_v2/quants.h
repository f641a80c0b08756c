// Block formats of the second generation and its row functions.
//
// Files of this generation's era store the 4-bit codes in two orders: the legacy order, in which
// qs byte j holds values 2j (low nibble) and 2j + 1 (high nibble), and the unshuffled order, in
// which it holds values j and j + 16. The 8-bit types keep code k in byte k either way, and the
// fifth bit of value k is bit k of qh in both. One table of row functions per order; the layout
// switch picks the table at every call.
//
// q5_0, q5_1 and q8_1 are byte for byte the current library's records, so they are those records.
// q4_0, q4_1 and q8_0 keep single-precision scales; q4_2 and q4_3 are 16-value blocks; q8_1b
// carries the scaled code sums of each half of its block.
#pragma once

#include "otherarch/ggml_v2/assert.h"

#include <cstddef>
#include <cstdint>

#include "core/quants/block_records.h"
#include "ggml_v2.h"

#define QK4_2 16
#define QK4_3 16
#define QK8_1B 32

typedef struct LECTERN_BLOCK_RECORD {
    float scale;                 /* d */
    uint8_t codes[QK4_0 / 2];    /* qs */
} ggml_v2_block_q4_0;

typedef struct LECTERN_BLOCK_RECORD {
    float scale;                 /* d */
    float min;                   /* m */
    uint8_t codes[QK4_1 / 2];
} ggml_v2_block_q4_1;

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;              /* half */
    uint8_t codes[QK4_2 / 2];    /* byte j: value 2j low nibble, value 2j + 1 high nibble */
} ggml_v2_block_q4_2;

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;
    uint16_t min;
    uint8_t codes[QK4_3 / 2];
} ggml_v2_block_q4_3;

typedef block_q5_0 ggml_v2_block_q5_0;
typedef block_q5_1 ggml_v2_block_q5_1;

typedef struct LECTERN_BLOCK_RECORD {
    float scale;
    int8_t codes[QK8_0];
} ggml_v2_block_q8_0;

typedef block_q8_1 ggml_v2_block_q8_1;

typedef struct LECTERN_BLOCK_RECORD {
    float scale;
    float sum0;                  /* scale times the sum of codes 0 ... 15 */
    float sum1;                  /* scale times the sum of codes 16 ... 31 */
    int8_t codes[QK8_1B];
} ggml_v2_block_q8_1b;

static_assert(sizeof(ggml_v2_block_q4_0) == 20 && offsetof(ggml_v2_block_q4_0, codes) == 4, "ggml_v2_block_q4_0 layout");
static_assert(sizeof(ggml_v2_block_q4_1) == 24 && offsetof(ggml_v2_block_q4_1, min) == 4 &&
              offsetof(ggml_v2_block_q4_1, codes) == 8, "ggml_v2_block_q4_1 layout");
static_assert(sizeof(ggml_v2_block_q4_2) == 10 && offsetof(ggml_v2_block_q4_2, codes) == 2, "ggml_v2_block_q4_2 layout");
static_assert(sizeof(ggml_v2_block_q4_3) == 12 && offsetof(ggml_v2_block_q4_3, min) == 2 &&
              offsetof(ggml_v2_block_q4_3, codes) == 4, "ggml_v2_block_q4_3 layout");
static_assert(sizeof(ggml_v2_block_q5_0) == 22 && offsetof(ggml_v2_block_q5_0, high_bits) == 2 &&
              offsetof(ggml_v2_block_q5_0, codes) == 6, "ggml_v2_block_q5_0 layout");
static_assert(sizeof(ggml_v2_block_q5_1) == 24 && offsetof(ggml_v2_block_q5_1, min) == 2 &&
              offsetof(ggml_v2_block_q5_1, high_bits) == 4 && offsetof(ggml_v2_block_q5_1, codes) == 8,
              "ggml_v2_block_q5_1 layout");
static_assert(sizeof(ggml_v2_block_q8_0) == 36 && offsetof(ggml_v2_block_q8_0, codes) == 4, "ggml_v2_block_q8_0 layout");
static_assert(sizeof(ggml_v2_block_q8_1) == 40 && offsetof(ggml_v2_block_q8_1, sum) == 4 &&
              offsetof(ggml_v2_block_q8_1, codes) == 8, "ggml_v2_block_q8_1 layout");
static_assert(sizeof(ggml_v2_block_q8_1b) == 44 && offsetof(ggml_v2_block_q8_1b, sum0) == 4 &&
              offsetof(ggml_v2_block_q8_1b, sum1) == 8 && offsetof(ggml_v2_block_q8_1b, codes) == 12,
              "ggml_v2_block_q8_1b layout");

// The two tables, indexed by type. An empty slot is a null function.
extern const ggml_v2_quantize_fns ggml_v2_quantize_fns_legacy[GGML_V2_TYPE_COUNT];
extern const ggml_v2_quantize_fns ggml_v2_quantize_fns_unshuffled[GGML_V2_TYPE_COUNT];

extern "C" {
// The record of type in the table the layout switch selects now (a copy). No range check.
ggml_v2_quantize_fns ggml_v2_active_quantize_fns(enum ggml_v2_type type);
}

namespace lectern::v2 {

// The slots of a record, for the checked access below.
enum class quantize_slot { dequantize_row, quantize_row, quantize_row_reference, quantize_row_dot, vec_dot };

// The record of type in the selected table, with the named slot required: a tensor whose type has
// no such function in the current layout ends the process through the v2 assertion, naming the
// type, the slot and the table, instead of calling a null function.
ggml_v2_quantize_fns checked_quantize_fns(enum ggml_v2_type type, quantize_slot slot);


// Values per block and bytes per block of the block types (0 for the others).
constexpr int block_values(enum ggml_v2_type t) {
    return t == GGML_V2_TYPE_Q4_2 || t == GGML_V2_TYPE_Q4_3 ? 16 : 32;
}
constexpr size_t block_bytes(enum ggml_v2_type t) {
    switch (t) {
        case GGML_V2_TYPE_Q4_0: return sizeof(ggml_v2_block_q4_0);
        case GGML_V2_TYPE_Q4_1: return sizeof(ggml_v2_block_q4_1);
        case GGML_V2_TYPE_Q4_2: return sizeof(ggml_v2_block_q4_2);
        case GGML_V2_TYPE_Q4_3: return sizeof(ggml_v2_block_q4_3);
        case GGML_V2_TYPE_Q5_0: return sizeof(ggml_v2_block_q5_0);
        case GGML_V2_TYPE_Q5_1: return sizeof(ggml_v2_block_q5_1);
        case GGML_V2_TYPE_Q8_0: return sizeof(ggml_v2_block_q8_0);
        case GGML_V2_TYPE_Q8_1: return sizeof(ggml_v2_block_q8_1);
        case GGML_V2_TYPE_Q8_1B: return sizeof(ggml_v2_block_q8_1b);
        default: return 0;
    }
}

// Row functions, for the tables, the quantize API, tests and benchmarks.
namespace rows {

void dequantize_q4_0_legacy(const void * x, float * y, int k);
void dequantize_q4_0_unshuffled(const void * x, float * y, int k);
void dequantize_q4_1_legacy(const void * x, float * y, int k);
void dequantize_q4_1_unshuffled(const void * x, float * y, int k);
void dequantize_q4_2(const void * x, float * y, int k);
void dequantize_q4_3(const void * x, float * y, int k);
void dequantize_q5_0_legacy(const void * x, float * y, int k);
void dequantize_q5_0_unshuffled(const void * x, float * y, int k);
void dequantize_q5_1_legacy(const void * x, float * y, int k);
void dequantize_q5_1_unshuffled(const void * x, float * y, int k);
void dequantize_q8_0(const void * x, float * y, int k);

void quantize_q4_0_reference_legacy(const float * x, void * y, int k);
void quantize_q4_0_reference_unshuffled(const float * x, void * y, int k);
void quantize_q4_0_fast_legacy(const float * x, void * y, int k);
void quantize_q4_1_reference_legacy(const float * x, void * y, int k);
void quantize_q4_1_reference_unshuffled(const float * x, void * y, int k);
void quantize_q4_1_fast_legacy(const float * x, void * y, int k);
void quantize_q4_2_reference(const float * x, void * y, int k);
void quantize_q4_3_reference(const float * x, void * y, int k);
void quantize_q5_0_reference_legacy(const float * x, void * y, int k);
void quantize_q5_0_reference_unshuffled(const float * x, void * y, int k);
void quantize_q5_1_reference_legacy(const float * x, void * y, int k);
void quantize_q5_1_reference_unshuffled(const float * x, void * y, int k);
void quantize_q8_0_reference(const float * x, void * y, int k);
void quantize_q8_0_fast(const float * x, void * y, int k);
void quantize_q8_1_reference(const float * x, void * y, int k);
void quantize_q8_1_fast(const float * x, void * y, int k);
void quantize_q8_1b_reference(const float * x, void * y, int k);
void quantize_q8_1b_fast(const float * x, void * y, int k);

// Dot products, n a multiple of 32.
void vec_dot_q4_0_q8_0_legacy(int n, float * s, const void * x, const void * y);
void vec_dot_q4_0_q8_0_unshuffled(int n, float * s, const void * x, const void * y);
void vec_dot_q4_1_q8_1b(int n, float * s, const void * x, const void * y);   // legacy q4_1
void vec_dot_q4_1_q8_1(int n, float * s, const void * x, const void * y);    // unshuffled q4_1
void vec_dot_q4_2_q8_0(int n, float * s, const void * x, const void * y);
void vec_dot_q4_3_q8_1b(int n, float * s, const void * x, const void * y);
void vec_dot_q5_0_q8_0_legacy(int n, float * s, const void * x, const void * y);
void vec_dot_q5_0_q8_0_unshuffled(int n, float * s, const void * x, const void * y);
void vec_dot_q5_1_q8_1b(int n, float * s, const void * x, const void * y);   // legacy q5_1
void vec_dot_q5_1_q8_1(int n, float * s, const void * x, const void * y);    // unshuffled q5_1
void vec_dot_q8_0_q8_0(int n, float * s, const void * x, const void * y);

}  // namespace rows

}  // namespace lectern::v2

// A fatal check of this generation's quantization code.
#define GGML_V2_QUANTS_ASSERT(cond)                                             \
    do {                                                                        \
        if (!(cond)) ::lectern::v2::assert_fail(__LINE__, #cond);               \
    } while (0)
