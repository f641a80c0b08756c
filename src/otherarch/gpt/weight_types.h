// The whole-file weight type of an older GPT file, per tensor-library generation. The libraries'
// own ftype mappings stop the process on a code they do not know, so the loaders ask here first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml_v1.h"
#include "ggml_v2.h"
#include "ggml_v3.h"

// The first GPT-J files: 0 F32, 1 F16, 2 Q4_0, 3 Q4_1. False for any other value.
bool legacy_v1_gptj_weight_type(int32_t f16, ggml_v1_type & type);
// The type code (ftype % 1000) of a v2 or v3 file; false when it names no weight type.
bool legacy_v2_weight_type(int32_t code, ggml_v2_type & type);
bool legacy_v3_weight_type(int32_t code, ggml_v3_type & type);

// Bytes per block of a tensor record's stored type, 0 when the value is not a type of the
// library (the first GPT-J files store the same 0 .. 3 codes as their weight type).
size_t legacy_v1_gptj_record_type_size(int32_t ttype);
size_t legacy_v2_record_type_size(int32_t ttype);
size_t legacy_v3_record_type_size(int32_t ttype);
