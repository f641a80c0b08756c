// The fatal-assertion path of the tensor library.
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <unistd.h>

#include "ggml.h"

extern "C" void ggml_print_backtrace(void) {
    // The trace is taken inside the process: starting a debugger on ourselves is fragile
    // (ptrace restrictions, no gdb installed) and a crash report must never hang.
    void * frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

extern "C" void ggml_assert_fail(const char * file, int line, const char * cond) {
    fflush(stdout);
    fprintf(stderr, "GGML_ASSERT: %s:%d: %s\n", file, line, cond);
    ggml_print_backtrace();
    abort();
}
