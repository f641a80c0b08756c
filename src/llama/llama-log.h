// Runtime logging, printf-style string formatting and the runtime's fatal assertions.
#pragma once

#include "llama.h"

#include <cstdarg>
#include <string>

#ifdef __GNUC__
#define LLAMA_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define LLAMA_ATTRIBUTE_FORMAT(...)
#endif

// printf-style text as a string; every exception and message text of the runtime is built here.
LLAMA_ATTRIBUTE_FORMAT(1, 2)
std::string llama_format_to_string(const char * fmt, ...);

void llama_log_vformat(enum llama_log_level level, const char * format, va_list args);
LLAMA_ATTRIBUTE_FORMAT(1, 2) void llama_log_error(const char * format, ...);
LLAMA_ATTRIBUTE_FORMAT(1, 2) void llama_log_warn(const char * format, ...);
LLAMA_ATTRIBUTE_FORMAT(1, 2) void llama_log_info(const char * format, ...);

// Default log callback: the text to standard error, flushed; level and user data are ignored.
void llama_log_to_stderr(enum llama_log_level level, const char * text, void * user_data);

// Fatal assertion of the runtime with a fixed line number: the messages name the source "llama"
// and the line numbers that users and tools match on.
#define LLAMA_ASSERT_AT(line, x)                                 \
    do {                                                         \
        if (!(x)) { ggml_assert_fail("llama", (line), #x); }     \
    } while (0)

// Soft assertion: prints "GGML_ASSERT_CONTINUE: llama:<line>: <cond>" and goes on.
void llama_assert_continue(int line, const char * cond);
