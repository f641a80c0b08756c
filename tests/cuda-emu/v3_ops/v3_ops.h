// The v3 op entries on one emulated device, started once per process: a node built twice from
// the same inputs, once computed by the v3 CPU kernels and once taken by the v3 CUDA hook with
// its operands and result placed as a case says, and the two results compared.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../backend/child.h"
#include "ggml_v3-cuda.h"
#include "ggml_v3.h"
#include "otherarch/ggml_v3-cuda/compute.h"
#include "otherarch/ggml_v3-cuda/runtime.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace v3_ops_test {

struct Start : ::testing::Environment {
    void SetUp() override {
        lectern_emu_configure({cuda_emu_test::device("A", 8, 6, 8, false)}, lectern_emu_streams::eager);
        ggml_v3_free(ggml_v3_init({1024, nullptr, true}));
    }
};
inline ::testing::Environment * const kStart = ::testing::AddGlobalTestEnvironment(new Start);

// An input: its type and extents, and how it is filled (seeded values in [-2, 2] by default).
struct Input {
    ggml_v3_type type;
    std::vector<int64_t> ne;
    std::function<void(ggml_v3_tensor *)> fill = nullptr;
};

// Where a run keeps its tensors: the inputs whose bit is set are uploaded; the result is computed
// into device memory with on_device, else brought back to the host.
struct Placement {
    const char * name;
    unsigned uploaded;
    bool result_on_device;
};

inline const std::vector<Placement> & placements() {
    static const std::vector<Placement> p = {
        {"src0 on the device", 1u, false}, {"src1 on the device", 2u, false}, {"result on the device", 0u, true},
        {"everything on the device", ~0u, true}};
    return p;
}

typedef std::function<ggml_v3_tensor *(ggml_v3_context *, const std::vector<ggml_v3_tensor *> &)> Builder;

inline void fill_seeded(ggml_v3_tensor * t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    const int64_t n = ggml_v3_nelements(t);
    if (t->type == GGML_V3_TYPE_F32) {
        for (int64_t i = 0; i < n; ++i) static_cast<float *>(t->data)[i] = d(rng);
    } else if (t->type == GGML_V3_TYPE_F16) {
        for (int64_t i = 0; i < n; ++i) static_cast<ggml_v3_fp16_t *>(t->data)[i] = ggml_v3_fp32_to_fp16(d(rng));
    } else {
        std::vector<float> v(static_cast<size_t>(n));
        for (float & x : v) x = d(rng);
        ggml_v3_quantize_chunk(t->type, v.data(), t->data, 0, int(n), nullptr);
    }
}

inline std::vector<float> as_floats(const void * data, ggml_v3_type type, int64_t n) {
    std::vector<float> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        switch (type) {
            case GGML_V3_TYPE_F32: out[i] = static_cast<const float *>(data)[i]; break;
            case GGML_V3_TYPE_F16: out[i] = ggml_v3_fp16_to_fp32(static_cast<const ggml_v3_fp16_t *>(data)[i]); break;
            case GGML_V3_TYPE_I32: out[i] = float(static_cast<const int32_t *>(data)[i]); break;
            default: ADD_FAILURE() << "no reading of " << ggml_v3_type_name(type);
        }
    }
    return out;
}

inline ggml_v3_context * host_ctx() { return ggml_v3_init({size_t(64) << 20, nullptr, false}); }

inline std::vector<ggml_v3_tensor *> make_inputs(ggml_v3_context * ctx, const std::vector<Input> & inputs) {
    std::vector<ggml_v3_tensor *> out;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Input & in = inputs[i];
        int64_t ne[4] = {1, 1, 1, 1};
        for (size_t d = 0; d < in.ne.size(); ++d) ne[d] = in.ne[d];
        ggml_v3_tensor * t = ggml_v3_new_tensor(ctx, in.type, int(in.ne.size()), ne);
        if (in.fill) {
            in.fill(t);
        } else {
            fill_seeded(t, 1234u + 77u * uint32_t(i));
        }
        out.push_back(t);
    }
    return out;
}

