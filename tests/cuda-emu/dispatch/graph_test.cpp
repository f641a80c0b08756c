// A small graph with its weights on a device, through the backend scheduler: the copies run on
// the device, the rest on the CPU, and every result equals the CPU's own run.
#include <gtest/gtest.h>

#include <vector>

#include "cuda_fixture.h"

namespace {

struct Results {
    // Raw bytes, so the test compares the runs bit for bit and allows no rounding difference.
    std::vector<uint8_t> sum, cache, quantized;
    int splits = 0;
    bool copies_on_device = false;
};

// device < 0: everything on the CPU.
Results run(int device) {
    Results res;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t cuda = device >= 0 ? ggml_backend_cuda_init(device) : nullptr;

    cuda_test::records wr;
    ggml_tensor * w = ggml_new_tensor_3d(wr.ctx, GGML_TYPE_F32, 32, 16, 2);
    ggml_tensor * cache = ggml_new_tensor_1d(wr.ctx, GGML_TYPE_F16, 2048);
    ggml_tensor * qcache = ggml_new_tensor_2d(wr.ctx, GGML_TYPE_Q4_0, 64, 16);
    cuda_test::placed weights(wr.ctx, cuda ? ggml_backend_cuda_buffer_type(device) : ggml_backend_cpu_buffer_type());
    const std::vector<float> x = cuda_test::random_floats(ggml_nelements(w), 99);
    cuda_test::put(w, x.data());
    // The copy below fills elements 512 to 1535 of the 2048, and the whole cache is compared
    // afterwards. Without the zeros, the 512 elements on either side would hold unset bytes. The
    // quantized cache needs no such fill, as its 64 x 16 values are all overwritten.
    const std::vector<uint8_t> zeros(ggml_nbytes(cache), 0);
    cuda_test::put(cache, zeros.data());

    // The scheduler measures on one graph and computes another of the same shape.
    struct built {
        ggml_tensor *t, *c, *q, *sum;
        ggml_cgraph * gf;
    };
    auto build = [&](ggml_context * ctx) {
        built b;
        // The permuted view is strided, and ggml_cont packs it, which the reshape to 64 x 16
        // needs. Both hold 1024 values.
        b.t = ggml_cont(ctx, ggml_permute(ctx, w, 1, 0, 2, 3));  // 16 x 32 x 2
        b.c = ggml_cpy(ctx, b.t, ggml_view_1d(ctx, cache, ggml_nelements(b.t), 512 * sizeof(uint16_t)));
        b.q = ggml_cpy(ctx, ggml_reshape_2d(ctx, b.t, 64, 16), qcache);
        b.sum = ggml_add(ctx, b.t, b.t);
        b.gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(b.gf, b.c);
        ggml_build_forward_expand(b.gf, b.q);
        ggml_build_forward_expand(b.gf, b.sum);
        return b;
    };

    std::vector<ggml_backend_t> backends;
    // The scheduler prefers backends earlier in the list, so the device comes before the CPU,
    // which stays last as the fallback.
    if (cuda) backends.push_back(cuda);
    backends.push_back(cpu);
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, (int) backends.size(), 256);
    // The sum is pinned to the CPU, so the graph has one split on each backend.
    auto place = [&](const built & b) {
        // The assignment belongs to this one tensor. The measured and the computed graph have
        // different sum nodes, so place has to be called for both.
        if (cuda) ggml_backend_sched_set_node_backend(sched, b.sum, cpu);
        return b.gf;
    };
    {
        cuda_test::records mr(256);
        ggml_backend_sched_init_measure(sched, place(build(mr.ctx)));
    }
    cuda_test::records gr(256);
    const built g = build(gr.ctx);
    place(g);
    ggml_backend_sched_graph_compute(sched, g.gf);
    if (cuda) {
        ggml_backend_synchronize(cuda);
        res.copies_on_device = ggml_backend_sched_get_node_backend(sched, g.t) == cuda &&
                               ggml_backend_sched_get_node_backend(sched, g.c) == cuda &&
                               ggml_backend_sched_get_node_backend(sched, g.q) == cuda &&
                               ggml_backend_sched_get_node_backend(sched, g.sum) == cpu;
    }
    res.splits = ggml_backend_sched_get_n_splits(sched);
    // The sum lies in memory the scheduler owns, so it must be read before the scheduler is freed.
    // The two caches lie in the weights' buffer.
    res.sum = cuda_test::bytes_of(g.sum);
    res.cache = cuda_test::bytes_of(cache);
    res.quantized = cuda_test::bytes_of(qcache);
    ggml_backend_sched_free(sched);
    if (cuda) ggml_backend_free(cuda);
    ggml_backend_free(cpu);
    return res;
}

}  // namespace

TEST(CudaGraph, CopiesWithWeightsOnADeviceEqualTheCpu) {
    CUDA_TEST_NEEDS(1);
    // Remembered because the loop initialises backends on other devices; the last line initialises
    // one on this device again.
    const int main_before = g_main_device;
    const Results cpu = run(-1);
    for (int device = 0; device < std::min(g_device_count, 2); ++device) {
        SCOPED_TRACE("weights on CUDA" + std::to_string(device));
        const Results got = run(device);
        EXPECT_TRUE(got.copies_on_device);
        // One split holds the cont and both copies on the device, the other holds the sum on the
        // CPU.
        EXPECT_EQ(got.splits, 2);
        EXPECT_EQ(got.sum, cpu.sum);
        EXPECT_EQ(got.cache, cpu.cache);
        EXPECT_EQ(got.quantized, cpu.quantized);
    }
    EXPECT_TRUE(lectern_emu_faults().empty());
    ggml_backend_free(ggml_backend_cuda_init(main_before));
}
