// Failed checks of the shared code, reported in the calling generation's own words.
//
// Every tensor-library generation prints a failed check its own way: its own prefix (the name of
// its assertion macro) and the file name it reports. Shared code that can fail takes the
// caller's site and reports through it, so the same check reads "GGML_ASSERT: ggml-quants:..." for
// the current library and in the older generations' own words for them.
#pragma once

namespace lectern::core {

struct check_site {
    const char * prefix;  // "GGML_ASSERT"
    const char * file;    // "ggml-quants"
};

// Flushes stdout, prints "<prefix>: <file>:<line>: <cond>" and a stack trace to stderr, and
// aborts.
[[noreturn]] void check_fail(const check_site & site, int line, const char * cond);

// The calling thread's stack, to stderr. Taken inside the process: starting a debugger on
// ourselves is fragile (ptrace restrictions, no debugger installed) and a crash report must never
// hang.
void print_backtrace();

}  // namespace lectern::core

// A check of shared code, printing its own condition through the caller's site.
#define LECTERN_CHECK(site, cond)                                           \
    do {                                                                    \
        if (!(cond)) ::lectern::core::check_fail((site), __LINE__, #cond);  \
    } while (0)
