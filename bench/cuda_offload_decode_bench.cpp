// Token generation with every layer and the output on the GPUs, beside the CPU decode of the same
// model in the same run: single-token steps after a short prompt, tokens per second of each.
//
// Without a usable CUDA device it prints "no CUDA device" and measures nothing.
//
// Environment:
//   LECTERN_BENCH_THREADS  CPU threads (default 4)
//   LECTERN_BENCH_LAYERS   layers of the 1.1 B-parameter-class q4_0 llama (default 22)
//   LECTERN_BENCH_TOKENS   decode steps measured on each side (default 64)
//   LECTERN_BENCH_SPLIT    "layer" (default), "none" or "row"
//   LECTERN_DECODE_MODEL   path of the model file: reused when it exists, else written there and kept
#include "llama.h"

// The seeded model writer of the tests; compiled in here so the benchmark needs no fixture library.
#include "../tests/fixtures/gguf_model_writer.cpp"

#include "ggml/backend/registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "model_file.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::now_s;

void quiet(enum llama_log_level, const char *, void *) {}

// Tokens per second of `steps` single-token decodes after an 8-token prompt; negative on failure.
double decode_rate(const std::string & path, int gpu_layers, llama_split_mode split, int threads, int steps) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = gpu_layers;
    mp.split_mode = split;
    llama_model * model = llama_load_model_from_file(path.c_str(), mp);
    if (model == nullptr) return -1.0;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 512;
    cp.n_batch = 64;
    cp.n_threads = cp.n_threads_batch = uint32_t(threads);
    cp.seed = 1;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    if (ctx == nullptr) {
        llama_free_model(model);
        return -1.0;
    }
    llama_token prompt[8] = {1, 100, 200, 300, 400, 500, 600, 700};
    double rate = -1.0;
    if (llama_decode(ctx, llama_batch_get_one(prompt, 8, 0, 0)) == 0) {
        llama_token t = 42;
        llama_pos pos = 8;
        // two steps of warm-up: pools grow and the first kernels load
        bool ok = llama_decode(ctx, llama_batch_get_one(&t, 1, pos++, 0)) == 0 &&
                  llama_decode(ctx, llama_batch_get_one(&t, 1, pos++, 0)) == 0;
        const double t0 = now_s();
        for (int i = 0; ok && i < steps; i++) {
            t = llama_token((t * 31 + 7) % 32000);
            ok = llama_decode(ctx, llama_batch_get_one(&t, 1, pos++, 0)) == 0;
        }
        if (ok) rate = steps / (now_s() - t0);
    }
    llama_free(ctx);
    llama_free_model(model);
    return rate;
}

}  // namespace

int main() {
    llama_log_set(quiet, nullptr);
    llama_backend_init(false);
    if (lectern_backend_dev_count() == 0) {
        printf("no CUDA device\n");
        return 0;
    }
    const int threads = env_int("LECTERN_BENCH_THREADS", 4);
    const int steps = env_int("LECTERN_BENCH_TOKENS", 64);
    const char * split_env = getenv("LECTERN_BENCH_SPLIT");
    const std::string split_name = split_env ? split_env : "layer";
    const llama_split_mode split = split_name == "row"    ? LLAMA_SPLIT_ROW
                                   : split_name == "none" ? LLAMA_SPLIT_NONE
                                                          : LLAMA_SPLIT_LAYER;

    lectern_fixture::model_spec spec = lectern_bench::llama_1b_q4_0(uint32_t(env_int("LECTERN_BENCH_LAYERS", 22)));
    lectern_bench::model_file file;
    if (!file.prepare(spec)) return 1;

    printf("model: q4_0 llama, %u layers; devices: %zu; split: %s; CPU threads: %d; %s\n", spec.n_layer,
           lectern_backend_dev_count(), split_name.c_str(), threads, load_avg().c_str());
    const double gpu = decode_rate(file.path(), 99, split, threads, steps);
    const double cpu = decode_rate(file.path(), 0, split, threads, steps);
    if (gpu < 0.0 || cpu < 0.0) {
        fprintf(stderr, "a decode failed\n");
        return 1;
    }
    printf("decode, all layers offloaded: %8.1f tokens/s\n", gpu);
    printf("decode, CPU (reference):      %8.1f tokens/s   (x%.2f)\n", cpu, gpu / cpu);
    return 0;
}
