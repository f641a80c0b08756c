// Candidate samplers: list-rewriting filters over llama_token_data_array and the pickers.
//
// Lists span the whole vocabulary and are rewritten once per generated token, so the samplers
// avoid full sorts wherever they can: the sorted flag lets later samplers skip sorting, top-k
// sorts only its head, and a large k goes through a bucket selection in one linear pass.
#include "llama/llama-sampling-internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <vector>

// ---- helpers ----

namespace {

void llama_fatal(int line, const char * cond) { ggml_assert_fail("llama", line, cond); }

void add_time(llama_context * ctx, int64_t t_start_us) {
    if (ctx) {
        llama_context_add_sample_time(ctx, ggml_time_us() - t_start_us);
    }
}

// Descending by logit. NaN logits are not expected, but they must not break the sort's ordering
// contract (which lets the sort run past the array): they compare below every number.
inline bool logit_greater(const llama_token_data & a, const llama_token_data & b) {
    return a.logit > b.logit || (std::isnan(b.logit) && !std::isnan(a.logit));
}

// Descending-order key of a logit: larger logits give smaller keys, NaN the largest key.
inline uint32_t descending_key(float logit) {
    if (std::isnan(logit)) {
        return 0xFFFFFFFFu;
    }
    uint32_t bits;
    memcpy(&bits, &logit, sizeof(bits));
    const uint32_t ascending = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
    return ~ascending;
}

// Sorts records by logit, largest first. Whole-vocabulary lists go through a stable LSD radix
// sort on the logit bits (linear, and no comparisons to mispredict); short runs use std::sort.
void sort_by_logit(llama_token_data * data, size_t n) {
    if (n < 2048) {
        std::sort(data, data + n, logit_greater);
        return;
    }
    std::vector<uint32_t> keys(n), keys_tmp(n);
    std::vector<llama_token_data> tmp(n);
    for (size_t i = 0; i < n; ++i) {
        keys[i] = descending_key(data[i].logit);
    }
    llama_token_data * src = data;
    llama_token_data * dst = tmp.data();
    uint32_t * ksrc = keys.data();
    uint32_t * kdst = keys_tmp.data();
    for (int shift = 0; shift < 32; shift += 8) {
        size_t count[256] = {0};
        for (size_t i = 0; i < n; ++i) {
            ++count[(ksrc[i] >> shift) & 0xFF];
        }
        if (count[(ksrc[0] >> shift) & 0xFF] == n) {
            continue;  // every key has this digit: the pass would not move anything
        }
        size_t offset = 0;
        for (size_t & c : count) {
            const size_t c0 = c;
            c = offset;
            offset += c0;
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t d = count[(ksrc[i] >> shift) & 0xFF]++;
            dst[d] = src[i];
            kdst[d] = ksrc[i];
        }
        std::swap(src, dst);
        std::swap(ksrc, kdst);
    }
    if (src != data) {
        std::copy(src, src + n, data);
    }
}

// Bucket of a logit for the large-k selection: 128 buckets over -10..+10, the rest clamped.
inline int logit_bucket(float logit) {
    const float f = 6.4f * logit + 64.0f;
    if (!(f > 0.0f)) {
        return 0;
    }
    if (f >= 127.0f) {
        return 127;
    }
    return static_cast<int>(f);
}

// Leaves the k largest logits of the list, in descending order, in its first k records.
void select_top_k_buckets(llama_token_data * data, size_t size, int k) {
    constexpr int nbuckets = 128;
    std::vector<int> histo(nbuckets, 0);
    std::vector<uint8_t> bucket_of(size);
    for (size_t i = 0; i < size; ++i) {
        const int b = logit_bucket(data[i].logit);
        bucket_of[i] = static_cast<uint8_t>(b);
        ++histo[b];
    }
    int n_have = 0;
    int ib = nbuckets - 1;
    for (; ib >= 0; --ib) {
        n_have += histo[ib];
        if (n_have >= k) {
            break;
        }
    }
    if (ib < 0) {
        ib = 0;  // unreachable while k <= size
    }
    // Bucket after bucket from the top, each in list order.
    std::vector<llama_token_data> tmp(n_have);
    std::vector<int> offset(nbuckets, 0);
    int off = 0;
    for (int b = nbuckets - 1; b >= ib; --b) {
        offset[b] = off;
        off += histo[b];
    }
    for (size_t i = 0; i < size; ++i) {
        const int b = bucket_of[i];
        if (b >= ib) {
            tmp[offset[b]++] = data[i];
        }
    }
    // offset[b] now marks the end of bucket b.
    llama_token_data * ptr = tmp.data();
    int n_above = 0;
    for (int b = nbuckets - 1; b > ib; --b) {
        sort_by_logit(ptr, static_cast<size_t>(histo[b]));
        ptr += histo[b];
        n_above += histo[b];
    }
    std::partial_sort(ptr, ptr + (k - n_above), ptr + histo[ib], logit_greater);
    std::copy(tmp.begin(), tmp.begin() + k, data);
}

}  // namespace

