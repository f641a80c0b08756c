// Helpers for the backward-pass tests: a context with seeded parameters, a weighted sum that
// turns any tensor into a scalar loss with a non-uniform upstream gradient, and evaluation of
// forward and backward graphs with a work buffer outside the context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ggml.h"

namespace adt {

class Ctx {
  public:
    explicit Ctx(size_t mem = 64u << 20, uint32_t seed = 1234) : rng_(seed) {
        ggml_init_params p = {mem, nullptr, false};
        ctx_ = ggml_init(p);
    }
    ~Ctx() { ggml_free(ctx_); }
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;

    ggml_context * get() const { return ctx_; }
    operator ggml_context *() const { return ctx_; }

    // A tensor of random values: magnitude in [lo, hi], random sign unless positive.
    ggml_tensor * random(std::vector<int64_t> ne, float lo = 0.2f, float hi = 1.0f, bool positive = false,
                         ggml_type type = GGML_TYPE_F32) {
        ggml_tensor * t = ggml_new_tensor(ctx_, type, (int) ne.size(), ne.data());
        std::uniform_real_distribution<float> mag(lo, hi);
        std::bernoulli_distribution sign(0.5);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            float v = mag(rng_);
            if (!positive && sign(rng_)) v = -v;
            ggml_set_f32_1d(t, (int) i, v);
        }
        return t;
    }

    ggml_tensor * param(std::vector<int64_t> ne, float lo = 0.2f, float hi = 1.0f, bool positive = false) {
        ggml_tensor * t = random(std::move(ne), lo, hi, positive);
        ggml_set_param(ctx_, t);
        params.push_back(t);
        return t;
    }

    ggml_tensor * i32(std::vector<int32_t> values) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, (int64_t) values.size());
        std::memcpy(t->data, values.data(), values.size() * sizeof(int32_t));
        return t;
    }

    // sum(y * W) with W random: every element of y gets its own upstream gradient.
    ggml_tensor * weighted_sum(ggml_tensor * y) {
        if (!ggml_is_contiguous(y)) y = ggml_cont(ctx_, y);
        ggml_tensor * w = random({y->ne[0], y->ne[1], y->ne[2], y->ne[3]}, 0.1f, 1.0f);
        return ggml_sum(ctx_, ggml_mul(ctx_, y, w));
    }

    std::vector<ggml_tensor *> params;

  private:
    ggml_context * ctx_;
    std::mt19937 rng_;
};

// Computes a graph with a work buffer of its own (the context does not grow per run).
inline void compute(ggml_cgraph * g, int n_threads = 1) {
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
