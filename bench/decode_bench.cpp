// One-token decode steps of several architectures over 8-bit weights, reported as weight bytes
// streamed per second, beside a plain streaming read of the same number of bytes.
#include "temp_folder.h"
#include "llama.h"

// The seeded model writer of the tests; compiled in here so the benchmark needs no fixture library.
#include "../tests/fixtures/gguf_model_writer.cpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char * const kArchs[] = {"llama", "falcon", "gpt2", "bloom", "stablelm", "qwen2", "phi2", "plamo"};

void quiet(enum llama_log_level, const char *, void *) {}

int bench_threads() { return int(std::max(1u, std::min(8u, std::thread::hardware_concurrency() / 2))); }

struct Model {
    llama_model * model = nullptr;
    llama_context * ctx = nullptr;
    size_t weight_bytes = 0;
};

Model & model_for(const std::string & arch) {
    static std::map<std::string, Model> models;
    auto it = models.find(arch);
    if (it != models.end()) return it->second;
    const std::string dir = lectern_bench::temp_folder();
    lectern_fixture::model_spec s;
    s.arch = arch;
    s.n_embd = 512;
    s.n_head = 8;
    s.n_ff = 1536;
    s.n_layer = 8;
    s.n_ctx_train = 512;
    s.weight_type = lectern_fixture::FT_Q8_0;
    const std::string path = lectern_fixture::write_model(s, dir);
    llama_log_set(quiet, nullptr);
    Model m;
    m.model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 256;
    cp.n_batch = 64;
    cp.n_threads = uint32_t(bench_threads());
    cp.n_threads_batch = uint32_t(bench_threads());
    m.ctx = llama_new_context_with_model(m.model, cp);
    m.weight_bytes = size_t(llama_model_size(m.model));
    // A short prompt so the step attends to something.
    std::vector<llama_token> prompt;
    for (int i = 0; i < 32; ++i) prompt.push_back(llama_token((i * 37 + 5) % llama_n_vocab(m.model)));
    llama_decode(m.ctx, llama_batch_get_one(prompt.data(), 32, 0, 0));
    return models.emplace(arch, m).first->second;
}

void BM_stream_read(benchmark::State & state) {
    const size_t bytes = model_for("llama").weight_bytes;
    std::vector<uint64_t> buf(bytes / sizeof(uint64_t), 1);
    for (auto _ : state) {
        uint64_t s = 0;
        for (uint64_t v : buf) s += v;
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_decode_token(benchmark::State & state) {
    const char * arch = kArchs[state.range(0)];
    Model & m = model_for(arch);
    state.SetLabel(arch);
    llama_token tok = 7;
    for (auto _ : state) {
        // Decode at the same position each time, so every step sees the same cache.
        llama_kv_cache_seq_rm(m.ctx, 0, 32, -1);
        if (llama_decode(m.ctx, llama_batch_get_one(&tok, 1, 32, 0)) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.weight_bytes));
    state.counters["tok/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_stream_read)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_decode_token)->DenseRange(0, int(sizeof(kArchs) / sizeof(kArchs[0])) - 1)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
