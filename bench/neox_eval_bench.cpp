// Decode speed of the GPT-NeoX passes of both library generations beside the cost of their own
// matrix products: one token step of a 1024-wide, 4-layer NeoX with a 16000-token vocabulary
// (f16 and q4_0 weights), and, in the same run on the same threads, one graph holding just the
// matrix-vector products a token step makes with the same loaded weights. The gap between the two
// figures is what the rest of the pass (norms, QKV split, rope, attention, memory) costs.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default 4)
//   LECTERN_NEOX_STEPS     repeats measured on each side (default 48)
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/neox_model_writer.h"
#include "otherarch/gpt/graph_compute.h"
#include "otherarch/gpt/neox.h"
#include "temp_folder.h"
#include "legacy_decode.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::quiet_stdout;

constexpr int kCtx = 256;

// One graph of every weight matrix times a one-column activation, per generation.
struct products_v2 : lectern_bench::v2_products {
    products_v2(const gpt_neox_v2_model & m, int nt)
        : v2_products(m.tensors, nt, [](const std::string & name, const ggml_v2_tensor *) {
              return name == "gpt_neox.embed_in.weight";  // a gather, not a product
          }) {}
};

struct products_v3 : lectern_bench::v3_products {
    products_v3(const gpt_neox_model & m, int nt)
        : v3_products(m.tensors, nt, [](const std::string & name, const ggml_v3_tensor *) {
              return name == "gpt_neox.embed_in.weight";  // a gather, not a product
          }) {}
};

template <typename Model, typename Products, typename Eval>
bool measure(const char * label, Model & model, int nt, int steps, Eval eval) {
    Products mm(model, nt);
    std::vector<float> logits;
    size_t mem_per_token = 0;
    lectern_bench::decode_figures f;
    const bool ok = lectern_bench::time_decode(
        [&](int pos, int tok) { return eval(model, nt, pos, std::vector<int>{tok}, logits, mem_per_token); }, mm, steps,
        kCtx, 15993, f);
    if (!ok) return false;
    printf("%-9s decode %8.3f ms/token | matrix products alone %8.3f ms (%3.0f%% of the step) | %d threads | %s\n",
           label, f.step_ms, f.reference_ms, 100.0 * f.reference_ms / f.step_ms, nt, load_avg().c_str());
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
