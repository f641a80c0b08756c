// Candidate samplers against values worked by hand from their formulas and against plain
// references (full sorts, double-precision softmax).
#include "llama/llama-sampling-internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// A candidate list in vocabulary order, as a caller builds it from a logits row.
struct cand_list {
    // Owns the records that arr points into. It must not grow once arr is set, and lists are built
    // in place because a copy's arr would still point at the first list's records.
    std::vector<llama_token_data> data;
    llama_token_data_array arr;

    explicit cand_list(const std::vector<float> & logits) {
        for (size_t i = 0; i < logits.size(); ++i) {
            data.push_back({static_cast<llama_token>(i), logits[i], 0.0f});
        }
        // Set after the loop because push_back can move the records and leave an earlier pointer
        // dangling.
        arr = {data.data(), data.size(), false};
    }
    std::vector<llama_token> ids() const {
        std::vector<llama_token> out;
        // Reads through arr, whose size shrinks when a sampler cuts the list, while data keeps its
        // full length.
        for (size_t i = 0; i < arr.size; ++i) {
            out.push_back(arr.data[i].id);
        }
        return out;
    }
    std::vector<float> logits() const {
        std::vector<float> out;
        for (size_t i = 0; i < arr.size; ++i) {
            out.push_back(arr.data[i].logit);
        }
        return out;
    }
};

const float kLn2 = std::log(2.0f);

}  // namespace

TEST(SamplingSoftmax, SortsAndNormalisesAgainstDoubleReference) {
    cand_list c({1.0f, 3.0f, -2.0f, 2.0f});
    llama_sample_softmax(nullptr, &c.arr);
    EXPECT_TRUE(c.arr.sorted);
    EXPECT_EQ(c.ids(), (std::vector<llama_token>{1, 3, 0, 2}));
    // The exponents are the logits minus the largest one, 3, in sorted order. The shift leaves a
    // softmax unchanged and keeps exp from overflowing; the sum is 1.50995, so the best candidate
    // gets 0.6623.
    const double sum = std::exp(0.0) + std::exp(-1.0) + std::exp(-2.0) + std::exp(-5.0);
    const double expect[] = {1.0 / sum, std::exp(-1.0) / sum, std::exp(-2.0) / sum, std::exp(-5.0) / sum};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(c.arr.data[i].p, expect[i], 1e-6) << i;
    }
}

TEST(SamplingSoftmax, TrustsTheSortedFlag) {
    // The first record is taken as the maximum without checking.
    cand_list c({0.0f, 1.0f});
    c.arr.sorted = true;
    llama_sample_softmax(nullptr, &c.arr);
    EXPECT_EQ(c.ids(), (std::vector<llama_token>{0, 1}));
    // Id 1 stays second although it holds the larger probability, 0.731. Code that changes logits
    // therefore has to clear the flag unless the order is sure to hold.
    EXPECT_NEAR(c.arr.data[1].p, std::exp(1.0) / (1.0 + std::exp(1.0)), 1e-6);
}

TEST(SamplingSoftmaxDeathTest, EmptyListIsFatal) {
    cand_list c({});
    // An empty list has no maximum to normalise by and no token to return, so both calls abort
    // instead of giving back a made-up id.
    EXPECT_DEATH(llama_sample_softmax(nullptr, &c.arr), "GGML_ASSERT: llama:8233: candidates->size > 0");
    EXPECT_DEATH(llama_sample_token_greedy(nullptr, &c.arr), "candidates->size > 0");
}

