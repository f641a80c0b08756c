// The legacy llama runtime's forward pass with every layer offloaded to two emulated devices (the
// matrices split by rows 3:1), against the same model on the CPU.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "../backend/child.h"
#include "fixtures/ggjt_model_writer.h"
#include "otherarch/ggml_v3-cuda/runtime.h"
#include "otherarch/llama_v3/llama_v3-impl.h"

using cuda_emu_test::device;

namespace {

void quiet(llama_v3_log_level, const char *, void *) {}

// The logits after a prompt of five tokens and after one more token.
std::vector<float> run(const std::string & path, int n_gpu_layers, bool on_cpu) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 64;
    p.seed = 1;
    const float split[LLAMA_V3_MAX_DEVICES] = {3.0f, 1.0f};
    p.n_gpu_layers = n_gpu_layers;
    p.tensor_split = split;
    llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), p);
    if (ctx == nullptr) return {};
    // The reference keeps every node on the host, large host products included.
    const bool loaded = g_cublas_loaded_v3;
    if (on_cpu) g_cublas_loaded_v3 = false;
    const llama_v3_token prompt[5] = {1, 5, 9, 3, 7};
    const llama_v3_token next = 11;
    const int n_vocab = llama_v3_n_vocab(ctx);
    std::vector<float> out;
    if (llama_v3_eval(ctx, prompt, 5, 0, 2) == 0) {
        out.assign(llama_v3_get_logits(ctx), llama_v3_get_logits(ctx) + n_vocab);
        if (llama_v3_eval(ctx, &next, 1, 5, 2) == 0) {
            out.insert(out.end(), llama_v3_get_logits(ctx), llama_v3_get_logits(ctx) + n_vocab);
        }
    }
    g_cublas_loaded_v3 = loaded;
    llama_v3_free(ctx);
    return out;
}

}  // namespace

TEST(CudaV3LlamaForward, AllLayersOffloadedMatchTheCpu) {
    // The device computes the attention scores of the F16 cache in half precision (batched cuBLAS
    // at the default precision), which this fixture's sharp attention amplifies: up to 2% of the
    // largest logit for F16 and q8_0 weights, whose products otherwise match the CPU's to float
    // rounding. q4_0 adds its offset through the q8_1 blocks' half-precision sums (about 1% per
    // product against the CPU's exact integer offset): up to 10%. Tolerance: that share of the
    // largest CPU logit, plus 0.01.
    if (getenv("LECTERN_CUDA_EMU_DEVICES") == nullptr || strcmp(getenv("LECTERN_CUDA_EMU_DEVICES"), "1") != 0) {
        GTEST_SKIP() << "builds a machine of its own: runs with device set 1";
    }
    struct Case {
        uint32_t type;
        float share;
    };
    for (const Case c : {Case{lectern_fixture::FT_F16, 0.02f}, Case{lectern_fixture::FT_Q8_0, 0.02f},
                         Case{lectern_fixture::FT_Q4_0, 0.10f}}) {
        lectern_fixture::ggjt_spec spec;
        spec.model.weight_type = c.type;
        spec.model.n_embd = 64;
        spec.n_mult = 64;
        char tmpl[] = "/tmp/lectern_v3_forward_XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        const std::string path = lectern_fixture::write_ggjt_model(spec, dir);
        EXPECT_CHILD_PRINTS(({
                                lectern_emu_configure({device("A", 8, 6, 8, true), device("B", 7, 5, 8, true)},
                                                      lectern_emu_streams::deferred, 5);
                                llama_v3_backend_init(false);
                                llama_v3_log_set(quiet, nullptr);
                                const std::vector<float> cpu = run(path, 0, true);
                                const std::vector<float> gpu = run(path, 99, false);
                                float amax = 0.0f;
                                for (float v : cpu) amax = std::fmax(amax, std::fabs(v));
                                size_t bad = cpu.size() != gpu.size() || cpu.empty();
                                for (size_t i = 0; cpu.size() == gpu.size() && i < cpu.size(); ++i) {
                                    bad += !(std::fabs(cpu[i] - gpu[i]) <= c.share * amax + 0.01f);
                                }
                                fprintf(stderr, "logits=%zu bad=%zu\n", cpu.size(), bad);
                                // The child runs the test from its start: it wrote a model of its own.
                                unlink(path.c_str());
                                rmdir(dir.c_str());
                            }),
                            "ggml_v3_init_cublas: found 2 CUDA devices:\n"
                            "  Device 0: A, compute capability 8.6, VMM: yes\n"
                            "  Device 1: B, compute capability 7.5, VMM: yes\n"
                            "logits=550 bad=0\n")
            << c.type;
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
}
