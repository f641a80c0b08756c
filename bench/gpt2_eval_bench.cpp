// Decode speed of the three older GPT-2 runtimes beside the cost of their matrix products: one
// token step of a 768-wide, 4-layer GPT-2 with the 50257-token vocabulary, F16 weights on every
// era and q4_0 on the third, and, in the same run on the same threads, one graph of the third
// library holding just the matrix-vector products a token step makes with the loaded weights.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default 4)
//   LECTERN_GPT2_STEPS     repeats measured on each side (default 32)
#include "fixtures/gpt2_model_writer.h"
#include "otherarch/gpt/gpt2.h"
#include "otherarch/gpt/graph_compute.h"

#include <cstdio>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "legacy_decode.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::quiet_stdout;

lectern_fixture::gpt2_spec spec_of(lectern_fixture::gpt2_era era, int type) {
    lectern_fixture::gpt2_spec spec;
    spec.era = era;
    spec.n_vocab = 50257;
    spec.n_ctx = 256;
    spec.n_embd = 768;
    spec.n_head = 12;
    spec.n_layer = 4;
    spec.weight_type = type;
    spec.qntvr = era == lectern_fixture::gpt2_era::v3 ? 2 : 1;
    spec.seed = 7;
    return spec;
}

template <typename Step>
bool measure(const char * label, Step step, lectern_bench::v3_products & mm, int nt, int steps) {
    lectern_bench::decode_figures f;
    if (!lectern_bench::time_decode(step, mm, steps, 256, 50000, f)) return false;
    printf("%-8s decode %8.3f ms/token | v3 matrix products alone %8.3f ms (%3.0f%% of the step) | %d threads | %s\n",
           label, f.step_ms, f.reference_ms, 100.0 * f.reference_ms / f.step_ms, nt, load_avg().c_str());
    return true;
}

}  // namespace

int main() {
    using lectern_fixture::gpt2_era;
    const int nt = env_int("LECTERN_BENCH_THREADS", 4);
    const int steps = env_int("LECTERN_GPT2_STEPS", 32);
    const std::string dir = lectern_bench::temp_folder();
    printf("GPT-2 forward passes: 768 wide, 4 layers, 50257 tokens, median of %d steps\n", steps);
    gpt_vocab vocab;
    std::vector<float> logits;
    freopen("/dev/null", "w", stderr);
    bool ok = true;
    for (int type : {GGML_V3_TYPE_F16, GGML_V3_TYPE_Q4_0}) {
        gpt2_model m3;
        const std::string p3 = lectern_fixture::write_gpt2_model(spec_of(gpt2_era::v3, type), dir, "v3.bin").path;
        if (!(quiet_stdout(), gpt2_model_load(p3, m3, vocab, 203, 0))) return 1;
        lectern_bench::v3_products mm(m3.tensors, nt, [](const std::string & name, const ggml_v3_tensor *) {
            return name == "model/wte" || name == "model/wpe";  // gathers
        });
        size_t mpt = 0;
        ok = measure(type == GGML_V3_TYPE_F16 ? "v3 f16" : "v3 q4_0",
                     [&](int pos, int tok) { return gpt2_eval(m3, nt, pos, {tok}, logits, mpt, true); }, mm, nt,
                     steps) && ok;
        if (type == GGML_V3_TYPE_F16) {
            gpt2_v2_model m2;
            const std::string p2 = lectern_fixture::write_gpt2_model(spec_of(gpt2_era::v2, 1), dir, "v2.bin").path;
            SetQuantsUnshuffled(true);
            if (!(quiet_stdout(), gpt2_v2_model_load(p2, m2, vocab, 202, 0))) return 1;
            size_t mpt2 = 0;
            ok = measure("v2 f16", [&](int pos, int tok) { return gpt2_v2_eval(m2, nt, pos, {tok}, logits, mpt2, 202); },
                         mm, nt, steps) && ok;
            gpt2_release(m2);
            gpt2_v1_model m1;
            const std::string p1 = lectern_fixture::write_gpt2_model(spec_of(gpt2_era::v1, 1), dir, "v1.bin").path;
            if ((quiet_stdout(), legacy_gpt2_model_load(p1, m1, vocab, 200)) != LEGACY_LOAD_OK) return 1;
            size_t mpt1 = 0;
            ok = measure("v1 f16",
                         [&](int pos, int tok) { return legacy_gpt2_eval(m1, nt, pos, {tok}, logits, mpt1, 200); }, mm,
                         nt, steps) && ok;
            gpt2_release(m1);
        }
        gpt2_release(m3);
    }
    return ok ? 0 : 1;
}
