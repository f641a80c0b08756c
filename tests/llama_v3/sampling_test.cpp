// The legacy runtime's samplers against the current runtime's on the same synthetic logits, the
// cases where the two differ, and the pickers on a context of a small model.
#include "fixtures/ggjt_model_writer.h"
#include "support/test_paths.h"

#include "llama/llama-sampling-internal.h"
#include "llama_v3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace lectern_fixture;

namespace {

// The same candidate list in the records of both runtimes, in id order.
struct twin_lists {
    std::vector<llama_token_data> cur;
    std::vector<llama_v3_token_data> v3;
    // These arrays are views into the two vectors above. Samplers reorder records in place and
    // shrink size, while the vectors keep their full length. A copied twin_lists would still point
    // into the storage of its source, so each one is built in place and never copied.
    llama_token_data_array cur_arr;
    llama_v3_token_data_array v3_arr;

    // The sorted argument is passed on as a claim and is not checked. Some rows below set it on
    // lists that are out of order, to see which samplers rely on it.
    twin_lists(const std::vector<float> & logits, bool sorted) {
        for (size_t i = 0; i < logits.size(); ++i) {
            cur.push_back({(int32_t) i, logits[i], 0.0f});
            v3.push_back({(int32_t) i, logits[i], 0.0f});
        }
        // The views are taken after the loop because push_back can move the vectors' storage.
        cur_arr = {cur.data(), cur.size(), sorted};
        v3_arr = {v3.data(), v3.size(), sorted};
    }
    // Counts up to v3_arr.size and not v3.size(), so records that a sampler cut off are left out
    // even though they still sit in the vector.
    std::vector<int32_t> v3_ids() const {
        std::vector<int32_t> ids;
        for (size_t i = 0; i < v3_arr.size; ++i) ids.push_back(v3_arr.data[i].id);
        return ids;
    }
};

// Comparing bytes tells 0.0 from -0.0 and accepts a NaN that matches itself, neither of which ==
// does.
bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// Every record of the two lists, bit for bit, with their sizes and flags.
void expect_twins(const twin_lists & t, const std::string & name) {
    // The loop below indexes both lists with one size, so a mismatch has to end the function here.
    // The assertion returns only from this helper, and the calling test goes on.
    ASSERT_EQ(t.cur_arr.size, t.v3_arr.size) << name;
    EXPECT_EQ(t.cur_arr.sorted, t.v3_arr.sorted) << name;
    for (size_t i = 0; i < t.cur_arr.size; ++i) {
        EXPECT_EQ(t.cur_arr.data[i].id, t.v3_arr.data[i].id) << name << " record " << i;
        EXPECT_TRUE(same_bits(t.cur_arr.data[i].logit, t.v3_arr.data[i].logit)) << name << " record " << i;
        EXPECT_TRUE(same_bits(t.cur_arr.data[i].p, t.v3_arr.data[i].p)) << name << " record " << i;
    }
}

// By falling logit the ids run 1, 3, 0, 2, with softmax shares of about 0.662, 0.244, 0.090 and
// 0.004. Top-p 0.8 therefore stops after two records, where the running sum reaches 0.906.
const std::vector<float> kFour = {1.0f, 3.0f, -2.0f, 2.0f};
// The shares are about 0.624, 0.229, 0.084, 0.051 and 0.011, with an entropy near 1.04. The
// surprise of id 1 (1.47) lies closer to that than the surprise of id 0 (0.47), so typical
// sampling puts id 1 first.
const std::vector<float> kFive = {3.0f, 2.0f, 1.0f, 0.5f, -1.0f};
const std::vector<float> kRising = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
// Id 0 appears three times but is penalised once: with penalty 2 its logit 1 becomes 0.5. Id 2 has
// a negative logit, which is multiplied instead, from -2 to -4, so that a penalty lowers it too.
const int32_t kLast[] = {0, 0, 0, 2};
// Three occurrences of id 1 make the frequency term count: 3 - 3 * 0.5 - 1 = 0.5 with frequency
// 0.5 and presence 1.
const int32_t kThrice[] = {1, 1, 1};

// One sampler call written for both runtimes, with the result spelled out. The literal results
// matter because agreement alone would also hold if both runtimes changed in the same way.
struct sampler_row {
    const char * name;
    std::vector<float> logits;
    bool sorted_in;
    // Both callables get only the list. The rows pass a null context to the samplers, so no model
    // is needed here.
    std::function<void(llama_token_data_array *)> cur;
    std::function<void(llama_v3_token_data_array *)> v3;
    std::vector<int32_t> ids;     // expected order of the kept records
    std::vector<float> logits_out;  // expected logits of the kept records (empty: not checked)
    // The flag expected afterwards. Penalties that change logits clear it, since the old order may
    // no longer hold, while their no-op settings leave it as it came in.
    bool sorted_out;
};

}  // namespace

