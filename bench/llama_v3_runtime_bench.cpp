// Decode and prompt speed of the legacy llama runtime on a GGJT v3 file beside the GGUF runtime on
// its twin (the same tensor bytes), same threads, same run: a 110 M llama (768 wide, 12 layers,
// 32000-token vocabulary) in f32, q8_0 and q4_0, and weights far larger than the caches, a
// 2048-wide llama in q4_0 (8 layers) and f16 (4 layers).
//
// Decode: single-token steps after a 16-token prompt, the two runtimes taking turns step by step,
// the median step of each; prompt: 128 tokens from an empty cache, the median of several.
//
// A timing main rather than Google Benchmark fixtures: every figure is a median of repeats taken
// in one process, printed next to its reference and the load average at the time.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default 4)
//   LECTERN_V3_STEPS       decode steps measured on each side (default 256)
//   LECTERN_V3_PROMPTS     prompts measured on each side (default 3)
//   LECTERN_V3_MODELS      "110m", "2048" or "all" (default all)
#include "llama.h"
#include "llama_v3.h"

#include "fixtures/ggjt_model_writer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::median;
using lectern_bench::now_s;

void quiet(enum llama_log_level, const char *, void *) {}
void quiet_v3(llama_v3_log_level, const char *, void *) {}

constexpr int kCtx = 512;
constexpr int kPrompt = 128;
constexpr int kLead = 16;

struct gguf_side {
    llama_model * model = nullptr;
    llama_context * ctx = nullptr;
    int pos = 0;
    bool open(const std::string & path, int nt) {
        llama_model_params mp = llama_model_default_params();
        model = llama_load_model_from_file(path.c_str(), mp);
        if (!model) return false;
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = kCtx;
        cp.n_batch = 512;
        cp.n_threads = cp.n_threads_batch = uint32_t(nt);
        cp.seed = 1;
        ctx = llama_new_context_with_model(model, cp);
        return ctx != nullptr;
    }
    // Seconds for n tokens from the current position; the cache restarts when it would overflow.
    double eval(std::vector<llama_token> toks) {
        if (pos + (int) toks.size() > kCtx) restart();
        const double t0 = now_s();
        if (llama_decode(ctx, llama_batch_get_one(toks.data(), (int) toks.size(), pos, 0)) != 0) exit(1);
        pos += (int) toks.size();
        return now_s() - t0;
    }
    void restart() {
        llama_kv_cache_clear(ctx);
        pos = 0;
    }
    ~gguf_side() {
        if (ctx) llama_free(ctx);
        if (model) llama_free_model(model);
    }
};

struct v3_side {
    llama_v3_context * ctx = nullptr;
    int nt = 1;
    int pos = 0;
    bool open(const std::string & path, int n_threads) {
        nt = n_threads;
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = kCtx;
        p.n_batch = 512;
        p.seed = 1;
        ctx = llama_v3_init_from_file(path.c_str(), p);
        return ctx != nullptr;
    }
    double eval(const std::vector<llama_token> & toks) {
        if (pos + (int) toks.size() > kCtx) restart();
        const double t0 = now_s();
        if (llama_v3_eval(ctx, toks.data(), (int) toks.size(), pos, nt) != 0) exit(1);
        pos += (int) toks.size();
        return now_s() - t0;
    }
    void restart() { pos = 0; }
    ~v3_side() {
        if (ctx) llama_v3_free(ctx);
    }
};

