// The steps of the candidate samplers over any candidate list of the same shape: records with an
// id, a logit and a probability, and a list with data, size and a sorted flag. The current
// runtime and the legacy llama runtime each have their own records and public names; the steps
// are written once here and their wrappers add timing, counting and their own assertions.
//
// Lists span the whole vocabulary and are rewritten once per generated token, so the steps avoid
// full sorts wherever they can: the sorted flag lets later samplers skip sorting, top-k sorts
// only its head, and a large k goes through a bucket selection in one linear pass.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace llama_sampling_core {

// Descending by logit. NaN logits are not expected, but they must not break the sort's ordering
// contract (which lets the sort run past the array): they compare below every number.
template <typename Rec> inline bool logit_greater(const Rec & a, const Rec & b) {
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
template <typename Rec> void sort_by_logit(Rec * data, size_t n) {
    if (n < 2048) {
        std::sort(data, data + n, logit_greater<Rec>);
        return;
    }
    std::vector<uint32_t> keys(n), keys_tmp(n);
    std::vector<Rec> tmp(n);
    for (size_t i = 0; i < n; ++i) {
        keys[i] = descending_key(data[i].logit);
    }
    Rec * src = data;
    Rec * dst = tmp.data();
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
template <typename Rec> void select_top_k_buckets(Rec * data, size_t size, int k) {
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
    std::vector<Rec> tmp(n_have);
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
    Rec * ptr = tmp.data();
    int n_above = 0;
    for (int b = nbuckets - 1; b > ib; --b) {
        sort_by_logit(ptr, static_cast<size_t>(histo[b]));
        ptr += histo[b];
        n_above += histo[b];
    }
    std::partial_sort(ptr, ptr + (k - n_above), ptr + histo[ib], logit_greater<Rec>);
    std::copy(tmp.begin(), tmp.begin() + k, data);
}

// Sorts the list if it is not flagged sorted, then p = exp(logit - first logit) / sum, the sum
// taken in list order in a float. An empty list is left alone.
template <typename List> void softmax(List & c) {
    const size_t n = c.size;
    if (n == 0) {
        return;
    }
    auto * data = c.data;
    if (!c.sorted) {
        sort_by_logit(data, n);
        c.sorted = true;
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
}

// Keeps the max(k, min_keep) best records (at most the list), in descending order.
template <typename List> void top_k(List & c, int32_t k, size_t min_keep) {
    int32_t kk = std::max(k, static_cast<int32_t>(min_keep));
    kk = std::min(kk, static_cast<int32_t>(c.size));
    kk = std::max(kk, 0);  // a minimum kept beyond the i32 range must not give a negative size
    if (!c.sorted) {
        auto * data = c.data;
        using Rec = typename std::remove_reference<decltype(*data)>::type;
        if (kk <= 128) {
            std::partial_sort(data, data + kk, data + c.size, logit_greater<Rec>);
        } else {
            select_top_k_buckets(data, c.size, kk);
        }
        c.sorted = true;
    }
    c.size = static_cast<size_t>(kk);
}

// On a list after softmax: the size becomes the first i + 1 >= min_keep at which the running
// sum of probabilities reaches p.
template <typename List> void top_p_cut(List & c, float p, size_t min_keep) {
    float cum_sum = 0.0f;
    size_t last = c.size;
    for (size_t i = 0; i < c.size; ++i) {
        cum_sum += c.data[i].p;
        if (cum_sum >= p && i + 1 >= min_keep) {
            last = i + 1;
            break;
        }
    }
    c.size = last;
}

// On a list after softmax of more than two records: cuts where the normalised second
// differences of the probabilities have added up to more than z (at an index >= min_keep).
template <typename List> void tail_free_cut(List & c, float z, size_t min_keep) {
    const size_t n = c.size;
    const auto * data = c.data;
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
    c.size = last;
}

// On a list after softmax: reorders by |surprise - entropy| and keeps the first j + 1 records
// at the first j with j + 1 >= min_keep where their probabilities add up to more than p (all
// when there is none). The list is no longer ordered by logit, so the flag is cleared.
template <typename List> void typical_cut(List & c, float p, size_t min_keep) {
    auto * data = c.data;
    using Rec = typename std::remove_reference<decltype(*data)>::type;
    const size_t n = c.size;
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
    std::vector<Rec> kept(last);
    for (size_t j = 0; j < last; ++j) {
        kept[j] = data[order[j]];
    }
    std::copy(kept.begin(), kept.end(), data);
    c.size = last;
    c.sorted = false;
}

// Every logit divided by the temperature.
template <typename List> void temperature(List & c, float temp) {
    for (size_t i = 0; i < c.size; ++i) {
        c.data[i].logit /= temp;
    }
}

// For every candidate whose id occurs c > 0 times among the last tokens: the logit is multiplied
// (<= 0) or divided (> 0) by repeat, then lowered by c * freq + present. Clears the flag. The
// caller has ruled out the cases that change nothing.
template <typename List, typename Token>
void penalties(List & c, const Token * last_tokens, size_t n_last, float repeat, float freq, float present) {
    // The window is short and the list long: a bitmap over the window's ids settles most
    // candidates without a hash lookup.
    std::unordered_map<Token, int> counts;
    Token max_id = -1;
    bool ids_small = true;
    for (size_t i = 0; i < n_last; ++i) {
        const Token t = last_tokens[i];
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
    for (size_t i = 0; i < c.size; ++i) {
        auto & cand = c.data[i];
        if (ids_small && (cand.id < 0 || cand.id > max_id || !seen[static_cast<size_t>(cand.id)])) {
            continue;
        }
        const auto it = counts.find(cand.id);
        if (it == counts.end()) {
            continue;
        }
        const int count = it->second;
        if (cand.logit <= 0.0f) {
            cand.logit *= repeat;
        } else {
            cand.logit /= repeat;
        }
        cand.logit -= static_cast<float>(count) * freq + present;
    }
    c.sorted = false;
}

// Position of the first record with the highest logit. The list is not empty.
template <typename List> size_t greedy_index(const List & c) {
    size_t best = 0;
    for (size_t i = 1; i < c.size; ++i) {
        if (c.data[i].logit > c.data[best].logit) {
            best = i;
        }
    }
    return best;
}

// On a list after softmax: the position drawn by probability. With fewer than two records the
// answer is 0 and the generator is not used; otherwise u in [0, 1) comes from two consecutive
// 32-bit outputs (the first as the low word) and the answer is the first position whose running
// sum of normalised weights reaches it (the last one counts as exactly 1).
template <typename List> size_t draw_index(const List & c, std::mt19937 & rng) {
    const auto * data = c.data;
    const size_t n = c.size;
    if (n < 2) {
        return 0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum += static_cast<double>(data[i].p);
    }
    const uint32_t a = rng();
    const uint32_t b = rng();
    double u = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) * 0x1p-64;
    if (u >= 1.0) {
        u = std::nextafter(1.0, 0.0);
    }
    double cum = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        cum += static_cast<double>(data[i].p) / sum;
        if (cum >= u) {
            return i;
        }
    }
    return n - 1;
}

// k of the Mirostat controller as i32: not a number or out of range gives the smallest i32.
inline int32_t mirostat_k_to_i32(float k) {
    if (k >= -2147483648.0f && k < 2147483648.0f) {
        return static_cast<int32_t>(k);
    }
    return std::numeric_limits<int32_t>::min();
}

// On a list after softmax: the top-k size of Mirostat version 1, from the Zipf exponent
// estimated over the first m records (all when m < 1) and the bound mu.
template <typename List> int32_t mirostat_k(const List & c, int32_t m, float n_vocab, float mu) {
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    const auto * data = c.data;
    for (size_t i = 0; i + 1 < c.size && (m < 1 || i + 1 < static_cast<size_t>(m)); ++i) {
        const float t_i = logf(static_cast<float>(i + 2) / static_cast<float>(i + 1));
        const float b_i = logf(data[i].p / data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq;
    const float epsilon_hat = s_hat - 1.0f;
    const float k = powf((epsilon_hat * powf(2.0f, mu)) / (1.0f - powf(n_vocab, -epsilon_hat)), 1.0f / s_hat);
    return mirostat_k_to_i32(k);
}

// On a list after softmax: the size of Mirostat version 2, the position of the first record
// whose surprise exceeds mu, but at least 1 (the list stays when there is none).
template <typename List> void mirostat_v2_cut(List & c, float mu) {
    for (size_t i = 0; i < c.size; ++i) {
        if (-log2f(c.data[i].p) > mu) {
            c.size = i == 0 ? 1 : i;
            return;
        }
    }
}

// Row log-softmax in place: the maximum from the first element on, exp(x - maximum) summed in
// order in a float, then ln(value / sum). A count of 0 leaves the row alone.
inline void log_softmax_row(float * values, size_t count) {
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

// Classifier-free guidance over two rows of n logits: both become their log-softmax, then
// logits[i] = (logits[i] - guidance[i]) * scale + guidance[i].
inline void apply_guidance(float * logits, float * guidance, size_t n, float scale) {
    log_softmax_row(logits, n);
    log_softmax_row(guidance, n);
    for (size_t i = 0; i < n; ++i) {
        const float g = guidance[i];
        logits[i] = (logits[i] - g) * scale + g;
    }
}

// mu -= eta * (surprise of the drawn id - tau).
template <typename List, typename Token> void mirostat_update_mu(const List & c, Token x, float tau, float eta, float * mu) {
    for (size_t i = 0; i < c.size; ++i) {
        if (c.data[i].id == x) {
            const float observed_surprise = -log2f(c.data[i].p);
            const float e = observed_surprise - tau;
            *mu = *mu - eta * e;
            return;
        }
    }
}

}  // namespace llama_sampling_core
