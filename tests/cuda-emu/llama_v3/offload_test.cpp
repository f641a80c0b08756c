// The legacy llama runtime on two emulated devices: where each load puts the weights and caches for
// a number of offloaded layers, that the device copies hold the file's bytes (split weights by the
// rows each device holds), the VRAM report, that freeing gives every device byte back, and that
// the offloaded model evaluates to the host model's logits.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../backend/child.h"
#include "support/test_paths.h"
#include "fixtures/ggjt_model_writer.h"
#include "otherarch/ggml_v3-cuda/placement.h"
#include "otherarch/llama_v3/llama_v3-impl.h"

using cuda_emu_test::device;

namespace {

std::string g_log;
void capture(llama_v3_log_level, const char * text, void *) { g_log += text; }

struct offload_case {
    int n_gpu_layers;
    bool low_vram;
    bool use_mmap;
    int main_gpu;
};

// One letter per residency: C host, G whole on the main device, S rows split over the devices.
char tag(const ggml_v3_tensor * t) {
    switch (t->backend) {
        case GGML_V3_BACKEND_GPU: return 'G';
        case GGML_V3_BACKEND_GPU_SPLIT: return 'S';
        default: return 'C';
    }
}

std::vector<char> read_device(const void * ptr, size_t n) {
    std::vector<char> out(n);
    cudaMemcpy(out.data(), ptr, n, cudaMemcpyDeviceToHost);
    return out;
}

// Whether the device copies of t hold the bytes of ref (the same weight loaded on the host).
bool device_bytes_match(const ggml_v3_tensor * t, const ggml_v3_tensor * ref) {
    const ggml_v3_tensor_extra_gpu * extra = ggml_v3_cuda_extra(t);
    if (t->data != nullptr || extra == nullptr) return false;
    const char * host = static_cast<const char *>(ref->data);
    if (t->backend == GGML_V3_BACKEND_GPU) {
        const std::vector<char> back = read_device(extra->data_device[g_main_device_v3], ggml_v3_nbytes(ref));
        return memcmp(back.data(), host, back.size()) == 0;
    }
    for (int id = 0; id < g_device_count_v3; ++id) {
        int64_t lo = 0, hi = 0;
        ggml_v3_cuda_split_rows(ggml_v3_nrows(t), t->type, id, &lo, &hi);
        if (lo == hi) {
            if (extra->data_device[id] != nullptr) return false;
            continue;
        }
        const size_t n = size_t(hi - lo) * t->nb[1];
        const std::vector<char> back = read_device(extra->data_device[id], n);
        if (memcmp(back.data(), host + lo * t->nb[1], n) != 0) return false;
    }
    return true;
}

// The load's lines about devices, in order.
std::string vram_lines(const std::string & log) {
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
        const size_t end = log.find('\n', pos);
        const std::string line = log.substr(pos, end - pos + 1);
        if (line.find("GPU") != std::string::npos || line.find("VRAM") != std::string::npos) {
            out += line.substr(line.find(": ") + 2);
        }
        pos = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
}

// Loads the model with the case's parameters and prints the residency of every weight and cache
// ("tok norm output | layer 0 | layer 1 | k v"), whether the device copies hold the file's bytes,
// the VRAM lines of the load, the device memory left once the context is freed (before any
// evaluation starts the device pools, which stay), and whether its logits match the host's.
void run_case(const std::string & path, const offload_case & c) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 64;
    p.seed = 1;
    llama_v3_context * ref = llama_v3_init_from_file(path.c_str(), p);
    const float split[LLAMA_V3_MAX_DEVICES] = {3.0f, 1.0f};
    p.n_gpu_layers = c.n_gpu_layers;
    p.low_vram = c.low_vram;
    p.use_mmap = c.use_mmap;
    p.main_gpu = c.main_gpu;
    p.tensor_split = split;
    g_log.clear();
    llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), p);
    if (ctx == nullptr || ref == nullptr) {
        fprintf(stderr, "load failed\n%s", g_log.c_str());
        return;
    }
    const llama_v3_model & m = ctx->model;
    std::string where;
    where += tag(m.tok_embeddings);
    where += tag(m.norm);
    where += tag(m.output);
    for (const llama_v3_layer & l : m.layers) {
        where += ' ';
        for (const ggml_v3_tensor * t : {l.attention_norm, l.wq, l.wk, l.wv, l.wo, l.ffn_norm, l.w1, l.w2, l.w3}) {
            where += tag(t);
        }
    }
    where += ' ';
    where += tag(ctx->kv_self.k);
    where += tag(ctx->kv_self.v);
    bool bytes = true;
    const auto & tensors = llama_v3_internal_get_tensor_map(ctx);
    const auto & refs = llama_v3_internal_get_tensor_map(ref);
    for (size_t i = 0; i < tensors.size(); i++) {
        const ggml_v3_tensor * t = tensors[i].second;
        if (t->backend == GGML_V3_BACKEND_CPU) {
            bytes = bytes && memcmp(t->data, refs[i].second->data, ggml_v3_nbytes(t)) == 0;
        } else {
            bytes = bytes && device_bytes_match(t, refs[i].second);
        }
    }
    for (const ggml_v3_tensor * t : {ctx->kv_self.k, ctx->kv_self.v}) {
        if (t->backend != GGML_V3_BACKEND_CPU) bytes = bytes && ggml_v3_cuda_extra(t)->data_device[g_main_device_v3];
    }
    fprintf(stderr, "g=%d low=%d mmap=%d main=%d: %s bytes=%d\n%s", c.n_gpu_layers, c.low_vram, c.use_mmap,
            c.main_gpu, where.c_str(), bytes, vram_lines(g_log).c_str());
    llama_v3_free(ctx);
    fprintf(stderr, "left %zu %zu\n", lectern_emu_memory_used(0), lectern_emu_memory_used(1));

    // The offloaded model evaluates to the host model's logits, a prompt and then one token. The
    // device products round their activations to f16 (2^-11 relative), which over two layers and
    // the output head stays within 2e-3 of the largest logit.
    ctx = llama_v3_init_from_file(path.c_str(), p);
    const llama_v3_token toks[4] = {1, 5, 9, 12};
    bool close = ctx != nullptr;
    for (int step = 0; close && step < 2; step++) {
        const int n = step == 0 ? 4 : 1, n_past = step == 0 ? 0 : 4;
        close = llama_v3_eval(ref, toks + step, n, n_past, 1) == 0 && llama_v3_eval(ctx, toks + step, n, n_past, 1) == 0;
        float diff = 0.0f, top = 0.0f;
        for (int i = 0; close && i < llama_v3_n_vocab(ref); i++) {
            diff = std::max(diff, std::fabs(llama_v3_get_logits(ref)[i] - llama_v3_get_logits(ctx)[i]));
            top = std::max(top, std::fabs(llama_v3_get_logits(ref)[i]));
        }
        close = close && diff <= 2e-3f * top;
        if (!close) fprintf(stderr, "step %d: logits differ by %g of %g\n", step, diff, top);
    }
    fprintf(stderr, "logits match=%d\n", close);
    if (ctx) llama_v3_free(ctx);
    llama_v3_free(ref);
}

}  // namespace