TEST(SamplingSoftmax, WholeVocabularySortEqualsComparisonSort) {
    // Long lists take the radix path: signs, zeros of both signs, infinities and ties.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-30.0f, 30.0f);
    std::vector<float> logits(20000);
    const float inf = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < logits.size(); ++i) {
        switch (i % 11) {
            case 0: logits[i] = 0.0f; break;
            case 1: logits[i] = -inf; break;
            // Whole numbers between -30 and 30 repeat often, which produces the ties.
            case 2: logits[i] = std::round(d(rng)); break;
            default: logits[i] = d(rng);
        }
    }
    // Positions 17 and 18 leave remainders 6 and 7, so these two values replace ordinary random
    // ones and not the zeros or infinities set above.
    logits[17] = inf;
    logits[18] = -0.0f;
    cand_list c(logits);
    llama_sample_softmax(nullptr, &c.arr);
    std::vector<float> ref = logits;
    // The reference is sorted before a NaN is put into the row, because NaN breaks the strict weak
    // ordering that std::sort requires.
    std::sort(ref.begin(), ref.end(), std::greater<float>());
    // Only logits are compared, as the order of ids among equal logits is left open. Since -0.0 ==
    // 0.0, the zeros may also come in either order.
    EXPECT_EQ(c.logits(), ref);
    for (size_t i = 0; i < c.arr.size; ++i) {
        ASSERT_EQ(c.arr.data[i].logit, logits[c.arr.data[i].id]);
    }
    // NaNs go last
    logits[3] = std::numeric_limits<float>::quiet_NaN();
    cand_list n(logits);
    // With k equal to the size nothing is dropped, so the NaN must turn up in the last place,
    // behind even the negative infinities.
    llama_sample_top_k(nullptr, &n.arr, static_cast<int32_t>(logits.size()), 1);
    EXPECT_TRUE(std::isnan(n.arr.data[n.arr.size - 1].logit));
    EXPECT_EQ(n.arr.data[0].logit, inf);
}

TEST(SamplingSoftmax, NanLogitsDoNotBreakTheSort) {
    std::vector<float> logits(300);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-5.0f, 5.0f);
    for (size_t i = 0; i < logits.size(); ++i) {
        // NaN compares false with everything, so a plain comparison could leave it anywhere. Here
        // 43 of the 300 logits are NaN, and the ten places must be filled from the other 257.
        logits[i] = i % 7 == 0 ? std::numeric_limits<float>::quiet_NaN() : d(rng);
    }
    cand_list c(logits);
    llama_sample_top_k(nullptr, &c.arr, 10, 1);
    ASSERT_EQ(c.arr.size, 10u);
    for (size_t i = 0; i < c.arr.size; ++i) {
        EXPECT_FALSE(std::isnan(c.arr.data[i].logit));
    }
}

TEST(SamplingTopK, SmallKCases) {
    {   // k = 0 with minimum 1 keeps the best candidate
        cand_list c({0.5f, 2.0f, -1.0f, 1.0f});
        llama_sample_top_k(nullptr, &c.arr, 0, 1);
        EXPECT_EQ(c.ids(), (std::vector<llama_token>{1}));
        EXPECT_TRUE(c.arr.sorted);
    }
    {   // k = 0 with minimum 0 empties the list
        cand_list c({0.5f, 2.0f});
        // The minimum is the only floor under k. A caller that goes on to softmax or a greedy pick
        // needs at least 1, since both reject an empty list.
        llama_sample_top_k(nullptr, &c.arr, 0, 0);
        EXPECT_EQ(c.arr.size, 0u);
    }
    {   // k beyond the size sorts the whole list
        cand_list c({0.5f, 2.0f, -1.0f, 1.0f});
        llama_sample_top_k(nullptr, &c.arr, 10, 1);
        EXPECT_EQ(c.ids(), (std::vector<llama_token>{1, 3, 0, 2}));
    }
    {   // a list marked sorted is only truncated
        cand_list c({0.5f, 2.0f, -1.0f, 1.0f});
        c.arr.sorted = true;
        // Ids 0 and 1 stay because they stand in front, although id 3 with logit 1.0 beats id 0
        // with 0.5.
        llama_sample_top_k(nullptr, &c.arr, 2, 1);
        EXPECT_EQ(c.ids(), (std::vector<llama_token>{0, 1}));
    }
    {   // probabilities are left as they were
        cand_list c({0.5f, 2.0f, -1.0f});
        llama_sample_softmax(nullptr, &c.arr);
        const float p0 = c.arr.data[0].p;
        // The best candidate keeps its 0.786 from the softmax over three, so after the cut the
        // probabilities no longer add up to 1.
        llama_sample_top_k(nullptr, &c.arr, 1, 1);
        EXPECT_EQ(c.arr.data[0].p, p0);
    }
}

