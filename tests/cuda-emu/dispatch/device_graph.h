// One graph built twice from the same seeded inputs: computed by the CPU backend in host memory,
// and by the CUDA backend of the main device with every tensor resident in its buffer; the bytes
// of the output of each, for the device operations' suites to compare.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/fp16.h"
#include "cuda_fixture.h"
#include "ggml-cuda/op_table.h"

namespace device_graph {

// The inputs the builder made, in order; each gets values(i, n) (random by default; an i32 input
// takes the values converted to integers).
struct inputs {
    ggml_context * ctx;
    std::vector<ggml_tensor *> list;

    ggml_tensor * add(ggml_tensor * t) {
        list.push_back(t);
        return t;
    }
    ggml_tensor * f32(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return add(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3));
    }
    ggml_tensor * f16(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return add(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, ne0, ne1, ne2, ne3));
    }
};

using builder = std::function<ggml_tensor *(inputs &)>;
using values_fn = std::function<std::vector<float>(int input, int64_t n)>;

inline std::vector<float> random_values(int input, int64_t n) {
    return cuda_test::random_floats((size_t) n, 1000 + (uint32_t) input);
}

struct result {
    std::vector<uint8_t> out;               // the output's bytes (the whole tensor a view looks into)
    std::vector<std::vector<float>> input;  // each input's values as floats (halves exactly)
    ggml_type type = GGML_TYPE_F32;
    // The output's record and its first two sources' (copies for their counts, strides, types,
    // view offsets and parameters), and the input each source is or looks into (-1: none).
    ggml_tensor node{}, src[2]{};
    int src_input[2] = {-1, -1};

    // Element (i0, i1, i2, i3) of source k, read from its input's values.
    float src_at(int k, int64_t i0, int64_t i1, int64_t i2, int64_t i3) const {
        const ggml_tensor & t = src[k];
        const size_t offset = t.view_offs + i0 * t.nb[0] + i1 * t.nb[1] + i2 * t.nb[2] + i3 * t.nb[3];
        return input[src_input[k]][offset / ggml_type_size(t.type)];
    }
};

// A node made by hand (for type combinations the constructors do not make): op over src0 and
// src1 into a new tensor of the type with src0's shape.
inline ggml_tensor * node_of(ggml_context * ctx, ggml_op op, ggml_type type, ggml_tensor * src0, ggml_tensor * src1,
                             const int64_t * ne = nullptr) {
    ggml_tensor * n = ggml_new_tensor(ctx, type, GGML_MAX_DIMS, ne != nullptr ? ne : src0->ne);
    n->op = op;
    n->src[0] = src0;
    n->src[1] = src1;
    return n;
}

// device: the main device's CUDA backend; otherwise the CPU backend.
inline result run(bool device, const builder & build, const values_fn & values = random_values) {
    result res;
    ggml_backend_t backend = device ? ggml_backend_cuda_init(g_main_device) : ggml_backend_cpu_init();
    cuda_test::records r(256);
    inputs in{r.ctx, {}};
    ggml_tensor * out = build(in);
    ggml_cgraph * gf = ggml_new_graph(r.ctx);
    ggml_build_forward_expand(gf, out);
    cuda_test::placed p(r.ctx, device ? ggml_backend_cuda_buffer_type(g_main_device) : ggml_backend_cpu_buffer_type());
    EXPECT_NE(p.buffer, nullptr);
    for (size_t i = 0; i < in.list.size(); ++i) {
        ggml_tensor * t = in.list[i];
        std::vector<float> v = values((int) i, ggml_nelements(t));
        if (t->type == GGML_TYPE_F16) {
            std::vector<uint16_t> h(v.size());
            for (size_t j = 0; j < v.size(); ++j) {
                h[j] = lectern::core::fp32_to_fp16(v[j]);
                v[j] = lectern::core::fp16_to_fp32(h[j]);
            }
            cuda_test::put(t, h.data());
        } else if (t->type == GGML_TYPE_I32) {
            const std::vector<int32_t> iv(v.begin(), v.end());
            cuda_test::put(t, iv.data());
        } else {
            cuda_test::put(t, v.data());
        }
        res.input.push_back(v);
    }
    EXPECT_TRUE(ggml_backend_graph_compute(backend, gf));
    ggml_backend_synchronize(backend);
    res.node = *out;
    for (int k = 0; k < 2; ++k) {
        const ggml_tensor * src = out->src[k];
        if (src == nullptr) {
            continue;
        }
        res.src[k] = *src;
        const ggml_tensor * root = src->view_src != nullptr ? src->view_src : src;
        for (size_t i = 0; i < in.list.size(); ++i) {
            if (in.list[i] == root) {
                res.src_input[k] = (int) i;
            }
        }
    }
    const ggml_tensor * whole = out->view_src != nullptr ? out->view_src : out;
    res.out = cuda_test::bytes_of(whole);
    res.type = whole->type;
    ggml_backend_free(backend);
    if (device) {
        EXPECT_TRUE(lectern_emu_faults().empty());
    }
    return res;
}

// The output's elements as floats (f32, f16 or i32).
inline std::vector<float> floats(const result & r) {
    std::vector<float> v;
    if (r.type == GGML_TYPE_F16) {
        for (size_t i = 0; i + 2 <= r.out.size(); i += 2) {
            uint16_t h;
            memcpy(&h, r.out.data() + i, 2);
            v.push_back(lectern::core::fp16_to_fp32(h));
        }
    } else if (r.type == GGML_TYPE_I32) {
        for (size_t i = 0; i < r.out.size(); i += 4) {
            int32_t x;
            memcpy(&x, r.out.data() + i, 4);
            v.push_back((float) x);
        }
    } else {
        v.resize(r.out.size() / 4);
        memcpy(v.data(), r.out.data(), v.size() * 4);
    }
    return v;
}

// |got - want| <= tol(want) element by element; NaN matches NaN, infinities must agree exactly.
inline void expect_near(const std::vector<float> & got, const std::vector<float> & want,
                        const std::function<float(float)> & tol, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
        const float g = got[i], w = want[i];
        const bool ok = (std::isnan(g) && std::isnan(w)) || g == w || (std::fabs(g - w) <= tol(w));
        if (!ok) {
            ADD_FAILURE() << what << ": element " << i << " is " << g << ", expected " << w;
            ++bad;
        }
    }
}

// Tolerances.
inline std::function<float(float)> ulps(int n) {
    return [n](float w) { return n * (std::nextafter(std::fabs(w), INFINITY) - std::fabs(w)); };
}
inline std::function<float(float)> relative(float r) {
    return [r](float w) { return r * std::fmax(std::fabs(w), 1.0f); };
}

// A node whose op-table entry must stop, with the text it stops on.
struct stop_case {
    const char * what;
    std::function<ggml_tensor *(ggml_context *)> node;
    const char * stop;
};

// Each node with its sources placed in the main device's buffer; its entry stops on the text.
inline void expect_entries_stop(const std::vector<stop_case> & cases) {
    for (const stop_case & c : cases) {
        cuda_test::records r;
        ggml_tensor * node = c.node(r.ctx);
        cuda_test::placed p(r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
        EXPECT_DEATH(lectern::cuda::op_table[node->op].entry(node->src[0], node->src[1], node), c.stop) << c.what;
    }
}

}  // namespace device_graph
