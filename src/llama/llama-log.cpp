// Runtime logging through one replaceable callback, and the string formatter.
#include "llama/llama-log.h"

#include "otherarch/llama-util/llama-util.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
// Plain process-wide values, set by static initialisation before any library call.
llama_log_callback g_log_callback           = llama_log_to_stderr;
void *             g_log_callback_user_data = nullptr;
}  // namespace

void llama_log_to_stderr(enum llama_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

extern "C" LLAMA_API void llama_log_set(llama_log_callback log_callback, void * user_data) {
    // A null callback selects the stderr default, so the pointer is never null after this and the
    // formatting code calls it without a check.
    g_log_callback           = log_callback ? log_callback : llama_log_to_stderr;
    g_log_callback_user_data = user_data;
}

void llama_log_vformat(enum llama_log_level level, const char * format, va_list args) {
    va_list args_copy;
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy, taken
    // before either runs.
    va_copy(args_copy, args);
    // Nearly every message is short: format on the stack and allocate only for long ones.
    char buffer[128];
    int len = vsnprintf(buffer, 128, format, args);
    // vsnprintf returns the length the whole text needs without its terminator: 127 characters fit
    // the buffer, while 128 were cut and are formatted again on the heap. A negative result still
    // reaches the callback, as empty text.
    if (len < 128) {
        g_log_callback(level, len < 0 ? "" : buffer, g_log_callback_user_data);
    } else {
        char * buffer2 = new char[(size_t) len + 1];
        vsnprintf(buffer2, (size_t) len + 1, format, args_copy);
        buffer2[len] = 0;
        // The text is freed or goes out of scope once the callback returns, so a callback that
        // keeps it must copy it.
        g_log_callback(level, buffer2, g_log_callback_user_data);
        delete[] buffer2;
    }
    va_end(args_copy);
}

namespace {
// The model-file layer below the runtime warns through this channel.
void file_layer_warning(const char * format, va_list args) {
    llama_log_vformat(LLAMA_LOG_LEVEL_WARN, format, args);
}
// The variable exists for its initialiser, which registers the sink during static initialisation;
// the comma expression then yields true.
[[maybe_unused]] const bool g_file_layer_warnings = (llama_util_set_warn_sink(file_layer_warning), true);
}  // namespace

void llama_log_error(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_vformat(LLAMA_LOG_LEVEL_ERROR, format, args);
    va_end(args);
}

void llama_log_warn(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_vformat(LLAMA_LOG_LEVEL_WARN, format, args);
    va_end(args);
}

void llama_log_info(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_vformat(LLAMA_LOG_LEVEL_INFO, format, args);
    va_end(args);
}

// Formats twice: a pass without a buffer measures the text, then a second one fills a buffer of
// exactly that size plus the terminator.
std::string llama_format_to_string(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int size = vsnprintf(NULL, 0, fmt, ap);
    LLAMA_ASSERT_AT(174, size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1, 0);
    int size2 = vsnprintf(buf.data(), (size_t) size + 1, fmt, ap2);
    LLAMA_ASSERT_AT(177, size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t) size);
}

// Writes straight to stderr and bypasses the callback set by llama_log_set.
void llama_assert_continue(int line, const char * cond) {
    fprintf(stderr, "GGML_ASSERT_CONTINUE: %s:%d: %s\n", "llama", line, cond);
}
