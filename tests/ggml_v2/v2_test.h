// Helpers of the v2 library's tests: a context that frees itself, and the report a failed
// assertion prints.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ggml_v2.h"
#include "otherarch/ggml_v2/ggml_v2-impl.h"

namespace v2test {

struct Ctx {
    ggml_v2_context * ctx;
    explicit Ctx(size_t mem_size, void * buffer = nullptr, bool no_alloc = false)
        : ctx(ggml_v2_init({mem_size, buffer, no_alloc})) {}
    ~Ctx() { ggml_v2_free(ctx); }
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
    operator ggml_v2_context *() const { return ctx; }
    ggml_v2_context * operator->() const { return ctx; }
};

// The whole of standard error after a failed assertion: one line, nothing after it.
inline std::string report(const std::string & cond) {
    std::string re = "^GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: ";
    for (char c : cond) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
    }
    return re + "\n$";
}

}  // namespace v2test