// ---- seeding ----

void llama_sampling_seed_rng(std::mt19937 & rng, uint32_t seed) {
    if (seed == LLAMA_DEFAULT_SEED) {
        seed = static_cast<uint32_t>(time(nullptr));
    }
    rng.seed(seed);
}

extern "C" LLAMA_API void llama_set_rng_seed(struct llama_context * ctx, uint32_t seed) {
    if (!ctx) {
        llama_fatal(__LINE__, "ctx");
    }
    llama_sampling_seed_rng(llama_context_rng(ctx), seed);
}

// ---- list-rewriting samplers ----

extern "C" LLAMA_API void llama_sample_softmax(struct llama_context * ctx, llama_token_data_array * candidates) {
    if (!(candidates->size > 0)) {
        llama_fatal(8233, "candidates->size > 0");
    }
    const int64_t t_start = ggml_time_us();
    llama_token_data * data = candidates->data;
    const size_t n = candidates->size;
    if (!candidates->sorted) {
        sort_by_logit(data, n);
        candidates->sorted = true;
    }
    const float max_l = data[0].logit;
    float cum_sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float p = expf(data[i].logit - max_l);
        data[i].p = p;
        cum_sum += p;
    }
    for (size_t i = 0; i < n; ++i) {
        data[i].p /= cum_sum;
    }
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_top_k(struct llama_context * ctx, llama_token_data_array * candidates, int32_t k,
                                             size_t min_keep) {
    const int64_t t_start = ggml_time_us();
    int32_t kk = std::max(k, static_cast<int32_t>(min_keep));
    kk = std::min(kk, static_cast<int32_t>(candidates->size));
    kk = std::max(kk, 0);  // a minimum kept beyond the i32 range must not give a negative size
    if (!candidates->sorted) {
        llama_token_data * data = candidates->data;
        if (kk <= 128) {
            std::partial_sort(data, data + kk, data + candidates->size, logit_greater);
        } else {
            select_top_k_buckets(data, candidates->size, kk);
        }
        candidates->sorted = true;
    }
    candidates->size = static_cast<size_t>(kk);
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_top_p(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                                             size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_sample_softmax(ctx, candidates);
    const int64_t t_start = ggml_time_us();
    float cum_sum = 0.0f;
    size_t last = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum_sum += candidates->data[i].p;
        if (cum_sum >= p && i + 1 >= min_keep) {
            last = i + 1;
            break;
        }
    }
    candidates->size = last;
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_min_p(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                                             size_t min_keep) {
    if (p <= 0.0f || candidates->size == 0) {
        return;
    }
    llama_sample_softmax(ctx, candidates);
    const int64_t t_start = ggml_time_us();
    const float threshold = p * candidates->data[0].p;
    size_t i = 1;
    for (; i < candidates->size; ++i) {
        if (candidates->data[i].p < threshold && i >= min_keep) {
            break;
        }
    }
    candidates->size = i;
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_tail_free(struct llama_context * ctx, llama_token_data_array * candidates, float z,
                                                 size_t min_keep) {
    const size_t n = candidates->size;
    if (z >= 1.0f || n <= 2) {
        return;
    }
    llama_sample_softmax(nullptr, candidates);
    const int64_t t_start = ggml_time_us();
    const llama_token_data * data = candidates->data;

    std::vector<float> d2(n - 2);
    float prev_d1 = data[0].p - data[1].p;
    float sum = 0.0f;
    for (size_t i = 0; i + 2 < n; ++i) {
        const float d1 = data[i + 1].p - data[i + 2].p;
        d2[i] = fabsf(prev_d1 - d1);
        prev_d1 = d1;
    }
    for (size_t i = 0; i < d2.size(); ++i) {
        sum += d2[i];
    }
    if (sum > 1e-6f) {
        for (float & v : d2) {
            v /= sum;
        }
    } else {
        const float w = 1.0f / static_cast<float>(d2.size());
        std::fill(d2.begin(), d2.end(), w);
    }
    float cum_sum = 0.0f;
    size_t last = n;
    for (size_t i = 0; i < d2.size(); ++i) {
        cum_sum += d2[i];
        if (cum_sum > z && i >= min_keep) {
            last = i;
            break;
        }
    }
    candidates->size = last;
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_typical(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                                               size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_sample_softmax(nullptr, candidates);
    const int64_t t_start = ggml_time_us();
    llama_token_data * data = candidates->data;
    const size_t n = candidates->size;

    float entropy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        if (data[i].p > 0.0f) {
            entropy += -data[i].p * logf(data[i].p);
        }
    }
    std::vector<float> score(n);
    for (size_t i = 0; i < n; ++i) {
        score[i] = fabsf(-logf(data[i].p) - entropy);
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] < score[b]; });

    float cum_sum = 0.0f;
    size_t last = n;
    for (size_t j = 0; j < n; ++j) {
        cum_sum += data[order[j]].p;
        if (cum_sum > p && j + 1 >= min_keep) {
            last = j + 1;
            break;
        }
    }
    std::vector<llama_token_data> kept(last);
    for (size_t j = 0; j < last; ++j) {
        kept[j] = data[order[j]];
    }
    std::copy(kept.begin(), kept.end(), data);
    candidates->size = last;
    candidates->sorted = false;
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_entropy(struct llama_context * ctx, llama_token_data_array * candidates,
                                               float min_temp, float max_temp, float exponent) {
    const int64_t t_start = ggml_time_us();
    const size_t n = candidates->size;
    if (n <= 1) {
        return;
    }
    const float max_entropy = -logf(1.0f / static_cast<float>(n));  // -L
    llama_sample_softmax(nullptr, candidates);
    llama_token_data * data = candidates->data;

    float entropy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float prob = data[i].p;
        if (prob > 0.0f) {
            entropy -= prob * logf(prob);
        }
    }
    const float normalized = entropy / max_entropy;
    const float temp = min_temp + (max_temp - min_temp) * powf(normalized, exponent);
    for (size_t i = 0; i < n; ++i) {
        data[i].logit /= temp;
    }
    // Probabilities again, accumulated in double.
    const double max_l = data[0].logit;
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
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].logit /= temp;
    }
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
    if (penalty_last_n == 0 || (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
        return;
    }
    const int64_t t_start = ggml_time_us();

    // The window is short and the list long: a bitmap over the window's ids settles most
    // candidates without a hash lookup.
    std::unordered_map<llama_token, int> counts;
    llama_token max_id = -1;
    bool ids_small = true;
    for (size_t i = 0; i < penalty_last_n; ++i) {
        const llama_token t = last_tokens[i];
        ++counts[t];
        if (t < 0 || t >= (1 << 24)) {
            ids_small = false;
        } else {
            max_id = std::max(max_id, t);
        }
    }
    std::vector<uint8_t> seen;
    if (ids_small) {
        seen.assign(static_cast<size_t>(max_id) + 1, 0);
        for (const auto & kv : counts) {
            seen[static_cast<size_t>(kv.first)] = 1;
        }
    }
    for (size_t i = 0; i < candidates->size; ++i) {
        llama_token_data & cand = candidates->data[i];
        if (ids_small && (cand.id < 0 || cand.id > max_id || !seen[static_cast<size_t>(cand.id)])) {
            continue;
        }
        const auto it = counts.find(cand.id);
        if (it == counts.end()) {
            continue;
        }
        const int count = it->second;
        if (cand.logit <= 0.0f) {
            cand.logit *= penalty_repeat;
        } else {
            cand.logit /= penalty_repeat;
        }
        cand.logit -= static_cast<float>(count) * penalty_freq + penalty_present;
    }
    candidates->sorted = false;
    add_time(ctx, t_start);
}

