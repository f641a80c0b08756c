/*
 * Turns one row of logits into a token id, remembering between draws what the repetition penalty
 * and mirostat need. SampleLogits builds a candidate list in id order, adds the biases, applies
 * the grammar, then either takes the mirostat path or runs the samplers in the caller's order. The
 * steps edit the list in place by changing logits or shortening it, and sample_token makes the
 * final random draw. The token window, biases, mirostat target and debug picks live in g_sampler,
 * shared by all callers.
 */
#include "service/sampler_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "service/grammar_adapter.h"

namespace lectern::service {

SamplerState g_sampler;

// The list's length becomes the window's fixed length: push replaces entries and never adds any,
// so a window assigned empty stays empty.
void RecentTokens::assign(const std::vector<int> & oldest_first) {
    ring_ = oldest_first;
    oldest_ = 0;
}

// The new token takes the oldest slot, and the next slot becomes the oldest. With 5 6 7 and
// oldest_ 0, pushing 8 gives 8 6 7 and oldest_ 1.
void RecentTokens::push(int token) {
    if (ring_.empty()) return;
    ring_[oldest_] = token;
    oldest_ = oldest_ + 1 == ring_.size() ? 0 : oldest_ + 1;
}

// Needs n to be no larger than the window, or the unsigned subtraction below goes wrong;
// sample_rep_pen clamps it before calling.
bool RecentTokens::in_last(size_t n, int id) const {
    // The last n tokens end just before the oldest slot: [start, oldest_) with wrap-around.
    const size_t size = ring_.size();
    // With 8 6 7, oldest_ 1 and n 2, start is (1 + 3 - 2) % 3 = 2, so the search covers 7 and then
    // wraps to 8. The divisor of 1 avoids a division by zero on an empty window.
    const size_t start = (oldest_ + size - n) % (size == 0 ? 1 : size);
    const int * data = ring_.data();
    // Without this return, n 0 would give start equal to oldest_, which is also what a full window
    // gives, and the whole ring would be searched.
    if (n == 0) return false;
    if (start < oldest_) return std::find(data + start, data + oldest_, id) != data + oldest_;
    return std::find(data + start, data + size, id) != data + size || std::find(data, data + oldest_, id) != data + oldest_;
}

int sample_token(llama_token_data_array * candidates, std::mt19937 & rng) {
    // Softmax sorts the candidates by falling logit and fills in p, so the weights below match the
    // list's order and the first entries are the likeliest.
    llama_sample_softmax(nullptr, candidates);
    g_sampler.top_picks.clear();
    std::vector<double> probs;
    probs.reserve(candidates->size);
    for (size_t i = 0; i < candidates->size; ++i) probs.push_back(double(candidates->data[i].p));
    std::discrete_distribution<> dist(probs.begin(), probs.end());
    const int idx = dist(rng);
    // The drawn token comes first, then those of the four likeliest that were not drawn: index 2
    // gives 2 0 1 3, index 7 gives 7 0 1 2 3.
    if (g_sampler.debug_level == 1) {
        g_sampler.top_picks.push_back(candidates->data[idx]);
        for (size_t i = 0; i < 4 && i < candidates->size; ++i) {
            if (int(i) != idx) g_sampler.top_picks.push_back(candidates->data[i]);
        }
    }
    return candidates->data[idx].id;
}

// Mirostat 1 estimates how steeply the probabilities fall with rank, derives from that and mu how
// many candidates to keep, draws one, and moves mu so that the surprise of later draws tends
// towards tau.
int sample_token_mirostat(int n_vocab, llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                          float eta, int m, float * mu) {
    const float N = float(n_vocab);
    llama_sample_softmax(nullptr, candidates);
    float sum_ti_bi = 0.0f, sum_ti_sq = 0.0f;
    // A least-squares slope through the origin over at most m - 1 neighbouring pairs. A single
    // candidate has no pair, so s_hat becomes 0 / 0, a NaN, which ends as a count of 1.
    for (size_t i = 0; i + 1 < std::min<size_t>(size_t(m), candidates->size); ++i) {
        const float t_i = logf(float(i + 2) / float(i + 1));
        const float b_i = logf(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq;
    const float epsilon_hat = s_hat - 1;
    const float kf = powf((epsilon_hat * powf(2, *mu)) / (1 - powf(N, -epsilon_hat)), 1 / s_hat);
    // Equal or zero probabilities make k NaN or infinite: keep it a valid count before converting.
    float kc = std::isnan(kf) ? 1.0f : std::min(std::max(kf, 1.0f), float(candidates->size));
    llama_sample_top_k(nullptr, candidates, int(kc), 1);
    const int X = sample_token(candidates, rng);
    size_t idx = 0;
    while (idx < candidates->size && candidates->data[idx].id != X) ++idx;
    // The probability is the one sample_token recomputed over the kept candidates. With tau 5, eta
    // 0.1 and mu 10, a token of p 0.25 has surprise 2, and mu rises to 10.3.
    const float observed_surprise = -log2f(candidates->data[idx].p);
    *mu = *mu - eta * (observed_surprise - tau);
    return X;
}

int sample_token_mirostat_v2(llama_token_data_array * candidates, std::mt19937 & rng, float tau, float eta,
                             float * mu) {
    llama_sample_softmax(nullptr, candidates);
    size_t keep = candidates->size;
    // The list is sorted, so the first candidate more surprising than mu ends the kept part. A mu
    // of 10 keeps p down to 2^-10, about 0.001.
    for (size_t i = 0; i < candidates->size; ++i) {
        if (-log2f(candidates->data[i].p) > *mu) {
            keep = i;
            break;
        }
    }
    // Even when the best candidate exceeds mu one must remain, or there would be nothing to draw.
    candidates->size = std::max<size_t>(1, keep);
    llama_sample_softmax(nullptr, candidates);
    const int X = sample_token(candidates, rng);
    size_t idx = 0;
    while (idx < candidates->size && candidates->data[idx].id != X) ++idx;
    const float observed_surprise = -log2f(candidates->data[idx].p);
    *mu = *mu - eta * (observed_surprise - tau);
    return X;
}

void sample_top_a(llama_token_data_array * candidates, float a, size_t min_keep) {
    if (a <= 0.0f || candidates->size <= 1) return;
    llama_sample_softmax(nullptr, candidates);
    const float maxprob = candidates->data[0].p;
    // The cut-off grows with the square of the best probability, so a confident model is cut
    // harder: with a 0.2, a best p of 0.5 gives 0.05 and 0.9 gives 0.162.
    const float threshold = a * maxprob * maxprob;
    size_t last_idx = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].p < threshold && i >= min_keep) {
            last_idx = i;
            break;
        }
    }
    candidates->size = last_idx;
}

