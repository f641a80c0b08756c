// Decode speed of the GPT-NeoX passes of both library generations beside the cost of their own
// matrix products: one token step of a 1024-wide, 4-layer NeoX with a 16000-token vocabulary
// (f16 and q4_0 weights), and, in the same run on the same threads, one graph holding just the
// matrix-vector products a token step makes with the same loaded weights. The gap between the two
// figures is what the rest of the pass (norms, QKV split, rope, attention, memory) costs.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default 4)
//   LECTERN_NEOX_STEPS     repeats measured on each side (default 48)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/neox_model_writer.h"
#include "otherarch/gpt/graph_compute.h"
#include "otherarch/gpt/neox.h"
#include "temp_folder.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::median;
using lectern_bench::now_s;

constexpr int kCtx = 256;

// The loaders' progress lines would bury the figures: standard output goes to /dev/null meanwhile.
struct quiet_stdout {
    int saved = -1;
    quiet_stdout() {
        fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    void restore() {
        if (saved < 0) return;
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        saved = -1;
    }
    ~quiet_stdout() { restore(); }
};

// One graph of every weight matrix times a one-column activation, per generation.
struct products_v2 {
    std::vector<uint8_t> pool = std::vector<uint8_t>(64u << 20);
    ggml_v2_context * ctx = nullptr;
    ggml_v2_cgraph gf{};
    products_v2(const gpt_neox_v2_model & m, int nt) {
        ctx = ggml_v2_init({pool.size(), pool.data(), false});
        for (const auto & t : m.tensors) {
            ggml_v2_tensor * w = t.second;
            if (w->n_dims != 2 || t.first == "gpt_neox.embed_in.weight") continue;  // a gather, not a product
            ggml_v2_tensor * x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, w->ne[0]);
            ggml_v2_set_f32(x, 0.01f);
            ggml_v2_build_forward_expand(&gf, ggml_v2_mul_mat(ctx, w, x));
        }
        gf.n_threads = nt;
    }
    double run() {
        const double t0 = now_s();
        ggml_v2_graph_compute(ctx, &gf);
        return now_s() - t0;
    }
    ~products_v2() { ggml_v2_free(ctx); }
};

struct products_v3 {
    std::vector<uint8_t> pool = std::vector<uint8_t>(64u << 20);
    ggml_v3_context * ctx = nullptr;
    ggml_v3_cgraph * gf = nullptr;
    int nt;
    products_v3(const gpt_neox_model & m, int threads) : nt(threads) {
        ctx = ggml_v3_init({pool.size(), pool.data(), false});
        gf = ggml_v3_new_graph(ctx);
        for (const auto & t : m.tensors) {
            ggml_v3_tensor * w = t.second;
            if (w->ne[1] == 1 || t.first == "gpt_neox.embed_in.weight") continue;
            ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, w->ne[0]);
            ggml_v3_set_f32(x, 0.01f);
            ggml_v3_build_forward_expand(gf, ggml_v3_mul_mat(ctx, w, x));
        }
    }
    double run() {
        const double t0 = now_s();
        qmth_graph_compute_helper(gf, nt);
        return now_s() - t0;
    }
    ~products_v3() { ggml_v3_free(ctx); }
};

template <typename Model, typename Products, typename Eval>
bool measure(const char * label, Model & model, int nt, int steps, Eval eval) {
    Products mm(model, nt);
    std::vector<double> step_s, mm_s;
    std::vector<float> logits;
    size_t mem_per_token = 0;
    int pos = 0, tok = 3;
    for (int i = 0; i < steps + 2; i++) {
        if (pos + 1 > kCtx) pos = 0;
        const double t0 = now_s();
        if (!eval(model, nt, pos, std::vector<int>{tok}, logits, mem_per_token)) return false;
        const double t = now_s() - t0;
        ++pos;
        tok = (tok * 7919 + 13) % 15990 + 3;
        const double m = mm.run();
        if (i >= 2) {  // the first steps warm the caches and pools
            step_s.push_back(t);
            mm_s.push_back(m);
        }
    }
    const double step_ms = 1e3 * median(step_s), mm_ms = 1e3 * median(mm_s);
    printf("%-9s decode %8.3f ms/token | matrix products alone %8.3f ms (%3.0f%% of the step) | %d threads | %s\n",
           label, step_ms, mm_ms, 100.0 * mm_ms / step_ms, nt, load_avg().c_str());
    return true;
}

bool run(const char * label, int format, int32_t ftype, int nt, int steps) {
    lectern_fixture::neox_fixture_spec spec;
    spec.format = format;
    spec.ftype = ftype;
    spec.n_vocab = 16000;
    spec.n_ctx = kCtx;
    spec.n_embd = 1024;
    spec.n_head = 16;
    spec.n_layer = 4;
    spec.seed = 7;
    const std::string path =
        lectern_fixture::write_neox_model(spec, lectern_bench::temp_folder(), "neox.bin").path;
    gpt_vocab vocab;
    quiet_stdout quiet;
    bool ok = false;
    if (format >= 405) {
        static gpt_neox_model m;
        m.hparams.n_ctx = kCtx;
        ok = gpt_neox_model_load(path, m, vocab, format, 0) == LEGACY_LOAD_OK;
        quiet.restore();
        if (ok) {
            ok = measure<gpt_neox_model, products_v3>(label, m, nt, steps,
                                                      [](const gpt_neox_model & md, int t, int p, const std::vector<int> & x,
                                                         std::vector<float> & l, size_t & mpt) {
                                                          return gpt_neox_eval(md, t, p, x, l, mpt, true);
                                                      });
        }
        if (m.ctx) ggml_v3_free(m.ctx);
        m.ctx = nullptr;
    } else {
        SetQuantsUnshuffled(format == 403 || format == 404);
        static gpt_neox_v2_model m;
        ok = gpt_neox_v2_model_load(path, m, vocab, format) == LEGACY_LOAD_OK;
        quiet.restore();
        if (ok) ok = measure<gpt_neox_v2_model, products_v2>(label, m, nt, steps, gpt_neox_v2_eval);
        if (m.ctx) ggml_v2_free(m.ctx);
        m.ctx = nullptr;
    }
    if (!ok) fprintf(stderr, "the %s model did not load or evaluate\n", label);
    return ok;
}

}  // namespace

int main() {
    const int nt = env_int("LECTERN_BENCH_THREADS", 4);
    const int steps = env_int("LECTERN_NEOX_STEPS", 48);
    printf("GPT-NeoX forward passes: 1024 wide, 4 layers, 16000 tokens, median of %d steps\n", steps);
    fflush(stdout);
    bool ok = run("v2 f16", 404, 1001, nt, steps);
    ok = run("v2 q4_0", 403, 1002, nt, steps) && ok;
    ok = run("v3 f16", 406, 2001, nt, steps) && ok;
    ok = run("v3 q4_0", 405, 2002, nt, steps) && ok;
    return ok ? 0 : 1;
}
