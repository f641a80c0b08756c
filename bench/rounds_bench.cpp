// The executor's rounds on a decode step of a ~1B-parameter llama model in q4_0 (seeded random
// weights): rounds per token, the time of a step outside its product rounds, and decode while
// other processes keep some of the processors busy, at 8 threads and at all, measured in turns in
// the same run (the ratio all / 8 is the figure: a run on more threads than free processors must
// not fall behind one that fits).
//
// Environment:
//   LECTERN_BENCH_THREADS  "all" threads (default: all hardware threads)
//   LECTERN_BENCH_BUSY     busy-spinning processes of the busy part (default 6; 0 skips it)
//   LECTERN_DECODE_LAYERS  layers (default 22)
//   LECTERN_DECODE_MODEL   path of the model file: reused when it exists, else written there and kept
//                          (default: written to a temporary directory and removed)
//   LECTERN_DECODE_STEPS   steps measured per setting (default 32)
//   LECTERN_FUSION_THREADS thread counts of the chained-fused-unfused part (default "4,8,all")
#include "llama.h"

// The seeded model writer of the tests; compiled in here so the benchmark needs no fixture library.
#include "../tests/fixtures/gguf_model_writer.cpp"

#include "ggml/compute.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string load_avg() {
    double l[3] = {0, 0, 0};
    getloadavg(l, 3);
    char b[64];
    snprintf(b, sizeof b, "load %.1f %.1f %.1f", l[0], l[1], l[2]);
    return b;
}

void quiet(enum llama_log_level, const char *, void *) {}