void sample_rep_pen(int n_ctx, int rep_pen_range, float rep_pen, float presence_penalty,
                    llama_token_data_array * candidates) {
    const auto & window = g_sampler.last_n_tokens;
    const size_t n = std::min({size_t(std::max(0, n_ctx)), window.size(), size_t(std::max(0, rep_pen_range))});
    if (n == 0 || (rep_pen == 1.0f && presence_penalty == 0.0f)) return;
    // The window's ids marked once, so that each candidate is one look-up rather than a walk
    // through the window (a vocabulary of candidates times hundreds of tokens every draw).
    static thread_local std::vector<uint8_t> seen;
    // Clearing empties the vector but keeps its memory, and the resize below writes zeros again,
    // so no mark survives from an earlier draw.
    seen.clear();
    window.for_last(n, [](int id) {
        if (id < 0) return;
        if (size_t(id) >= seen.size()) seen.resize(size_t(id) + 1, 0);
        seen[size_t(id)] = 1;
    });
    for (size_t i = 0; i < candidates->size; ++i) {
        const int id = candidates->data[i].id;
        // Negative ids cannot index the marks, so they fall back to the walk through the window.
        const bool recent = id >= 0 ? size_t(id) < seen.size() && seen[size_t(id)] : window.in_last(n, id);
        if (!recent) continue;
        float & logit = candidates->data[i].logit;
        // Dividing a negative logit would raise it, so the sign picks the operation. With rep_pen
        // 1.25 and presence 0.5, 2.0 becomes 1.1 and -2.0 becomes -3.0.
        if (logit <= 0) {
            logit *= rep_pen;
        } else {
            logit /= rep_pen;
        }
        logit -= presence_penalty;
    }
    // The penalties may have changed the ranking, so the next sampler has to sort again.
    candidates->sorted = false;
}

void sample_temperature(llama_token_data_array * candidates, float temp) {
    if (temp <= 0) {
        // Greedy: sharpen and keep only the best candidate.
        llama_sample_temperature(nullptr, candidates, 0.00390625f);
        llama_sample_top_k(nullptr, candidates, 1, 1);
    } else {
        llama_sample_temperature(nullptr, candidates, temp);
    }
}

