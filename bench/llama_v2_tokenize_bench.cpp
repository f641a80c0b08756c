// The llama v2 runtime's merge tokenizer and legacy search over a seeded 8,000-piece vocabulary
// and 64 KB of text, and its top-p plus draw over a whole 32,000-entry candidate list; beside
// each a plain reference measured in the same run (a UTF-8 decode over the same bytes, a full
// std::sort of the same candidates).
#include "otherarch/llama_v2/llama_v2-impl.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Both the vocabulary and the text are drawn from these, so the text is full of strings that occur
// as pieces. The last two bring in a two-byte and a three-byte UTF-8 sequence.
const char * const syllables[] = {"ka", "lo", "mi", "ther", "an", "ing", "st", "re", "pa", "qu", "en", "ly",
                                  "com", "pro", "ti", "on", "ver", "sa", "du", "ble", " ", ", ", ". ", "\n",
                                  "caf\xc3\xa9", "\xe4\xb8\xad"};
constexpr size_t n_syllables = sizeof(syllables) / sizeof(syllables[0]);

// Built on first use and then shared. An id is the piece's index in id_to_token, and the fixed
// seed gives the same vocabulary in every run.
const llama_v2_vocab & vocab() {
    static const llama_v2_vocab v = [] {
        llama_v2_vocab out;
        std::mt19937 rng(5);
        auto add = [&out](const std::string & t, float score) {
            // A repeated piece is dropped and keeps its first id and score; adding it again would
            // leave two ids for one string and break the match between the two maps.
            if (out.token_to_id.count(t)) return;
            out.token_to_id[t] = int32_t(out.id_to_token.size());
            out.id_to_token.push_back({t, score});
        };
        add("<unk>", 0);
        add("<s>", 0);
        add("</s>", 0);
        // The three special pieces hold ids 0 to 2, so byte b gets id b + 3: 'A' (65) is 68. The
        // score of -1000 is below that of any random piece.
        for (int b = 0; b < 256; ++b) add(std::string(1, char(b)), -1000.0f);
        // Counts pieces kept, not draws, since duplicates add nothing. One to three of 26
        // syllables allow up to 18,278 combinations, ample for 8000.
        while (out.id_to_token.size() < 8000) {
            std::string t;
            const int n = 1 + int(rng() % 3);
            for (int i = 0; i < n; ++i) t += syllables[rng() % n_syllables];
            // Scores run from 0 down to -99.99 in hundredths: a draw of 1234 gives -12.34.
            add(t, -float(rng() % 10000) / 100.0f);
        }
        return out;
    }();
    return v;
}

// Whole syllables are appended until 65536 bytes are reached, so the text may run up to 4 bytes
// over but does not end inside a UTF-8 sequence.
const std::string & text() {
    static const std::string t = [] {
        std::mt19937 rng(9);
        std::string s;
        while (s.size() < (1u << 16)) s += syllables[rng() % n_syllables];
        return s;
    }();
    return t;
}

void BM_reference_utf8_decode(benchmark::State & state) {
    const std::string & s = text();
    for (auto _ : state) {
        uint32_t acc = 0;
        for (size_t i = 0; i < s.size();) {
            const uint8_t c = uint8_t(s[i]);
            // The lead byte alone decides the length; nothing is validated, which suits text that
            // is known to be well formed.
            const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            uint32_t cp = c;
            for (size_t j = 1; j < n && i + j < s.size(); ++j) cp = (cp << 6) | (uint8_t(s[i + j]) & 0x3F);
            // The sum may wrap; it exists to give the decoding a result that must be computed.
            acc += cp;
            i += n;
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

void BM_merge_tokenize(benchmark::State & state) {
    const llama_v2_vocab & v = vocab();
    const std::string & s = text();
    for (auto _ : state) {
        // A fresh vector each time, so growing the output is part of the measured cost.
        std::vector<int32_t> out;
        llama_v2_tokenize_text(v, s, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

void BM_legacy_tokenize(benchmark::State & state) {
    const llama_v2_vocab & v = vocab();
    const std::string & s = text();
    for (auto _ : state) {
        // The returned temporary lives to the end of the full expression, so data() is still valid
        // when it is passed on.
        benchmark::DoNotOptimize(legacy_llama_v2_tokenize(v, s, true).data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

// Ids equal indices, logits are normal with deviation 3, and p starts at zero. The generator is
// reseeded on each call, so all three sampling benchmarks get the same list.
std::vector<llama_v2_token_data> candidates() {
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.0f, 3.0f);
    std::vector<llama_v2_token_data> c(32000);
    for (size_t i = 0; i < c.size(); ++i) c[i] = {int32_t(i), d(rng), 0.0f};
    return c;
}

void BM_reference_full_sort(benchmark::State & state) {
    const std::vector<llama_v2_token_data> base = candidates();
    for (auto _ : state) {
        // Sorting reorders the list, so each iteration needs a fresh copy. The copy is timed, but
        // the sampling benchmarks make it too.
        std::vector<llama_v2_token_data> c = base;
        std::sort(c.begin(), c.end(), [](const auto & a, const auto & b) { return a.logit > b.logit; });
        benchmark::DoNotOptimize(c.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(base.size()));
}

void BM_top_k_top_p_draw(benchmark::State & state) {
    const std::vector<llama_v2_token_data> base = candidates();
    llama_v2_context * ctx = new llama_v2_context();
    for (auto _ : state) {
        std::vector<llama_v2_token_data> c = base;
        // arr only borrows c, and false marks it as unsorted. It is rebuilt with the copy because
        // the samplers reorder the list and shrink its size.
        llama_v2_token_data_array arr{c.data(), c.size(), false};
        // Leaves at most 40 candidates, so the top-p step after it handles a short list.
        llama_v2_sample_top_k(nullptr, &arr, 40, 1);
        llama_v2_sample_top_p(nullptr, &arr, 0.95f, 1);
        benchmark::DoNotOptimize(llama_v2_sample_token(ctx, &arr));
    }
    delete ctx;
    // Counts the 32,000 candidates given, not the survivors, so the rate compares directly with
    // the full sort.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(base.size()));
}

// Without the top-k cut, top-p has to deal with all 32,000 candidates; the gap to the previous
// benchmark shows what that cut saves.
void BM_top_p_draw_whole_list(benchmark::State & state) {
    const std::vector<llama_v2_token_data> base = candidates();
    llama_v2_context * ctx = new llama_v2_context();
    for (auto _ : state) {
        std::vector<llama_v2_token_data> c = base;
        llama_v2_token_data_array arr{c.data(), c.size(), false};
        llama_v2_sample_top_p(nullptr, &arr, 0.95f, 1);
        benchmark::DoNotOptimize(llama_v2_sample_token(ctx, &arr));
    }
    delete ctx;
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(base.size()));
}

}  // namespace

BENCHMARK(BM_reference_utf8_decode);
BENCHMARK(BM_merge_tokenize);
BENCHMARK(BM_legacy_tokenize);
BENCHMARK(BM_reference_full_sort);
BENCHMARK(BM_top_k_top_p_draw);
BENCHMARK(BM_top_p_draw_whole_list);
BENCHMARK_MAIN();