TEST(V3Samplers, AgreeWithTheCurrentRuntime) {
    // With five records 0..4 rising, the second curvature sum passes z = 0 at index 1.
    const std::vector<sampler_row> rows = {
        {"softmax", kFour, false, [](auto * c) { llama_sample_softmax(nullptr, c); },
         [](auto * c) { llama_v3_sample_softmax(nullptr, c); }, {1, 3, 0, 2}, {}, true},
        {"top-k 2", kFour, false, [](auto * c) { llama_sample_top_k(nullptr, c, 2, 1); },
         [](auto * c) { llama_v3_sample_top_k(nullptr, c, 2, 1); }, {1, 3}, {}, true},
        {"top-k 0 keeps the minimum", kFour, false, [](auto * c) { llama_sample_top_k(nullptr, c, 0, 1); },
         [](auto * c) { llama_v3_sample_top_k(nullptr, c, 0, 1); }, {1}, {}, true},
        {"top-k past the count sorts all", kFour, false, [](auto * c) { llama_sample_top_k(nullptr, c, 10, 1); },
         [](auto * c) { llama_v3_sample_top_k(nullptr, c, 10, 1); }, {1, 3, 0, 2}, {}, true},
        {"top-k on a sorted list only cuts", kFour, true, [](auto * c) { llama_sample_top_k(nullptr, c, 2, 1); },
         [](auto * c) { llama_v3_sample_top_k(nullptr, c, 2, 1); }, {0, 1}, {}, true},
        {"top-p 0.8", kFour, false, [](auto * c) { llama_sample_top_p(nullptr, c, 0.8f, 1); },
         [](auto * c) { llama_v3_sample_top_p(nullptr, c, 0.8f, 1); }, {1, 3}, {}, true},
        {"top-p 0.8 at least 3", kFour, false, [](auto * c) { llama_sample_top_p(nullptr, c, 0.8f, 3); },
         [](auto * c) { llama_v3_sample_top_p(nullptr, c, 0.8f, 3); }, {1, 3, 0}, {}, true},
        {"top-p 1 is a no-op", kFour, false, [](auto * c) { llama_sample_top_p(nullptr, c, 1.0f, 1); },
         [](auto * c) { llama_v3_sample_top_p(nullptr, c, 1.0f, 1); }, {0, 1, 2, 3}, kFour, false},
        {"tail-free three keep all", {0.0f, 1.0f, 2.0f}, false,
         [](auto * c) { llama_sample_tail_free(nullptr, c, 0.0f, 1); },
         [](auto * c) { llama_v3_sample_tail_free(nullptr, c, 0.0f, 1); }, {2, 1, 0}, {}, true},
        {"tail-free five cut at index 1", kRising, false, [](auto * c) { llama_sample_tail_free(nullptr, c, 0.0f, 1); },
         [](auto * c) { llama_v3_sample_tail_free(nullptr, c, 0.0f, 1); }, {4}, {}, true},
        {"typical 0.5", kFive, false, [](auto * c) { llama_sample_typical(nullptr, c, 0.5f, 1); },
         [](auto * c) { llama_v3_sample_typical(nullptr, c, 0.5f, 1); }, {1, 0}, {}, false},
        {"temperature 2", kFour, false, [](auto * c) { llama_sample_temp(nullptr, c, 2.0f); },
         [](auto * c) { llama_v3_sample_temperature(nullptr, c, 2.0f); }, {0, 1, 2, 3}, {0.5f, 1.5f, -1.0f, 1.0f},
         false},
        {"repetition 2", kFour, true,
         [](auto * c) { llama_sample_repetition_penalties(nullptr, c, kLast, 4, 2.0f, 0.0f, 0.0f); },
         [](auto * c) { llama_v3_sample_repetition_penalty(nullptr, c, kLast, 4, 2.0f); }, {0, 1, 2, 3},
         {0.5f, 3.0f, -4.0f, 2.0f}, false},
        {"repetition 1 is a no-op", kFour, true,
         [](auto * c) { llama_sample_repetition_penalties(nullptr, c, kLast, 4, 1.0f, 0.0f, 0.0f); },
         [](auto * c) { llama_v3_sample_repetition_penalty(nullptr, c, kLast, 4, 1.0f); }, {0, 1, 2, 3}, kFour, true},
        {"frequency 0.5 presence 1", kFour, true,
         [](auto * c) { llama_sample_repetition_penalties(nullptr, c, kThrice, 3, 1.0f, 0.5f, 1.0f); },
         [](auto * c) { llama_v3_sample_frequency_and_presence_penalties(nullptr, c, kThrice, 3, 0.5f, 1.0f); },
         {0, 1, 2, 3}, {1.0f, 0.5f, -2.0f, 2.0f}, false},
        {"frequency and presence 0 are a no-op", kFour, true,
         [](auto * c) { llama_sample_repetition_penalties(nullptr, c, kThrice, 3, 1.0f, 0.0f, 0.0f); },
         [](auto * c) { llama_v3_sample_frequency_and_presence_penalties(nullptr, c, kThrice, 3, 0.0f, 0.0f); },
         {0, 1, 2, 3}, kFour, true},
    };
    for (const auto & r : rows) {
        // Samplers work in place, so every row needs new lists.
        twin_lists t(r.logits, r.sorted_in);
        r.cur(&t.cur_arr);
        r.v3(&t.v3_arr);
        expect_twins(t, r.name);
        // Only the legacy list is held against the literals; expect_twins has already tied the
        // current runtime's list to it.
        EXPECT_EQ(t.v3_ids(), r.ids) << r.name;
        EXPECT_EQ(t.v3_arr.sorted, r.sorted_out) << r.name;
        // Bounded by both sizes, so a list cut too short is not read past its end, and a row with
        // no expected logits runs zero times. Exact equality works because the expected values are
        // sums and halvings that floats hold exactly.
        for (size_t i = 0; i < r.logits_out.size() && i < t.v3_arr.size; ++i) {
            EXPECT_EQ(t.v3_arr.data[i].logit, r.logits_out[i]) << r.name << " record " << i;
        }
    }
}

