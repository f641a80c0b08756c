// The formatter and the warning sink of the helpers below the runtimes.
#include "otherarch/llama-util/llama-util.h"

#include <climits>
#include <stdexcept>
#include <vector>

// Formats twice: the first pass writes nothing and gives the length, the second fills a buffer of
// that size. A va_list cannot be walked again after vsnprintf, hence the copy.
std::string llama_v3_format_string(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    if (size < 0 || size >= INT_MAX) {
        va_end(ap2);
        va_end(ap);
        throw std::runtime_error("formatted text too long");
    }
    std::vector<char> buf((size_t) size + 1);
    const int size2 = vsnprintf(buf.data(), (size_t) size + 1, fmt, ap2);
    LLAMA_V3_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t) size);
}

namespace {
void warn_to_stderr(const char * format, va_list args) {
    vfprintf(stderr, format, args);
    fflush(stderr);
}
// Constant-initialised, so it is valid before any constructor of the library runs.
llama_util_warn_sink g_warn_sink = warn_to_stderr;
}  // namespace

void llama_util_set_warn_sink(llama_util_warn_sink sink) {
    // A null sink restores the default, so llama_util_warn can call g_warn_sink unchecked.
    g_warn_sink = sink ? sink : warn_to_stderr;
}

void llama_util_warn(const char * format, ...) {
    va_list args;
    va_start(args, format);
    g_warn_sink(format, args);
    va_end(args);
}

std::string llama_v3_tensor_shape_to_string(const std::vector<uint32_t> & ne) {
    char buf[256];
    // at throws std::out_of_range for an empty shape.
    int n = snprintf(buf, sizeof(buf), "%5u", ne.at(0));
    // snprintf returns the length it wanted, so n can pass the buffer's end; the test stops the
    // loop before the remaining size wraps.
    for (size_t i = 1; i < ne.size() && n < (int) sizeof(buf); i++) {
        n += snprintf(buf + n, sizeof(buf) - (size_t) n, " x %5u", ne[i]);
    }
    return buf;
}
