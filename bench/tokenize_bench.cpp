// Tokenizing a 1 MB text with the real Llama 2 and GPT-2 vocabularies, beside a plain pass over
// the same bytes (decoding UTF-8 into code points) as the reference.
#include "../tests/llama/real_vocab_util.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

namespace {

// Measures tokenizer throughput on one generated text, with a plain UTF-8 decode of that text as
// the yardstick. The vocabularies are read from a folder outside the project; this lookup returns
// an empty string when a file is absent, and the benchmark then reports an error and skips its
// loop. A loaded vocabulary stays in a static pointer, so repeated calls of a benchmark do not
// load it again. The two GPT-2 runs go through the same function and differ only in a global
// switch.
std::string shared(const std::string & rel) {
    // the shared folder sits beside the project: <project>/bench/this-file -> <project>/../shared
    std::string here = __FILE__;
    here = here.substr(0, here.rfind('/'));
    const std::string path = here + "/../../shared/" + rel;
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? path : std::string();
}

// 1 MB of text with many distinct words (seeded syllable words, numbers, punctuation, accents,
// CJK and emoji), so that repeated words do not make the measure look better than it is.
const std::string & text_1mb() {
    static const std::string text = [] {
        // The literal before the last line is split in two because a hex escape takes in all hex
        // digits that follow, and b is one.
        static const char * syllables[] = {
            "ka", "lo", "mi", "ther", "an", "ing", "st", "re", "pa", "qu", "en", "ly", "com", "pro", "ti",
            "on", "ver", "sa", "du", "ble", "gr", "ow", "th", "is", "caf\xc3\xa9", "na\xc3\xaf", "\xc3\xbc" "b",
            "\xe4\xb8\xad", "\xe6\x96\x87", "\xd0\xbc\xd0\xb8\xd1\x80"};
        // The single space fills 5 of the 16 entries, which makes it the most frequent separator.
        static const char * seps[] = {" ", " ", " ", " ", " ", ", ", ". ", "\n", "  ", "\t", "! ",
                                      " (", ") ", " \xf0\x9f\x98\x80 ", "'s ", " -- "};
        uint64_t state = 0x9E3779B97F4A7C15ull;
        // A xorshift step, reduced to a value from 0 to n - 1. The state must start nonzero, since
        // zero would map to itself forever, and n must not be 0.
        const auto next = [&state](uint32_t n) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return static_cast<uint32_t>(state % n);
        };
        std::string t;
        // The size is checked only between whole words, so the text can run a little past 1 MiB
        // but does not end inside a UTF-8 sequence.
        while (t.size() < (1u << 20)) {
            // About one word in ten is a number of up to five digits; the others join one to four
            // syllables.
            if (next(10) == 0) {
                t += std::to_string(next(100000));
            } else {
                const uint32_t n = 1 + next(4);
                for (uint32_t i = 0; i < n; ++i) {
                    t += syllables[next(sizeof(syllables) / sizeof(syllables[0]))];
                }
            }
            t += seps[next(sizeof(seps) / sizeof(seps[0]))];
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
    // Loading happens here, ahead of the timed loop in run_tokenize, so it does not count towards
    // the figure.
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
    // The switch is global, so it is put back for the benchmarks that run later.
    use_old_bpe_tokenizer = false;
}

}  // namespace

BENCHMARK(BM_reference_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tokenize_spm_llama2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tokenize_bpe_gpt2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tokenize_bpe_old_gpt2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
