// Activations and normalisations on the device against the CPU's graph and the shared scalar
// maths, their fixed points, and the stops.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/activations.h"
#include "device_graph.h"

namespace {

using device_graph::inputs;

struct ActCase {
    const char * what;
    std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> op;
    std::function<float(float)> scalar;  // the shared per-element maths
    // The CPU's GELU, GELU_QUICK and SILU read a table indexed by the input rounded to half, so
    // they agree with the device to half precision only.
    bool cpu_table;
};

}  // namespace

// Tolerances: 32 ulp against the scalar maths (the device's fast exponential is within
// 2 + 1.16 |a| ulp at an argument a, |a| up to 20.5 here, and the quotient adds its rounding); against
// the CPU's half tables 2^-9 relative plus 2^-9 absolute (an input rounded to half moves the result
// by at most its slope, below 1.1, times 2^-11 |x|); exact for the piecewise kinds and SQR.
TEST(CudaActivations, EveryKindMatchesTheScalarMathsAndTheCpu) {
    CUDA_TEST_NEEDS(1);
    namespace lc = lectern::core;
    const std::vector<ActCase> cases = {
        {"GELU", [](ggml_context * c, ggml_tensor * x) { return ggml_gelu(c, x); }, lc::gelu_f32, true},
        {"SILU", [](ggml_context * c, ggml_tensor * x) { return ggml_silu(c, x); }, lc::silu_f32, true},
        {"GELU_QUICK", [](ggml_context * c, ggml_tensor * x) { return ggml_gelu_quick(c, x); }, lc::gelu_quick_f32,
         true},
        {"TANH", [](ggml_context * c, ggml_tensor * x) { return ggml_tanh(c, x); }, [](float x) { return tanhf(x); },
         false},
        {"RELU", [](ggml_context * c, ggml_tensor * x) { return ggml_relu(c, x); }, lc::relu_f32, false},
        {"LEAKY_RELU 0.1", [](ggml_context * c, ggml_tensor * x) { return ggml_leaky_relu(c, x, 0.1f, false); },
         [](float x) { return lc::leaky_relu_f32(x, 0.1f); }, false},
        {"SQR", [](ggml_context * c, ggml_tensor * x) { return ggml_sqr(c, x); }, [](float x) { return x * x; },
         false},
    };
    // 1000 x 3 values: the last of 12 blocks of 256 threads is partly outside.
    auto values = [](int, int64_t n) {
        std::vector<float> v = cuda_test::random_floats((size_t) n, 77, -6.0f, 6.0f);
        v[0] = 0.0f;
        v[1] = 12.0f;
        v[2] = -12.0f;
        return v;
    };
    for (const ActCase & c : cases) {
        SCOPED_TRACE(c.what);
        const device_graph::builder build = [&](inputs & in) { return c.op(in.ctx, in.f32(1000, 3)); };
        const device_graph::result dev = device_graph::run(true, build, values);
        const device_graph::result cpu = device_graph::run(false, build, values);
        std::vector<float> scalar;
        for (float x : dev.input[0]) scalar.push_back(c.scalar(x));
        const std::vector<float> got = device_graph::floats(dev);
        device_graph::expect_near(got, scalar, device_graph::ulps(c.cpu_table ? 32 : 0), "scalar maths");
        if (c.cpu_table) {
            device_graph::expect_near(got, device_graph::floats(cpu),
                                      [](float w) { return std::ldexp(1.0f, -9) * (std::fabs(w) + 1.0f); }, "cpu");
        } else {
            device_graph::expect_near(got, device_graph::floats(cpu), device_graph::ulps(0), "cpu");
        }
    }
}

