// Small helpers for executor and kernel tests: a context, hand-built nodes and graphs, and runs
// on a chosen number of threads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ggml.h"
#include "ggml/compute.h"
#include "ggml/ggml-impl.h"

namespace ct {

// Lets tests run an operation on tensors wired by hand: t4 takes storage from an allocating
// context, node sets the operation and sources on a destination, and Graph keeps the nodes in the
// order they were given. compute then plans the graph, lends it a work buffer and runs it, after
// which get, bytes and bits read the result back for exact comparison. Sources must be filled
// before compute, and the Ctx must outlive every tensor made from it, since its destructor
// releases their memory.
struct Ctx {
    ggml_context * ctx = nullptr;
    explicit Ctx(size_t mem = 64u << 20) {
        ggml_init_params p = {mem, nullptr, false};
        ctx = ggml_init(p);
    }
    ~Ctx() { ggml_free(ctx); }
    operator ggml_context *() const { return ctx; }
};

inline ggml_tensor * t4(ggml_context * ctx, ggml_type type, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
    return ggml_new_tensor_4d(ctx, type, a, b, c, d);
}

// A node of the given operation over sources, with dst's own shape and type.
inline ggml_tensor * node(ggml_context * ctx, ggml_op op, ggml_tensor * dst, ggml_tensor * s0,
                          ggml_tensor * s1 = nullptr, ggml_tensor * s2 = nullptr) {
    dst->op = op;
    dst->src[0] = s0;
    dst->src[1] = s1;
    dst->src[2] = s2;
    return dst;
}

// Copies the bit pattern and does no conversion, so 1.0f lands in the slot as 0x3f800000 and not
// as the integer 1.
inline void set_param_f32(ggml_tensor * t, int slot, float v) { memcpy(&t->op_params[slot], &v, sizeof v); }
inline void set_param_ptr(ggml_tensor * t, int slot, const void * p) { memcpy(&t->op_params[slot], &p, sizeof p); }

struct Graph {
    std::vector<ggml_tensor *> nodes;
    ggml_cgraph g{};
    Graph() = default;
    Graph(std::initializer_list<ggml_tensor *> ns) : nodes(ns) {}
    void add(ggml_tensor * t) { nodes.push_back(t); }
    // Pointer and counts are refreshed on each call because add may have moved the vector's
    // storage; a graph obtained earlier is stale after another add.
    ggml_cgraph * get() {
        g.size = static_cast<int>(nodes.size());
        g.n_nodes = static_cast<int>(nodes.size());
        g.nodes = nodes.data();
        return &g;
    }
};

inline int compute(Graph & gr, int n_threads, ggml_abort_callback cb = nullptr, void * cb_data = nullptr) {
    ggml_cgraph * g = gr.get();
    ggml_cplan plan = ggml_graph_plan(g, n_threads);
    // Must live until ggml_graph_compute returns, since the plan only borrows the pointer.
    std::vector<uint8_t> work(plan.work_size + 64);
    plan.work_data = plan.work_size ? work.data() : nullptr;
    plan.abort_callback = cb;
    plan.abort_callback_data = cb_data;
    return ggml_graph_compute(g, &plan);
}

inline void fill_uniform(ggml_tensor * t, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    const int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F32) {
        float * p = static_cast<float *>(t->data);
        for (int64_t i = 0; i < n; ++i) p[i] = d(rng);
    } else if (t->type == GGML_TYPE_F16) {
        ggml_fp16_t * p = static_cast<ggml_fp16_t *>(t->data);
        for (int64_t i = 0; i < n; ++i) p[i] = ggml_fp32_to_fp16(d(rng));
    } else {
        // FAIL returns from this function only, so the calling test carries on with an unfilled
        // tensor and is marked failed.
        FAIL() << "fill_uniform: unsupported type";
    }
}

// Element (i0, i1, i2, i3) of an F32 or F16 tensor through its strides.
inline float get(const ggml_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    // Going through nb makes permuted and strided tensors readable by logical index.
    const char * p = static_cast<const char *>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    if (t->type == GGML_TYPE_F16) return ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t *>(p));
    return *reinterpret_cast<const float *>(p);
}

inline std::vector<uint8_t> bytes(const ggml_tensor * t) {
    const uint8_t * p = static_cast<const uint8_t *>(t->data);
    return std::vector<uint8_t>(p, p + ggml_nbytes(t));
}

inline uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

}  // namespace ct
