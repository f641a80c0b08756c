// Helpers of the v2 graph and kernel tests: tensors filled from values, and one node computed
// through a graph on a chosen number of threads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ggml_v2.h"
#include "v2_test.h"

namespace v2test {

inline ggml_v2_tensor * f32_tensor(ggml_v2_context * ctx, std::vector<int64_t> ne, const std::vector<float> & v) {
    while (ne.size() < 4) ne.push_back(1);
    ggml_v2_tensor * t = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, ne.data());
    if (!v.empty()) memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

inline std::vector<float> values(const ggml_v2_tensor * t) {
    const float * p = static_cast<const float *>(t->data);
    return std::vector<float>(p, p + ggml_v2_nelements(t));
}

// n seeded values, uniform in [lo, hi).
inline std::vector<float> random_values(int64_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float & e : v) e = u(rng);
    return v;
}

// Computes the graph of t on n threads; the graph record lives on the heap (it is 96 KiB).
inline void compute(ggml_v2_context * ctx, ggml_v2_tensor * t, int n_threads) {
    auto g = std::make_unique<ggml_v2_cgraph>();
    *g = ggml_v2_build_forward(t);
    g->n_threads = n_threads;
    ggml_v2_graph_compute(ctx, g.get());
}

}  // namespace v2test
