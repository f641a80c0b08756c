// What llama_decode spends around its graph, and what the vocabulary head costs a prompt.
//
// (a) Time outside the graph per single-token step: a decode step with every kernel stubbed out
//     beside the compute of that step's kept graph alone (the same stub), taken in turn; the
//     difference is what the decode adds (batch checks, cache slot, inputs, the graph's reuse,
//     output copy, timings).
// (b) A 512-token prompt whose last row alone is asked for (the default) beside the same prompt in
//     a context that returns every row (logits_all), whose head is computed for all 512 positions.
//     The second figure also copies 512 rows of logits out, a small part of the difference.
//
// A timing main rather than Google Benchmark fixtures: every figure is a median of repeats taken
// in one process, printed next to its reference and the load average at the time.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default 4)
//   LECTERN_RUNTIME_SHAPE  "110m": a 110 M-parameter-class f32 llama (768 wide, 12 layers), the
//                          default; "1b": the 1.1 B-parameter q4_0 llama of decode_1b_bench
//   LECTERN_DECODE_MODEL   path of the model file: reused when it exists, else written there and kept
//                          (default: written to a temporary directory and removed)
//   LECTERN_RUNTIME_PROMPTS prompts measured on each side (default 3)
#include "llama.h"

// The seeded model writer of the tests; compiled in here so the benchmark needs no fixture library.
#include "../tests/fixtures/gguf_model_writer.cpp"

#include "ggml/compute.h"
#include "llama/llama-context.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fma_peak.h"
#include "model_file.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::median;
using lectern_bench::now_s;

void quiet(enum llama_log_level, const char *, void *) {}

bool skip_kernels(struct ggml_compute_params *, struct ggml_tensor *) { return true; }

llama_context * new_context(llama_model * model, int nt, bool logits_all) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = 512;
    cp.n_threads = uint32_t(nt);
    cp.n_threads_batch = uint32_t(nt);
    cp.seed = 1;
    cp.logits_all = logits_all;
    return llama_new_context_with_model(model, cp);
}

}  // namespace