// ---- guidance ----

void llama_log_softmax_row(float * values, size_t count) {
    if (count == 0) {
        return;
    }
    float max_l = values[0];
    for (size_t i = 1; i < count; ++i) {
        max_l = std::max(max_l, values[i]);
    }
    float sum = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        const float p = expf(values[i] - max_l);
        values[i] = p;
        sum += p;
    }
    for (size_t i = 0; i < count; ++i) {
        values[i] = logf(values[i] / sum);
    }
}

void llama_sample_apply_guidance_impl(struct llama_context * ctx, float * logits, float * logits_guidance, size_t n_vocab,
                                      float scale) {
    const int64_t t_start = ggml_time_us();
    llama_log_softmax_row(logits, n_vocab);
    llama_log_softmax_row(logits_guidance, n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) {
        const float g = logits_guidance[i];
        logits[i] = (logits[i] - g) * scale + g;
    }
    add_time(ctx, t_start);
}

extern "C" LLAMA_API void llama_sample_apply_guidance(struct llama_context * ctx, float * logits, float * logits_guidance,
                                                      float scale) {
    if (!ctx) {
        llama_fatal(8711, "ctx");
    }
    const int32_t n_vocab = llama_context_n_vocab(ctx);
    llama_sample_apply_guidance_impl(ctx, logits, logits_guidance, static_cast<size_t>(std::max(n_vocab, 0)), scale);
}