// A two-layer model (L = 2): layers L − g .. L − 1 go to the devices, their matrices split by rows
// 3:1 and their norms whole on the main device; g > L adds the output matrix (split) and, without
// low VRAM, the final norm; g > L + 1 the value cache and g > L + 2 the key cache, low VRAM or not
// (only the report leaves them out then). The token embedding never leaves the host.
TEST(CudaV3LlamaOffload, PlacementUploadsAndReportByLayerCount) {
    lectern_fixture::ggjt_spec spec;
    // f16 rows split at any row, so every matrix has rows on both devices.
    spec.model.weight_type = lectern_fixture::FT_F16;
    spec.model.n_embd = 64;
    spec.n_mult = 64;
    lectern_test::remove_child_temp_dir_at_exit("llama_v3_offload");
    struct row {
        offload_case c;
        const char * expected;
    };
    // Scratch: n_batch 512 x (512 KB + 64 x 128 B) = 260 MB, counted whenever it is set.
    const row rows[] = {
        {{0, false, true, 0},
         "g=0 low=0 mmap=1 main=0: CCC CCCCCCCCC CCCCCCCCC CC bytes=1\n"
         "using CUDA for GPU acceleration\n"
         "offloading 0 repeating layers to GPU\noffloaded 0/5 layers to GPU\ntotal VRAM used: 260 MB\n"},
        {{1, false, true, 0},
         "g=1 low=0 mmap=1 main=0: CCC CCCCCCCCC GSSSSGSSS CC bytes=1\n"
         "using CUDA for GPU acceleration\n"
         "allocating batch_size x (512 kB + n_ctx x 128 B) = 260 MB VRAM for the scratch buffer\n"
         "offloading 1 repeating layers to GPU\noffloaded 1/5 layers to GPU\ntotal VRAM used: 261 MB\n"},
        {{2, false, false, 0},
         "g=2 low=0 mmap=0 main=0: CCC GSSSSGSSS GSSSSGSSS CC bytes=1\n"
         "using CUDA for GPU acceleration\n"
         "allocating batch_size x (512 kB + n_ctx x 128 B) = 260 MB VRAM for the scratch buffer\n"
         "offloading 2 repeating layers to GPU\noffloaded 2/5 layers to GPU\ntotal VRAM used: 261 MB\n"},
        {{3, true, true, 0},
         "g=3 low=1 mmap=1 main=0: CCS GSSSSGSSS GSSSSGSSS CC bytes=1\n"
         "using CUDA for GPU acceleration\n"
         "not allocating a VRAM scratch buffer due to low VRAM option\n"
         "offloading 2 repeating layers to GPU\noffloading non-repeating layers to GPU\n"
         "offloaded 3/5 layers to GPU\ntotal VRAM used: 1 MB\n"},
        {{4, false, true, 1},
         "g=4 low=0 mmap=1 main=1: CGS GSSSSGSSS GSSSSGSSS CG bytes=1\n"
         "using CUDA for GPU acceleration\n"
         "allocating batch_size x (512 kB + n_ctx x 128 B) = 260 MB VRAM for the scratch buffer\n"
         "offloading 2 repeating layers to GPU\noffloading non-repeating layers to GPU\n"
         "offloading v cache to GPU\noffloaded 4/5 layers to GPU\ntotal VRAM used: 261 MB\n"},
        {{5, true, false, 0},
         "g=5 low=1 mmap=0 main=0: CCS GSSSSGSSS GSSSSGSSS GG bytes=1\n"
         "using CUDA for GPU acceleration\n"
         "not allocating a VRAM scratch buffer due to low VRAM option\n"
         "offloading 2 repeating layers to GPU\noffloading non-repeating layers to GPU\n"
         "cannot offload v cache to GPU due to low VRAM option\n"
         "cannot offload k cache to GPU due to low VRAM option\n"
         "offloaded 3/5 layers to GPU\ntotal VRAM used: 1 MB\n"},
        {{5, false, true, 0},
         "g=5 low=0 mmap=1 main=0: CGS GSSSSGSSS GSSSSGSSS GG bytes=1\n"
         "using CUDA for GPU acceleration\n"
         "allocating batch_size x (512 kB + n_ctx x 128 B) = 260 MB VRAM for the scratch buffer\n"
         "offloading 2 repeating layers to GPU\noffloading non-repeating layers to GPU\n"
         "offloading v cache to GPU\noffloading k cache to GPU\n"
         "offloaded 5/5 layers to GPU\ntotal VRAM used: 261 MB\n"},
    };
    for (const row & r : rows) {
        std::string expected =
            "ggml_v3_init_cublas: found 2 CUDA devices:\n  Device 0: A, compute capability 8.6, VMM: yes\n"
            "  Device 1: B, compute capability 7.5, VMM: yes\n";
        if (r.c.main_gpu == 1) expected += "ggml_v3_cuda_set_main_device: using device 1 (B) as main device\n";
        expected += r.expected;
        expected += "left 0 0\nlogits match=1\n";
        EXPECT_CHILD_PRINTS(({
                                lectern_emu_configure({device("A", 8, 6, 8, true), device("B", 7, 5, 8, true)},
                                                      lectern_emu_streams::eager);
                                llama_v3_backend_init(false);
                                llama_v3_log_set(capture, nullptr);
                                const std::string dir = lectern_test::child_temp_dir("llama_v3_offload");
                                run_case(lectern_fixture::write_ggjt_model(spec, dir), r.c);
                            }),
                            expected)
            << r.c.n_gpu_layers;
    }
}
