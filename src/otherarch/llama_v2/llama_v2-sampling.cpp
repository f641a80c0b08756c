// Candidate samplers of the llama runtime of the GGJT era. The steps this runtime shares with the
// current one come from core/sampling.h, the timed steps and draws it shares with the other older
// llama runtime from legacy-sampling.h; its own are kept here: top-p drops the record at which
// the running sum first exceeds p, tail-free has no fallback for a zero sum, and Mirostat 1 with
// m below 1 estimates from no records. Lists reaching a draw must not be empty.
#include "otherarch/llama_v2/llama_v2-impl.h"

#include "core/sampling.h"
#include "otherarch/llama-util/legacy-sampling.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace core = llama_sampling_core;

static_assert(sizeof(llama_v2_token_data) == 12, "a candidate is 12 bytes");

namespace {

using steps = llama_legacy_sampling<llama_v2_context, ggml_v2_time_us>;

void add_time(llama_v2_context * ctx, int64_t t_start_us) { steps::add_time(ctx, t_start_us); }

// A minimum below 1 would let a cut leave no record for the draws.
size_t at_least_one(size_t min_keep) { return min_keep < 1 ? 1 : min_keep; }

}  // namespace

void llama_v2_sample_softmax(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    steps::softmax(ctx, candidates);
}

void llama_v2_sample_top_k(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, int k,
                           size_t min_keep) {
    const int64_t t_start = ggml_v2_time_us();
    core::top_k(*candidates, k < 0 ? 0 : k, at_least_one(min_keep));
    add_time(ctx, t_start);
}

void llama_v2_sample_top_p(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                           size_t min_keep) {
    if (p >= 1.0f) return;
    llama_v2_sample_softmax(ctx, candidates);
    const int64_t t_start = ggml_v2_time_us();
    min_keep = at_least_one(min_keep);
    float cum_sum = 0.0f;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum_sum += candidates->data[i].p;
        if (cum_sum > p && i >= min_keep) {
            candidates->size = i;
            break;
        }
    }
    add_time(ctx, t_start);
}

void llama_v2_sample_tail_free(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float z,
                               size_t min_keep) {
    if (z >= 1.0f || candidates->size <= 2) return;
    const int64_t t_start = ggml_v2_time_us();
    llama_v2_sample_softmax(nullptr, candidates);
    const llama_v2_token_data * data = candidates->data;
    const size_t n = candidates->size;
    std::vector<float> d1(n - 1), d2(n - 2);
    for (size_t i = 0; i + 1 < n; ++i) d1[i] = data[i].p - data[i + 1].p;
    for (size_t i = 0; i + 2 < n; ++i) d2[i] = fabsf(d1[i] - d1[i + 1]);
    float sum = 0.0f;
    for (float v : d2) sum += v;
    // A zero sum gives non-numbers, which never exceed z: nothing is cut.
    for (float & v : d2) v /= sum;
    float cum_sum = 0.0f;
    for (size_t i = 0; i < d2.size(); ++i) {
        cum_sum += d2[i];
        if (cum_sum > z && i >= min_keep) {
            candidates->size = i;
            break;
        }
    }
    add_time(ctx, t_start);
}

void llama_v2_sample_typical(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                             size_t min_keep) {
    if (p >= 1.0f) return;
    const int64_t t_start = ggml_v2_time_us();
    llama_v2_sample_softmax(nullptr, candidates);
    // Reorders by typicality and clears the sorted flag: a later softmax or cut must not take
    // the first record for the most likely one.
    core::typical_cut(*candidates, p, min_keep);
    add_time(ctx, t_start);
}

void llama_v2_sample_temperature(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float temp) {
    steps::temperature(ctx, candidates, temp);
}

void llama_v2_sample_repetition_penalty(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                        const llama_v2_token * last_tokens, size_t last_tokens_size, float penalty) {
    steps::repetition_penalty(ctx, candidates, last_tokens, last_tokens_size, penalty);
}

void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context * ctx,
                                                      llama_v2_token_data_array * candidates,
                                                      const llama_v2_token * last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    steps::frequency_and_presence(ctx, candidates, last_tokens, last_tokens_size, alpha_frequency, alpha_presence);
}

llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    LLAMA_V2_ASSERT(candidates->size > 0);
    return steps::greedy(ctx, candidates);
}

llama_v2_token llama_v2_sample_token(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    LLAMA_V2_ASSERT(ctx);
    LLAMA_V2_ASSERT(candidates->size > 0);
    return steps::draw(ctx, candidates);
}

llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                              float tau, float eta, int m, float * mu) {
    LLAMA_V2_ASSERT(ctx);
    LLAMA_V2_ASSERT(candidates->size > 0);
    const float n_vocab = float(ctx->vocab.id_to_token.size());
    int64_t t_start = ggml_v2_time_us();
    llama_v2_sample_softmax(nullptr, candidates);
    // With m below 1 the estimate runs over no record: 0 / 0, and a k that is not a number keeps
    // the one record the minimum asks for.
    const int32_t k = m < 1 ? std::numeric_limits<int32_t>::min() : core::mirostat_k(*candidates, m, n_vocab, *mu);
    llama_v2_sample_top_k(nullptr, candidates, k, 1);
    add_time(ctx, t_start);
    const llama_v2_token x = llama_v2_sample_token(ctx, candidates);
    t_start = ggml_v2_time_us();
    core::mirostat_update_mu(*candidates, x, tau, eta, mu);
    steps::count_sample(ctx, t_start);
    return x;
}

llama_v2_token llama_v2_sample_token_mirostat_v2(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                                 float tau, float eta, float * mu) {
    LLAMA_V2_ASSERT(ctx);
    LLAMA_V2_ASSERT(candidates->size > 0);
    return steps::mirostat_v2(ctx, candidates, tau, eta, mu);
}
