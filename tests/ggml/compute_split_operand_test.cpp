// A weight split by rows over the GPUs has a stand-in address (4096) and no memory the CPU can
// read: a node over it that reaches a CPU kernel stops with a message naming the weight, on every
// way the executor hands nodes to kernels; a node the device takes runs.
#include <functional>
#include <string>

#include "compute_util.h"
#include "ggml/device_hooks.h"

namespace {

using ct::Ctx;

constexpr uintptr_t kSplitBase = 4096;

ggml_tensor * split_weight(ggml_context * ctx, int64_t ne0, int64_t ne1, const char * name,
                           ggml_type type = GGML_TYPE_F32) {
    ggml_tensor * w = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_name(w, name);
    w->backend = GGML_BACKEND_GPU_SPLIT;
    w->data = reinterpret_cast<void *>(kSplitBase);
    return w;
}

ggml_tensor * input(ggml_context * ctx, int64_t ne0, int64_t ne1, uint32_t seed) {
    ggml_tensor * x = ct::t4(ctx, GGML_TYPE_F32, ne0, ne1);
    ct::fill_uniform(x, seed);
    return x;
}

struct path_case {
    const char * what;
    int n_threads;
    // Builds the graph; the split weight is named "blk.0.ffn_up.weight".
    std::function<void(ggml_context *, ct::Graph &)> build;
};

const path_case kPaths[] = {
    {"a product alone on one thread", 1,
     [](ggml_context * ctx, ct::Graph & g) {
         g.add(ggml_mul_mat(ctx, split_weight(ctx, 64, 96, "blk.0.ffn_up.weight"), input(ctx, 64, 1, 1)));
     }},
    {"a product shared out among tasks", 4,
     [](ggml_context * ctx, ct::Graph & g) {
         g.add(ggml_mul_mat(ctx, split_weight(ctx, 64, 96, "blk.0.ffn_up.weight"), input(ctx, 64, 8, 2)));
     }},
    {"the second of a run of products over one input", 4,
     [](ggml_context * ctx, ct::Graph & g) {
         ggml_tensor * x = input(ctx, 64, 1, 3);
         ggml_tensor * w = input(ctx, 64, 96, 4);
         g.add(ggml_mul_mat(ctx, w, x));
         g.add(ggml_mul_mat(ctx, split_weight(ctx, 64, 96, "blk.0.ffn_up.weight"), x));
     }},
    {"a product with a batch to convert", 4,
     [](ggml_context * ctx, ct::Graph & g) {
         ggml_tensor * w = split_weight(ctx, 256, 96, "blk.0.ffn_up.weight", GGML_TYPE_Q8_0);
         g.add(ggml_mul_mat(ctx, w, input(ctx, 256, 512, 5)));
     }},
    {"rows gathered from it", 1,
     [](ggml_context * ctx, ct::Graph & g) {
         ggml_tensor * ids = ct::t4(ctx, GGML_TYPE_I32, 2);
         static_cast<int32_t *>(ids->data)[0] = 1;
         static_cast<int32_t *>(ids->data)[1] = 5;
         g.add(ggml_get_rows(ctx, split_weight(ctx, 64, 96, "blk.0.ffn_up.weight"), ids));
     }},
};

TEST(ComputeSplitOperand, ACpuKernelRefusesARowSplitWeight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const path_case & c : kPaths) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                ggml_set_device_hooks(nullptr);  // no device to take the node
                Ctx ctx;
                ct::Graph g;
                c.build(ctx, g);
                ct::compute(g, c.n_threads);
            },
            "ggml_compute_forward: node '.*' \\((MUL_MAT|GET_ROWS)\\) reads 'blk\\.0\\.ffn_up\\.weight', a tensor split "
            "by rows over the GPUs: it is in device memory only and the CPU cannot compute the node");
    }
}

// A device that takes every product by a split weight, leaving the rest to the CPU.
bool takes_split(const ggml_tensor * node) {
    return node->op == GGML_OP_MUL_MAT && node->src[0]->backend == GGML_BACKEND_GPU_SPLIT;
}
bool computes_split(ggml_compute_params *, ggml_tensor *) { return true; }
const ggml_device_hooks kSplitDevice = {takes_split, computes_split};

TEST(ComputeSplitOperand, ProductsTheDeviceTakesRun) {
    for (int n_threads : {1, 4}) {
        SCOPED_TRACE(n_threads);
        Ctx ctx;
        ggml_tensor * w = split_weight(ctx, 64, 96, "blk.0.ffn_up.weight");
        ggml_tensor * x = input(ctx, 64, 4, 6);
        ggml_tensor * on_device = ggml_mul_mat(ctx, w, x);
        ggml_tensor * cpu = ggml_mul_mat(ctx, input(ctx, 64, 96, 7), x);
        ct::Graph g{on_device, cpu};
        const ggml_device_hooks * before = ggml_set_device_hooks(&kSplitDevice);
        const int rc = ct::compute(g, n_threads);
        ggml_set_device_hooks(before);
        EXPECT_EQ(rc, GGML_EXIT_SUCCESS);
        float ref = 0.0f;
        const ggml_tensor * w_cpu = cpu->src[0];
        for (int i = 0; i < 64; ++i) ref += ct::get(w_cpu, i, 3) * ct::get(x, i, 2);
        EXPECT_NEAR(ct::get(cpu, 3, 2), ref, 1e-4f);  // the CPU's product beside it ran
    }
}

}  // namespace
