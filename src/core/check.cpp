/*
 * Ends the process on a failed check, flushing stdout first so that buffered output is not lost in
 * the abort.
 */
#include "core/check.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace lectern::core {

void print_backtrace() {
    void * frames[64];
    const int n = backtrace(frames, 64);
    // Writes straight to the descriptor, without calling malloc.
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void check_fail(const check_site & site, int line, const char * cond) {
    fflush(stdout);
    fprintf(stderr, "%s: %s:%d: %s\n", site.prefix, site.file, line, cond);
    print_backtrace();
    abort();
}

}  // namespace lectern::core
