/* Block records of the quantized types: the on-disk form of quantized tensor data, shared by
 * every tensor-library generation that stores these formats. Plain C, so the public headers can
 * re-export the records under their public names; the sizes and offsets are checked in
 * below, in C and in C++. Half-precision fields hold the binary16 bit pattern. */
#ifndef LECTERN_CORE_BLOCK_RECORDS_H
#define LECTERN_CORE_BLOCK_RECORDS_H

#include <stddef.h>
#include <stdint.h>

/* Packed records, little-endian fields, rows of records back to back without gaps. A record may
 * start at any byte address, so the records have byte alignment. */
#define LECTERN_BLOCK_RECORD __attribute__((packed))

#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32
#define QK_K  256

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;             /* d */
    uint8_t codes[QK4_0 / 2];   /* byte j: value j low nibble, value j + 16 high nibble */
} block_q4_0;

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;
    uint16_t min;
    uint8_t codes[QK4_1 / 2];
} block_q4_1;

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;
    uint8_t high_bits[4];       /* 32-bit little-endian mask of the fifth code bits */
    uint8_t codes[QK5_0 / 2];
} block_q5_0;

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;
    uint16_t min;
    uint8_t high_bits[4];
    uint8_t codes[QK5_1 / 2];
} block_q5_1;

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;
    int8_t codes[QK8_0];
} block_q8_0;

typedef struct LECTERN_BLOCK_RECORD {
    float scale;
    float sum;                  /* scale times the sum of the codes */
    int8_t codes[QK8_1];
} block_q8_1;

typedef struct LECTERN_BLOCK_RECORD {
    uint8_t sub_scales[QK_K / 16];  /* low nibble scale, high nibble minimum */
    uint8_t codes[QK_K / 4];
    uint16_t scale;
    uint16_t min_scale;
} block_q2_K;

typedef struct LECTERN_BLOCK_RECORD {
    uint8_t high_mask[QK_K / 8];
    uint8_t codes[QK_K / 4];
    uint8_t sub_scales[12];
    uint16_t scale;
} block_q3_K;

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;
    uint16_t min_scale;
    uint8_t sub_scales[12];
    uint8_t codes[QK_K / 2];
} block_q4_K;

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;
    uint16_t min_scale;
    uint8_t sub_scales[12];
    uint8_t high_bits[QK_K / 8];
    uint8_t codes[QK_K / 2];
} block_q5_K;

typedef struct LECTERN_BLOCK_RECORD {
    uint8_t low_bits[QK_K / 2];
    uint8_t high_bits[QK_K / 4];
    int8_t sub_scales[QK_K / 16];
    uint16_t scale;
} block_q6_K;

typedef struct LECTERN_BLOCK_RECORD {
    float scale;
    int8_t codes[QK_K];
    int16_t block_sums[QK_K / 16];
} block_q8_K;

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;
    uint16_t codes[QK_K / 8];
} block_iq2_xxs;

typedef struct LECTERN_BLOCK_RECORD {
    uint16_t scale;
    uint16_t codes[QK_K / 8];
    uint8_t sub_scales[QK_K / 32];
} block_iq2_xs;

/* The layouts are the on-disk form: every size and offset is binding. */
#ifdef __cplusplus
#define LECTERN_RECORD_LAYOUT(cond, what) static_assert(cond, what)
#else
#define LECTERN_RECORD_LAYOUT(cond, what) _Static_assert(cond, what)
#endif

LECTERN_RECORD_LAYOUT(sizeof(block_q4_0) == 18 && offsetof(block_q4_0, codes) == 2, "block_q4_0 layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q4_1) == 20 && offsetof(block_q4_1, min) == 2 && offsetof(block_q4_1, codes) == 4,
                      "block_q4_1 layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q5_0) == 22 && offsetof(block_q5_0, high_bits) == 2 &&
                      offsetof(block_q5_0, codes) == 6, "block_q5_0 layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q5_1) == 24 && offsetof(block_q5_1, min) == 2 && offsetof(block_q5_1, high_bits) == 4 &&
                      offsetof(block_q5_1, codes) == 8, "block_q5_1 layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q8_0) == 34 && offsetof(block_q8_0, codes) == 2, "block_q8_0 layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q8_1) == 40 && offsetof(block_q8_1, sum) == 4 && offsetof(block_q8_1, codes) == 8,
                      "block_q8_1 layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q2_K) == 84 && offsetof(block_q2_K, codes) == 16 && offsetof(block_q2_K, scale) == 80 &&
                      offsetof(block_q2_K, min_scale) == 82, "block_q2_K layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q3_K) == 110 && offsetof(block_q3_K, codes) == 32 &&
                      offsetof(block_q3_K, sub_scales) == 96 && offsetof(block_q3_K, scale) == 108, "block_q3_K layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q4_K) == 144 && offsetof(block_q4_K, min_scale) == 2 &&
                      offsetof(block_q4_K, sub_scales) == 4 && offsetof(block_q4_K, codes) == 16, "block_q4_K layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q5_K) == 176 && offsetof(block_q5_K, sub_scales) == 4 &&
                      offsetof(block_q5_K, high_bits) == 16 && offsetof(block_q5_K, codes) == 48, "block_q5_K layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q6_K) == 210 && offsetof(block_q6_K, high_bits) == 128 &&
                      offsetof(block_q6_K, sub_scales) == 192 && offsetof(block_q6_K, scale) == 208, "block_q6_K layout");
LECTERN_RECORD_LAYOUT(sizeof(block_q8_K) == 292 && offsetof(block_q8_K, codes) == 4 &&
                      offsetof(block_q8_K, block_sums) == 260, "block_q8_K layout");
LECTERN_RECORD_LAYOUT(sizeof(block_iq2_xxs) == 66 && offsetof(block_iq2_xxs, codes) == 2, "block_iq2_xxs layout");
LECTERN_RECORD_LAYOUT(sizeof(block_iq2_xs) == 74 && offsetof(block_iq2_xs, codes) == 2 &&
                      offsetof(block_iq2_xs, sub_scales) == 66, "block_iq2_xs layout");

#endif /* LECTERN_CORE_BLOCK_RECORDS_H */
