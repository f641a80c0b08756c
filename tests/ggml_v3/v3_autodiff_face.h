// The v3 library as the generic backward-pass helpers see it (tests/ggml/autodiff_generic.h).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ggml/autodiff_generic.h"
#include "ggml_v3.h"

namespace adt {

// Computes a v3 graph with a work buffer of its own (the context does not grow per run).
inline void v3_compute(ggml_v3_cgraph * g, int n_threads = 1) {
    ggml_v3_cplan plan = ggml_v3_graph_plan(g, n_threads);
    std::vector<uint8_t> work(plan.work_size + 64);
    plan.work_data = work.data();
    ASSERT_EQ(ggml_v3_graph_compute(g, &plan), GGML_V3_EXIT_SUCCESS);
}

struct V3Face {
    using context = ggml_v3_context;
    using tensor = ggml_v3_tensor;
    using cgraph = ggml_v3_cgraph;
    using type = ggml_v3_type;
    static constexpr ggml_v3_type F32 = GGML_V3_TYPE_F32;
    static constexpr ggml_v3_type I32 = GGML_V3_TYPE_I32;
    static context * init(size_t mem) { return ggml_v3_init({mem, nullptr, false}); }
    static void free(context * c) { ggml_v3_free(c); }
    static void compute(cgraph * g, int n_threads) { v3_compute(g, n_threads); }
    LECTERN_AUTODIFF_FACE(ggml_v3_)
};

using V3Ctx = GenCtx<V3Face>;

}  // namespace adt