struct files {
    std::string dir, ggjt, gguf;
    bool write(const lectern_fixture::ggjt_spec & spec) {
        char tmpl[] = "/tmp/lectern-bench-v3-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        ggjt = lectern_fixture::write_ggjt_model(spec, dir);
        gguf = lectern_fixture::write_ggjt_twin(spec, dir);
        return !ggjt.empty() && !gguf.empty();
    }
    ~files() {
        if (!ggjt.empty()) unlink(ggjt.c_str());
        if (!gguf.empty()) unlink(gguf.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

bool run(const char * label, uint32_t type, uint32_t n_embd, uint32_t n_layer, int nt, int n_steps, int n_prompts) {
    lectern_fixture::ggjt_spec spec;
    spec.model.n_embd = n_embd;
    spec.model.n_head = n_embd / 128 > 12 ? n_embd / 128 : 12;
    spec.model.n_layer = n_layer;
    spec.model.n_vocab = 32000;
    spec.model.n_ctx_train = 2048;
    spec.model.weight_type = type;
    spec.model.seed = 7;
    spec.n_mult = 256;  // n_ff 5632 at 2048 wide, 2048 at 768
    files f;
    if (!f.write(spec)) {
        fprintf(stderr, "cannot write the %s model files\n", label);
        return false;
    }
    gguf_side g;
    v3_side v;
    if (!g.open(f.gguf, nt) || !v.open(f.ggjt, nt)) {
        fprintf(stderr, "cannot load the %s models\n", label);
        return false;
    }
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> tok(3, 31999);
    auto tokens = [&](int n) {
        std::vector<llama_token> t((size_t) n);
        for (auto & x : t) x = tok(rng);
        return t;
    };

    // Decode: both sides start from the same lead-in.
    const std::vector<llama_token> lead = tokens(kLead);
    g.eval(lead);
    v.eval(lead);
    std::vector<double> t_g, t_v;
    for (int w = 0; w < 4; ++w) {
        const std::vector<llama_token> one = tokens(1);
        g.eval(one);
        v.eval(one);
    }
    // One step each in turn, the first of the pair alternating, so both see the same machine.
    for (int i = 0; i < n_steps; ++i) {
        const std::vector<llama_token> one = tokens(1);
        if (i % 2 == 0) {
            t_g.push_back(g.eval(one));
            t_v.push_back(v.eval(one));
        } else {
            t_v.push_back(v.eval(one));
            t_g.push_back(g.eval(one));
        }
    }
    const double dg = median(t_g), dv = median(t_v);
    printf("%s decode: GGJT v3 %.2f tokens/s, GGUF %.2f tokens/s, ratio %.3f (target >= 0.95)   [%s]\n", label,
           1.0 / dv, 1.0 / dg, dg / dv, load_avg().c_str());

    // Prompt: 128 tokens from an empty cache.
    std::vector<double> p_g, p_v;
    for (int r = 0; r < n_prompts + 1; ++r) {
        const std::vector<llama_token> prompt = tokens(kPrompt);
        g.restart();
        v.restart();
        const double a = g.eval(prompt);
        const double b = v.eval(prompt);
        if (r == 0) continue;  // warm-up
        p_g.push_back(a);
        p_v.push_back(b);
    }
    const double pg = median(p_g), pv = median(p_v);
    printf("%s prompt of %d: GGJT v3 %.1f tokens/s, GGUF %.1f tokens/s, ratio %.3f (target >= 0.95)   [%s]\n",
           label, kPrompt,
           kPrompt / pv, kPrompt / pg, pg / pv, load_avg().c_str());
    return true;
}

}  // namespace

int main() {
    const int nt = env_int("LECTERN_BENCH_THREADS", 4);
    const int n_steps = env_int("LECTERN_V3_STEPS", 256);
    const int n_prompts = env_int("LECTERN_V3_PROMPTS", 3);
    llama_log_set(quiet, nullptr);
    llama_v3_log_set(quiet_v3, nullptr);
    llama_backend_init(false);
    llama_v3_backend_init(false);
    const char * which = getenv("LECTERN_V3_MODELS");
    const std::string models = which && *which ? which : "all";
    printf("threads: %d\n", nt);
    bool ok = true;
    if (models == "all" || models == "110m") {
        ok = run("110M f32", lectern_fixture::FT_F32, 768, 12, nt, n_steps, n_prompts) && ok;
        ok = run("110M q8_0", lectern_fixture::FT_Q8_0, 768, 12, nt, n_steps, n_prompts) && ok;
        ok = run("110M q4_0", lectern_fixture::FT_Q4_0, 768, 12, nt, n_steps, n_prompts) && ok;
    }
    if (models == "all" || models == "2048") {
        ok = run("2048-wide q4_0", lectern_fixture::FT_Q4_0, 2048, 8, nt, n_steps, n_prompts) && ok;
        ok = run("2048-wide f16", lectern_fixture::FT_F16, 2048, 4, nt, n_steps, n_prompts) && ok;
    }
    llama_backend_free();
    return ok ? 0 : 1;
}