// Row statistics: relative 1e-5 against the CPU, which accumulates in double.
TEST(CudaNorms, RowAndGroupNormsMatchTheCpu) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        const char * what;
        device_graph::builder build;
    };
    const std::vector<Case> cases = {
        {"NORM 992 x 3: one warp a row", [](inputs & in) { return ggml_norm(in.ctx, in.f32(992, 3), 1e-5f); }},
        {"NORM 4096 x 7: 1024 threads a row", [](inputs & in) { return ggml_norm(in.ctx, in.f32(4096, 7), 1e-5f); }},
        {"RMS_NORM 992 x 3", [](inputs & in) { return ggml_rms_norm(in.ctx, in.f32(992, 3), 1e-5f); }},
        {"RMS_NORM 4096 x 7", [](inputs & in) { return ggml_rms_norm(in.ctx, in.f32(4096, 7), 1e-5f); }},
        {"RMS_NORM of [64, 2, 3, 2] with eps 1e-6",
         [](inputs & in) { return ggml_rms_norm(in.ctx, in.f32(64, 2, 3, 2), 1e-6f); }},
        {"GROUP_NORM [8, 8, 10, 1], 4 groups: the last group of 64 values divides by 64",
         [](inputs & in) { return ggml_group_norm(in.ctx, in.f32(8, 8, 10, 1), 4); }},
        {"GROUP_NORM [8, 8, 10, 2], 4 groups: each slice of dimension 3 has its groups",
         [](inputs & in) { return ggml_group_norm(in.ctx, in.f32(8, 8, 10, 2), 4); }},
        {"GROUP_NORM [32, 32, 4, 1], 2 groups of 2048: 1024 threads a group",
         [](inputs & in) { return ggml_group_norm(in.ctx, in.f32(32, 32, 4, 1), 2); }},
        {"GROUP_NORM [4, 2, 3, 1], 8 groups: more groups than channels",
         [](inputs & in) { return ggml_group_norm(in.ctx, in.f32(4, 2, 3, 1), 8); }},
        {"GROUP_NORM in place", [](inputs & in) { return ggml_group_norm_inplace(in.ctx, in.f32(16, 4, 6, 1), 3); }},
    };
    // Values around an offset, so the mean matters.
    auto values = [](int, int64_t n) { return cuda_test::random_floats((size_t) n, 5, -1.0f, 3.0f); };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const device_graph::result dev = device_graph::run(true, c.build, values);
        const device_graph::result cpu = device_graph::run(false, c.build, values);
        device_graph::expect_near(device_graph::floats(dev), device_graph::floats(cpu), device_graph::relative(1e-5f),
                                  "cpu");
    }
}

TEST(CudaNorms, FixedPoints) {
    CUDA_TEST_NEEDS(1);
    struct Case {
        const char * what;
        std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> op;
        std::vector<float> x, want;
        float tol;
    };
    std::vector<float> ones(64, 1.0f), zeros(64, 0.0f);
    const std::vector<Case> cases = {
        {"GELU of 0 and of x >= 10", [](ggml_context * c, ggml_tensor * x) { return ggml_gelu(c, x); },
         {0.0f, 10.0f, 25.0f}, {0.0f, 10.0f, 25.0f}, 0.0f},
        {"LEAKY_RELU 0.1 of -2 and 3",
         [](ggml_context * c, ggml_tensor * x) { return ggml_leaky_relu(c, x, 0.1f, false); }, {-2.0f, 3.0f},
         {-0.2f, 3.0f}, 0.0f},
        {"SILU of 0 and 2", [](ggml_context * c, ggml_tensor * x) { return ggml_silu(c, x); }, {0.0f, 2.0f},
         {0.0f, 1.7615942f}, 1e-6f},
        {"NORM of a row of 64 ones", [](ggml_context * c, ggml_tensor * x) { return ggml_norm(c, x, 1e-5f); }, ones,
         zeros, 0.0f},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const device_graph::result dev = device_graph::run(
            true, [&](inputs & in) { return c.op(in.ctx, in.f32((int64_t) c.x.size())); },
            [&](int, int64_t) { return c.x; });
        device_graph::expect_near(device_graph::floats(dev), c.want, [&](float) { return c.tol; }, c.what);
    }
}

TEST(CudaNormsDeathTest, LaunchersStopOnWhatTheyCannotTake) {
    CUDA_TEST_NEEDS(1);
    const std::vector<device_graph::stop_case> cases = {
        {"NORM of 1000 columns",
         [](ggml_context * c) { return ggml_norm(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 1000, 2), 1e-5f); },
         "ncols % WARP_SIZE == 0"},
        {"RMS_NORM of 48 columns",
         [](ggml_context * c) { return ggml_rms_norm(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 48, 2), 1e-5f); },
         "ncols % WARP_SIZE == 0"},
        {"SQR of f16", [](ggml_context * c) { return ggml_sqr(c, ggml_new_tensor_1d(c, GGML_TYPE_F16, 64)); },
         "src0->type == GGML_TYPE_F32"},
        {"GELU of a transposed view",
         [](ggml_context * c) { return ggml_gelu(c, ggml_transpose(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 4))); },
         "ggml_is_contiguous\\(src0\\) && ggml_is_contiguous\\(dst\\)"},
    };
    device_graph::expect_entries_stop(cases);
}