// The node's values as the CPU computes them.
inline std::vector<float> on_cpu(const std::vector<Input> & inputs, const Builder & build) {
    ggml_v3_context * ctx = host_ctx();
    ggml_v3_tensor * node = build(ctx, make_inputs(ctx, inputs));
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(gf, node);
    ggml_v3_graph_compute_with_ctx(ctx, gf, 2);
    std::vector<float> out = as_floats(node->data, node->type, ggml_v3_nelements(node));
    ggml_v3_free(ctx);
    return out;
}

// The node's values as the v3 CUDA hook computes them under the placement; empty when the hook
// declines the node.
inline std::vector<float> on_device(const std::vector<Input> & inputs, const Builder & build, const Placement & p) {
    ggml_v3_context * ctx = host_ctx();
    std::vector<ggml_v3_tensor *> in = make_inputs(ctx, inputs);
    std::vector<ggml_v3_tensor *> uploaded;
    for (size_t i = 0; i < in.size(); ++i) {
        if ((p.uploaded >> i) & 1u) {
            in[i]->backend = GGML_V3_BACKEND_GPU;
            ggml_v3_cuda_transform_tensor(in[i]->data, in[i]);
            uploaded.push_back(in[i]);
        }
    }
    ggml_v3_tensor * node = build(ctx, in);
    if (p.result_on_device) ggml_v3_cuda_assign_buffers_no_scratch(node);
    ggml_v3_compute_params params = {GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr};
    std::vector<float> out;
    if (ggml_v3_cuda_compute_forward(&params, node)) {
        cudaDeviceSynchronize();
        if (p.result_on_device) {
            std::vector<char> back(ggml_v3_nbytes(node));
            cudaMemcpy(back.data(), ggml_v3_cuda_main_data(node), back.size(), cudaMemcpyDeviceToHost);
            out = as_floats(back.data(), node->type, ggml_v3_nelements(node));
        } else {
            out = as_floats(node->data, node->type, ggml_v3_nelements(node));
        }
    }
    // An in-place node shares its source's device memory.
    bool shares = false;
    for (ggml_v3_tensor * t : uploaded) shares |= p.result_on_device && ggml_v3_cuda_main_data(t) == ggml_v3_cuda_main_data(node);
    if (p.result_on_device && !shares) ggml_v3_cuda_free_data(node);
    for (ggml_v3_tensor * t : uploaded) ggml_v3_cuda_free_data(t);
    ggml_v3_free(ctx);
    return out;
}

// A case of a family's table: its inputs, its node, and the tolerance |cpu - device| <= abs +
// rel x |cpu| (0 and 0: bit-equal values).
struct Case {
    std::string name;
    std::vector<Input> inputs;
    Builder build;
    float abs = 0.0f;
    float rel = 0.0f;
    // Placements (bit = index in placements()) the case leaves out, e.g. where a view of a host
    // tensor is the operand.
    unsigned skip = 0;
    // The CPU's -inf of a masked element matches any device value at or below -FLT_MAX.
    bool lowest_is_masked = false;
};

// Every case under every placement that uploads only inputs the case has.
inline void run_table(const std::vector<Case> & cases) {
    for (const Case & c : cases) {
        const std::vector<float> want = on_cpu(c.inputs, c.build);
        for (size_t pi = 0; pi < placements().size(); ++pi) {
            const Placement & p = placements()[pi];
            if ((c.skip >> pi) & 1u) continue;
            if (p.uploaded != ~0u && (p.uploaded >> c.inputs.size()) != 0) continue;
            SCOPED_TRACE(c.name + ", " + p.name);
            const std::vector<float> got = on_device(c.inputs, c.build, p);
            ASSERT_EQ(got.size(), want.size()) << "declined or wrong size";
            size_t bad = 0, first = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                const bool same = std::memcmp(&got[i], &want[i], sizeof(float)) == 0;
                const bool close = std::fabs(got[i] - want[i]) <= c.abs + c.rel * std::fabs(want[i]);
                const bool masked = c.lowest_is_masked && std::isinf(want[i]) && want[i] < 0 && got[i] <= -3.4028234e38f;
                if (!same && !close && !masked) {
                    if (bad++ == 0) first = i;
                }
            }
            EXPECT_EQ(bad, 0u) << "first at " << first << ": cpu " << want[first] << ", device " << got[first];
        }
    }
}

}  // namespace v3_ops_test
