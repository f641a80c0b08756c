// Speed of the MPT forward pass beside the cost of its own matrix products: one token step and one
// 32-token prompt batch of a 2048-wide, 2-layer MPT with a 16000-token vocabulary (q4_0 and f16),
// and, in the same run on the same threads, one graph holding just the matrix-vector products a
// token step makes with the same loaded weights (the tied head included). The gap between the two
// figures is what the rest of the pass (norms, clamp, ALiBi attention, the memory copies) costs.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default 4)
//   LECTERN_MPT_STEPS      repeats measured on each side (default 32)
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/mpt_model_writer.h"
#include "otherarch/gpt/mpt.h"
#include "temp_folder.h"
#include "legacy_decode.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::median;
using lectern_bench::now_s;

constexpr int kCtx = 512;

bool run(const char * label, int32_t ftype, int nt, int steps) {
    lectern_fixture::mpt_spec spec;
    spec.d_model = 2048;
    spec.n_heads = 16;
    spec.n_layers = 2;
    spec.n_vocab = 16000;
    spec.max_seq_len = kCtx;
    spec.clip_qkv = 8.0f;
    spec.ftype = ftype;
    const auto fx = lectern_fixture::write_mpt_model(spec, lectern_bench::temp_folder());
    mpt_model model;
    gpt_vocab vocab;
    model.hparams.n_ctx = kCtx;
    if (!mpt_model_load(fx.path, model, vocab, 0)) {
        fprintf(stderr, "cannot load the %s model\n", label);
        return false;
    }
    lectern_bench::v3_products mm(model.tensors, nt, [](const std::string &, const ggml_v3_tensor *) { return false; });

    // The two sides take turns, so that a change in the machine's load falls on both.
    std::vector<double> step_s, mm_s, batch_s;
    std::vector<float> logits;
    size_t mem_per_token = 0;
    std::vector<int> batch(32);
    for (int i = 0; i < 32; i++) batch[size_t(i)] = (i * 7919 + 13) % spec.n_vocab;
    int pos = 0, tok = 3;
    bool ok = mpt_eval(model, nt, 0, batch, logits, false, mem_per_token, true);  // measures the cost per token
    for (int i = 0; ok && i < steps + 2; i++) {
        if (pos + 1 > kCtx) pos = 0;
        double t0 = now_s();
        ok = mpt_eval(model, nt, pos, {tok}, logits, false, mem_per_token, true);
        const double t = now_s() - t0;
        ++pos;
        tok = (tok * 7919 + 13) % spec.n_vocab;
        const double m = mm.run();
        t0 = now_s();
        ok = ok && mpt_eval(model, nt, 0, batch, logits, false, mem_per_token, true);
        const double b = now_s() - t0;
        if (i >= 2) {  // the first steps warm the caches and pools
            step_s.push_back(t);
            mm_s.push_back(m);
            batch_s.push_back(b);
        }
    }
    mpt_model_release(model);
    if (!ok) {
        fprintf(stderr, "the %s pass failed\n", label);
        return false;
    }
    const double step_ms = 1e3 * median(step_s), mm_ms = 1e3 * median(mm_s), batch_ms = 1e3 * median(batch_s);
    printf("%-5s decode %8.3f ms/token | matrix products alone %8.3f ms (%3.0f%% of the step) | "
           "32-token batch %8.3f ms (%6.1f tokens/s) | %d threads | %s\n",
           label, step_ms, mm_ms, 100.0 * mm_ms / step_ms, batch_ms, 32e3 / batch_ms, nt, load_avg().c_str());
    return true;
}

}  // namespace

int main() {
    const int nt = env_int("LECTERN_BENCH_THREADS", 4);
    const int steps = env_int("LECTERN_MPT_STEPS", 32);
    printf("MPT forward pass: 2048 wide, 16 heads, 2 layers, 16000 tokens, median of %d steps\n", steps);
    bool ok = run("q4_0", 2, nt, steps);
    ok = run("f16", 1, nt, steps) && ok;
    return ok ? 0 : 1;
}
