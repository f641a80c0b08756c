/* lectern tensor library, second generation: element types and file types. Contexts, tensors,
 * operations and the quantize API of this generation are declared below as they are built. */
#ifndef GGML_V2_H
#define GGML_V2_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(LECTERN_BUILD)
#define GGML_V2_API __attribute__((visibility("default")))
#else
#define GGML_V2_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_V2_MAX_DIMS     4
#define GGML_V2_MEM_ALIGN    16
#define GGML_V2_MAX_OPT      4
#define GGML_V2_MAX_CONTEXTS 64

typedef uint16_t ggml_v2_fp16_t;

enum ggml_v2_type {
    GGML_V2_TYPE_F32   = 0,
    GGML_V2_TYPE_F16   = 1,
    GGML_V2_TYPE_Q4_0  = 2,
    GGML_V2_TYPE_Q4_1  = 3,
    GGML_V2_TYPE_Q4_2  = 4,
    GGML_V2_TYPE_Q4_3  = 5,
    GGML_V2_TYPE_Q5_0  = 6,
    GGML_V2_TYPE_Q5_1  = 7,
    GGML_V2_TYPE_Q8_0  = 8,
    GGML_V2_TYPE_Q8_1  = 9,
    GGML_V2_TYPE_I8    = 10,
    GGML_V2_TYPE_I16   = 11,
    GGML_V2_TYPE_I32   = 12,
    GGML_V2_TYPE_Q8_1B = 13,
    GGML_V2_TYPE_COUNT = 14,
};

/* Weight types of model files. 4 is not a file type of this generation. */
enum ggml_v2_ftype {
    GGML_V2_FTYPE_UNKNOWN              = -1,
    GGML_V2_FTYPE_ALL_F32              = 0,
    GGML_V2_FTYPE_MOSTLY_F16           = 1,
    GGML_V2_FTYPE_MOSTLY_Q4_0          = 2,
    GGML_V2_FTYPE_MOSTLY_Q4_1          = 3,
    GGML_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    GGML_V2_FTYPE_MOSTLY_Q4_2          = 5,
    GGML_V2_FTYPE_MOSTLY_Q4_3          = 6,
    GGML_V2_FTYPE_MOSTLY_Q8_0          = 7,
    GGML_V2_FTYPE_MOSTLY_Q5_0          = 8,
    GGML_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

/* The layout switch: true selects the unshuffled block layouts (and their offload variant), false
 * the legacy ones. False when the library is loaded; read afresh at every use. */
GGML_V2_API extern bool quants_unshuffled;
GGML_V2_API void SetQuantsUnshuffled(bool unshuffled);
GGML_V2_API bool GetQuantsUnshuffled(void);

/* Row functions of one quantized type: dequantize k values, quantize k values (as the kernels
 * write tensors; as model files are written), quantize an activation row into vec_dot_type
 * blocks, and the dot product of n values against such a row. An empty slot is a null function;
 * vec_dot_type is GGML_V2_TYPE_F32 in empty records. */
typedef void (*ggml_v2_dequantize_row_q_t)(const void * x, float * y, int k);
typedef void (*ggml_v2_quantize_row_q_t)(const float * x, void * y, int k);
typedef void (*ggml_v2_vec_dot_q_t)(const int n, float * s, const void * x, const void * y);

typedef struct {
    ggml_v2_dequantize_row_q_t dequantize_row;
    ggml_v2_quantize_row_q_t   quantize_row;
    ggml_v2_quantize_row_q_t   quantize_row_reference;
    ggml_v2_quantize_row_q_t   quantize_row_dot;
    ggml_v2_vec_dot_q_t        vec_dot;
    enum ggml_v2_type          vec_dot_type;
} ggml_v2_quantize_fns;

/* Record i of the unshuffled table, whatever the layout switch says; i >= GGML_V2_TYPE_COUNT is
 * fatal. */
GGML_V2_API ggml_v2_quantize_fns ggml_v2_internal_get_quantize_fn(size_t i);

/* Quantize n floats, in rows of k values, with the reference quantizer of the type, and add one
 * count per stored code to the 16 buckets of hist (which may be null). The functions without a
 * suffix write the unshuffled layout, those with _v2 the legacy one; the layout switch plays no
 * part. They return the bytes of n / (values per block) blocks. */
GGML_V2_API size_t ggml_v2_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);

GGML_V2_API size_t ggml_v2_quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);

/* The n values from value start of src, as one row, into the blocks from block start / (values
 * per block) of dst; start must be a multiple of the block length. Types without a function in
 * the family return 0 and write nothing. */
GGML_V2_API size_t ggml_v2_quantize_chunk(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                          int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_chunk_v2(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                             int64_t * hist);

#ifdef __cplusplus
}
#endif

#endif
