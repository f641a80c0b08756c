// Helpers below every model runtime: the printf-style formatter of the older runtimes' error
// texts, their fatal assertion, the test that tells the older GPT loaders which matrices a file
// stores transposed, and where the model-file layer sends its warnings.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define LLAMA_V3_ASSERT(x)                                                                \
    do {                                                                                  \
        if (!(x)) {                                                                       \
            fprintf(stderr, "LLAMA_V3_ASSERT: %s:%d: %s\n", __FILE__, __LINE__, #x);      \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

std::string llama_v3_format_string(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// A tensor's extents as the older runtimes print them in their messages: "%5u" each, " x " between.
std::string llama_v3_tensor_shape_to_string(const std::vector<uint32_t> & ne);

// True when the tensor name is one of the weight matrices that GPT-J and GPT-2 files of another
// era store with their two extents swapped.
bool should_transpose_layer(std::string name);

// The model-file layer (file wrapper, mapping, locker) reports failed advice, unmapping and locking
// as warnings through this sink. Until a runtime installs its log channel they go to standard
// error, flushed.
typedef void (*llama_util_warn_sink)(const char * format, va_list args);
void llama_util_set_warn_sink(llama_util_warn_sink sink);
void llama_util_warn(const char * format, ...) __attribute__((format(printf, 1, 2)));
