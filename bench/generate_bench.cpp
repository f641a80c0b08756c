// A token through the C interface's generate beside a raw decode step of the same context,
// measured in the same run: the same model file, threads and positions, taken in turn so that
// both see the same state of a shared machine.
//
// generate's figure is its own generation time (the published ms per token times the tokens
// drawn, which covers every draw and every evaluation after the prompt: one evaluation fewer than
// draws) over the evaluations it made; the raw figure is the mean of as many llama_decode steps of
// one token at the same positions after the same prompt. Two requests are timed: greedy, and the
// sampler chain a front end sends by default (repetition penalty over 320 tokens, top-k 100,
// top-p 0.92, temperature 0.7). On a busy machine the decode's own swings hide what generate
// adds, so that is also measured with every kernel stubbed out and set beside the raw step.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default: all hardware threads)
//   LECTERN_DECODE_LAYERS  layers of the generated 1.1 B-parameter q4_0 llama (default 22)
//   LECTERN_DECODE_MODEL   path of the model file: reused when it exists, else written there and kept
//                          (default: written to a temporary directory and removed)
//   LECTERN_GENERATE_TOKENS tokens per request (default 48)
//   LECTERN_GENERATE_ROUNDS rounds of (request, raw steps) per sampler chain (default 6)
#include "expose.h"
#include "llama.h"

// The seeded model writer of the tests; compiled in here so the benchmark needs no fixture library.
#include "../tests/fixtures/gguf_model_writer.cpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ggml/compute.h"
#include "model_file.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::median;
using lectern_bench::now_s;

void quiet(enum llama_log_level, const char *, void *) {}

// Claims every node, so that a decode runs everything but the kernels.
bool skip_kernels(struct ggml_compute_params *, struct ggml_tensor *) { return true; }

const char * const prompt_text =
    "The library reads a model file, keeps its weights mapped and runs one token after another through "
    "the layers, each a product of the weights with the state of the token before it.";

generation_inputs request(int n_new, bool greedy) {
    generation_inputs g = {};
    g.seed = 1234;
    g.prompt = prompt_text;
    g.memory_text = "";
    g.context_size = 1024;
    g.max_new_tokens = n_new;
    g.allow_eos = false;
    g.quiet = true;
    g.typical_p = 1.0f;
    g.tail_free_z = 1.0f;
    g.dynamic_temperature_exponent = 1.0f;
    if (greedy) {
        g.temperature = 0.0f;
        g.top_k = 40;
        g.top_p = 1.0f;
        g.repetition_penalty = 1.0f;
        g.repetition_range = 64;
    } else {
        g.temperature = 0.7f;
        g.top_k = 100;
        g.top_p = 0.92f;
        g.repetition_penalty = 1.1f;
        g.repetition_range = 320;
        const int order[7] = {6, 0, 1, 3, 4, 2, 5};
        std::copy(order, order + 7, g.sampler_order);
        g.sampler_count = 7;
    }
    return g;
}

}  // namespace

