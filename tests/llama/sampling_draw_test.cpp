// The random draw and the Mirostat controllers: fixed seeds give fixed picks.
#include "llama/llama-sampling-internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Feeds small hand-built candidate lists and generators of known state to the random draw and the
// two Mirostat controllers, then compares the pick, the generator's position and the updated mu
// with computed values. Token ids equal positions in the logits row, so picks can be checked after
// a sampler has reordered the list. The array handed over only points at the records, which must
// outlive it. The generator carries its state from draw to draw, so the number and order of draws
// decide later picks.
std::vector<llama_token_data> make_list(const std::vector<float> & logits) {
    std::vector<llama_token_data> data;
    for (size_t i = 0; i < logits.size(); ++i) {
        data.push_back({static_cast<llama_token>(i), logits[i], 0.0f});
    }
    return data;
}

}  // namespace

TEST(SamplingDraw, SeedingIsStandardMt19937) {
    std::mt19937 rng;
    llama_sampling_seed_rng(rng, 1234);
    // 5489 is also the default seed of std::mt19937, so the state is first moved to 1234;
    // otherwise a seeding call that did nothing would still pass.
    llama_sampling_seed_rng(rng, 5489);
    EXPECT_EQ(rng(), 3499211612u);  // first output of the reference generator for seed 5489
}

TEST(SamplingDraw, KnownPicksForSeed5489) {
    // Outputs 1..8 of MT19937(5489) give u = 0.13548, 0.83501, 0.96886, 0.22103 (second word
    // high). Two candidates with probabilities 0.8 (id 1) and 0.2 (id 0): the cumulative weight
    // 0.8 is reached by u only in draws 1 and 4.
    std::mt19937 rng;
    llama_sampling_seed_rng(rng, 5489);
    auto data = make_list({0.0f, std::log(4.0f)});
    llama_token_data_array arr = {data.data(), data.size(), false};
    std::vector<llama_token> picks;
    for (int i = 0; i < 4; ++i) {
        // A draw removes no candidate, so one array serves all four calls and only the generator
        // moves on.
        picks.push_back(llama_sample_token_impl(nullptr, &arr, &rng));
    }
    // The better candidate has to come first in the running sum: in list order, u = 0.13548 would
    // fall inside the 0.2 of id 0.
    EXPECT_EQ(picks, (std::vector<llama_token>{1, 0, 0, 1}));

    // Ten nearly equal candidates: u = 0.13548 lies past the first cumulative weight (~0.105).
    llama_sampling_seed_rng(rng, 5489);
    std::vector<float> logits;
    for (int i = 0; i < 10; ++i) {
        logits.push_back(-0.01f * static_cast<float>(i));
    }
    auto ten = make_list(logits);
    llama_token_data_array arr10 = {ten.data(), ten.size(), false};
    // The weights add up to about 9.564, so the first candidate ends at 0.1046 and the second at
    // 0.2081; u lies between them.
    EXPECT_EQ(llama_sample_token_impl(nullptr, &arr10, &rng), 1);
}

TEST(SamplingDraw, ConsumesTwoOutputsOrNone) {
    std::mt19937 rng(42);
    // Comparing engines compares their whole state, so this copy shows how many outputs a draw
    // used even when the pick is right.
    std::mt19937 ref = rng;
    auto one = make_list({0.3f});
    llama_token_data_array arr1 = {one.data(), one.size(), false};
    EXPECT_EQ(llama_sample_token_impl(nullptr, &arr1, &rng), 0);
    EXPECT_TRUE(rng == ref);

    auto two = make_list({0.3f, 0.1f, 0.2f});
    llama_token_data_array arr2 = {two.data(), two.size(), false};
    llama_sample_token_impl(nullptr, &arr2, &rng);
    // A draw builds one double from two 32-bit outputs. Using more or fewer would shift each later
    // pick for the same seed.
    ref.discard(2);
    EXPECT_TRUE(rng == ref);
}

TEST(SamplingDraw, FrequenciesFollowProbabilities) {
    std::mt19937 rng(7);
    const std::vector<float> logits = {std::log(0.5f), std::log(0.3f), std::log(0.2f)};
    std::vector<int> counts(3, 0);
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        auto data = make_list(logits);
        llama_token_data_array arr = {data.data(), data.size(), false};
        ++counts[llama_sample_token_impl(nullptr, &arr, &rng)];
    }
    // The standard deviation here is sqrt(0.25 / 20000) = 0.0035, so 0.015 allows about four of
    // them; the fixed seed makes the outcome repeatable.
    EXPECT_NEAR(counts[0] / double(n), 0.5, 0.015);
    EXPECT_NEAR(counts[1] / double(n), 0.3, 0.015);
    EXPECT_NEAR(counts[2] / double(n), 0.2, 0.015);
}