TEST(V3Samplers, WholeVocabularyListsAgreeWithTheCurrentRuntime) {
    // Long lists take the radix sort and the bucket selection of top-k.
    std::mt19937 rng(3);
    // The values drawn depend on the standard library, which is why this test lists no expected
    // ids and only compares the runtimes with each other.
    std::uniform_real_distribution<float> d(-12.0f, 12.0f);
    std::vector<float> logits(6000);
    for (float & v : logits) v = d(rng);
    for (int k : {40, 500}) {
        twin_lists t(logits, false);
        llama_sample_top_k(nullptr, &t.cur_arr, k, 1);
        llama_v3_sample_top_k(nullptr, &t.v3_arr, k, 1);
        // Top-p continues on the lists that top-k left, so it starts from that order, size and
        // flag, and the comparison below covers the chain.
        llama_sample_top_p(nullptr, &t.cur_arr, 0.9f, 1);
        llama_v3_sample_top_p(nullptr, &t.v3_arr, 0.9f, 1);
        expect_twins(t, "top-k " + std::to_string(k) + " then top-p");
    }
    // A new pair is needed because the lists in the loop were cut; softmax here has all 6000
    // records to order.
    twin_lists t(logits, false);
    llama_sample_softmax(nullptr, &t.cur_arr);
    llama_v3_sample_softmax(nullptr, &t.v3_arr);
    expect_twins(t, "softmax");
}

