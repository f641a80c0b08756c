// Decode speed of the second-generation llama runtime beside the cost of its own matrix products:
// one token step of a 2048-wide, 4-layer llama with a 32000-token vocabulary (q4_0 in a GGJT 2
// file and f16 in a GGJT 1 file), and, in the same run on the same threads, one graph holding just
// the matrix-vector products a token step makes with the same loaded weights. The gap between the
// two figures is what the rest of the pass (norms, rope, attention, the cache) costs.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default 4)
//   LECTERN_V2_STEPS       repeats measured on each side (default 64)
#include "fixtures/llama_v2_model_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "legacy_decode.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;

constexpr int kCtx = 256;

bool run(const char * label, lectern_fixture::llama_v2_era era, uint32_t type, int nt, int steps) {
    lectern_fixture::llama_v2_fixture_spec spec;
    spec.era = era;
    spec.n_vocab = 32000;
    spec.n_embd = 2048;
    spec.n_mult = 256;  // n_ff 5632
    spec.n_head = 16;
    spec.n_layer = 4;
    spec.weight_type = type;
    spec.seed = 7;
    const std::string path = lectern_fixture::write_llama_v2_model(spec, lectern_bench::temp_folder(), "m.bin");
    SetQuantsUnshuffled(era >= lectern_fixture::llama_v2_era::ggjt2);
    auto params = llama_v2_context_default_params();
    params.n_ctx = kCtx;
    params.seed = 1;
    params.progress_callback = [](float, void *) {};
    std::unique_ptr<llama_v2_context, void (*)(llama_v2_context *)> ctx(llama_v2_init_from_file(path.c_str(), params),
                                                                        llama_v2_free);
    if (!ctx) {
        fprintf(stderr, "cannot load the %s model\n", label);
        return false;
    }
    lectern_bench::v2_products mm(ctx->model.tensors_by_name, nt, [](const std::string & name, const ggml_v2_tensor *) {
        return name == "tok_embeddings.weight";  // a gather, not a product
    });

    // The two sides take turns, so that a change in the machine's load falls on both.
    lectern_bench::decode_figures f;
    const bool ok = lectern_bench::time_decode(
        [&](int pos, int tok) {
            const llama_v2_token t = tok;
            return llama_v2_eval(ctx.get(), &t, 1, pos, nt) == 0;
        },
        mm, steps, kCtx, 31993, f);
    if (!ok) return false;
    printf("%-5s decode %8.3f ms/token | matrix products alone %8.3f ms (%3.0f%% of the step) | %d threads | %s\n",
           label, f.step_ms, f.reference_ms, 100.0 * f.reference_ms / f.step_ms, nt, load_avg().c_str());
    return true;
}

}  // namespace

int main() {
    const int nt = env_int("LECTERN_BENCH_THREADS", 4);
    const int steps = env_int("LECTERN_V2_STEPS", 64);
    printf("llama v2 forward pass: 2048 wide, 4 layers, 32000 tokens, median of %d steps\n", steps);
    bool ok = run("q4_0", lectern_fixture::llama_v2_era::ggjt2, GGML_V2_TYPE_Q4_0, nt, steps);
    ok = run("f16", lectern_fixture::llama_v2_era::ggjt1, GGML_V2_TYPE_F16, nt, steps) && ok;
    return ok ? 0 : 1;
}