TEST(SamplingTopK, BucketSelectionEqualsFullSort) {
    std::mt19937 rng(11);
    struct spread { const char * name; float lo, hi; bool quantise; };
    const spread spreads[] = {
        {"many buckets", -12.0f, 12.0f, false},
        {"one bucket", 1.0f, 1.1f, false},
        {"below the range", -100.0f, -20.0f, false},
        {"above the range", 20.0f, 100.0f, false},
        {"many ties", -3.0f, 3.0f, true},
    };
    for (const auto & s : spreads) {
        for (int k : {129, 200, 1000}) {
            std::uniform_real_distribution<float> d(s.lo, s.hi);
            std::vector<float> logits(5000);
            for (float & v : logits) {
                // Rounding to quarters leaves at most 25 distinct values among 5000 candidates, so
                // the cut at k tends to fall inside a group of equals. Which of them survive is
                // open, hence the comparison by logit.
                v = s.quantise ? std::round(d(rng) * 4.0f) / 4.0f : d(rng);
            }
            cand_list c(logits);
            llama_sample_top_k(nullptr, &c.arr, k, 1);
            std::vector<float> ref = logits;
            std::sort(ref.begin(), ref.end(), std::greater<float>());
            ref.resize(k);
            ASSERT_EQ(c.arr.size, static_cast<size_t>(k)) << s.name;
            EXPECT_EQ(c.logits(), ref) << s.name << " k=" << k;
            // the records stay whole: each id still carries its own logit
            for (size_t i = 0; i < c.arr.size; ++i) {
                EXPECT_EQ(c.arr.data[i].logit, logits[c.arr.data[i].id]);
            }
        }
    }
}

TEST(SamplingTopP, CutsWhereTheSumReachesP) {
    struct tcase { float p; size_t min_keep; size_t kept; };
    // four equal logits: each probability is exactly 0.25
    const tcase cases[] = {{0.5f, 1, 2}, {0.5f, 3, 3}, {0.25f, 1, 1}, {0.3f, 1, 2}, {0.99f, 1, 4}};
    for (const auto & t : cases) {
        cand_list c({1.0f, 1.0f, 1.0f, 1.0f});
        // The running sum goes 0.25, 0.5, 0.75, 1.0, and the candidate that reaches p is kept. So
        // p = 0.25 keeps one and p = 0.3 needs two, while a minimum of 3 carries p = 0.5 on to the
        // third. Quarters are exact in binary, so rounding cannot blur the equal cases.
        llama_sample_top_p(nullptr, &c.arr, t.p, t.min_keep);
        EXPECT_EQ(c.arr.size, t.kept) << "p=" << t.p << " min_keep=" << t.min_keep;
    }
    {   // p = 1 leaves list, probabilities and flag alone
        cand_list c({1.0f, 2.0f});
        // Serves as a marker: a softmax would overwrite it and its sort would bring id 1 to the
        // front.
        c.data[0].p = 0.7f;
        llama_sample_top_p(nullptr, &c.arr, 1.0f, 1);
        EXPECT_EQ(c.arr.size, 2u);
        EXPECT_FALSE(c.arr.sorted);
        EXPECT_EQ(c.data[0].p, 0.7f);
        EXPECT_EQ(c.data[0].id, 0);
    }
}

