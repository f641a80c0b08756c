// Sampler chains over a 150k vocabulary. The reference beside them is the plain approach: a full
// sort of the list followed by a softmax.
#include "llama/llama-sampling-internal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Times token samplers over kVocab candidates built from one seeded row of logits. Each benchmark
// allocates its candidate list once and refills it at the start of each timed iteration, because
// sampling reorders the list and writes into it. The reference refills the same way, then sorts
// and normalises by hand, so the refill is part of both times.
constexpr size_t kVocab = 150000;

const std::vector<float> & logits_row() {
    static const std::vector<float> row = [] {
        std::vector<float> r(kVocab);
        std::mt19937 rng(77);
        std::normal_distribution<float> d(0.0f, 3.0f);
        for (float & v : r) {
            v = d(rng);
        }
        return r;
    }();
    return row;
}

// The list must already hold kVocab entries, as they are written by index. Ids run in order while
// logits are random, so the list starts unsorted.
void fill(std::vector<llama_token_data> & data) {
    const auto & row = logits_row();
    for (size_t i = 0; i < kVocab; ++i) {
        data[i] = {static_cast<llama_token>(i), row[i], 0.0f};
    }
}

void BM_ChainTopK40(benchmark::State & state) {
    std::vector<llama_token_data> data(kVocab);
    std::vector<llama_token> recent(64);
    for (size_t i = 0; i < recent.size(); ++i) {
        // Spreads the recent tokens over the vocabulary: i = 1 gives 35761, i = 2 gives 71522 and
        // i = 5 wraps round to 28805.
        recent[i] = static_cast<llama_token>((i * 2654435761u) % kVocab);
    }
    std::mt19937 rng(1);
    for (auto _ : state) {
        fill(data);
        llama_token_data_array arr = {data.data(), data.size(), false};
        llama_sample_repetition_penalties(nullptr, &arr, recent.data(), recent.size(), 1.1f, 0.0f, 0.0f);
        // Top-k comes early so that the samplers after it see at most 40 candidates.
        llama_sample_top_k(nullptr, &arr, 40, 1);
        llama_sample_tail_free(nullptr, &arr, 1.0f, 1);
        llama_sample_typical(nullptr, &arr, 1.0f, 1);
        llama_sample_top_p(nullptr, &arr, 0.95f, 1);
        llama_sample_min_p(nullptr, &arr, 0.05f, 1);
        llama_sample_temp(nullptr, &arr, 0.8f);
        benchmark::DoNotOptimize(llama_sample_token_impl(nullptr, &arr, &rng));
    }
    state.counters["tokens/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TopK(benchmark::State & state) {
    std::vector<llama_token_data> data(kVocab);
    for (auto _ : state) {
        fill(data);
        llama_token_data_array arr = {data.data(), data.size(), false};
        llama_sample_top_k(nullptr, &arr, static_cast<int32_t>(state.range(0)), 1);
        benchmark::DoNotOptimize(arr.data[0].logit);
    }
    state.counters["cand/s"] = benchmark::Counter(double(kVocab), benchmark::Counter::kIsIterationInvariantRate);
}

// Mirostat 2 sorts the whole list through the softmax.
void BM_MirostatV2(benchmark::State & state) {
    std::vector<llama_token_data> data(kVocab);
    std::mt19937 rng(1);
    // Kept outside the loop because the sampler adjusts it through the pointer, so an iteration
    // starts from the value the last one left. 10 is twice the target of 5, the usual start for
    // Mirostat.
    float mu = 10.0f;
    for (auto _ : state) {
        fill(data);
        llama_token_data_array arr = {data.data(), data.size(), false};
        benchmark::DoNotOptimize(llama_sample_token_mirostat_v2_impl(nullptr, &arr, 5.0f, 0.1f, &mu, &rng));
    }
    state.counters["cand/s"] = benchmark::Counter(double(kVocab), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReferenceSortSoftmax(benchmark::State & state) {
    std::vector<llama_token_data> data(kVocab);
    for (auto _ : state) {
        fill(data);
        std::sort(data.begin(), data.end(),
                  [](const llama_token_data & a, const llama_token_data & b) { return a.logit > b.logit; });
        float sum = 0.0f;
        for (auto & d : data) {
            // After the sort data[0] holds the largest logit, so the exponents are at most 0 and
            // cannot overflow: logits 12 and 10 give 1 and about 0.135.
            d.p = std::exp(d.logit - data[0].logit);
            sum += d.p;
        }
        for (auto & d : data) {
            d.p /= sum;
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.counters["cand/s"] = benchmark::Counter(double(kVocab), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ChainTopK40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TopK)->Arg(40)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirostatV2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceSortSoftmax)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