TEST(V3Samplers, TypicalWithMinimumZeroKeepsEveryCandidate) {
    // M - 1 wraps in unsigned arithmetic, so no cut position qualifies; the current runtime's
    // rule (j + 1 >= M) cuts as usual. Both reorder by typicality and clear the flag.
    twin_lists t(kFive, false);
    llama_sample_typical(nullptr, &t.cur_arr, 0.5f, 0);
    llama_v3_sample_typical(nullptr, &t.v3_arr, 0.5f, 0);
    // All five remain, ordered by how far their surprise lies from the entropy: about 0.43, 0.57,
    // 1.43, 1.93 and 3.43 for ids 1, 0, 2, 3 and 4.
    EXPECT_EQ(t.v3_ids(), (std::vector<int32_t>{1, 0, 2, 3, 4}));
    EXPECT_FALSE(t.v3_arr.sorted);
    // In that order the running sum goes from 0.229 to 0.853, which passes 0.5 at the second
    // record.
    EXPECT_EQ(t.cur_arr.size, 2u);
}

TEST(V3Samplers, TypicalClearsTheSortedFlagSoLaterSamplersSortAgain) {
    twin_lists t(kFive, false);
    llama_v3_sample_typical(nullptr, &t.v3_arr, 0.5f, 1);  // leaves {1, 0}
    // With the flag still set, top-k would only cut and keep id 1, as the sorted top-k row in the
    // table shows.
    llama_v3_sample_top_k(nullptr, &t.v3_arr, 1, 1);
    EXPECT_EQ(t.v3_ids(), (std::vector<int32_t>{0}));  // the higher logit, not the first record
}

namespace {

// Fixture for pickers that need a context. The model file is written once per suite, and each test
// opens and frees its own contexts, so generator state and sample counts do not carry over between
// tests.
class V3Pickers : public ::testing::Test {
protected:
    // Runs again for the death test suite, which shares this class. GoogleTest finishes one suite
    // before it starts the next, so the strings are deleted before they are set again.
    static void SetUpTestSuite() {
        dir_ = new std::string(lectern_test::temp_dir());
        path_ = new std::string(write_ggjt_model(ggjt_spec{}, *dir_));
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete path_;
    }
    // The caller owns the result and releases it with llama_v3_free. The seed fixes the context's
    // generator, which lets a test pair it with an std::mt19937 or with a second context.
    static llama_v3_context * open(uint32_t seed) {
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 32;
        p.seed = seed;
        return llama_v3_init_from_file(path_->c_str(), p);
    }
    // The same seed gives the same list within a run, so two lists can be built from equal values
    // without sharing storage.
    static std::vector<float> random_logits(size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> d(0.0f, 2.0f);
        std::vector<float> l(n);
        for (float & v : l) v = d(rng);
        return l;
    }
    static std::string * dir_;
    static std::string * path_;
};
std::string * V3Pickers::dir_ = nullptr;
std::string * V3Pickers::path_ = nullptr;

}  // namespace

