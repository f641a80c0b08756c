// Hand-built tensors and a task runner for calling CPU kernels directly: every phase is run by
// nth real threads (FINALIZE by task 0), with a work buffer laid out as the planner does.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <random>
#include <thread>
#include <vector>

#include "core/fp16.h"
#include "core/quants/blocks.h"
#include "core/quants/iq2.h"
#include "ggml/cpu/ops.h"
#include "ggml/ggml-impl.h"

namespace kt {

using kernel_fn = void (*)(const ggml_compute_params *, ggml_tensor *);

// Bytes of one row of n elements and elements per block, for the types the tests build.
inline size_t row_bytes(ggml_type t, int64_t n) {
    switch (t) {
        case GGML_TYPE_F32: case GGML_TYPE_I32: return 4 * n;
        case GGML_TYPE_F16: case GGML_TYPE_I16: return 2 * n;
        case GGML_TYPE_Q4_0: return n / 32 * sizeof(block_q4_0);
        case GGML_TYPE_Q4_1: return n / 32 * sizeof(block_q4_1);
        case GGML_TYPE_Q5_0: return n / 32 * sizeof(block_q5_0);
        case GGML_TYPE_Q5_1: return n / 32 * sizeof(block_q5_1);
        case GGML_TYPE_Q8_0: return n / 32 * sizeof(block_q8_0);
        case GGML_TYPE_Q8_1: return n / 32 * sizeof(block_q8_1);
        case GGML_TYPE_Q2_K: return n / 256 * sizeof(block_q2_K);
        case GGML_TYPE_Q3_K: return n / 256 * sizeof(block_q3_K);
        case GGML_TYPE_Q4_K: return n / 256 * sizeof(block_q4_K);
        case GGML_TYPE_Q5_K: return n / 256 * sizeof(block_q5_K);
        case GGML_TYPE_Q6_K: return n / 256 * sizeof(block_q6_K);
        case GGML_TYPE_Q8_K: return n / 256 * sizeof(block_q8_K);
        case GGML_TYPE_IQ2_XXS: return n / 256 * sizeof(block_iq2_xxs);
        case GGML_TYPE_IQ2_XS: return n / 256 * sizeof(block_iq2_xs);
        default: ADD_FAILURE() << "type not handled by the harness"; return 0;
    }
}

// Owns the tensors of one test; each tensor is packed unless its strides are changed afterwards.
class Pool {
  public:
    // The half-precision tables are filled by the first context of the process.
    Pool() {
        static const bool ready = [] {
            ggml_init_params ip{};
            ip.mem_size = 1024;
            ggml_free(ggml_init(ip));
            return true;
        }();
        (void)ready;
    }
    ggml_tensor * make(ggml_type type, std::initializer_list<int64_t> ne_list, size_t extra_bytes = 0) {
        slots_.emplace_back();
        Slot & s = slots_.back();
        ggml_tensor * t = &s.t;
        std::memset(t, 0, sizeof *t);
        t->type = type;
        t->backend = GGML_BACKEND_CPU;
        int i = 0;
        for (int k = 0; k < 4; ++k) t->ne[k] = 1;
        for (int64_t v : ne_list) t->ne[i++] = v;
        t->nb[0] = row_bytes(type, 1) ? row_bytes(type, 1) : 0;
        if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_I32 && type != GGML_TYPE_I16) {
            t->nb[0] = row_bytes(type, type >= GGML_TYPE_Q2_K && type <= GGML_TYPE_IQ2_XS ? 256 : 32);
        }
        t->nb[1] = row_bytes(type, t->ne[0]);
        t->nb[2] = t->nb[1] * t->ne[1];
        t->nb[3] = t->nb[2] * t->ne[2];
        const size_t bytes = t->nb[3] * t->ne[3] + extra_bytes;
        s.buf.assign(bytes / 8 + 8, 0);
        t->data = s.buf.data();
        return t;
    }
    // A node of op `op` with the given sources; its op_params are set by the caller.
    ggml_tensor * node(ggml_op op, ggml_type type, std::initializer_list<int64_t> ne,
                       std::initializer_list<ggml_tensor *> srcs) {
        ggml_tensor * t = make(type, ne);
        t->op = op;
        int i = 0;
        for (ggml_tensor * s : srcs) t->src[i++] = s;
        return t;
    }