TEST(SamplingMinP, KeepsCandidatesAtOrAboveTheThreshold) {
    // logits 2, 1, 0: probabilities 0.665, 0.245, 0.090
    struct tcase { float p; size_t min_keep; size_t kept; };
    const tcase cases[] = {{0.3f, 1, 2}, {0.1f, 1, 3}, {0.3f, 3, 3}, {0.5f, 1, 1}, {0.0f, 1, 3}};
    for (const auto & t : cases) {
        cand_list c({0.0f, 2.0f, 1.0f});
        // The threshold is p times the best probability. For p = 0.3 it is 0.1995, which keeps
        // 0.245 and drops 0.090; for p = 0.1 it is 0.0665 and all three stay; for p = 0.5 it is
        // 0.333 and only the best is left. The minimum of 3 overrides the threshold.
        llama_sample_min_p(nullptr, &c.arr, t.p, t.min_keep);
        EXPECT_EQ(c.arr.size, t.kept) << "p=" << t.p;
    }
    {   // a probability equal to the threshold is kept
        cand_list c({1.0f, 1.0f, 1.0f});
        llama_sample_min_p(nullptr, &c.arr, 1.0f, 1);
        EXPECT_EQ(c.arr.size, 3u);
    }
    {   // one candidate stays one; p = 0 leaves the list unsorted
        cand_list one({5.0f});
        llama_sample_min_p(nullptr, &one.arr, 0.9f, 1);
        EXPECT_EQ(one.arr.size, 1u);
        cand_list c({0.0f, 2.0f});
        llama_sample_min_p(nullptr, &c.arr, 0.0f, 1);
        EXPECT_FALSE(c.arr.sorted);
    }
}

TEST(SamplingTailFree, SecondDifferenceWeights) {
    // probabilities 8/15, 4/15, 2/15, 2/15: second differences 2/15, 2/15 normalise to 0.5, 0.5
    const std::vector<float> logits = {std::log(8.0f), std::log(2.0f), std::log(4.0f), std::log(2.0f)};
    struct tcase { float z; size_t min_keep; size_t kept; };
    const tcase cases[] = {{0.4f, 1, 1}, {0.4f, 0, 0}, {0.99f, 1, 1}, {0.99f, 2, 4}};
    for (const auto & t : cases) {
        cand_list c(logits);
        // The list is cut at the first index where the running sum exceeds z and which is not
        // below the minimum. The sums are 0.5 at index 0 and 1.0 at index 1, so z = 0.4 cuts at
        // index 0 with minimum 0 but at index 1 with minimum 1. With minimum 2 neither index
        // qualifies and all four stay.
        llama_sample_tail_free(nullptr, &c.arr, t.z, t.min_keep);
        EXPECT_EQ(c.arr.size, t.kept) << "z=" << t.z << " min_keep=" << t.min_keep;
    }
    {   // equal probabilities: every weight is 1 / (n - 2) = 0.25
        // All second differences are 0, and dividing by their sum would give NaN, so equal weights
        // stand in for them.
        cand_list c(std::vector<float>(6, 0.0f));
        llama_sample_tail_free(nullptr, &c.arr, 0.6f, 1);
        EXPECT_EQ(c.arr.size, 2u);  // running sums 0.25, 0.5, 0.75
    }
    {   // two candidates: nothing happens, not even a sort
        cand_list c({0.0f, 1.0f});
        // A second difference needs three probabilities, so a shorter list has nothing to weigh.
        llama_sample_tail_free(nullptr, &c.arr, 0.1f, 1);
        EXPECT_EQ(c.arr.size, 2u);
        EXPECT_FALSE(c.arr.sorted);
    }
}

