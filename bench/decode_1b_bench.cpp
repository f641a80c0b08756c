// One decode step of a ~1B-parameter llama model in q4_0 (seeded random weights) beside the time a
// plain streaming read of the model's weight bytes takes on all threads, measured in the same run;
// prompt processing of 512 tokens in tokens per second; and the per-token overhead (filling the
// inputs, the executor's walk over the nodes; a step of the same shape as the one before runs that
// step's graph again) with every kernel stubbed out, beside what building a graph costs where the
// shape changes. The stub is a device hook, and with a hook the executor runs every product in a
// round of its own and joins no nodes into one round, so that walk has more rounds than a real
// step.
//
// A timing main rather than Google Benchmark fixtures: every figure is a median of repeats taken
// in one process, printed next to its reference and the load average at the time.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default: all hardware threads)
//   LECTERN_DECODE_LAYERS  layers (default 22)
//   LECTERN_DECODE_MODEL   path of the model file: reused when it exists, else written there and kept
//                          (default: written to a temporary directory and removed)
//   LECTERN_DECODE_STEPS   single-token steps measured (default 32)
//   LECTERN_DECODE_PROMPTS 512-token prompts measured (default 2; 0 skips prompt processing)
#include "llama.h"

// The seeded model writer of the tests; compiled in here so the benchmark needs no fixture library.
#include "../tests/fixtures/gguf_model_writer.cpp"

#include "ggml/compute.h"
#include "llama/llama-context.h"
#include "stream_reference.h"

#include <immintrin.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

int env_int(const char * name, int def) {
    const char * e = getenv(name);
    return e && atoi(e) > 0 ? atoi(e) : (e && std::string(e) == "0" ? 0 : def);
}

int n_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return env_int("LECTERN_BENCH_THREADS", n ? int(n) : 4);
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string load_avg() {
    double l[3] = {0, 0, 0};
    getloadavg(l, 3);
    char b[64];
    snprintf(b, sizeof b, "load %.1f %.1f %.1f", l[0], l[1], l[2]);
    return b;
}

void quiet(enum llama_log_level, const char *, void *) {}

// Claims every node, so a decode runs everything but the kernels.
bool skip_kernels(struct ggml_compute_params *, struct ggml_tensor *) { return true; }

bool file_exists(const std::string & p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

}  // namespace

