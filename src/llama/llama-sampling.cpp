// Candidate samplers: list-rewriting filters over llama_token_data_array and the pickers. The
// steps are shared with the legacy llama runtime (core/sampling.h); this file adds the
// timing, the counting and the assertions of this runtime.
#include "llama/llama-sampling-internal.h"

#include "core/sampling.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace core = llama_sampling_core;

// ---- helpers ----

namespace {

// Callers pass the number to report. Most pass a fixed literal, so the reported number stays the
// same when code here moves.
void llama_fatal(int line, const char * cond) { ggml_assert_fail("llama", line, cond); }

// A null ctx makes this a no-op. The samplers use that to nest calls: an outer sampler that is
// already timing passes nullptr inward, so the inner work is not charged a second time.
void add_time(llama_context * ctx, int64_t t_start_us) {
    if (ctx) {
        llama_context_add_sample_time(ctx, ggml_time_us() - t_start_us);
    }
}

}  // namespace

// ---- seeding ----

void llama_sampling_seed_rng(std::mt19937 & rng, uint32_t seed) {
    // The clock value has one-second resolution, so two generators seeded this way within the same
    // second produce the same sequence. Any other seed value is used as it is and gives a
    // repeatable sequence.
    if (seed == LLAMA_DEFAULT_SEED) {
        seed = static_cast<uint32_t>(time(nullptr));
    }
    rng.seed(seed);
}

// Reseeding restarts the context's generator from the beginning of the seed's sequence, which
// affects every later draw made through this context.
extern "C" LLAMA_API void llama_set_rng_seed(struct llama_context * ctx, uint32_t seed) {
    if (!ctx) {
        llama_fatal(__LINE__, "ctx");
    }
    llama_sampling_seed_rng(llama_context_rng(ctx), seed);
}

// ---- list-rewriting samplers ----