void llama_sample_classifier_free_guidance_impl(struct llama_context * ctx, llama_token_data_array * candidates,
                                                float * guidance_logits, size_t n_vocab, float scale) {
    if (!(n_vocab == candidates->size)) {
        llama_fatal(8740, "n_vocab == candidates->size");
    }
    if (!(!candidates->sorted)) {
        llama_fatal(8741, "!candidates->sorted");
    }
    int64_t t_start = ggml_time_us();
    std::vector<float> logits_base(n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) {
        logits_base[i] = candidates->data[i].logit;
    }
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
    llama_sample_classifier_free_guidance_impl(ctx, candidates, llama_context_logits(guidance_ctx), n_vocab, scale);
}

// ---- pickers ----

extern "C" LLAMA_API llama_token llama_sample_token_greedy(struct llama_context * ctx, llama_token_data_array * candidates) {
    if (!(candidates->size > 0)) {
        llama_fatal(8233, "candidates->size > 0");
    }
    const int64_t t_start = ggml_time_us();
    const llama_token_data * best = candidates->data;
    for (size_t i = 1; i < candidates->size; ++i) {
        if (candidates->data[i].logit > best->logit) {
            best = candidates->data + i;
        }
    }
    if (ctx) {
        add_time(ctx, t_start);
        llama_context_add_sample_count(ctx, 1);
    }
    return best->id;
}