int main() {
    const int nt = n_threads();
    const int n_layer = env_int("LECTERN_DECODE_LAYERS", 22);
    const int n_steps = std::max(1, env_int("LECTERN_DECODE_STEPS", 32));
    const int n_prompts = env_int("LECTERN_DECODE_PROMPTS", 2);
    const int n_prompt = 512;

    lectern_fixture::model_spec spec;
    spec.arch = "llama";
    spec.n_embd = 2048;
    spec.n_head = 32;
    spec.n_head_kv = 4;
    spec.n_layer = uint32_t(n_layer);
    spec.n_ff = 5632;
    spec.n_ctx_train = 2048;
    spec.n_vocab = 32000;
    spec.weight_type = lectern_fixture::FT_Q4_0;
    spec.seed = 7;

    std::string path;
    std::string tmp_dir;
    if (const char * e = getenv("LECTERN_DECODE_MODEL")) path = e;
    if (path.empty()) {
        char tmpl[] = "/tmp/lectern-decode-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 1;
        }
        tmp_dir = tmpl;
        path = tmp_dir + "/model.gguf";
    }
    if (!file_exists(path)) {
        const double t = now_s();
        if (!lectern_fixture::build_model(spec).write(path)) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        printf("wrote %s in %.1f s\n", path.c_str(), now_s() - t);
    }

    llama_log_set(quiet, nullptr);
    llama_backend_init(false);
    llama_model_params mp = llama_model_default_params();
    mp.use_mmap = true;
    llama_model * model = llama_load_model_from_file(path.c_str(), mp);
    if (!model) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = uint32_t(n_prompt);
    cp.n_threads = uint32_t(nt);
    cp.n_threads_batch = uint32_t(nt);
    cp.seed = 1;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        return 1;
    }

    // Bytes of the weights: all of them, and those a decode step actually streams (every matrix
    // but the embedding, of which it reads one row).
    uint64_t bytes_all = 0, bytes_embd = 0;
    const uint8_t * lo = nullptr;
    const uint8_t * hi = nullptr;
    for (const std::string & name : lectern_fixture::model_tensor_names(spec)) {
        ggml_tensor * t = llama_get_model_tensor(model, name.c_str());
        if (!t) continue;
        const uint64_t nb = ggml_nbytes(t);
        bytes_all += nb;
        if (name == "token_embd.weight") bytes_embd = nb;
        const uint8_t * d = static_cast<const uint8_t *>(t->data);
        if (!lo || d < lo) lo = d;
        if (!hi || d + nb > hi) hi = d + nb;
    }
    const uint64_t bytes_step = bytes_all - bytes_embd;
    printf("model: llama q4_0, %d layers, %.0f M parameters, %.1f MiB of weights (%.1f MiB streamed per step)\n",
           n_layer, double(llama_model_n_params(model)) / 1e6, double(bytes_all) / (1 << 20),
           double(bytes_step) / (1 << 20));
    printf("threads: %d\n", nt);

    const int n_vocab = llama_n_vocab(model);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> tok(3, n_vocab - 1);

    auto decode_one = [&](llama_pos pos) {
        llama_token t = tok(rng);
        const double t0 = now_s();
        if (llama_decode(ctx, llama_batch_get_one(&t, 1, pos, 0)) != 0) {
            fprintf(stderr, "decode failed\n");
            exit(1);
        }
        return now_s() - t0;
    };

    // Warm-up: fault the mapped weights in, grow the work buffers.
    decode_one(0);
    decode_one(1);

    // (a) The plain read of as many bytes as the weights (in an anonymous buffer, and of the
    // mapped weights themselves) and (b) single-token decode steps after a short context, taken
    // in turn (two reads of each kind, then four steps), so that both see the same state of a
    // machine whose memory bandwidth moves with what else its host runs.
    std::vector<double> t_read, t_read_map, t_step;
    {
        uint8_t * buf = static_cast<uint8_t *>(aligned_alloc(4096, (bytes_all + 4095) / 4096 * 4096));
        std::fill(buf, buf + bytes_all, uint8_t(1));
        lectern_bench::stream_reader reader(nt);
        llama_kv_cache_clear(ctx);
        for (int i = 0; i < 8; ++i) decode_one(i);
        llama_pos pos = 8;
        while (int(t_step.size()) < n_steps) {
            for (int r = 0; r < 2; ++r) {
                t_read.push_back(reader.read(buf, bytes_all));
                t_read_map.push_back(reader.read(lo, size_t(hi - lo)));
            }
            for (int i = 0; i < 4 && int(t_step.size()) < n_steps; ++i) t_step.push_back(decode_one(pos++));
        }
        free(buf);
    }
    const double read_s = median(t_read);
    const double read_map_s = median(t_read_map) * double(bytes_all) / double(hi - lo);
    printf("plain read of %.1f MiB: %.2f ms (%.1f GB/s); of the mapped weights: %.2f ms (%.1f GB/s)   [%s]\n",
           double(bytes_all) / (1 << 20), read_s * 1e3, double(bytes_all) / read_s / 1e9, read_map_s * 1e3,
           double(bytes_all) / read_map_s / 1e9, load_avg().c_str());
    const double step_s = median(t_step);
    const double step_min = *std::min_element(t_step.begin(), t_step.end());
    printf("decode step: median %.2f ms, best %.2f ms (%.1f tokens/s; weights streamed at %.1f GB/s)   [%s]\n",
           step_s * 1e3, step_min * 1e3, 1.0 / step_s, double(bytes_step) / step_s / 1e9, load_avg().c_str());
    printf("ratio decode step / plain read of the weights: median %.2f, best %.2f; share of the bound %.2f "
           "(target >= 0.85)\n",
           step_s / read_s, step_min / *std::min_element(t_read.begin(), t_read.end()), read_s / step_s);

    // Per-token overhead: the same decode with every kernel claimed by a hook that does nothing.
    {
        std::vector<double> t_over, t_build;
        llama_kv_cache_clear(ctx);
        ggml_forward_hook_t prev = ggml_set_forward_hook(skip_kernels);
        for (int i = 0; i < 3; ++i) decode_one(i);
        for (int i = 0; i < n_steps; ++i) t_over.push_back(decode_one(3 + i));
        ggml_set_forward_hook(prev);
        // Graph build alone, as where a batch's shape changes.
        llama_token t = 5;
        llama_batch b = llama_batch_get_one(&t, 1, 4, 0);
        llama_pos pos = 4;
        int32_t n_seq = 1;
        llama_seq_id sid = 0;
        llama_seq_id * sids = &sid;
        b.pos = &pos;
        b.n_seq_id = &n_seq;
        b.seq_id = &sids;
        for (int i = 0; i < n_steps; ++i) {
            const double t0 = now_s();
            ggml_backend_sched_reset(ctx->sched);
            ggml_cgraph * gf = llama_build_graph(*ctx, b);
            t_build.push_back(now_s() - t0);
            if (!gf) return 1;
        }
        const double over_s = median(t_over);
        printf("per-token overhead (kernels stubbed out): %.3f ms = %.1f%% of a step; a graph build where the shape changes %.3f ms   [%s]\n",
               over_s * 1e3, 100.0 * over_s / step_s, median(t_build) * 1e3, load_avg().c_str());
    }

    // (c) Prompt processing: 512 tokens in one batch.
    if (n_prompts > 0) {
        std::vector<double> t_pp;
        std::vector<llama_token> toks(static_cast<size_t>(n_prompt));
        for (int r = 0; r < n_prompts; ++r) {
            for (auto & t : toks) t = tok(rng);
            llama_kv_cache_clear(ctx);
            const double t0 = now_s();
            if (llama_decode(ctx, llama_batch_get_one(toks.data(), n_prompt, 0, 0)) != 0) {
                fprintf(stderr, "prompt decode failed\n");
                return 1;
            }
            t_pp.push_back(now_s() - t0);
        }
        const double pp_s = median(t_pp);
        const double flops = 2.0 * double(llama_model_n_params(model) - uint64_t(n_vocab) * 2048) * n_prompt;
        printf("prompt processing (%d tokens): %.2f s, %.1f tokens/s (%.1f GFLOP/s in the matrix products)   [%s]\n",
               n_prompt, pp_s, n_prompt / pp_s, flops / pp_s / 1e9, load_avg().c_str());
    }

    llama_free(ctx);
    llama_free_model(model);
    llama_backend_free();
    if (!tmp_dir.empty()) {
        unlink(path.c_str());
        rmdir(tmp_dir.c_str());
    }
    return 0;
}
