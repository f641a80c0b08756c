// Internal pieces shared by the RWKV runtime on the v2 tensor library and its quantizer.
#pragma once

#include "ggml_v2.h"
#include "rwkv_v2.h"

#include <cstdint>
#include <cstdio>

// Prints the message and the location line "\n%s:%d: %s\n" on standard error.
void rwkv_v2_report(const char * file, int line, const char * cond, const char * fmt, ...);

#define RWKV_V2_ASSERT(ret, cond, ...)                                        \
    do {                                                                      \
        if (!(cond)) {                                                        \
            rwkv_v2_report("rwkv_v2.cpp", __LINE__, #cond, __VA_ARGS__);      \
            return ret;                                                       \
        }                                                                     \
    } while (0)

// The v2 tensor type of a file code, GGML_V2_TYPE_COUNT for a code with none.
ggml_v2_type rwkv_v2_type_of_code(int32_t code);

bool rwkv_v2_read_int32(FILE * file, int32_t * dest);
// Bytes between the file position and the end of the file.
uint64_t rwkv_v2_bytes_left(FILE * file);
