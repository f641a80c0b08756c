// The third-era GPT-2 runtime on an emulated device: the four matrices of each offloaded layer move
// to the device with the report of the load, everything else stays on the host, and the offloaded
// model scores as the host model does.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../backend/child.h"
#include "fixtures/gpt2_model_writer.h"
#include "ggml_v3-cuda.h"
#include "otherarch/gpt/gpt2.h"
#include "support/test_paths.h"

using cuda_emu_test::device;

namespace {

char tag(const ggml_v3_tensor * t) { return t->backend == GGML_V3_BACKEND_GPU ? 'G' : 'C'; }

// Residency of "wte wpe lm_head | per layer: ln_1_g c_attn c_attn_b c_proj c_fc c_mlp_proj | k v",
// then whether the scores of a prompt and one more token match the host model's.
void run_case(const std::string & path, int gpu_layers) {
    gpt_vocab vocab;
    gpt2_model host, dev;
    FILE * out = stdout;
    stdout = fopen("/dev/null", "w");
    const bool ok = gpt2_model_load(path, host, vocab, 203, 0) && gpt2_model_load(path, dev, vocab, 203, gpu_layers);
    fclose(stdout);
    stdout = out;
    if (!ok) {
        fprintf(stderr, "load failed\n");
        return;
    }
    std::string where;
    where += tag(dev.wte);
    where += tag(dev.wpe);
    where += tag(dev.lm_head);
    for (const gpt2_layer & l : dev.layers) {
        where += ' ';
        for (const ggml_v3_tensor * t : {l.ln_1_g, l.attn_c_attn_w, l.attn_c_attn_b, l.attn_c_proj_w, l.mlp_c_fc_w,
                                         l.mlp_c_proj_w}) {
            where += tag(t);
        }
    }
    where += ' ';
    where += tag(dev.memory_k);
    where += tag(dev.memory_v);
    fprintf(stderr, "g=%d: %s\n", gpu_layers, where.c_str());
    // Releasing the record gives the device memory back (before any evaluation starts the pools).
    gpt2_release(dev);
    fprintf(stderr, "left %zu\n", lectern_emu_memory_used(0));
    stdout = fopen("/dev/null", "w");
    const bool again = gpt2_model_load(path, dev, vocab, 203, gpu_layers);
    fclose(stdout);
    stdout = out;
    if (!again) return;

    // The device products round their activations to f16: within 2e-3 of the largest score.
    size_t mpt_host = 0, mpt_dev = 0;
    std::vector<float> a, b;
    bool close = true;
    const std::vector<std::vector<int>> steps = {{3, 17, 42, 5}, {9}};
    int n_past = 0;
    for (const std::vector<int> & toks : steps) {
        close = close && gpt2_eval(host, 1, n_past, toks, a, mpt_host, true) &&
                gpt2_eval(dev, 1, n_past, toks, b, mpt_dev, true);
        float diff = 0, top = 0;
        for (size_t i = 0; close && i < a.size(); i++) {
            diff = std::max(diff, std::fabs(a[i] - b[i]));
            top = std::max(top, std::fabs(a[i]));
        }
        close = close && diff <= 2e-3f * std::max(1.0f, top);
        n_past += int(toks.size());
    }
    fprintf(stderr, "logits match=%d\n", close);
    gpt2_release(host);
    gpt2_release(dev);
}

}  // namespace

TEST(CudaV3Gpt2Offload, FourMatricesPerLayerMoveAndScoresStay) {
    lectern_test::remove_child_temp_dir_at_exit("gpt2_offload");
    struct row {
        int gpu_layers;
        const char * expected;
    };
    const row rows[] = {
        {0, "g=0: CCC CCCCCC CCCCCC CC\nleft 0\n"},
        {1, "gpt2_model_load: [CUDA] offloading 1 layers to GPU\ngpt2_model_load: [CUDA] total VRAM used: 0 MB\n"
            "g=1: CCC CGCGGG CCCCCC CC\nleft 0\n"
            "gpt2_model_load: [CUDA] offloading 1 layers to GPU\ngpt2_model_load: [CUDA] total VRAM used: 0 MB\n"},
        {5, "gpt2_model_load: [CUDA] offloading 2 layers to GPU\ngpt2_model_load: [CUDA] total VRAM used: 0 MB\n"
            "g=5: CCC CGCGGG CGCGGG CC\nleft 0\n"
            "gpt2_model_load: [CUDA] offloading 2 layers to GPU\ngpt2_model_load: [CUDA] total VRAM used: 0 MB\n"},
    };
    for (const row & r : rows) {
        std::string expected = "ggml_v3_init_cublas: found 1 CUDA devices:\n  Device 0: A, compute capability 8.6, VMM: yes\n";
        expected += r.expected;
        expected += "logits match=1\n";
        EXPECT_CHILD_PRINTS(({
                                lectern_emu_configure({device("A", 8, 6, 8, true)}, lectern_emu_streams::eager);
                                lectern_fixture::gpt2_spec spec;
                                spec.n_embd = 64;
                                const std::string dir = lectern_test::child_temp_dir("gpt2_offload");
                                run_case(lectern_fixture::write_gpt2_model(spec, dir).path, r.gpu_layers);
                            }),
                            expected)
            << r.gpu_layers;
    }
}