int main() {
    const int nt = env_int("LECTERN_BENCH_THREADS", 4);
    const int n_prompts = env_int("LECTERN_RUNTIME_PROMPTS", 3);
    const char * shape_env = getenv("LECTERN_RUNTIME_SHAPE");
    const std::string shape = shape_env ? shape_env : "110m";
    const int n_prompt = 512;

    lectern_fixture::model_spec spec = lectern_bench::llama_1b_q4_0();
    if (shape != "1b") {
        spec.n_embd = 768;
        spec.n_head = 12;
        spec.n_head_kv = 0;
        spec.n_layer = 12;
        spec.n_ff = 2048;
        spec.weight_type = lectern_fixture::FT_F32;
    }
    lectern_bench::model_file file;
    if (!file.prepare(spec)) return 1;
    const std::string & path = file.path();

    llama_log_set(quiet, nullptr);
    llama_backend_init(false);
    llama_model_params mp = llama_model_default_params();
    mp.use_mmap = true;
    llama_model * model = llama_load_model_from_file(path.c_str(), mp);
    llama_context * ctx = model ? new_context(model, nt, false) : nullptr;
    llama_context * ctx_all = model ? new_context(model, nt, true) : nullptr;
    if (!ctx || !ctx_all) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
    }
    printf("model: %s llama, %.0f M parameters; threads: %d\n", shape == "1b" ? "q4_0" : "f32",
           double(llama_model_n_params(model)) / 1e6, nt);

    const int n_vocab = llama_n_vocab(model);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> tok(3, n_vocab - 1);

    // (a) Outside the graph, kernels stubbed out.
    {
        ggml_forward_hook_t prev = ggml_set_forward_hook(skip_kernels);
        llama_kv_cache_clear(ctx);
        llama_pos pos = 0;
        auto step = [&]() {
            llama_token t = tok(rng);
            const double t0 = now_s();
            if (llama_decode(ctx, llama_batch_get_one(&t, 1, pos++, 0)) != 0) exit(1);
            return now_s() - t0;
        };
        for (int i = 0; i < 40; ++i) step();
        std::vector<double> t_step, t_graph;
        for (int r = 0; r < 50; ++r) {
            for (int i = 0; i < 4; ++i) t_step.push_back(step());
            ggml_cgraph * gf = ctx->last_graph.graph;
            if (gf == nullptr) {
                fprintf(stderr, "no kept graph\n");
                return 1;
            }
            for (int i = 0; i < 4; ++i) {
                const double t0 = now_s();
                struct ggml_cgraph whole = ggml_graph_view(gf, 0, gf->n_nodes);
                ggml_backend_graph_compute(ctx->backends[0], &whole);
                t_graph.push_back(now_s() - t0);
            }
            if (pos > 900) {
                llama_kv_cache_clear(ctx);
                pos = 0;
                for (int i = 0; i < 40; ++i) step();
            }
        }
        ggml_set_forward_hook(prev);
        const double s = median(t_step), g = median(t_graph);
        printf("single-token step with the kernels stubbed out: %.3f ms; its graph alone %.3f ms; llama_decode "
               "outside the graph %.3f ms (target <= 0.100)   [%s]\n",
               s * 1e3, g * 1e3, (s - g) * 1e3, load_avg().c_str());
    }

    // (b) Prompt processing: the last row asked for, and every row.
    if (n_prompts > 0) {
        std::vector<llama_token> toks(static_cast<size_t>(n_prompt));
        std::vector<double> t_last, t_all;
        auto run = [&](llama_context * c) {
            llama_kv_cache_clear(c);
            const double t0 = now_s();
            if (llama_decode(c, llama_batch_get_one(toks.data(), n_prompt, 0, 0)) != 0) exit(1);
            return now_s() - t0;
        };
        for (auto & t : toks) t = tok(rng);
        run(ctx);
        run(ctx_all);
        for (int r = 0; r < n_prompts; ++r) {
            for (auto & t : toks) t = tok(rng);
            if (r % 2) {
                t_all.push_back(run(ctx_all));
                t_last.push_back(run(ctx));
            } else {
                t_last.push_back(run(ctx));
                t_all.push_back(run(ctx_all));
            }
        }
        const double a = median(t_last), b = median(t_all);
        printf("prompt of %d tokens: last row asked for %.3f s (%.1f tokens/s); every row %.3f s (%.1f tokens/s); "
               "ratio %.2f   [%s]\n",
               n_prompt, a, n_prompt / a, b, n_prompt / b, a / b, load_avg().c_str());
        // The prompt's arithmetic as a dense implementation does it (the weight products of every
        // layer, both attention products over the whole square, the head for the last row) beside
        // the FMA peak of as many threads measured now: a figure the machine's speed of the moment
        // does not move.
        const double e = spec.n_embd, f = spec.n_ff, l = spec.n_layer, t = n_prompt;
        const double kv = spec.n_head_kv ? double(spec.n_head_kv) / spec.n_head : 1.0;
        const double flops = 2 * t * l * (e * e * (2 + 2 * kv) + 3 * e * f) + 2 * 2 * l * t * t * e +
                             2 * double(n_vocab) * e;
        const double peak = __builtin_cpu_supports("avx512f") ? lectern_bench::fma_peak_gflops(512, nt)
                                                              : lectern_bench::fma_peak_gflops(256, nt);
        // The f32 shape is compute-bound: its products should run near the peak.
        char target[48] = "";
        if (shape != "1b") std::snprintf(target, sizeof target, "  [target 0.80]");
        printf("prompt arithmetic %.1f GFLOP: %.0f GFLOP/s, %.2f of the %d-bit FMA peak of %d threads measured now "
               "(%.0f GFLOP/s)%s   [%s]\n",
               flops / 1e9, flops / a / 1e9, flops / a / 1e9 / peak, __builtin_cpu_supports("avx512f") ? 512 : 256,
               nt, peak, target, load_avg().c_str());
    }

    llama_free(ctx);
    llama_free(ctx_all);
    llama_free_model(model);
    llama_backend_free();
    return 0;
}
