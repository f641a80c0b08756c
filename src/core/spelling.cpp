/*
 * Copies a condition text into the caller's buffer, adding the generation tag after each library
 * prefix that begins an identifier. It is one pass without allocation, so output that does not fit
 * is cut off but still terminated.
 */
#include "core/spelling.h"

#include <cctype>
#include <cstring>

namespace lectern::core {

namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

const char * respell(const char * cond, const char * tag, char * buf, size_t size) {
    char lower[8] = {0};
    char upper[8] = {0};
    // At most six characters of the tag are used, which leaves room for the underscore and the
    // terminator in eight bytes.
    const size_t tag_len = std::strlen(tag) < 6 ? std::strlen(tag) : 6;
    for (size_t k = 0; k < tag_len; ++k) {
        lower[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(tag[k])));
        upper[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag[k])));
    }
    lower[tag_len] = upper[tag_len] = '_';

    size_t n = 0;
    auto put = [&](const char * s, size_t len) {
        for (size_t k = 0; k < len && n + 1 < size; ++k) buf[n++] = s[k];
    };
    for (const char * p = cond; *p;) {
        const bool at_start = p == cond || !ident_char(p[-1]);
        // the tensor library's names and the GGUF container's
        const bool prefixed = std::strncmp(p, "ggml_", 5) == 0 || std::strncmp(p, "GGML_", 5) == 0 ||
                              std::strncmp(p, "gguf_", 5) == 0 || std::strncmp(p, "GGUF_", 5) == 0;
        if (at_start && prefixed) {
            const char * generation = p[0] == 'g' ? lower : upper;
            put(p, 5);
            // Compares the underscore too: after "ggml_", "v3_nbytes" gets no second "v3_", while
            // "v30_x" does.
            if (std::strncmp(p + 5, generation, tag_len + 1) != 0) put(generation, tag_len + 1);
            p += 5;
            continue;
        }
        put(p, 1);
        ++p;
    }
    if (size > 0) buf[n < size ? n : size - 1] = '\0';
    return buf;
}

}  // namespace lectern::core