TEST_F(V3Pickers, DrawsAndMirostatAgreeWithTheCurrentRuntimeOnEqualSeeds) {
    llama_v3_context * ctx = open(7);
    ASSERT_NE(ctx, nullptr);
    const int n_vocab = llama_v3_n_vocab(ctx);
    // Plays the part of the generator inside the context, so it takes the same seed. It is shared
    // by all the drawing pickers below, and both sides must call them in the same order to stay in
    // step.
    std::mt19937 rng(7);
    // Mirostat rewrites mu after each draw and the values carry over to the next step, so a
    // difference in one update would also affect later cuts.
    float mu_cur = 10.0f, mu_v3 = 10.0f, mu2_cur = 8.0f, mu2_v3 = 8.0f;
    // Thirty steps with four pickers each make the 120 samples checked at the end. A picker added
    // to this loop changes that total.
    for (uint32_t step = 0; step < 30; ++step) {
        const std::vector<float> l = random_logits(60, step);
        // Each picker gets its own pair, since Mirostat cuts and reorders its list.
        twin_lists a(l, false), b(l, false), c(l, false), g(l, false);
        EXPECT_EQ(llama_sample_token_impl(nullptr, &a.cur_arr, &rng), llama_v3_sample_token(ctx, &a.v3_arr)) << step;
        EXPECT_EQ(llama_sample_token_mirostat_impl(nullptr, &b.cur_arr, 5.0f, 0.1f, 100, &mu_cur, n_vocab, &rng),
                  llama_v3_sample_token_mirostat(ctx, &b.v3_arr, 5.0f, 0.1f, 100, &mu_v3))
            << step;
        EXPECT_EQ(llama_sample_token_mirostat_v2_impl(nullptr, &c.cur_arr, 3.0f, 0.1f, &mu2_cur, &rng),
                  llama_v3_sample_token_mirostat_v2(ctx, &c.v3_arr, 3.0f, 0.1f, &mu2_v3))
            << step;
        EXPECT_EQ(llama_sample_token_greedy(nullptr, &g.cur_arr), llama_v3_sample_token_greedy(ctx, &g.v3_arr)) << step;
        EXPECT_EQ(mu_cur, mu_v3) << step;
        EXPECT_EQ(mu2_cur, mu2_v3) << step;
        expect_twins(b, "mirostat");
        expect_twins(c, "mirostat v2");
    }
    // Every picker counts one sample, Mirostat included (its inner draw is the one count).
    EXPECT_EQ(llama_v3_get_timings(ctx).n_sample, 120);
    llama_v3_free(ctx);
}

TEST_F(V3Pickers, EdgeCasesOfThePickers) {
    llama_v3_context * ctx = open(11);
    // Draws nothing until the last loop, so it shows where an untouched generator of the same seed
    // stands.
    llama_v3_context * twin = open(11);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(twin, nullptr);
    {   // greedy: ties go to the earlier record
        twin_lists t({1.0f, 4.0f, 4.0f, 2.0f}, false);
        // Ids 1 and 2 tie at 4. A null context is accepted here, as greedy picking needs no
        // generator.
        EXPECT_EQ(llama_v3_sample_token_greedy(nullptr, &t.v3_arr), 1);
    }
    {   // one candidate: drawn without touching the generator, so both contexts stay in step
        twin_lists t({0.3f}, false);
        EXPECT_EQ(llama_v3_sample_token(ctx, &t.v3_arr), 0);
    }
    {   // Mirostat v1 with m = 1: s is 0/0, k the smallest int, so top-k keeps the best one
        twin_lists t({0.0f, 2.0f, 1.0f}, false);
        float mu = 10.0f;
        EXPECT_EQ(llama_v3_sample_token_mirostat(ctx, &t.v3_arr, 5.0f, 0.1f, 1, &mu), 1);
        EXPECT_EQ(t.v3_arr.size, 1u);
        // Comes to 10.5: mu moves by the rate 0.1 times the gap between the observed surprise 0
        // and the target 5.
        EXPECT_FLOAT_EQ(mu, 10.0f - 0.1f * (0.0f - 5.0f));  // surprise of a certain draw is 0
    }
    {   // Mirostat v2 with mu below every surprise keeps exactly the best one
        twin_lists t({0.0f, 2.0f, 1.0f}, false);
        // The best record has a share of about 0.665, a surprise of 0.59 bits. Even that exceeds
        // 0.01, so one record stays only because the list is never emptied.
        float mu = 0.01f;
        EXPECT_EQ(llama_v3_sample_token_mirostat_v2(ctx, &t.v3_arr, 5.0f, 0.1f, &mu), 1);
        EXPECT_EQ(t.v3_arr.size, 1u);
    }
    // Contexts seeded alike draw the same tokens (the first context's draws above used none).
    for (uint32_t step = 0; step < 10; ++step) {
        const std::vector<float> l = random_logits(40, 100 + step);
        twin_lists a(l, false), b(l, false);
        // If one of the blocks above had used the generator of ctx, its draws would be shifted
        // against those of twin.
        EXPECT_EQ(llama_v3_sample_token(ctx, &a.v3_arr), llama_v3_sample_token(twin, &b.v3_arr)) << step;
    }
    llama_v3_free(twin);
    llama_v3_free(ctx);
}