TEST(SamplingTypical, OrdersByTypicality) {
    // probabilities 0.4, 0.3, 0.3: entropy 1.0889; scores 0.173 for 0.4 and 0.115 for 0.3
    const std::vector<float> logits = {std::log(0.4f), std::log(0.3f), std::log(0.3f)};
    {
        cand_list c(logits);
        // The candidates with score 0.115 come first, and their sum goes 0.3, 0.6. It passes 0.5
        // at the second one, so the most probable candidate is the one dropped.
        llama_sample_typical(nullptr, &c.arr, 0.5f, 1);
        ASSERT_EQ(c.arr.size, 2u);
        std::vector<llama_token> ids = c.ids();
        // Both survivors have the same score, so their order is open and the ids are sorted before
        // comparing.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<llama_token>{1, 2}));
        // The list now runs by typicality and not by logit. A true flag would make a later softmax
        // take the first record as the maximum.
        EXPECT_FALSE(c.arr.sorted);
        EXPECT_NEAR(c.arr.data[0].p, 0.3f, 1e-6);  // not renormalised
    }
    {
        cand_list c(logits);
        // The sum 0.6 falls short of 0.65, so the third candidate is needed as well.
        llama_sample_typical(nullptr, &c.arr, 0.65f, 1);
        ASSERT_EQ(c.arr.size, 3u);
        EXPECT_EQ(c.arr.data[2].id, 0);  // least typical last
    }
    {
        cand_list c(logits);
        llama_sample_typical(nullptr, &c.arr, 0.5f, 3);
        EXPECT_EQ(c.arr.size, 3u);
    }
    {
        cand_list c(logits);
        llama_sample_typical(nullptr, &c.arr, 1.0f, 1);
        EXPECT_EQ(c.ids(), (std::vector<llama_token>{0, 1, 2}));
        EXPECT_FALSE(c.arr.sorted);
    }
}

TEST(SamplingEntropy, TemperatureFollowsNormalisedEntropy) {
    {   // equal logits: E = 1, the temperature is max_temp
        cand_list c({1.0f, 1.0f, 1.0f, 1.0f});
        // The temperature is min + (max - min) * E^exponent. Four equal candidates reach the
        // greatest entropy, ln 4, so E = 1 and each logit is divided by 2.
        llama_sample_entropy(nullptr, &c.arr, 0.5f, 2.0f, 1.0f);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(c.arr.data[i].logit, 0.5f, 1e-6);
            EXPECT_NEAR(c.arr.data[i].p, 0.25f, 1e-7);
        }
        EXPECT_TRUE(c.arr.sorted);
    }
    {   // all mass on one candidate: E = 0, the temperature is min_temp
        // These candidates get probability 0, and their terms in the entropy must count as 0,
        // because 0 times an infinite logarithm would turn the sum into NaN.
        const float ninf = -std::numeric_limits<float>::infinity();
        cand_list c({ninf, 2.0f, ninf});
        llama_sample_entropy(nullptr, &c.arr, 0.5f, 2.0f, 1.0f);
        EXPECT_EQ(c.arr.data[0].id, 1);
        EXPECT_FLOAT_EQ(c.arr.data[0].logit, 4.0f);
        EXPECT_EQ(c.arr.data[0].p, 1.0f);
        EXPECT_EQ(c.arr.data[1].p, 0.0f);
    }
    {   // two candidates with probabilities 2/3 and 1/3: E = H / ln 2, T = 1 + E^2
        cand_list c({std::log(2.0f), 0.0f});
        llama_sample_entropy(nullptr, &c.arr, 1.0f, 2.0f, 2.0f);
        const double h = -(2.0 / 3 * std::log(2.0 / 3) + 1.0 / 3 * std::log(1.0 / 3));
        const double e = h / std::log(2.0);
        const double t = 1.0 + e * e;
        // In numbers: H = 0.6365, E = 0.9183 and T = 1.8433, so the logit 0.6931 becomes 0.3760.
        // The probability is computed anew from it and falls from 0.667 to 0.593.
        EXPECT_NEAR(c.arr.data[0].logit, std::log(2.0) / t, 1e-6);
        const double p0 = 1.0 / (1.0 + std::exp(-std::log(2.0) / t));
        EXPECT_NEAR(c.arr.data[0].p, p0, 1e-6);
    }
    {   // one candidate: nothing happens
        // The greatest entropy of a single candidate is ln 1 = 0, so E would be a division by
        // zero.
        cand_list c({3.0f});
        llama_sample_entropy(nullptr, &c.arr, 0.5f, 2.0f, 1.0f);
        EXPECT_EQ(c.arr.data[0].logit, 3.0f);
        EXPECT_FALSE(c.arr.sorted);
    }
}