TEST(SamplingDraw, SameSeedSameChain) {
    auto run = [](uint32_t seed) {
        std::mt19937 rng;
        llama_sampling_seed_rng(rng, seed);
        // The logits come from their own generator with a fixed seed, so both runs see the same
        // rows and can differ only through their picks.
        std::mt19937 logit_rng(99);
        std::normal_distribution<float> d(0.0f, 2.0f);
        std::vector<llama_token> out;
        for (int step = 0; step < 50; ++step) {
            std::vector<float> logits(2000);
            for (float & v : logits) {
                v = d(logit_rng);
            }
            auto data = make_list(logits);
            llama_token_data_array arr = {data.data(), data.size(), false};
            // The picks so far are the penalty window, so one different pick also changes the
            // logits of later steps.
            llama_sample_repetition_penalties(nullptr, &arr, out.data(), out.size(), 1.1f, 0.0f, 0.0f);
            llama_sample_top_k(nullptr, &arr, 40, 1);
            llama_sample_tail_free(nullptr, &arr, 0.95f, 1);
            llama_sample_typical(nullptr, &arr, 0.95f, 1);
            llama_sample_top_p(nullptr, &arr, 0.95f, 1);
            llama_sample_min_p(nullptr, &arr, 0.05f, 1);
            // Temperature comes after the cuts, so it reshapes the weights of the survivors
            // without changing which candidates survive.
            llama_sample_temp(nullptr, &arr, 0.8f);
            out.push_back(llama_sample_token_impl(nullptr, &arr, &rng));
        }
        return out;
    };
    EXPECT_EQ(run(1), run(1));
    EXPECT_NE(run(1), run(2));
}

TEST(SamplingDrawDeathTest, NullContextIsFatal) {
    auto data = make_list({0.0f, 1.0f});
    llama_token_data_array arr = {data.data(), data.size(), false};
    float mu = 5.0f;
    EXPECT_DEATH(llama_sample_token(nullptr, &arr), "GGML_ASSERT: llama:8869: ctx");
    EXPECT_DEATH(llama_sample_token_mirostat(nullptr, &arr, 5.0f, 0.1f, 100, &mu), "llama:8762: ctx");
    // The v2 controller is expected to report the same check as the plain draw, 8869, while the
    // first controller reports its own.
    EXPECT_DEATH(llama_sample_token_mirostat_v2(nullptr, &arr, 5.0f, 0.1f, &mu), "llama:8869: ctx");
}

TEST(SamplingMirostat, ZipfEstimateSetsK) {
    // p_i proportional to 1 / (i + 1)^2: s = 2, epsilon = 1, k = sqrt(2^6 / (1 - 1/1000)) = 8.004
    std::vector<float> logits;
    for (int i = 0; i < 1000; ++i) {
        logits.push_back(-2.0f * std::log(static_cast<float>(i + 1)));
    }
    auto data = make_list(logits);
    llama_token_data_array arr = {data.data(), data.size(), false};
    std::mt19937 rng(1);
    float mu = 6.0f;
    const llama_token x = llama_sample_token_mirostat_impl(nullptr, &arr, 5.0f, 0.1f, 100, &mu, 1000, &rng);
    // Logits already fall with the id, so the eight kept candidates are ids 0 to 7.
    ASSERT_EQ(arr.size, 8u);
    EXPECT_LT(x, 8);
    // mu moves by eta times the surprise error of the picked token (renormalised over the 8)
    double z = 0.0;
    for (int i = 0; i < 8; ++i) {
        z += 1.0 / ((i + 1.0) * (i + 1.0));
    }
    const double p = 1.0 / ((x + 1.0) * (x + 1.0)) / z;
    // For x = 0, z = 1.5274 gives p = 0.6547 and a surprise of 0.611 bits, so mu rises to 6.439. A
    // surprise above 5 would lower it.
    EXPECT_NEAR(mu, 6.0 - 0.1 * (-std::log2(p) - 5.0), 1e-4);
}

TEST(SamplingMirostat, MOfOneKeepsOneCandidate) {
    auto data = make_list({0.0f, 2.0f, 1.0f});
    llama_token_data_array arr = {data.data(), data.size(), false};
    std::mt19937 rng(1);
    float mu = 10.0f;
    EXPECT_EQ(llama_sample_token_mirostat_impl(nullptr, &arr, 3.0f, 0.5f, 1, &mu, 3, &rng), 1);
    EXPECT_EQ(arr.size, 1u);
    EXPECT_FLOAT_EQ(mu, 10.0f + 0.5f * 3.0f);  // surprise 0 after renormalising
}

TEST(SamplingMirostatV2, TruncatesAtMu) {
    // probabilities 1/2, 1/4, 1/8, 1/8: surprises 1, 2, 3, 3 bits
    const std::vector<float> logits = {std::log(4.0f), std::log(2.0f), 0.0f, 0.0f};
    {
        auto data = make_list(logits);
        llama_token_data_array arr = {data.data(), data.size(), false};
        std::mt19937 rng(5);
        // The limit lies between 2 and 3 bits, so ids 0 and 1 stay; dividing 1/2 and 1/4 by their
        // sum 3/4 gives 2/3 and 1/3.
        float mu = 2.5f;
        const llama_token x = llama_sample_token_mirostat_v2_impl(nullptr, &arr, 2.0f, 0.1f, &mu, &rng);
        ASSERT_EQ(arr.size, 2u);
        EXPECT_NEAR(arr.data[0].p, 2.0f / 3.0f, 1e-6);
        const double p = x == 0 ? 2.0 / 3.0 : 1.0 / 3.0;
        EXPECT_NEAR(mu, 2.5 - 0.1 * (-std::log2(p) - 2.0), 1e-5);
    }
    {   // mu below the best candidate's surprise keeps exactly that candidate
        auto data = make_list(logits);
        llama_token_data_array arr = {data.data(), data.size(), false};
        std::mt19937 rng(5);
        // Even the best candidate has a surprise of 1 bit, so without a floor of one the draw
        // would have nothing to pick from.
        float mu = 0.5f;
        EXPECT_EQ(llama_sample_token_mirostat_v2_impl(nullptr, &arr, 2.0f, 0.1f, &mu, &rng), 0);
        EXPECT_EQ(arr.size, 1u);
        EXPECT_FLOAT_EQ(mu, 0.5f + 0.1f * 2.0f);
    }
}
