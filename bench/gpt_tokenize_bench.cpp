// The legacy word tokenizer on a 64 KB English-like prompt over a 20k synthetic vocabulary.
// Beside it runs a plain reference in the same process: GPT-2's pattern under the standard
// library's regular-expression engine, then the same greedy cover with every tail tried. Both
// report bytes per second.
#include "otherarch/llama-util/gpt_vocab.h"

#include <benchmark/benchmark.h>

#include <random>
#include <regex>

namespace {

// Builds a fixed vocabulary and prompt from one seeded generator, then times two ways of cutting
// that prompt into token ids. Both benchmarks reach the shared data through data(), which builds
// it on first use, before either timed loop. The first 256 entries cover each single byte, so no
// part of a word can lack a token. The reference benchmark first compares both id lists and stops
// with an error if they differ, so its speed is reported only for equal output.
struct fixture {
    gpt_vocab vocab;
    std::string text;
    fixture() {
        std::mt19937 rng(42);
        const std::string letters = "etaoinshrdlucmfwypvbgkjqxz";
        for (int b = 0; b < 256; b++) vocab.token_to_id[std::string(1, char(b))] = b;
        while (vocab.token_to_id.size() < 20000) {
            std::string t = rng() % 2 ? " " : "";
            const int len = 1 + int(rng() % 7);
            for (int k = 0; k < len; k++) t += letters[rng() % 8 + (rng() % 3 == 0 ? 8 : 0)];
            // A repeated string leaves the map and its size unchanged, so ids stay dense, from 0
            // to 19999.
            vocab.token_to_id.emplace(t, int32_t(vocab.token_to_id.size()));
        }
        while (text.size() < 65536) {
            const int len = 1 + int(rng() % 9);
            for (int k = 0; k < len; k++) text += letters[rng() % letters.size()];
            text += rng() % 12 == 0 ? ", " : rng() % 20 == 0 ? "'s " : " ";
            if (rng() % 40 == 0) text += "1984. ";
        }
    }
};

const fixture & data() {
    static const fixture f;
    return f;
}

std::vector<int32_t> reference_tokenize(const gpt_vocab & vocab, const std::string & text) {
    // A run of blanks gives up its last one to the word after it: "a  b" splits into "a", " " and
    // " b".
    static const std::regex re(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
    std::vector<int32_t> ids;
    std::string rest = text;
    std::smatch m;
    while (std::regex_search(rest, m, re)) {
        const std::string word = m.str(0);
        for (size_t i = 0; i < word.size();) {
            size_t len = word.size() - i;
            // Longest tail first: if " the" is unknown but " th" is a token, its id is pushed and
            // the next round starts at "e".
            for (; len > 0; len--) {
                const auto it = vocab.token_to_id.find(word.substr(i, len));
                if (it != vocab.token_to_id.end()) {
                    ids.push_back(it->second);
                    break;
                }
            }
            i += len ? len : 1;
        }
        // m points into rest, so the suffix is turned into a new string before rest is replaced.
        rest = m.suffix();
    }
    return ids;
}

void BM_gpt_tokenize(benchmark::State & state) {
    const fixture & f = data();
    for (auto _ : state) benchmark::DoNotOptimize(gpt_tokenize(f.vocab, f.text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}

void BM_reference_regex_tokenize(benchmark::State & state) {
    const fixture & f = data();
    if (reference_tokenize(f.vocab, f.text) != gpt_tokenize(f.vocab, f.text)) {
        state.SkipWithError("the tokenizer and the reference disagree");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(reference_tokenize(f.vocab, f.text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}

}  // namespace

BENCHMARK(BM_gpt_tokenize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reference_regex_tokenize)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