extern "C" LLAMA_API void llama_sample_softmax(struct llama_context * ctx, llama_token_data_array * candidates) {
    // An empty list is a fatal error here, so samplers that want to accept one must return before
    // they call this function.
    if (!(candidates->size > 0)) {
        llama_fatal(8233, "candidates->size > 0");
    }
    const int64_t t_start = ggml_time_us();
    core::softmax(*candidates);
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_top_k(struct llama_context * ctx, llama_token_data_array * candidates, int32_t k,
                                             size_t min_keep) {
    const int64_t t_start = ggml_time_us();
    // Neither k nor min_keep is checked here, so any limits on them are up to core::top_k.
    core::top_k(*candidates, k, min_keep);
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_top_p(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                                             size_t min_keep) {
    // Returning here leaves the list exactly as it came, so callers cannot count on it being
    // sorted or on p being filled in after this call.
    if (p >= 1.0f) {
        return;
    }
    // Softmax charges its own time to ctx, which is why the clock for the cut starts only after it
    // returns.
    llama_sample_softmax(ctx, candidates);
    const int64_t t_start = ggml_time_us();
    core::top_p_cut(*candidates, p, min_keep);
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_min_p(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                                             size_t min_keep) {
    // The size test has to come before softmax, which treats an empty list as fatal. Here an empty
    // list is simply left alone.
    if (p <= 0.0f || candidates->size == 0) {
        return;
    }
    llama_sample_softmax(ctx, candidates);
    const int64_t t_start = ggml_time_us();
    // The cutoff is relative to the first entry, so this relies on softmax having put the most
    // likely token at index 0. With p = 0.1 and a top probability of 0.6, the threshold is 0.06.
    const float threshold = p * candidates->data[0].p;
    // Starting at 1 keeps the top token even when min_keep is 0. For probabilities 0.6, 0.3, 0.05,
    // 0.05 and a threshold of 0.06, min_keep = 1 stops at i = 2 and keeps two entries, while
    // min_keep = 3 keeps three. If nothing falls below the threshold, i reaches size and the list
    // keeps its length.
    size_t i = 1;
    for (; i < candidates->size; ++i) {
        if (candidates->data[i].p < threshold && i >= min_keep) {
            break;
        }
    }
    // Only the length changes. The remaining p values are not rescaled, so they may sum to less
    // than 1 until the next softmax.
    candidates->size = i;
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_tail_free(struct llama_context * ctx, llama_token_data_array * candidates, float z,
                                                 size_t min_keep) {
    // Lists of up to two entries are returned untouched, which also keeps an empty list away from
    // the assertion in softmax.
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }
    llama_sample_softmax(nullptr, candidates);
    const int64_t t_start = ggml_time_us();
    core::tail_free_cut(*candidates, z, min_keep);
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_typical(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                                               size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    // Softmax gets no context and the clock starts after it, so only the cut itself is charged to
    // ctx.
    llama_sample_softmax(nullptr, candidates);
    const int64_t t_start = ggml_time_us();
    core::typical_cut(*candidates, p, min_keep);
    add_time(ctx, t_start);
}

// Picks a temperature from how spread out the distribution is, then rescales the logits and
// recomputes p. With a positive exponent, a single certain token gives min_temp and a uniform list
// gives max_temp. For four candidates with p = 0.5, 0.5, 0, 0, the entropy is 0.693 against a
// maximum of 1.386, so normalized is 0.5. With a range of 0.5 to 1.5 and exponent 2, temp becomes
// 0.5 + 1.0 * 0.25 = 0.75.
extern "C" LLAMA_API void llama_sample_entropy(struct llama_context * ctx, llama_token_data_array * candidates,
                                               float min_temp, float max_temp, float exponent) {
    const int64_t t_start = ggml_time_us();
    const size_t n = candidates->size;
    // One candidate would make max_entropy zero and the normalization below a division by zero,
    // and an empty list would fail in softmax.
    if (n <= 1) {
        return;
    }
    const float max_entropy = -logf(1.0f / static_cast<float>(n));  // -L
    llama_sample_softmax(nullptr, candidates);
    llama_token_data * data = candidates->data;

    float entropy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float prob = data[i].p;
        // A zero probability contributes nothing to entropy, but computing it would multiply 0 by
        // minus infinity and turn the whole sum into NaN.
        if (prob > 0.0f) {
            entropy -= prob * logf(prob);
        }
    }
    const float normalized = entropy / max_entropy;
    const float temp = min_temp + (max_temp - min_temp) * powf(normalized, exponent);
    // Dividing by a positive temp keeps the order, so data[0] still holds the largest logit for
    // the step below.
    for (size_t i = 0; i < n; ++i) {
        data[i].logit /= temp;
    }
    // Probabilities again, accumulated in double.
    const double max_l = data[0].logit;
    // Subtracting the largest logit keeps each exponential at or below 1, and the first term is
    // exactly 1, so sum cannot be zero. Logits 3 and 1 with temp 2 become 1.5 and 0.5, the
    // exponentials are 1 and 0.368, and p ends as 0.731 and 0.269.
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double e = exp(static_cast<double>(data[i].logit) - max_l);
        data[i].p = static_cast<float>(e);
        sum += e;
    }
    for (size_t i = 0; i < n; ++i) {
        data[i].p = static_cast<float>(static_cast<double>(data[i].p) / sum);
    }
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_temp(struct llama_context * ctx, llama_token_data_array * candidates, float temp) {
    const int64_t t_start = ggml_time_us();
    core::temperature(*candidates, temp);
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_temperature(struct llama_context * ctx, llama_token_data_array * candidates,
                                                   float temp) {
    llama_sample_temp(ctx, candidates, temp);
}

extern "C" LLAMA_API void llama_sample_repetition_penalties(struct llama_context * ctx, llama_token_data_array * candidates,
                                                            const llama_token * last_tokens, size_t penalty_last_n,
                                                            float penalty_repeat, float penalty_freq,
                                                            float penalty_present) {
    // These are the neutral settings: a repeat factor of 1 and additive penalties of 0. With
    // penalty_last_n at 0, last_tokens is never read.
    if (penalty_last_n == 0 || (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
        return;
    }
    const int64_t t_start = ggml_time_us();
    core::penalties(*candidates, last_tokens, penalty_last_n, penalty_repeat, penalty_freq, penalty_present);
    add_time(ctx, t_start);
}

// ---- guidance ----

void llama_log_softmax_row(float * values, size_t count) { core::log_softmax_row(values, count); }

// The result is written back into logits, which the classifier-free path relies on when it copies
// its buffer back into the list. Both buffers need n_vocab entries.
void llama_sample_apply_guidance_impl(struct llama_context * ctx, float * logits, float * logits_guidance, size_t n_vocab,
                                      float scale) {
    const int64_t t_start = ggml_time_us();
    core::apply_guidance(logits, logits_guidance, n_vocab, scale);
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_apply_guidance(struct llama_context * ctx, float * logits, float * logits_guidance,
                                                      float scale) {
    if (!ctx) {
        llama_fatal(8711, "ctx");
    }
    const int32_t n_vocab = llama_context_n_vocab(ctx);
    // A negative count is clamped before the cast, since converting it to size_t would yield a
    // huge length.
    llama_sample_apply_guidance_impl(ctx, logits, logits_guidance, static_cast<size_t>(std::max(n_vocab, 0)), scale);
}

// Entry i of the list is paired with guidance_logits[i], so the list must hold the whole
// vocabulary with token i at index i. After a sort, index 0 would hold the top token yet be
// combined with the guidance logit of token 0. Only the logits are rewritten, so p is stale until
// the next softmax.
void llama_sample_classifier_free_guidance_impl(struct llama_context * ctx, llama_token_data_array * candidates,
                                                float * guidance_logits, size_t n_vocab, float scale) {
    if (!(n_vocab == candidates->size)) {
        llama_fatal(8740, "n_vocab == candidates->size");
    }
    if (!(!candidates->sorted)) {
        llama_fatal(8741, "!candidates->sorted");
    }
    int64_t t_start = ggml_time_us();
    // The logits sit inside the candidate records, while the guidance step needs a contiguous
    // float array, hence the copy out and back.
    std::vector<float> logits_base(n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) {
        logits_base[i] = candidates->data[i].logit;
    }
    // Timing stops here because the guidance call charges its own time, and it restarts for the
    // copy back.
    add_time(ctx, t_start);

    llama_sample_apply_guidance_impl(ctx, logits_base.data(), guidance_logits, n_vocab, scale);

    t_start = ggml_time_us();
    for (size_t i = 0; i < n_vocab; ++i) {
        candidates->data[i].logit = logits_base[i];
    }
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_classifier_free_guidance(struct llama_context * ctx,
                                                                llama_token_data_array * candidates,
                                                                struct llama_context * guidance_ctx, float scale) {
    if (!ctx) {
        llama_fatal(8734, "ctx");
    }
    const size_t n_vocab = static_cast<size_t>(std::max(llama_context_n_vocab(ctx), 0));
    if (!(n_vocab == candidates->size)) {
        llama_fatal(8740, "n_vocab == candidates->size");
    }
    if (!(!candidates->sorted)) {
        llama_fatal(8741, "!candidates->sorted");
    }
    // The row length comes from ctx, so the guidance context must supply at least that many
    // logits.
    llama_sample_classifier_free_guidance_impl(ctx, candidates, llama_context_logits(guidance_ctx), n_vocab, scale);
}

// ---- pickers ----

extern "C" LLAMA_API llama_token llama_sample_token_greedy(struct llama_context * ctx, llama_token_data_array * candidates) {
    if (!(candidates->size > 0)) {
        llama_fatal(8233, "candidates->size > 0");
    }
    const int64_t t_start = ggml_time_us();
    const llama_token id = candidates->data[core::greedy_index(*candidates)].id;
    if (ctx) {
        add_time(ctx, t_start);
        llama_context_add_sample_count(ctx, 1);
    }
    return id;
}

// The draw uses the p values of the list as softmax leaves it, and idx refers to that reordered
// list. Each call advances rng and, when ctx is set, counts one sample. The mirostat samplers draw
// through here and so must not count again.
llama_token llama_sample_token_impl(struct llama_context * ctx, llama_token_data_array * candidates, std::mt19937 * rng) {
    if (!rng) {
        llama_fatal(8869, "ctx");
    }
    const int64_t t_start = ggml_time_us();
    llama_sample_softmax(nullptr, candidates);
    const size_t idx = core::draw_index(*candidates, *rng);
    if (ctx) {
        add_time(ctx, t_start);
        llama_context_add_sample_count(ctx, 1);
    }
    return candidates->data[idx].id;
}

extern "C" LLAMA_API llama_token llama_sample_token(struct llama_context * ctx, llama_token_data_array * candidates) {
    // A null ctx becomes a null generator, which the implementation rejects before touching the
    // list.
    return llama_sample_token_impl(ctx, candidates, ctx ? &llama_context_rng(ctx) : nullptr);
}

// Each call reads *mu to size the candidate list and then updates it from the drawn token, so the
// caller must keep mu across the tokens of one sequence.
llama_token llama_sample_token_mirostat_impl(struct llama_context * ctx, llama_token_data_array * candidates, float tau,
                                             float eta, int32_t m, float * mu, int32_t n_vocab, std::mt19937 * rng) {
    int64_t t_start = ggml_time_us();
    llama_sample_softmax(nullptr, candidates);
    const int32_t k = core::mirostat_k(*candidates, m, static_cast<float>(n_vocab), *mu);
    // The null context avoids double charging, since the surrounding interval already covers both
    // softmax and this cut. A min_keep of 1 is passed along with the computed k.
    llama_sample_top_k(nullptr, candidates, k, 1);
    add_time(ctx, t_start);

    const llama_token x = llama_sample_token_impl(ctx, candidates, rng);

    t_start = ggml_time_us();
    // This must follow the draw: it needs the chosen token and the list with the probabilities it
    // was drawn from.
    core::mirostat_update_mu(*candidates, x, tau, eta, mu);
    add_time(ctx, t_start);
    return x;
}

extern "C" LLAMA_API llama_token llama_sample_token_mirostat(struct llama_context * ctx, llama_token_data_array * candidates,
                                                             float tau, float eta, int32_t m, float * mu) {
    if (!ctx) {
        llama_fatal(8762, "ctx");
    }
    return llama_sample_token_mirostat_impl(ctx, candidates, tau, eta, m, mu, llama_context_n_vocab(ctx),
                                            &llama_context_rng(ctx));
}

llama_token llama_sample_token_mirostat_v2_impl(struct llama_context * ctx, llama_token_data_array * candidates,
                                                float tau, float eta, float * mu, std::mt19937 * rng) {
    int64_t t_start = ggml_time_us();
    llama_sample_softmax(ctx, candidates);
    // The cut depends on the mu left by the previous call, so it has to run before the update
    // below.
    core::mirostat_v2_cut(*candidates, *mu);
    add_time(ctx, t_start);

    llama_sample_softmax(ctx, candidates);
    const llama_token x = llama_sample_token_impl(ctx, candidates, rng);

    t_start = ggml_time_us();
    core::mirostat_update_mu(*candidates, x, tau, eta, mu);
    add_time(ctx, t_start);
    return x;
}

extern "C" LLAMA_API llama_token llama_sample_token_mirostat_v2(struct llama_context * ctx,
                                                                llama_token_data_array * candidates, float tau, float eta,
                                                                float * mu) {
    // With a null ctx the failure comes only at the draw, after the list has been through softmax
    // and the cut.
    return llama_sample_token_mirostat_v2_impl(ctx, candidates, tau, eta, mu, ctx ? &llama_context_rng(ctx) : nullptr);
}