int SampleLogits(const float * logits, int n_ctx, int n_vocab, int rep_pen_range, float rep_pen,
                 float presence_penalty, float top_k, float top_a, float top_p, float min_p, float typical_p,
                 float tfs, float temp, std::mt19937 & rng, int mirostat, float mirostat_tau, float mirostat_eta,
                 const std::vector<samplers> & sampler_order, llama_grammar * grammar, float dynatemp_range,
                 float dynatemp_exponent) {
    // The list is a vocabulary long and built every draw: one buffer kept for the thread, so a
    // draw neither maps fresh pages nor frees them.
    static thread_local std::vector<llama_token_data> candidates;
    candidates.resize(size_t(std::max(0, n_vocab)));
    for (int id = 0; id < n_vocab; ++id) candidates[size_t(id)] = {id, logits[id], 0.0f};
    // Indexing by token id works only while the list is in id order, so the biases must be added
    // before any sampler sorts it.
    for (const auto & b : g_sampler.logit_biases) candidates[size_t(b.token_id)].logit += b.bias;
    llama_token_data_array arr = {candidates.data(), candidates.size(), false};

    if (grammar != nullptr) {
        sample_grammar(*g_sampler.runtime, n_vocab, &arr, grammar);
        const bool any_finite = std::any_of(candidates.begin(), candidates.end(),
                                            [](const llama_token_data & c) { return std::isfinite(c.logit); });
        // With no finite logit left there is nothing to draw, and -1 tells the caller so.
        if (!any_finite) return -1;
    }

    if (mirostat == 1 || mirostat == 2) {
        // The target starts at twice tau and then carries over from draw to draw until the flag is
        // cleared.
        if (!g_sampler.mirostat_mu_set) {
            g_sampler.mirostat_mu = 2.0f * mirostat_tau;
            g_sampler.mirostat_mu_set = true;
        }
        // Mirostat replaces the sampler order: only the penalty and the temperature run before it,
        // and the other cut-offs are ignored.
        sample_rep_pen(n_ctx, rep_pen_range, rep_pen, presence_penalty, &arr);
        sample_temperature(&arr, temp);
        if (mirostat == 1) {
            return sample_token_mirostat(n_vocab, &arr, rng, mirostat_tau, mirostat_eta, 100, &g_sampler.mirostat_mu);
        }
        return sample_token_mirostat_v2(&arr, rng, mirostat_tau, mirostat_eta, &g_sampler.mirostat_mu);
    }

    // Each sampler sees what the earlier ones left, so the order changes the result, and a sampler
    // listed twice runs twice.
    for (const samplers s : sampler_order) {
        switch (s) {
            case SAMPLER_TOP_K:
                llama_sample_top_k(nullptr, &arr, int(top_k), 1);
                break;
            case SAMPLER_TOP_A:
                sample_top_a(&arr, top_a, 1);
                break;
            case SAMPLER_TOP_P:
                llama_sample_top_p(nullptr, &arr, top_p, 1);
                llama_sample_min_p(nullptr, &arr, min_p, 1);
                break;
            case SAMPLER_TFS:
                llama_sample_tail_free(nullptr, &arr, tfs, 1);
                break;
            case SAMPLER_TYPICAL:
                llama_sample_typical(nullptr, &arr, typical_p, 1);
                break;
            case SAMPLER_TEMPERATURE:
                // A temp of 0.7 with range 0.5 spans 0.2 to 1.2, and a lower end below zero
                // becomes 0. With a range set, a temp of 0 does not take the greedy branch.
                if (dynatemp_range > 0) {
                    const float lo = std::max(0.0f, temp - dynatemp_range);
                    const float hi = std::max(0.0f, temp + dynatemp_range);
                    llama_sample_entropy(nullptr, &arr, lo, hi, std::max(0.0f, dynatemp_exponent));
                } else {
                    sample_temperature(&arr, temp);
                }
                break;
            case SAMPLER_REP_PEN:
                sample_rep_pen(n_ctx, rep_pen_range, rep_pen, presence_penalty, &arr);
                break;
            default:
                printf("\nSampleLogits: Unknown Sampler : %d", int(s));
                break;
        }
    }
    return sample_token(&arr, rng);
}

}  // namespace lectern::service
