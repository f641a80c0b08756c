// The v3 fatal assertion: the shared check report under v3's prefix and file name, with
// conditions of shared code rewritten into v3's spelling.
#include <cctype>
#include <cstring>

#include "core/check.h"
#include "otherarch/ggml_v3/policy.h"

namespace lectern::v3 {

namespace {

constexpr core::check_site kSite{policy::assert_prefix, policy::assert_file};

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

const char * v3_spelling(const char * cond, char * buf, size_t size) {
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
            const bool lower = p[0] == 'g';
            const char * generation = lower ? "v3_" : "V3_";
            put(p, 5);
            if (std::strncmp(p + 5, generation, 3) != 0) put(generation, 3);
            p += 5;
            continue;
        }
        put(p, 1);
        ++p;
    }
    buf[n] = '\0';
    return buf;
}

void policy::fail(int line, const char * cond) {
    char buf[512];
    core::check_fail(kSite, line, v3_spelling(cond, buf, sizeof buf));
}

}  // namespace lectern::v3

void ggml_v3_assert_fail(int line, const char * cond) { lectern::core::check_fail(lectern::v3::kSite, line, cond); }

void ggml_v3_print_backtrace(void) { lectern::core::print_backtrace(); }
