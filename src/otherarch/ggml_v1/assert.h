// The v1 library's fatal assertion: "GGML_V1_ASSERT: otherarch/ggml_v1:<line>: <condition>" on
// standard error, then abort. Standard output is not flushed and no stack is printed: what a
// model runtime of this generation printed last stays exactly as far as it got.
#pragma once

namespace lectern::v1 {

// Prints the condition as given.
[[noreturn]] void assert_fail(int line, const char * cond);

}  // namespace lectern::v1

#define GGML_V1_ASSERT(x)                                             \
    do {                                                              \
        if (!(x)) ::lectern::v1::assert_fail(__LINE__, #x);           \
    } while (0)