TEST_F(V3Pickers, ClassifierFreeGuidanceMixesLogSoftmaxesAgainstADoubleReference) {
    llama_v3_context * ctx = open(1);
    llama_v3_context * guide = open(1);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(guide, nullptr);
    const int n_vocab = llama_v3_n_vocab(ctx);
    const int32_t tok[] = {1, 260};
    // Only the guide is evaluated. The logits to be mixed come from the candidate list, so ctx
    // needs no evaluation of its own.
    ASSERT_EQ(llama_v3_eval(guide, tok, 2, 0, 1), 0);
    // Copied before the sampler runs, because the sampler overwrites the guide's logits with their
    // log-softmax.
    const std::vector<float> g(llama_v3_get_logits(guide), llama_v3_get_logits(guide) + n_vocab);
    // The list has to cover the whole vocabulary; a shorter one stops at the size assertion tested
    // below.
    const std::vector<float> base = random_logits((size_t) n_vocab, 5);
    twin_lists t(base, false);
    const float scale = 1.5f;
    llama_v3_sample_classifier_free_guidance(ctx, &t.v3_arr, guide, scale);

    // Subtracting the maximum first keeps the exponentials at or below 1, so they cannot overflow.
    // Two equal logits, for example, both give -ln 2. The input must not be empty, as v[0] is
    // read.
    auto log_softmax = [](const std::vector<float> & v) {
        double mx = v[0], sum = 0.0;
        for (float x : v) mx = std::max(mx, (double) x);
        for (float x : v) sum += std::exp(x - mx);
        std::vector<double> r;
        for (float x : v) r.push_back(x - mx - std::log(sum));
        return r;
    };
    const std::vector<double> lb = log_softmax(base), lg = log_softmax(g);
    for (int i = 0; i < n_vocab; ++i) {
        // With scale 1.5, values of -1 and -3 mix to 1.5 * 2 - 3 = 0, and a scale of 1 would give
        // back the first value. Indexing by i relies on the list staying in id order.
        EXPECT_NEAR(t.v3_arr.data[i].logit, scale * (lb[i] - lg[i]) + lg[i], 1e-4) << i;
        EXPECT_NEAR(llama_v3_get_logits(guide)[i], lg[i], 1e-4) << i;  // the guidance keeps its log-softmax
    }
    EXPECT_FALSE(t.v3_arr.sorted);
    llama_v3_free(guide);
    llama_v3_free(ctx);
}

using V3PickersDeathTest = V3Pickers;

// The alias lets the suite name end in DeathTest, which GoogleTest runs ahead of other suites.
// Each EXPECT_DEATH statement stops in a child process, so one context and one empty list serve
// all of them here.
TEST_F(V3PickersDeathTest, EmptyListsAndShortGuidanceListsStopThroughTheAssertion) {
    llama_v3_context * ctx = open(1);
    ASSERT_NE(ctx, nullptr);
    twin_lists t({}, false);
    float mu = 10.0f;
    EXPECT_DEATH(llama_v3_sample_token_greedy(ctx, &t.v3_arr), "LLAMA_V3_ASSERT: .*candidates->size > 0");
    EXPECT_DEATH(llama_v3_sample_token(ctx, &t.v3_arr), "LLAMA_V3_ASSERT: .*candidates->size > 0");
    EXPECT_DEATH(llama_v3_sample_token_mirostat(ctx, &t.v3_arr, 5.0f, 0.1f, 100, &mu),
                 "LLAMA_V3_ASSERT: .*candidates->size > 0");
    EXPECT_DEATH(llama_v3_sample_token_mirostat_v2(ctx, &t.v3_arr, 5.0f, 0.1f, &mu),
                 "LLAMA_V3_ASSERT: .*candidates->size > 0");
    // Two records fall short of the vocabulary, which is enough to trip the size check; the same
    // context can stand in as the guide.
    twin_lists shortl({1.0f, 2.0f}, false);
    EXPECT_DEATH(llama_v3_sample_classifier_free_guidance(ctx, &shortl.v3_arr, ctx, 1.0f),
                 "LLAMA_V3_ASSERT: .*candidates->size == n_vocab");
    llama_v3_free(ctx);
}
