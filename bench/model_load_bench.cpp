// Model loading throughput (mapped and read) beside a plain sequential read of the same file.
#include "temp_folder.h"
#include "llama.h"

// The seeded model writer of the tests; compiled in here so the benchmark needs no fixture library.
#include "../tests/fixtures/gguf_model_writer.cpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string & model_path() {
    static const std::string path = [] {
        const std::string dir = lectern_bench::temp_folder();
        lectern_fixture::model_spec s;
        s.arch = "llama";
        s.n_embd = 512;
        s.n_head = 8;
        s.n_ff = 1024;
        s.n_layer = 4;
        return lectern_fixture::write_model(s, dir);
    }();
    return path;
}

size_t file_size(const std::string & path) {
    FILE * f = fopen(path.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    size_t n = (size_t) ftell(f);
    fclose(f);
    return n;
}

void quiet(enum llama_log_level, const char *, void *) {}

void BM_plain_read(benchmark::State & state) {
    const std::string & path = model_path();
    std::vector<char> buf(file_size(path));
    for (auto _ : state) {
        FILE * f = fopen(path.c_str(), "rb");
        size_t n = fread(buf.data(), 1, buf.size(), f);
        fclose(f);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) buf.size());
}

void BM_model_load(benchmark::State & state) {
    const std::string & path = model_path();
    llama_log_set(quiet, nullptr);
    llama_model_params p = llama_model_default_params();
    p.use_mmap = state.range(0) != 0;
    p.progress_callback = [](float, void *) { return true; };
    for (auto _ : state) {
        llama_model * m = llama_load_model_from_file(path.c_str(), p);
        if (m == nullptr) {
            state.SkipWithError("load failed");
            break;
        }
        // Touch the weights so a mapped load pays for its pages like a read does.
        uint64_t sum = 0;
        for (struct ggml_tensor * t = llama_get_model_tensor(m, "token_embd.weight"); t != nullptr; t = nullptr) {
            sum += ((const uint8_t *) t->data)[0];
        }
        benchmark::DoNotOptimize(sum);
        llama_free_model(m);
    }
    llama_log_set(nullptr, nullptr);
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) file_size(path));
}

}  // namespace

BENCHMARK(BM_plain_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_model_load)->Arg(0)->Arg(1)->ArgNames({"mmap"})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
