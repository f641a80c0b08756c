// Tokenizing a 1 MB text with the real Llama 2 and GPT-2 vocabularies, beside a plain pass over
// the same bytes (decoding UTF-8 into code points) as the reference.
#include "../tests/llama/real_vocab_util.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

namespace {

std::string shared(const std::string & rel) {
    // the shared folder sits beside the project: <project>/bench/this-file -> <project>/../shared
    std::string here = __FILE__;
    here = here.substr(0, here.rfind('/'));
    const std::string path = here + "/../../shared/" + rel;
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? path : std::string();
}

const std::string & text_1mb() {
    static const std::string text = [] {
        const std::string para =
            "Once upon a time, in a small village by the sea, there lived a girl named Lily. "
            "She loved to play outside\tin the park with her 3 friends: Tom, Mia and Ben!\n"
            "Caf\xc3\xa9 na\xc3\xafve \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 it's 3.14159 -- (really) \"quoted\"\n\n";
        std::string t;
        while (t.size() < (1u << 20)) {
            t += para;
        }
        return t;
    }();
    return text;
}

void BM_reference_decode(benchmark::State & state) {
    const std::string & text = text_1mb();
    for (auto _ : state) {
        benchmark::DoNotOptimize(utf8_to_codepoints(text).size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void run_tokenize(benchmark::State & state, const llama_vocab * v) {
    const std::string & text = text_1mb();
    size_t n = 0;
    for (auto _ : state) {
        n = llama_tokenize_text(*v, text, true, true).size();
        benchmark::DoNotOptimize(n);
    }
    state.counters["tokens"] = static_cast<double>(n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_tokenize_spm_llama2(benchmark::State & state) {
    static llama_vocab * v = nullptr;
    const std::string path = shared("vocab/llama2-tokenizer.model");
    if (path.empty()) {
        state.SkipWithError("no ../shared/vocab/llama2-tokenizer.model");
        return;
    }
    if (!v) {
        v = new llama_vocab();
        vocab_test::load_spm_model(path, *v);
    }
    run_tokenize(state, v);
}

void BM_tokenize_bpe_gpt2(benchmark::State & state) {
    static llama_vocab * v = nullptr;
    const std::string enc = shared("vocab/gpt2-encoder.json");
    const std::string bpe = shared("vocab/gpt2-vocab.bpe");
    if (enc.empty() || bpe.empty()) {
        state.SkipWithError("no ../shared/vocab/gpt2-encoder.json / gpt2-vocab.bpe");
        return;
    }
    if (!v) {
        v = new llama_vocab();
        vocab_test::load_gpt2(enc, bpe, *v);
    }
    run_tokenize(state, v);
}

void BM_tokenize_bpe_old_gpt2(benchmark::State & state) {
    use_old_bpe_tokenizer = true;
    BM_tokenize_bpe_gpt2(state);
    use_old_bpe_tokenizer = false;
}

}  // namespace

BENCHMARK(BM_reference_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tokenize_spm_llama2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tokenize_bpe_gpt2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tokenize_bpe_old_gpt2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