llama_token llama_sample_token_impl(struct llama_context * ctx, llama_token_data_array * candidates, std::mt19937 * rng) {
    if (!rng) {
        llama_fatal(8869, "ctx");
    }
    const int64_t t_start = ggml_time_us();
    llama_sample_softmax(nullptr, candidates);

    const llama_token_data * data = candidates->data;
    const size_t n = candidates->size;
    size_t idx = 0;
    if (n >= 2) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) {
            sum += static_cast<double>(data[i].p);
        }
        // u in [0, 1) from two consecutive 32-bit outputs, the first as the low word.
        const uint32_t a = (*rng)();
        const uint32_t b = (*rng)();
        double u = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) * 0x1p-64;
        if (u >= 1.0) {
            u = std::nextafter(1.0, 0.0);
        }
        // The first index whose cumulative (normalised) weight reaches u; the last one is 1.
        double cum = 0.0;
        idx = n - 1;
        for (size_t i = 0; i + 1 < n; ++i) {
            cum += static_cast<double>(data[i].p) / sum;
            if (cum >= u) {
                idx = i;
                break;
            }
        }
    }
    if (ctx) {
        add_time(ctx, t_start);
        llama_context_add_sample_count(ctx, 1);
    }
    return data[idx].id;
}

extern "C" LLAMA_API llama_token llama_sample_token(struct llama_context * ctx, llama_token_data_array * candidates) {
    return llama_sample_token_impl(ctx, candidates, ctx ? &llama_context_rng(ctx) : nullptr);
}

namespace {

// k of the Mirostat controller as i32: not a number or out of range gives the smallest i32.
int32_t mirostat_k_to_i32(float k) {
    if (k >= -2147483648.0f && k < 2147483648.0f) {
        return static_cast<int32_t>(k);
    }
    return std::numeric_limits<int32_t>::min();
}

void mirostat_update_mu(const llama_token_data_array * candidates, llama_token x, float tau, float eta, float * mu) {
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].id == x) {
            const float observed_surprise = -log2f(candidates->data[i].p);
            const float e = observed_surprise - tau;
            *mu = *mu - eta * e;
            return;
        }
    }
}

}  // namespace

llama_token llama_sample_token_mirostat_impl(struct llama_context * ctx, llama_token_data_array * candidates, float tau,
                                             float eta, int32_t m, float * mu, int32_t n_vocab, std::mt19937 * rng) {
    const float N = static_cast<float>(n_vocab);
    int64_t t_start = ggml_time_us();
    llama_sample_softmax(nullptr, candidates);

    // Zipf exponent estimated from the head of the list.
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    const llama_token_data * data = candidates->data;
    for (size_t i = 0; i + 1 < candidates->size && (m < 1 || i + 1 < static_cast<size_t>(m)); ++i) {
        const float t_i = logf(static_cast<float>(i + 2) / static_cast<float>(i + 1));
        const float b_i = logf(data[i].p / data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq;
    const float epsilon_hat = s_hat - 1.0f;
    const float k = powf((epsilon_hat * powf(2.0f, *mu)) / (1.0f - powf(N, -epsilon_hat)), 1.0f / s_hat);

    llama_sample_top_k(nullptr, candidates, mirostat_k_to_i32(k), 1);
    add_time(ctx, t_start);

    const llama_token x = llama_sample_token_impl(ctx, candidates, rng);

    t_start = ggml_time_us();
    mirostat_update_mu(candidates, x, tau, eta, mu);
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

    for (size_t i = 0; i < candidates->size; ++i) {
        if (-log2f(candidates->data[i].p) > *mu) {
            candidates->size = i == 0 ? 1 : i;
            break;
        }
    }
    add_time(ctx, t_start);

    llama_sample_softmax(ctx, candidates);
    const llama_token x = llama_sample_token_impl(ctx, candidates, rng);

    t_start = ggml_time_us();
    mirostat_update_mu(candidates, x, tau, eta, mu);
    add_time(ctx, t_start);
    return x;
}

extern "C" LLAMA_API llama_token llama_sample_token_mirostat_v2(struct llama_context * ctx,
                                                                llama_token_data_array * candidates, float tau, float eta,
                                                                float * mu) {
    return llama_sample_token_mirostat_v2_impl(ctx, candidates, tau, eta, mu, ctx ? &llama_context_rng(ctx) : nullptr);
}
