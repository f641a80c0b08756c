// Decode speed of the three GPT-J passes (first, second and third library) on one f16 weight set
// (1024 wide, 4 layers, 8192 tokens), beside, in the same run on the same threads, one v3 graph
// holding just the matrix-vector products a token step makes with the third era's loaded weights.
// The gap between a pass and that figure is what the rest of the pass (norms, rope, attention,
// the memory views, the graph build) costs on that generation.
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default 4)
//   LECTERN_GPTJ_STEPS     repeats measured on each side (default 32)
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/gptj_model_writer.h"
#include "otherarch/gpt/graph_compute.h"
#include "otherarch/gpt/gptj.h"
#include "temp_folder.h"
#include "legacy_decode.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;

gptj_v1_model m1;
gptj_v2_model m2;
gptj_model m3;

}  // namespace

int main() {
    const int nt = env_int("LECTERN_BENCH_THREADS", 4);
    const int steps = env_int("LECTERN_GPTJ_STEPS", 32);
    const std::string dir = lectern_bench::temp_folder();
    lectern_fixture::gptj_spec s;
    s.n_vocab = 8192;
    s.n_ctx = 256;
    s.n_embd = 1024;
    s.n_head = 16;
    s.n_layer = 4;
    s.n_rot = 32;
    s.seed = 5;
    gpt_vocab vocab;
    s.era = 101;
    s.ftype = 1;
    bool ok = legacy_gptj_model_load(lectern_fixture::write_gptj_model(s, dir).path, m1, vocab, 101) == LEGACY_LOAD_OK;
    s.era = 103;
    s.ftype = 1001;
    SetQuantsUnshuffled(true);
    ok = ok && gptj_v2_model_load(lectern_fixture::write_gptj_model(s, dir).path, m2, vocab, 0) == LEGACY_LOAD_OK;
    s.era = 104;
    m3.hparams.n_ctx = s.n_ctx;
    ok = ok && gptj_model_load(lectern_fixture::write_gptj_model(s, dir).path, m3, vocab, 0) == LEGACY_LOAD_OK;
    if (!ok) {
        fprintf(stderr, "cannot load the GPT-J models\n");
        return 1;
    }
    lectern_bench::v3_products mm(m3.tensors, nt, [](const std::string & name, const ggml_v3_tensor *) {
        return name == "transformer.wte.weight";  // a gather
    });
    printf("\nGPT-J forward pass, f16: 1024 wide, 4 layers, 8192 tokens, median of %d steps\n", steps);

    struct era {
        const char * label;
        int id;
    } eras[] = {{"v1", 101}, {"v2", 103}, {"v3", 104}};
    for (const era & e : eras) {
        std::vector<float> logits;
        size_t mem = 0;
        lectern_bench::decode_figures f;
        const bool done = lectern_bench::time_decode(
            [&](int pos, int tok) {
                return e.id == 101   ? legacy_gptj_eval(m1, nt, pos, {tok}, logits, mem, 101)
                       : e.id == 103 ? gptj_v2_eval(m2, nt, pos, {tok}, logits, mem)
                                     : gptj_eval(m3, nt, pos, {tok}, logits, mem, true);
            },
            mm, steps, s.n_ctx, 8003, f);
        if (!done) return 1;
        printf("%-3s decode %8.3f ms/token | matrix products alone (v3) %8.3f ms (%3.0f%% of the step) | %d threads | %s\n",
               e.label, f.step_ms, f.reference_ms, 100.0 * f.reference_ms / f.step_ms, nt, load_avg().c_str());
    }
    return 0;
}
