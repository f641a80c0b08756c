// Weak stand-ins for the model record's vocabulary accessor and the runtime log calls, so the
// vocabulary code links on its own; the model record and the runtime logger replace them.
#include "llama/llama-vocab.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

__attribute__((weak)) const llama_vocab & llama_model_get_vocab(const struct llama_model * model) {
    (void) model;
    fprintf(stderr, "llama_model_get_vocab: no model record in this build\n");
    abort();
}

__attribute__((weak)) void llama_log_error(const char * format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

__attribute__((weak)) void llama_log_warn(const char * format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}