int main() {
    const unsigned hw = std::thread::hardware_concurrency();
    const int nt = env_int("LECTERN_BENCH_THREADS", hw ? int(hw) : 4);
    const int n_layer = env_int("LECTERN_DECODE_LAYERS", 22);
    const int n_new = std::max(4, env_int("LECTERN_GENERATE_TOKENS", 48));
    const int n_rounds = std::max(1, env_int("LECTERN_GENERATE_ROUNDS", 6));

    lectern_bench::model_file file;
    if (!file.prepare(lectern_bench::llama_1b_q4_0(uint32_t(n_layer)))) return 1;
    const std::string & path = file.path();

    // The service's model, loaded the front end's way.
    load_model_inputs li = {};
    li.thread_count = nt;
    li.batch_thread_count = nt;
    li.context_size = 1024;
    li.model_path = path.c_str();
    li.map_model_file = true;
    li.debug_level = -1;
    li.prompt_batch_size = 512;
    if (!load_model(li)) {
        fprintf(stderr, "load_model failed\n");
        return 1;
    }
    // stdout carries the service's statistics lines; the figures go to stderr.
    fflush(stdout);

    // The raw side: the same file in a context of its own with the same threads.
    llama_log_set(quiet, nullptr);
    llama_model_params mp = llama_model_default_params();
    mp.use_mmap = true;
    llama_model * model = llama_load_model_from_file(path.c_str(), mp);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = 512;
    cp.n_threads = uint32_t(nt);
    cp.n_threads_batch = uint32_t(nt);
    cp.seed = 1;
    llama_context * ctx = model ? llama_new_context_with_model(model, cp) : nullptr;
    if (!ctx) {
        fprintf(stderr, "cannot make the raw context\n");
        return 1;
    }
    std::vector<llama_token> prompt(1024);
    const int n_prompt = llama_tokenize(model, prompt_text, int32_t(strlen(prompt_text)), prompt.data(),
                                        int32_t(prompt.size()), true, true);
    if (n_prompt <= 0) return 1;
    prompt.resize(size_t(n_prompt));

    // Mean time of n - 1 single-token steps at positions n_prompt onward.
    auto raw_steps = [&](int n) {
        llama_kv_cache_clear(ctx);
        if (llama_decode(ctx, llama_batch_get_one(prompt.data(), n_prompt, 0, 0)) != 0) exit(1);
        double total = 0;
        llama_token t = 17;
        for (int i = 0; i + 1 < n; ++i) {
            const double t0 = now_s();
            if (llama_decode(ctx, llama_batch_get_one(&t, 1, n_prompt + i, 0)) != 0) exit(1);
            total += now_s() - t0;
            t = llama_token(3 + (t * 7919 + 13) % 31000);
        }
        return total / (n - 1);
    };
    // generate's own generation time over its evaluations.
    auto through_generate = [&](bool greedy, int n) {
        generation_outputs out;
        const generation_inputs g = request(n, greedy);
        generate(g, &out);
        fflush(stdout);
        if (out.status != 1 || get_last_token_count() != n) {
            fprintf(stderr, "generate failed\n");
            exit(1);
        }
        return double(get_last_eval_time()) * 1e-3 * n / (n - 1);
    };

    fprintf(stderr, "model: %s, %d layers; threads: %d; prompt %d tokens, %d tokens per request, %d rounds\n",
            path.c_str(), n_layer, nt, n_prompt, n_new, n_rounds);
    // Warm-up of both sides: the mapped weights faulted in, the work buffers grown.
    raw_steps(n_new);
    through_generate(true, n_new);

    // Both sides n tokens at a time, alternating which goes first so that neither always follows
    // the other.
    struct Pair {
        double gen, raw;  // medians
        double added;     // best generate round less best raw round: the noise of a busy machine only adds
    };
    auto rounds = [&](bool greedy, int n) {
        std::vector<double> t_gen, t_raw;
        for (int r = 0; r < n_rounds; ++r) {
            double g, d;
            if (r % 2) {
                d = raw_steps(n);
                g = through_generate(greedy, n);
            } else {
                g = through_generate(greedy, n);
                d = raw_steps(n);
            }
            t_gen.push_back(g);
            t_raw.push_back(d);
        }
        return Pair{median(t_gen), median(t_raw),
                    *std::min_element(t_gen.begin(), t_gen.end()) - *std::min_element(t_raw.begin(), t_raw.end())};
    };

    Pair real[2];
    for (const bool greedy : {true, false}) {
        const Pair p = real[greedy] = rounds(greedy, n_new);
        fprintf(stderr,
                "%-20s a token through generate %.2f ms, a raw decode step %.2f ms; ratio %.3f (target <= 1.05)   "
                "[%s]\n",
                greedy ? "greedy:" : "front-end samplers:", p.gen * 1e3, p.raw * 1e3, p.gen / p.raw,
                load_avg().c_str());
    }
    // On a busy machine the two figures above swing with the decode itself. What generate adds to
    // a token is measured apart with every kernel stubbed out (decode steps then take a fraction
    // of a millisecond, and many more tokens keep the service's millisecond clock from
    // mattering), as the best rounds' difference, and set beside the raw step measured above.
    ggml_forward_hook_t prev = ggml_set_forward_hook(skip_kernels);
    for (const bool greedy : {true, false}) {
        const Pair p = rounds(greedy, 400);
        const double raw = real[greedy].raw;
        fprintf(stderr,
                "%-20s what generate adds to a token (kernels stubbed out) %.3f ms; (raw step + that) / raw step "
                "%.3f (target <= 1.05)   [%s]\n",
                greedy ? "greedy:" : "front-end samplers:", p.added * 1e3, (raw + p.added) / raw,
                load_avg().c_str());
    }
    ggml_set_forward_hook(prev);

    llama_free(ctx);
    llama_free_model(model);
    return 0;
}
