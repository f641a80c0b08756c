// Merging a LoRA adapter into a loaded second-generation llama model: a rank-16 adapter over every
// weight matrix of a 2048-wide, 2-layer model, merged in place into f16 weights and, from an f16
// base model, into q4_0 weights. Beside it, in the same run: a plain scalar loop that forms the
// same products and sums into f32 weights on one thread (the arithmetic reference).
//
// Environment:
//   LECTERN_BENCH_THREADS  threads (default 4)
//   LECTERN_BENCH_REPEATS  merges measured per case, the median is printed (default 5)
#include "fixtures/llama_v2_model_writer.h"
#include "fixtures/lora_adapter_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "timing_main.h"

namespace {

using lectern_bench::env_int;
using lectern_bench::load_avg;
using lectern_bench::median;
using lectern_bench::now_s;

constexpr int kRank = 16;

using context_ptr = std::unique_ptr<llama_v2_context, void (*)(llama_v2_context *)>;

lectern_fixture::llama_v2_fixture_spec spec_of(lectern_fixture::llama_v2_era era, uint32_t type) {
    lectern_fixture::llama_v2_fixture_spec spec;
    spec.era = era;
    spec.n_vocab = 256;
    spec.n_embd = 2048;
    spec.n_mult = 256;  // n_ff 5632
    spec.n_head = 16;
    spec.n_layer = 2;
    spec.weight_type = type;
    spec.seed = 7;
    return spec;
}

context_ptr open(const std::string & path) {
    auto params = llama_v2_context_default_params();
    params.n_ctx = 16;
    params.use_mmap = false;
    params.progress_callback = [](float, void *) {};
    return context_ptr(llama_v2_init_from_file(path.c_str(), params), llama_v2_free);
}

// The merge's messages go to standard error; the benchmark prints only its figures.
int quiet_apply(llama_v2_context * ctx, const std::string & lora, const char * base, int nt) {
    fflush(stderr);
    const int saved = dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    const int rc = llama_v2_apply_lora_from_file(ctx, lora.c_str(), base, nt);
    fflush(stderr);
    dup2(saved, 2);
    close(null);
    close(saved);
    return rc;
}

struct adapter_case {
    lectern_fixture::lora_adapter adapter;
    std::vector<std::pair<int, int>> shapes;  // (n_in, n_out) of each pair
};

adapter_case adapter_for(llama_v2_context * ctx) {
    adapter_case c;
    uint32_t seed = 1;
    for (const auto & kv : ctx->model.tensors_by_name) {
        const ggml_v2_tensor * w = kv.second;
        if (w->n_dims != 2 || kv.first.rfind("layers.", 0) != 0) continue;
        const auto p = lectern_fixture::lora_pair_for(kv.first, int(w->ne[0]), int(w->ne[1]), kRank, seed += 2);
        c.adapter.recs.push_back(p.first);
        c.adapter.recs.push_back(p.second);
        c.shapes.emplace_back(int(w->ne[0]), int(w->ne[1]));
    }
    return c;
}

// The straightforward loop: W(i, j) += s * sum_k A(k, i) B(k, j) in f32, one weight at a time.
double scalar_reference(const adapter_case & c, std::vector<float> & sink) {
    const double t0 = now_s();
    for (size_t p = 0; p < c.shapes.size(); p++) {
        const int n_in = c.shapes[p].first, n_out = c.shapes[p].second;
        const std::vector<float> & a = c.adapter.recs[2 * p].data;
        const std::vector<float> & b = c.adapter.recs[2 * p + 1].data;
        sink.assign(size_t(n_in) * size_t(n_out), 0.0f);
        for (int j = 0; j < n_out; j++) {
            for (int i = 0; i < n_in; i++) {
                float s = 0.0f;
                for (int r = 0; r < kRank; r++) s += a[size_t(i) * kRank + r] * b[size_t(j) * kRank + r];
                sink[size_t(j) * n_in + i] += 2.0f * s;
            }
        }
    }
    return now_s() - t0;
}

bool run(const char * label, lectern_fixture::llama_v2_era era, uint32_t type, bool with_base, int nt, int reps) {
    const std::string dir = lectern_bench::temp_folder();
    SetQuantsUnshuffled(era >= lectern_fixture::llama_v2_era::ggjt2);
    const std::string path = lectern_fixture::write_llama_v2_model(spec_of(era, type), dir, "m.bin");
    std::string base;
    if (with_base) base = lectern_fixture::write_llama_v2_model(spec_of(era, GGML_V2_TYPE_F16), dir, "base.bin");
    context_ptr ctx = open(path);
    if (!ctx) {
        fprintf(stderr, "cannot load the %s model\n", label);
        return false;
    }
    const adapter_case c = adapter_for(ctx.get());
    const std::string lora = dir + "/adapter.bin";
    lectern_fixture::write_bytes(lora, c.adapter.bytes());

    std::vector<float> sink;
    std::vector<double> merge_s, scalar_s;
    for (int i = 0; i < reps + 1; i++) {
        const double t0 = now_s();
        if (quiet_apply(ctx.get(), lora, with_base ? base.c_str() : nullptr, nt) != 0) {
            fprintf(stderr, "the %s merge failed\n", label);
            return false;
        }
        const double t = now_s() - t0;
        const double s = scalar_reference(c, sink);
        if (i == 0) continue;  // the first merge warms the pool and the file cache
        merge_s.push_back(t);
        scalar_s.push_back(s);
    }
    const double m = 1e3 * median(merge_s), s = 1e3 * median(scalar_s);
    printf("%-22s merge %8.2f ms | scalar loop on one thread %8.2f ms (merge %4.1fx faster) | %d threads | %s\n",
           label, m, s, s / m, nt, load_avg().c_str());
    return true;
}

}  // namespace

int main() {
    const int nt = env_int("LECTERN_BENCH_THREADS", 4);
    const int reps = env_int("LECTERN_BENCH_REPEATS", 5);
    printf("llama v2 LoRA merge: rank %d over the 14 weight matrices of a 2048-wide, 2-layer model, median of %d\n",
           kRank, reps);
    bool ok = run("f16 in place", lectern_fixture::llama_v2_era::ggjt1, GGML_V2_TYPE_F16, false, nt, reps);
    ok = run("q4_0 from an f16 base", lectern_fixture::llama_v2_era::ggjt2, GGML_V2_TYPE_Q4_0, true, nt, reps) && ok;
    return ok ? 0 : 1;
}
