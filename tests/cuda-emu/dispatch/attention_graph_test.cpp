// The attention scores of a decoder layer through the backend scheduler: queries and keys rotated
// and the masked, scaled soft-max taken on the device, the product between them on the CPU, the
// results within the device's fast-math tolerance of an all-CPU run.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cuda_fixture.h"

namespace {

constexpr int64_t head_dim = 64, n_head = 4, n_tokens = 7;

std::vector<float> f32_values(const ggml_tensor * t) {
    std::vector<float> v(ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

struct layer_results {
    std::vector<float> q_rotated, k_rotated, weights;
    bool placed = false;
};

// mode 0 or 2 (neox); device < 0: everything on the CPU.
layer_results run_layer(int device, int mode) {
    layer_results res;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t cuda = device >= 0 ? ggml_backend_cuda_init(device) : nullptr;

    cuda_test::records ir;
    ggml_tensor * q = ggml_new_tensor_3d(ir.ctx, GGML_TYPE_F32, head_dim, n_head, n_tokens);
    ggml_tensor * k = ggml_new_tensor_3d(ir.ctx, GGML_TYPE_F32, head_dim, n_head, n_tokens);
    ggml_tensor * pos = ggml_new_tensor_1d(ir.ctx, GGML_TYPE_I32, n_tokens);
    ggml_tensor * mask = ggml_new_tensor_2d(ir.ctx, GGML_TYPE_F32, n_tokens, n_tokens);
    cuda_test::placed inputs(ir.ctx, cuda ? ggml_backend_cuda_buffer_type(device) : ggml_backend_cpu_buffer_type());
    cuda_test::put(q, cuda_test::random_floats(ggml_nelements(q), 61).data());
    cuda_test::put(k, cuda_test::random_floats(ggml_nelements(k), 62).data());
    std::vector<int32_t> p(n_tokens);
    for (int64_t i = 0; i < n_tokens; ++i) p[i] = (int32_t) (10 + i);
    cuda_test::put(pos, p.data());
    std::vector<float> m(n_tokens * n_tokens);
    for (int64_t t = 0; t < n_tokens; ++t) {
        for (int64_t j = 0; j < n_tokens; ++j) m[t * n_tokens + j] = j > t ? -INFINITY : 0.0f;
    }
    cuda_test::put(mask, m.data());

    struct built {
        ggml_tensor *qr, *kr, *kq, *w;
        ggml_cgraph * gf;
    };
    auto build = [&](ggml_context * ctx) {
        built b;
        b.qr = ggml_rope_custom(ctx, q, pos, (int) head_dim, mode, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        b.kr = ggml_rope_custom(ctx, k, pos, (int) head_dim, mode, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        b.kq = ggml_mul_mat(ctx, ggml_permute(ctx, b.kr, 0, 2, 1, 3), ggml_permute(ctx, b.qr, 0, 2, 1, 3));
        b.w = ggml_soft_max_ext(ctx, b.kq, mask, 1.0f / std::sqrt((float) head_dim));
        b.gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(b.gf, b.w);
        return b;
    };

    std::vector<ggml_backend_t> backends;
    if (cuda) backends.push_back(cuda);
    backends.push_back(cpu);
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, (int) backends.size(), 256);
    // The product has no device code yet: it stays on the CPU.
    auto place = [&](const built & b) {
        if (cuda) {
            ggml_backend_sched_set_node_backend(sched, b.qr, cuda);
            ggml_backend_sched_set_node_backend(sched, b.kr, cuda);
            ggml_backend_sched_set_node_backend(sched, b.kq, cpu);
            ggml_backend_sched_set_node_backend(sched, b.w, cuda);
        }
        return b.gf;
    };
    {
        cuda_test::records mr(256);
        ggml_backend_sched_init_measure(sched, place(build(mr.ctx)));
    }
    cuda_test::records gr(256);
    const built g = build(gr.ctx);
    place(g);
    // The allocator reuses the rotations' memory once the product has read them: they are read
    // as soon as they are computed.
    struct watch {
        const built * g;
        layer_results * res;
    } w{&g, &res};
    ggml_backend_sched_set_eval_callback(
        sched,
        [](ggml_tensor * t, bool ask, void * user) {
            const watch & w = *static_cast<watch *>(user);
            if (ask) return t == w.g->qr || t == w.g->kr;
            auto & out = t == w.g->qr ? w.res->q_rotated : w.res->k_rotated;
            out = f32_values(t);
            return true;
        },
        &w);
    ggml_backend_sched_graph_compute(sched, g.gf);
    if (cuda) {
        ggml_backend_synchronize(cuda);
        res.placed = ggml_backend_sched_get_node_backend(sched, g.qr) == cuda &&
                     ggml_backend_sched_get_node_backend(sched, g.w) == cuda &&
                     ggml_backend_sched_get_node_backend(sched, g.kq) == cpu;
    }
    res.weights = f32_values(g.w);
    ggml_backend_sched_free(sched);
    if (cuda) ggml_backend_free(cuda);
    ggml_backend_free(cpu);
    return res;
}

}  // namespace

TEST(CudaAttentionGraph, RotaryAndSoftMaxNodesOnADeviceMatchTheCpu) {
    CUDA_TEST_NEEDS(1);
    const int main_before = g_main_device;
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode == 0 ? "normal rotation" : "neox rotation");
        const layer_results cpu = run_layer(-1, mode);
        const layer_results got = run_layer(g_main_device, mode);
        EXPECT_TRUE(got.placed);
        ASSERT_EQ(got.weights.size(), cpu.weights.size());
        ASSERT_EQ(got.q_rotated.size(), (size_t) (head_dim * n_head * n_tokens));
        ASSERT_EQ(got.k_rotated.size(), got.q_rotated.size());
        ASSERT_EQ(cpu.k_rotated.size(), got.q_rotated.size());
        // Rotations: 2e-5 absolute on values up to 3 (angles by powers on the device, by a running
        // product on the CPU). Weights: the CPU's half-precision exponential table, 5e-6 + 1e-2
        // relative; masked weights are 0 on both.
        for (size_t i = 0; i < got.q_rotated.size(); ++i) {
            ASSERT_NEAR(got.q_rotated[i], cpu.q_rotated[i], 2e-5) << i;
            ASSERT_NEAR(got.k_rotated[i], cpu.k_rotated[i], 2e-5) << i;
        }
        for (size_t i = 0; i < got.weights.size(); ++i) {
            ASSERT_LE(std::fabs(got.weights[i] - cpu.weights[i]), 5e-6 + 1e-2 * std::fabs(cpu.weights[i])) << i;
            const int64_t j = (int64_t) i % n_tokens, t = (int64_t) i / n_tokens % n_tokens;
            if (j > t) {
                ASSERT_EQ(got.weights[i], 0.0f) << i;
            }
        }
    }
    EXPECT_TRUE(lectern_emu_faults().empty());
    ggml_backend_free(ggml_backend_cuda_init(main_before));
}
