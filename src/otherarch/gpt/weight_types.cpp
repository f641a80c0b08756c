/*
 * Turns type numbers into library types or sizes and refuses the rest before a library sees them:
 * a refused whole-file code gives false and leaves the caller's type unchanged, a refused record
 * number gives size 0.
 */
#include "otherarch/gpt/weight_types.h"

bool legacy_v1_gptj_weight_type(int32_t f16, ggml_v1_type & type) {
    static const ggml_v1_type map[4] = {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1};
    if (uint32_t(f16) > 3) return false;  // compared unsigned: negative values are out too
    type = map[f16];
    return true;
}

bool legacy_v2_weight_type(int32_t code, ggml_v2_type & type) {
    // Code 4 is a hole inside the range: 3 and 5 pass, 4 is refused.
    if (code < 0 || code > 9 || code == 4) return false;
    type = ggml_v2_ftype_to_ggml_v2_type(ggml_v2_ftype(code));
    return true;
}

bool legacy_v3_weight_type(int32_t code, ggml_v3_type & type) {
    if (code < 0 || code > 16 || (code >= 4 && code <= 6)) return false;
    type = ggml_v3_ftype_to_ggml_v3_type(ggml_v3_ftype(code));
    return true;
}

size_t legacy_v1_gptj_record_type_size(int32_t ttype) {
    ggml_v1_type type;
    // type stays unset on a refusal, so its size is asked for only after success.
    return legacy_v1_gptj_weight_type(ttype, type) ? ggml_v1_type_size(type) : 0;
}

size_t legacy_v2_record_type_size(int32_t ttype) {
    return ttype >= 0 && ttype < GGML_V2_TYPE_COUNT ? ggml_v2_type_size(ggml_v2_type(ttype)) : 0;
}

size_t legacy_v3_record_type_size(int32_t ttype) {
    return ttype >= 0 && ttype < GGML_V3_TYPE_COUNT ? ggml_v3_type_size(ggml_v3_type(ttype)) : 0;
}