TEST(SamplingTemperature, DividesEveryLogitAndKeepsTheOrderFlag) {
    for (auto fn : {&llama_sample_temp, &llama_sample_temperature}) {
        cand_list c({1.0f, -3.0f, 0.5f});
        fn(nullptr, &c.arr, 0.5f);
        // Dividing by 0.5 is exact in binary, which permits comparison by equality. A positive
        // temperature cannot change the order, so the flag may stay as it was.
        EXPECT_EQ(c.logits(), (std::vector<float>{2.0f, -6.0f, 1.0f}));
        EXPECT_FALSE(c.arr.sorted);
    }
}

TEST(SamplingPenalties, RepeatFrequencyAndPresence) {
    //                  id:   0      1     2     3
    const std::vector<float> logits = {-2.0f, 2.0f, 1.0f, 2.0f};
    const std::vector<llama_token> recent = {0, 1, 3, 3, 3, 9000};
    {
        cand_list c(logits);
        c.arr.sorted = true;
        llama_sample_repetition_penalties(nullptr, &c.arr, recent.data(), recent.size(), 2.0f, 0.0f, 0.0f);
        // Positive logits are divided by the penalty and negative ones multiplied, so both go
        // down: 2 becomes 1 and -2 becomes -4. The repeat penalty applies once per id, so id 3
        // ends up like id 1 despite its three occurrences.
        EXPECT_EQ(c.logits(), (std::vector<float>{-4.0f, 1.0f, 1.0f, 1.0f}));
        EXPECT_FALSE(c.arr.sorted);
    }
    {   // id 3 seen three times loses 3 * 0.5 + 0.25 = 1.75 more; id 0 and 1 lose 0.75
        cand_list c(logits);
        llama_sample_repetition_penalties(nullptr, &c.arr, recent.data(), recent.size(), 2.0f, 0.5f, 0.25f);
        // The repeat penalty goes first and the subtraction second. For id 3 that is 2 / 2 - 1.75
        // = -0.75; the other order would give (2 - 1.75) / 2 = 0.125.
        EXPECT_EQ(c.logits(), (std::vector<float>{-4.75f, 0.25f, 1.0f, -0.75f}));
    }
    {   // ids outside the bitmap range still count
        const std::vector<llama_token> odd = {-5, 1 << 30};
        std::vector<llama_token_data> data = {{-5, 1.0f, 0.0f}, {1 << 30, -1.0f, 0.0f}, {7, 1.0f, 0.0f}};
        llama_token_data_array arr = {data.data(), data.size(), false};
        // Candidates are matched by the id in the record, not by position, so a negative or huge
        // id must be handled without being used as an index.
        llama_sample_repetition_penalties(nullptr, &arr, odd.data(), odd.size(), 2.0f, 0.0f, 0.0f);
        EXPECT_EQ(data[0].logit, 0.5f);
        EXPECT_EQ(data[1].logit, -2.0f);
        EXPECT_EQ(data[2].logit, 1.0f);
    }
    {   // nothing matched: still marked unsorted
        cand_list c(logits);
        c.arr.sorted = true;
        const llama_token none[] = {77};
        llama_sample_repetition_penalties(nullptr, &c.arr, none, 1, 1.5f, 0.0f, 0.0f);
        EXPECT_EQ(c.logits(), logits);
        EXPECT_FALSE(c.arr.sorted);
    }
    {   // empty window or neutral settings: untouched, flag kept
        cand_list c(logits);
        c.arr.sorted = true;
        llama_sample_repetition_penalties(nullptr, &c.arr, recent.data(), 0, 2.0f, 0.5f, 0.5f);
        // A repeat penalty of 1 divides by one and zero penalties subtract nothing, so the order
        // holds and the flag can stay true.
        llama_sample_repetition_penalties(nullptr, &c.arr, recent.data(), recent.size(), 1.0f, 0.0f, 0.0f);
        EXPECT_EQ(c.logits(), logits);
        EXPECT_TRUE(c.arr.sorted);
    }
}