  private:
    struct Slot {
        ggml_tensor t;
        std::vector<uint64_t> buf;
    };
    std::deque<Slot> slots_;
};

inline float * f32(ggml_tensor * t) { return static_cast<float *>(t->data); }
inline int32_t * i32(ggml_tensor * t) { return static_cast<int32_t *>(t->data); }
inline ggml_fp16_t * f16(ggml_tensor * t) { return static_cast<ggml_fp16_t *>(t->data); }
inline int64_t nel(const ggml_tensor * t) { return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]; }

inline void set_f(ggml_tensor * t, int slot, float v) { std::memcpy(&t->op_params[slot], &v, 4); }

inline void fill_random(ggml_tensor * t, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    const int64_t n = nel(t);
    if (t->type == GGML_TYPE_F32) {
        for (int64_t i = 0; i < n; ++i) f32(t)[i] = d(rng);
    } else if (t->type == GGML_TYPE_F16) {
        for (int64_t i = 0; i < n; ++i) f16(t)[i] = lectern::core::fp32_to_fp16(d(rng));
    } else {
        ADD_FAILURE() << "fill_random: f32 or f16 only";
    }
}

inline void set_values(ggml_tensor * t, std::initializer_list<float> v) {
    int64_t i = 0;
    for (float x : v) f32(t)[i++] = x;
}

// Runs every phase of a node: INIT and COMPUTE on nth threads, FINALIZE on task 0. The work buffer
// holds nth slices of `slice` floats, 16 floats apart.
inline void run_bytes(kernel_fn k, ggml_tensor * dst, int nth, size_t wsize);

inline void run(kernel_fn k, ggml_tensor * dst, int nth = 1, int64_t slice = -1) {
    if (slice < 0) slice = std::max<int64_t>(dst->ne[0], dst->src[0] ? dst->src[0]->ne[0] : 0);
    run_bytes(k, dst, nth, ((size_t)(slice + 16) * nth + 16) * sizeof(float));
}

// As run, with a work buffer of exactly wsize bytes.
inline void run_bytes(kernel_fn k, ggml_tensor * dst, int nth, size_t wsize) {
    std::vector<float> work((wsize + 3) / 4 + 1, 0.0f);
    auto phase = [&](ggml_task_type type) {
        std::vector<std::thread> ts;
        for (int ith = 0; ith < nth; ++ith) {
            ts.emplace_back([&, ith] {
                ggml_compute_params p{};
                p.type = type;
                p.ith = ith;
                p.nth = nth;
                p.wsize = wsize;
                p.wdata = wsize ? work.data() : nullptr;
                k(&p, dst);
            });
        }
        for (auto & t : ts) t.join();
    };
    phase(GGML_TASK_INIT);
    phase(GGML_TASK_COMPUTE);
    ggml_compute_params p{};
    p.type = GGML_TASK_FINALIZE;
    p.ith = 0;
    p.nth = nth;
    p.wsize = wsize;
    p.wdata = wsize ? work.data() : nullptr;
    k(&p, dst);
}

inline std::vector<uint8_t> bytes_of(const ggml_tensor * t) {
    const uint8_t * b = static_cast<const uint8_t *>(t->data);
    return std::vector<uint8_t>(b, b + t->nb[3] * t->ne[3]);
}

// Pattern matched by a failed assertion with the given condition text.
inline std::string assert_re(const std::string & text) {
    std::string out = "GGML_ASSERT: [^:]*:[0-9]+: ";
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace kt