bool file_exists(const std::string & p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Processes that spin until killed, standing in for other work on the machine.
struct busy_processes {
    std::vector<pid_t> pids;
    explicit busy_processes(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t p = fork();
            if (p == 0) {
                volatile uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (p > 0) pids.push_back(p);
        }
    }
    ~busy_processes() {
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
};

struct step_figures {
    double ms = 0;
    double rounds = 0, product_rounds = 0, outside_ms = 0, workers = 0;
};

}  // namespace

int main() {
    const unsigned hc = std::thread::hardware_concurrency();
    const int n_all = env_int("LECTERN_BENCH_THREADS", hc ? int(hc) : 4);
    const int n_few = std::min(8, n_all);
    const int n_busy = env_int("LECTERN_BENCH_BUSY", 6);
    const int n_layer = env_int("LECTERN_DECODE_LAYERS", 22);
    const int n_steps = std::max(4, env_int("LECTERN_DECODE_STEPS", 32));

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

    std::string path, tmp_dir;
    if (const char * e = getenv("LECTERN_DECODE_MODEL")) path = e;
    if (path.empty()) {
        char tmpl[] = "/tmp/lectern-rounds-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 1;
        }
        tmp_dir = tmpl;
        path = tmp_dir + "/model.gguf";
    }
    if (!file_exists(path) && !lectern_fixture::build_model(spec).write(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }

    llama_log_set(quiet, nullptr);
    llama_backend_init(false);
    llama_model_params mp = llama_model_default_params();
    llama_model * model = llama_load_model_from_file(path.c_str(), mp);
    if (!model) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = 32;
    cp.n_threads = uint32_t(n_all);
    cp.n_threads_batch = uint32_t(n_all);
    cp.seed = 1;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        return 1;
    }
    printf("model: llama q4_0, %d layers, %.0f M parameters; threads %d and %d\n", n_layer,
           double(llama_model_n_params(model)) / 1e6, n_few, n_all);

    std::mt19937 rng(3);
    std::uniform_int_distribution<int> tok(3, llama_n_vocab(model) - 1);
    llama_pos pos = 0;
    auto decode_one = [&](int threads) {
        if (pos >= 512) {
            llama_kv_cache_clear(ctx);
            pos = 0;
        }
        llama_set_n_threads(ctx, uint32_t(threads), uint32_t(threads));
        llama_token t = tok(rng);
        ggml_compute_counters c0, c1;
        ggml_compute_counters_get(&c0);
        const double t0 = now_s();
        if (llama_decode(ctx, llama_batch_get_one(&t, 1, pos++, 0)) != 0) {
            fprintf(stderr, "decode failed\n");
            exit(1);
        }
        step_figures f;
        f.ms = (now_s() - t0) * 1e3;
        ggml_compute_counters_get(&c1);
        f.rounds = double(c1.rounds - c0.rounds);
        f.product_rounds = double(c1.product_rounds - c0.product_rounds);
        f.outside_ms = double((c1.run_ns - c0.run_ns) - (c1.product_ns - c0.product_ns)) / 1e6;
        f.workers = double(ggml_compute_backoff_workers(threads));
        return f;
    };
    // Steps at each thread count in turns of four, so that both see the same state of the machine.
    auto measure = [&](const char * what) {
        std::vector<double> few, all, rounds, prod, outside_few, outside_all, workers;
        for (int i = 0; i < 8; ++i) decode_one(n_few), decode_one(n_all);
        while (int(few.size()) < n_steps) {
            for (int i = 0; i < 4; ++i) {
                const step_figures f = decode_one(n_few);
                few.push_back(f.ms);
                outside_few.push_back(f.outside_ms);
            }
            for (int i = 0; i < 4; ++i) {
                const step_figures f = decode_one(n_all);
                all.push_back(f.ms);
                rounds.push_back(f.rounds);
                prod.push_back(f.product_rounds);
                outside_all.push_back(f.outside_ms);
                workers.push_back(f.workers);
            }
        }
        printf("%s: decode step median %.2f ms at %d threads, %.2f ms at %d (ratio %.2f)   [%s]\n", what,
               median(few), n_few, median(all), n_all, median(all) / median(few), load_avg().c_str());
        printf("%s: per token %.0f rounds (%.0f of products; target <= 60); outside the product rounds %.3f ms at "
               "%d threads, %.3f ms at %d (target <= 0.5); workers used at %d threads: median %.0f\n",
               what, median(rounds), median(prod), median(outside_few), n_few, median(outside_all), n_all, n_all,
               median(workers));
        return median(all) / median(few);
    };

    // Chained rounds, fused rounds alone and the same steps unfused, in turns of four, at each
    // thread count.
    auto measure_fusion = [&](int threads) {
        constexpr int kModes = 3;  // unfused, fused, fused and chained
        std::vector<double> ms[kModes], rounds[kModes], outside[kModes];
        for (int i = 0; i < 8; ++i) decode_one(threads);
        while (int(ms[0].size()) < n_steps) {
            for (int mode = kModes - 1; mode >= 0; --mode) {
                ggml_compute_set_fusion(mode >= 1);
                ggml_compute_set_chaining(mode == 2);
                for (int i = 0; i < 4; ++i) {
                    const step_figures f = decode_one(threads);
                    ms[mode].push_back(f.ms);
                    rounds[mode].push_back(f.rounds);
                    outside[mode].push_back(f.outside_ms);
                }
            }
        }
        ggml_compute_set_fusion(true);
        ggml_compute_set_chaining(true);
        printf("fusion at %d threads: decode step median %.2f ms chained, %.2f fused, %.2f unfused (chained / unfused "
               "%.2f); per token %.0f rounds chained, %.0f fused, %.0f unfused; outside the products %.3f ms chained, "
               "%.3f fused, %.3f unfused   [%s]\n",
               threads, median(ms[2]), median(ms[1]), median(ms[0]), median(ms[2]) / median(ms[0]), median(rounds[2]),
               median(rounds[1]), median(rounds[0]), median(outside[2]), median(outside[1]), median(outside[0]),
               load_avg().c_str());
    };

    ggml_compute_set_timing(true);
    {
        std::vector<int> counts;
        const char * e = getenv("LECTERN_FUSION_THREADS");
        std::string list = e ? e : "4,8,all";
        for (size_t at = 0; at <= list.size();) {
            size_t end = list.find(',', at);
            if (end == std::string::npos) end = list.size();
            const std::string item = list.substr(at, end - at);
            const int n = item == "all" ? n_all : atoi(item.c_str());
            if (n > 0) counts.push_back(n);
            at = end + 1;
        }
        for (int n : counts) measure_fusion(n);
    }
    measure("quiet");
    if (n_busy > 0) {
        busy_processes busy(n_busy);
        char what[64];
        snprintf(what, sizeof what, "%d busy processes", n_busy);
        const double ratio = measure(what);
        printf("ratio all threads / %d threads with %d busy processes: %.2f (target <= 1.20)\n", n_few, n_busy,
               ratio);
        const bool prev = ggml_compute_set_backoff(false);
        snprintf(what, sizeof what, "%d busy, no back-off", n_busy);
        measure(what);
        ggml_compute_set_backoff(prev);
    }
    ggml_compute_set_timing(false);

    llama_free(ctx);
    llama_free_model(model);
    llama_backend_free();
    if (!tmp_dir.empty()) {
        unlink(path.c_str());
        rmdir(tmp_dir.c_str());
    }
    return 0;
}
