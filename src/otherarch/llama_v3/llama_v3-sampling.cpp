// Candidate samplers of the legacy llama runtime. The steps are the current runtime's
// (core/sampling.h), timed and drawn as the other older llama runtime does (legacy-sampling.h);
// what this runtime states differently is kept here: typical's minimum of 0 that keeps every
// candidate, Mirostat 1's single sample count, and its own assertions.
#include "otherarch/llama_v3/llama_v3-impl.h"

#include "core/sampling.h"
#include "otherarch/llama-util/legacy-sampling.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace core = llama_sampling_core;

// Exposes the shared sampling steps under this runtime's function names, working in place on the
// caller's candidate array. A filter sorts, cuts or reweights the list, and a final call picks a
// token from what is left, so the order in which a caller chains them affects the result. Time is
// charged to the context; a sampler that runs inside another is often given a null context so that
// its time is not counted twice.
static_assert(sizeof(llama_v3_token_data) == 12, "a candidate is 12 bytes");
static_assert(offsetof(llama_v3_token_data, logit) == 4 && offsetof(llama_v3_token_data, p) == 8,
              "candidate fields: id, logit, probability");

namespace {

using steps = llama_legacy_sampling<llama_v3_context, ggml_v3_time_us>;

// ctx may be null, as when Mirostat calls top-k, so the shared step has to accept that.
void add_time(llama_v3_context * ctx, int64_t t_start_us) { steps::add_time(ctx, t_start_us); }

}  // namespace

void llama_v3_sample_softmax(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    steps::softmax(ctx, candidates);
}

void llama_v3_sample_top_k(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, int k,
                           size_t min_keep) {
    const int64_t t_start = ggml_v3_time_us();
    core::top_k(*candidates, k, min_keep);
    add_time(ctx, t_start);
}

void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                           size_t min_keep) {
    // Returns before the softmax, so the list may still be unsorted and its probabilities unset;
    // callers cannot rely on either after this call.
    if (p >= 1.0f) {
        return;
    }
    // The softmax charges its own time to ctx, so the clock for the cut starts only after it.
    llama_v3_sample_softmax(ctx, candidates);
    const int64_t t_start = ggml_v3_time_us();
    core::top_p_cut(*candidates, p, min_keep);
    add_time(ctx, t_start);
}

void llama_v3_sample_tail_free(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float z,
                               size_t min_keep) {
    // The method works on second differences of the sorted probabilities, which need at least
    // three candidates.
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }
    // With a null context and before the clock starts, the softmax is left out of the time charged
    // here.
    llama_v3_sample_softmax(nullptr, candidates);
    const int64_t t_start = ggml_v3_time_us();
    core::tail_free_cut(*candidates, z, min_keep);
    add_time(ctx, t_start);
}

void llama_v3_sample_typical(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                             size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_v3_sample_softmax(nullptr, candidates);
    const int64_t t_start = ggml_v3_time_us();
    // The cut may fall at position j once j >= min_keep - 1 in unsigned arithmetic: a minimum of
    // 0 wraps, no position qualifies and every candidate is kept (still reordered by typicality).
    core::typical_cut(*candidates, p, min_keep == 0 ? std::numeric_limits<size_t>::max() : min_keep);
    add_time(ctx, t_start);
}

void llama_v3_sample_temperature(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float temp) {
    steps::temperature(ctx, candidates, temp);
}

void llama_v3_sample_repetition_penalty(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                        const llama_v3_token * last_tokens, size_t last_tokens_size, float penalty) {
    steps::repetition_penalty(ctx, candidates, last_tokens, last_tokens_size, penalty);
}

void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * ctx,
                                                      llama_v3_token_data_array * candidates,
                                                      const llama_v3_token * last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    steps::frequency_and_presence(ctx, candidates, last_tokens, last_tokens_size, alpha_frequency, alpha_presence);
}

void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              struct llama_v3_context * guidance_ctx, float scale) {
    // Candidates must still be in token id order: entry i is mixed with logit i of the guidance
    // context, so this has to run before any sampler that sorts the list.
    LLAMA_V3_ASSERT(ctx);
    const int64_t t_start = ggml_v3_time_us();
    const size_t n_vocab = static_cast<size_t>(llama_v3_n_vocab(ctx));
    // The mix writes one logit per vocabulary id: a shorter list would be written past its end.
    LLAMA_V3_ASSERT(candidates->size == n_vocab);
    LLAMA_V3_ASSERT(guidance_ctx && guidance_ctx->logits.size() >= n_vocab);
    // Logits sit 12 bytes apart in the candidate records, while the mix works on plain float
    // arrays; they are copied out here and back afterwards.
    std::vector<float> base(n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) {
        base[i] = candidates->data[i].logit;
    }
    core::apply_guidance(base.data(), llama_v3_get_logits(guidance_ctx), n_vocab, scale);
    // Only the logits are replaced. Probabilities computed earlier keep their old values until the
    // next softmax.
    for (size_t i = 0; i < n_vocab; ++i) {
        candidates->data[i].logit = base[i];
    }
    add_time(ctx, t_start);
}

llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    LLAMA_V3_ASSERT(candidates->size > 0);
    return steps::greedy(ctx, candidates);
}

llama_v3_token llama_v3_sample_token(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    LLAMA_V3_ASSERT(ctx);
    LLAMA_V3_ASSERT(candidates->size > 0);
    return steps::draw(ctx, candidates);
}

// Sorts the list, derives a top-k size from *mu, draws from the shortened list and then adjusts
// *mu by the drawn token. *mu is both input and output, so the caller must keep it from one token
// to the next.
llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              float tau, float eta, int m, float * mu) {
    LLAMA_V3_ASSERT(ctx);
    LLAMA_V3_ASSERT(candidates->size > 0);
    const float n_vocab = static_cast<float>(llama_v3_n_vocab(ctx));
    int64_t t_start = ggml_v3_time_us();
    // The null context here and in the top-k call keeps their time from being added twice, as the
    // clock around them already covers both.
    llama_v3_sample_softmax(nullptr, candidates);
    const int32_t k = core::mirostat_k(*candidates, m, n_vocab, *mu);
    // A minimum of 1 keeps a candidate for the draw, which asserts that the list is not empty.
    llama_v3_sample_top_k(nullptr, candidates, k, 1);
    // Charged before the draw, which measures its own time; the clock restarts afterwards for the
    // update.
    add_time(ctx, t_start);

    const llama_v3_token x = llama_v3_sample_token(ctx, candidates);

    t_start = ggml_v3_time_us();
    // Must follow the draw and use the same list, since the update looks at the candidate that was
    // chosen.
    core::mirostat_update_mu(*candidates, x, tau, eta, mu);
    add_time(ctx, t_start);
    return x;
}

// Takes no sample count, unlike the first version; *mu is likewise carried by the caller between
// tokens.
llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                                 float tau, float eta, float * mu) {
    LLAMA_V3_ASSERT(ctx);
    LLAMA_V3_ASSERT(candidates->size > 0);
    return steps::mirostat_v2(ctx, candidates, tau, eta, mu);
}