TEST(SamplingGuidance, LogSoftmaxAndMix) {
    std::vector<float> row = {1.0f, 2.0f, 3.0f};
    llama_log_softmax_row(row.data(), row.size());
    const double lse = std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0));
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(row[i], (i + 1) - lse, 1e-6);
    }
    llama_log_softmax_row(row.data(), 0);  // a count of 0 changes nothing
    EXPECT_NEAR(row[0], 1.0 - lse, 1e-6);

    std::vector<float> logits = {0.0f, 1.0f, 2.0f};
    std::vector<float> guide = {2.0f, 1.0f, 0.0f};
    // Both rows are turned into log-probabilities in place before mixing, so a caller that needs
    // the raw guidance row must keep a copy. For i = 2, l = -0.4076 and g = -2.4076, which gives 2
    // * 1.5 - 2.4076 = 0.5924.
    llama_sample_apply_guidance_impl(nullptr, logits.data(), guide.data(), 3, 1.5f);
    const double lse3 = std::log(1.0 + std::exp(1.0) + std::exp(2.0));
    for (int i = 0; i < 3; ++i) {
        const double l = i - lse3;
        const double g = (2 - i) - lse3;
        EXPECT_NEAR(guide[i], g, 1e-6);
        EXPECT_NEAR(logits[i], (l - g) * 1.5 + g, 1e-5);
    }
}

TEST(SamplingGuidance, CandidateListInVocabularyOrder) {
    cand_list c({0.0f, 1.0f, 2.0f});
    std::vector<float> guide = {2.0f, 1.0f, 0.0f};
    // Guidance entry i is paired with the candidate at position i, which is why the list must be
    // whole and in vocabulary order.
    llama_sample_classifier_free_guidance_impl(nullptr, &c.arr, guide.data(), 3, 0.0f);
    // scale 0 gives the guidance row's log-softmax
    const double lse3 = std::log(1.0 + std::exp(1.0) + std::exp(2.0));
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(c.arr.data[i].logit, (2 - i) - lse3, 1e-6);
        EXPECT_NEAR(guide[i], (2 - i) - lse3, 1e-6);
    }
}

TEST(SamplingGuidanceDeathTest, ContractChecks) {
    cand_list c({0.0f, 1.0f});
    std::vector<float> guide = {0.0f, 0.0f};
    // The guidance row has only two entries, so the size check must come before a third one is
    // read.
    EXPECT_DEATH(llama_sample_classifier_free_guidance_impl(nullptr, &c.arr, guide.data(), 3, 1.0f),
                 "llama:8740: n_vocab == candidates->size");
    // Once sorted, position i no longer stands for token i, and the rows would be mixed across
    // different tokens.
    c.arr.sorted = true;
    EXPECT_DEATH(llama_sample_classifier_free_guidance_impl(nullptr, &c.arr, guide.data(), 2, 1.0f),
                 "llama:8741: !candidates->sorted");
    EXPECT_DEATH(llama_sample_classifier_free_guidance(nullptr, &c.arr, nullptr, 1.0f), "llama:8734: ctx");
    EXPECT_DEATH(llama_sample_apply_guidance(nullptr, guide.data(), guide.data(), 1.0f), "llama:8711: ctx");
}

TEST(SamplingGreedy, FirstOfEqualMaximaAndListUnchanged) {
    cand_list c({1.0f, 3.0f, 3.0f, -1.0f});
    EXPECT_EQ(llama_sample_token_greedy(nullptr, &c.arr), 1);
    // The maximum is found without sorting, so a caller can go on using the list by position
    // afterwards.
    EXPECT_EQ(c.ids(), (std::vector<llama_token>{0, 1, 2, 3}));
    EXPECT_FALSE(c.arr.sorted);
}
