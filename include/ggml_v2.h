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

#ifdef __cplusplus
}
#endif

#endif
