// The runtime's single log channel.
#include "otherarch/llama_v3/llama_v3-impl.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {
// Formats runtime messages and passes them to one process-wide callback, with stderr as the
// default sink. The variadic entry forwards to the va_list one, which reads the callback and
// user_data from g_log at each call, so a new setting applies from the next message.
struct log_state {
    llama_v3_log_callback callback = llama_v3_log_callback_default;
    void * user_data = nullptr;
};
log_state g_log;
}  // namespace

void llama_v3_log_set(llama_v3_log_callback callback, void * user_data) {
    g_log.callback = callback ? callback : llama_v3_log_callback_default;
    g_log.user_data = user_data;
}

void llama_v3_log_internal_v(llama_v3_log_level level, const char * format, va_list args) {
    va_list args_copy;
    // Formatting may run twice and the first pass consumes args, so the second needs its own copy.
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len < 0) {
        va_end(args_copy);
        return;
    }
    if (len < (int) sizeof(buffer)) {
        g_log.callback(level, buffer, g_log.user_data);
    } else {
        // len excludes the terminator: 127 characters still fit the stack buffer, 128 come here.
        // The text is freed once the callback returns.
        char * heap = new char[(size_t) len + 1];
        vsnprintf(heap, (size_t) len + 1, format, args_copy);
        g_log.callback(level, heap, g_log.user_data);
        delete[] heap;
    }
    va_end(args_copy);
}

void llama_v3_log_internal(llama_v3_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_v3_log_internal_v(level, format, args);
    va_end(args);
}

void llama_v3_log_callback_default(llama_v3_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}
