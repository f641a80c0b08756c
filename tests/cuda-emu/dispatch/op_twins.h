// One node computed twice, from the same input bytes: by the CPU executor (the oracle) and on
// the main device through the dispatch hook, so a suite compares the device's bytes or values
// with the CPU's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "core/fp16.h"
#include "cuda_fixture.h"
#include "ggml-cuda/dispatch.h"

namespace cuda_test {

using bytes = std::vector<uint8_t>;

// Creates the node's inputs in ctx, appending each to `inputs` in the order of the data given to
// the runs, and returns the node.
using node_builder = std::function<ggml_tensor *(ggml_context * ctx, std::vector<ggml_tensor *> & inputs)>;

template <typename T>
bytes bytes_from(const std::vector<T> & v) {
    bytes b(v.size() * sizeof(T));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

inline bytes halves_from(const std::vector<float> & v) {
    bytes b(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) {
        const uint16_t h = lectern::core::fp32_to_fp16(v[i]);
        memcpy(b.data() + 2 * i, &h, 2);
    }
    return b;
}

inline std::vector<float> floats_of(const bytes & b, ggml_type type) {
    std::vector<float> out;
    if (type == GGML_TYPE_F16) {
        out.resize(b.size() / 2);
        for (size_t i = 0; i < out.size(); ++i) {
            uint16_t h;
            memcpy(&h, b.data() + 2 * i, 2);
            out[i] = lectern::core::fp16_to_fp32(h);
        }
    } else {
        out.resize(b.size() / 4);
        memcpy(out.data(), b.data(), b.size());
    }
    return out;
}

// The node's bytes as the CPU computes them on one thread.
inline bytes run_on_cpu(const node_builder & build, const std::vector<bytes> & data) {
    size_t need = 16 * 1024 * 1024;
    for (const bytes & d : data) need += 2 * d.size();
    ggml_init_params p = {need, nullptr, false};
    ggml_context * ctx = ggml_init(p);
    std::vector<ggml_tensor *> inputs;
    ggml_tensor * node = build(ctx, inputs);
    EXPECT_EQ(inputs.size(), data.size());
    for (size_t i = 0; i < inputs.size() && i < data.size(); ++i) {
        EXPECT_EQ(ggml_nbytes(inputs[i]), data[i].size());
        memcpy(inputs[i]->data, data[i].data(), data[i].size());
    }
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, node);
    ggml_graph_compute_with_ctx(ctx, gf, 1);
    bytes out(ggml_nbytes(node));
    memcpy(out.data(), node->data, out.size());
    ggml_free(ctx);
    return out;
}

// The node's bytes as the main device computes them: inputs and node in one device buffer, the
// node offered to the dispatch hook as thread 0 in the compute phase.
inline bytes run_on_device(const node_builder & build, const std::vector<bytes> & data) {
    records r;
    std::vector<ggml_tensor *> inputs;
    ggml_tensor * node = build(r.ctx, inputs);
    placed p(r.ctx, ggml_backend_cuda_buffer_type(g_main_device));
    EXPECT_NE(p.buffer, nullptr);
    for (size_t i = 0; i < inputs.size() && i < data.size(); ++i) {
        put(inputs[i], data[i].data());
    }
    EXPECT_TRUE(lectern::cuda::wants(node)) << ggml_op_name(node->op);
    ggml_compute_params params = {};
    params.type = GGML_TASK_COMPUTE;
    params.ith = 0;
    params.nth = 1;
    EXPECT_TRUE(ggml_cuda_compute_forward(&params, node));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    sync_all();
    return bytes_of(node);
}

}  // namespace cuda_test
