// Helpers for the backward-pass tests of the current library: a context with seeded parameters and
// a weighted sum that turns any tensor into a scalar loss (the generic ones of autodiff_generic.h),
// and evaluation of forward and backward graphs with a work buffer outside the context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "autodiff_generic.h"
#include "ggml.h"

namespace adt {

// Computes a graph with a work buffer of its own (the context does not grow per run).
inline void compute(ggml_cgraph * g, int n_threads = 1);

// The current library as the generic helpers see it (autodiff_generic.h).
struct CurrentFace {
    using context = ggml_context;
    using tensor = ggml_tensor;
    using cgraph = ggml_cgraph;
    using type = ggml_type;
    static constexpr ggml_type F32 = GGML_TYPE_F32;
    static constexpr ggml_type I32 = GGML_TYPE_I32;
    static context * init(size_t mem) { return ggml_init({mem, nullptr, false}); }
    static void free(context * c) { ggml_free(c); }
    static void compute(cgraph * g, int n_threads) { adt::compute(g, n_threads); }
    LECTERN_AUTODIFF_FACE(ggml_)
};

using Ctx = GenCtx<CurrentFace>;

// Computes a graph with a work buffer of its own (the context does not grow per run).
inline void compute(ggml_cgraph * g, int n_threads) {
    ggml_cplan plan = ggml_graph_plan(g, n_threads);
    std::vector<uint8_t> work(plan.work_size + 64);
    plan.work_data = work.data();
    ASSERT_EQ(ggml_graph_compute(g, &plan), GGML_EXIT_SUCCESS);
}

// Zeroes the gradient placeholders of gf, seeds the loss gradient with 1 and runs gb.
inline void run_backward(ggml_cgraph * gf, ggml_cgraph * gb, ggml_tensor * f, int n_threads = 2) {
    ggml_graph_reset(gf);
    ggml_set_f32(f->grad, 1.0f);
    compute(gb, n_threads);
}

inline int count_op(const ggml_cgraph * g, ggml_op op) {
    int n = 0;
    for (int i = 0; i < g->n_nodes; ++i) n += g->nodes[i]->op == op;
    return n;
}

}  // namespace adt
