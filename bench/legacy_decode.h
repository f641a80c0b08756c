// What the older runtimes' decode benchmarks share: standard output kept quiet while a loader
// prints its progress, the same-run reference of a token step (one v3 graph of every weight matrix
// of the loaded record times a one-column activation, or the same on the second library).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ggml_v2.h"
#include "ggml_v3.h"
#include "otherarch/gpt/graph_compute.h"
#include "timing_main.h"

namespace lectern_bench {

// Standard output goes to /dev/null until restore() or the end of the scope.
struct quiet_stdout {
    int saved = -1;
    quiet_stdout() {
        fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    void restore() {
        if (saved < 0) return;
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        saved = -1;
    }
    ~quiet_stdout() { restore(); }
};

// Seconds of one v3 graph of every weight matrix of a record (its name-to-tensor map) times a
// one-column activation; skip(name, tensor) leaves out what a step does not multiply (vectors,
// gathered tables).
struct v3_products {
    std::vector<uint8_t> pool = std::vector<uint8_t>(64u << 20);
    ggml_v3_context * ctx = nullptr;
    ggml_v3_cgraph * gf = nullptr;
    int n_threads;

    template <class Tensors, class Skip>
    v3_products(const Tensors & tensors, int nt, Skip skip) : n_threads(nt) {
        ctx = ggml_v3_init({pool.size(), pool.data(), false});
        gf = ggml_v3_new_graph_custom(ctx, 8192, false);
        for (const auto & [name, w] : tensors) {
            if (w->ne[1] <= 1 || skip(name, w)) continue;
            ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, w->ne[0]);
            ggml_v3_set_f32(x, 0.01f);
            ggml_v3_build_forward_expand(gf, ggml_v3_mul_mat(ctx, w, x));
        }
    }
    v3_products(const v3_products &) = delete;
    v3_products & operator=(const v3_products &) = delete;
    double run() {
        const double t0 = now_s();
        qmth_graph_compute_helper(gf, n_threads);
        return now_s() - t0;
    }
    ~v3_products() {
        if (ctx) ggml_v3_free(ctx);
    }
};

// The same reference on the second library, for its runtimes.
struct v2_products {
    std::vector<uint8_t> pool = std::vector<uint8_t>(64u << 20);
    ggml_v2_context * ctx = nullptr;
    ggml_v2_cgraph gf{};

    template <class Tensors, class Skip>
    v2_products(const Tensors & tensors, int nt, Skip skip) {
        ctx = ggml_v2_init({pool.size(), pool.data(), false});
        for (const auto & [name, w] : tensors) {
            if (w->n_dims != 2 || skip(name, w)) continue;
            ggml_v2_tensor * x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, w->ne[0]);
            ggml_v2_set_f32(x, 0.01f);
            ggml_v2_build_forward_expand(&gf, ggml_v2_mul_mat(ctx, w, x));
        }
        gf.n_threads = nt;
    }
    v2_products(const v2_products &) = delete;
    v2_products & operator=(const v2_products &) = delete;
    double run() {
        const double t0 = now_s();
        ggml_v2_graph_compute(ctx, &gf);
        return now_s() - t0;
    }
    ~v2_products() {
        if (ctx) ggml_v2_free(ctx);
    }
};

}  // namespace lectern_bench
