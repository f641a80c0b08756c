// A single-token decode step of the ~1B-parameter q4_0 llama of decode_1b_bench at a long context
// (4,064 tokens in the cache) beside one at a short context (300), same threads, same run. The
// longer step reads the cache's extra keys and values: the figure is the long step against the
// short step plus 1.5 times the time a plain read of those extra bytes takes on as many threads
// (measured in the same run), the target being at most 1.
//
// A timing main rather than Google Benchmark fixtures: every figure is a median of repeats taken
// in one process, printed next to its reference and the load average at the time.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default: all hardware threads)
//   LECTERN_DECODE_LAYERS  layers (default 22)
//   LECTERN_DECODE_MODEL   path of the model file: reused when it exists, else written there and kept
//                          (default: written to a temporary directory and removed)
//   LECTERN_DECODE_STEPS   single-token steps measured at each context (default 16)
#include "llama.h"

// The seeded model writer of the tests; compiled in here so the benchmark needs no fixture library.
#include "../tests/fixtures/gguf_model_writer.cpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model_file.h"
#include "stream_reference.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::median;
using lectern_bench::now_s;

void quiet(enum llama_log_level, const char *, void *) {}

}  // namespace

int main() {
    const unsigned hw = std::thread::hardware_concurrency();
    const int nt = env_int("LECTERN_BENCH_THREADS", hw ? int(hw) : 4);
    const int n_layer = env_int("LECTERN_DECODE_LAYERS", 22);
    const int n_steps = env_int("LECTERN_DECODE_STEPS", 16);
    const int short_ctx = 300, long_ctx = 4064;

    // The model of decode_1b_bench (the same file, where LECTERN_DECODE_MODEL names one); its
    // rotary positions run past the trained context without complaint.
    const lectern_fixture::model_spec spec = lectern_bench::llama_1b_q4_0(uint32_t(n_layer));
    lectern_bench::model_file file;
    if (!file.prepare(spec)) return 1;
    const std::string & path = file.path();
    llama_log_set(quiet, nullptr);
    llama_backend_init(false);
    llama_model_params mp = llama_model_default_params();
    llama_model * model = llama_load_model_from_file(path.c_str(), mp);
    if (!model) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 4096;
    cp.n_batch = 512;
    cp.n_threads = uint32_t(nt);
    cp.n_threads_batch = uint32_t(nt);
    cp.seed = 1;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        return 1;
    }
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> tok(3, llama_n_vocab(model) - 1);
    // Fills the cache from `from` to `to` in prompt batches.
    auto fill = [&](int from, int to) {
        std::vector<llama_token> toks(512);
        for (int p = from; p < to; p += 512) {
            const int n = std::min(512, to - p);
            for (int i = 0; i < n; ++i) toks[size_t(i)] = tok(rng);
            if (llama_decode(ctx, llama_batch_get_one(toks.data(), n, p, 0)) != 0) {
                fprintf(stderr, "decode failed\n");
                exit(1);
            }
        }
    };
    // Steps at positions pos, pos + 1, ..., each removed again so that every step sees the same cache.
    auto steps = [&](int pos) {
        std::vector<double> t;
        for (int i = 0; i < n_steps; ++i) {
            llama_token x = tok(rng);
            const double t0 = now_s();
            if (llama_decode(ctx, llama_batch_get_one(&x, 1, pos, 0)) != 0) {
                fprintf(stderr, "decode failed\n");
                exit(1);
            }
            t.push_back(now_s() - t0);
            llama_kv_cache_seq_rm(ctx, 0, pos, -1);
        }
        return median(t);
    };
    fill(0, short_ctx);
    steps(short_ctx);  // warm-up
    const double t_short = steps(short_ctx);
    fill(short_ctx, long_ctx);
    const double t_long = steps(long_ctx);
    // The extra keys and values the long step reads: f16, n_head_kv x head width per layer, each.
    const double extra = double(long_ctx - short_ctx) * n_layer * 2.0 * spec.n_head_kv * (spec.n_embd / spec.n_head) * 2.0;
    std::vector<uint8_t> buf(size_t(extra), 1);
    lectern_bench::stream_reader reader(nt);
    std::vector<double> t_read;
    for (int r = 0; r < 9; ++r) t_read.push_back(reader.read(buf.data(), buf.size()));
    const double rd = median(t_read);
    const double bound = t_short + 1.5 * rd;
    printf("threads %d, %d layers: step at %d tokens %.2f ms, at %d tokens %.2f ms; the cache's extra %.1f MB "
           "read in %.2f ms; long step / (short step + 1.5 x that read) = %.2f [target <= 1.00]   [%s]\n",
           nt, n_layer, short_ctx, t_short * 1e3, long_ctx, t_long * 1e3, extra / 1e6, rd * 1e3, t_long / bound,
           load_avg().c_str());
    llama_free(ctx);
    llama_free_model(model);
    return 0;
}
