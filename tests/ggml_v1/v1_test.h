// Helpers of the v1 library's tests: a context that frees itself, the report a failed assertion
// prints, and running one node through the forward dispatcher as the executor would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ggml_v1.h"
#include "otherarch/ggml_v1/ggml_v1-impl.h"

namespace v1test {

struct Ctx {
    ggml_v1_context * ctx;
    explicit Ctx(size_t mem_size, void * buffer = nullptr) : ctx(ggml_v1_init({mem_size, buffer})) {}
    ~Ctx() { ggml_v1_free(ctx); }
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
    operator ggml_v1_context *() const { return ctx; }
    ggml_v1_context * operator->() const { return ctx; }
};

// The whole of standard error after a failed assertion: one line, nothing after it.
inline std::string report(const std::string & cond) {
    std::string re = "^GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: ";
    for (char c : cond) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
    }
    return re + "\n$";
}

// INIT on task 0, then COMPUTE and FINALIZE on every task, one phase finished before the next.
inline void run_node(ggml_v1_tensor * node, int nth) {
    ggml_v1_compute_params p = {GGML_V1_TASK_INIT, 0, nth, 0, nullptr};
    ggml_v1_compute_forward(&p, node);
    for (ggml_v1_task_type phase : {GGML_V1_TASK_COMPUTE, GGML_V1_TASK_FINALIZE}) {
        for (int ith = 0; ith < nth; ++ith) {
            p = {phase, ith, nth, 0, nullptr};
            ggml_v1_compute_forward(&p, node);
        }
    }
}

}  // namespace v1test
