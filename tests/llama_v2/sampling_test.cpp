// The candidate filters and draws against hand-computed results, the exact draw from the
// context generator, and the refusals of empty lists.
#include "fixtures/llama_v2_model_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace lectern_fixture;

namespace {

struct free_context {
    void operator()(llama_v2_context * c) const { llama_v2_free(c); }
};
using context_ptr = std::unique_ptr<llama_v2_context, free_context>;

context_ptr vocab_context() {
    llama_v2_fixture_spec spec;
    const std::string path = write_llama_v2_model(spec, lectern_test::temp_dir(), "v.bin");
    auto params = llama_v2_context_default_params();
    params.vocab_only = true;
    params.seed = 7;
    params.progress_callback = [](float, void *) {};
    testing::internal::CaptureStderr();
    context_ptr ctx(llama_v2_init_from_file(path.c_str(), params));
    testing::internal::GetCapturedStderr();
    return ctx;
}

struct candidates {
    std::vector<llama_v2_token_data> recs;
    llama_v2_token_data_array arr{nullptr, 0, false};
    explicit candidates(const std::vector<float> & logits) {
        for (size_t i = 0; i < logits.size(); ++i) recs.push_back({int32_t(i), logits[i], 0.0f});
        arr = {recs.data(), recs.size(), false};
    }
    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (size_t i = 0; i < arr.size; ++i) out.push_back(arr.data[i].id);
        return out;
    }
};

// Logits whose softmax is the given distribution.
std::vector<float> log_of(const std::vector<float> & p) {
    std::vector<float> out;
    for (float v : p) out.push_back(logf(v));
    return out;
}

}  // namespace

TEST(LlamaV2Sampling, Filters) {
    {  // the sum first exceeds 0.9 at the third record, which is dropped
        candidates c(log_of({0.05f, 0.3f, 0.5f, 0.15f}));
        llama_v2_sample_top_p(nullptr, &c.arr, 0.9f, 1);
        EXPECT_EQ(c.ids(), (std::vector<int32_t>{2, 1}));
    }
    {  // a minimum of 0 still keeps one record
        candidates c(log_of({0.95f, 0.05f}));
        llama_v2_sample_top_p(nullptr, &c.arr, 0.5f, 0);
        EXPECT_EQ(c.ids(), (std::vector<int32_t>{0}));
    }
    {  // top-k: k below the minimum, above the size, negative with a minimum of 0
        candidates a({1, 4, 2, 3});
        llama_v2_sample_top_k(nullptr, &a.arr, 1, 2);
        EXPECT_EQ(a.ids(), (std::vector<int32_t>{1, 3}));
        candidates b({1, 4, 2, 3});
        llama_v2_sample_top_k(nullptr, &b.arr, 10, 1);
        EXPECT_EQ(b.ids(), (std::vector<int32_t>{1, 3, 2, 0}));
        EXPECT_TRUE(b.arr.sorted);
        candidates n({1, 4, 2, 3});
        llama_v2_sample_top_k(nullptr, &n.arr, -5, 0);
        EXPECT_EQ(n.ids(), (std::vector<int32_t>{1}));
    }
    {  // tail-free leaves two records alone
        candidates c({1, 2});
        llama_v2_sample_tail_free(nullptr, &c.arr, 0.1f, 1);
        EXPECT_EQ(c.ids(), (std::vector<int32_t>{0, 1}));
        EXPECT_FALSE(c.arr.sorted);
    }
    {  // typical: p >= 1 changes nothing; otherwise the most typical record comes first and the
       // list is no longer flagged as sorted by logit
        candidates same({3, 1, 2});
        llama_v2_sample_typical(nullptr, &same.arr, 1.0f, 1);
        EXPECT_EQ(same.ids(), (std::vector<int32_t>{0, 1, 2}));
        candidates c(log_of({0.6f, 0.25f, 0.15f}));
        llama_v2_sample_typical(nullptr, &c.arr, 0.3f, 1);
        // H = 0.947; surprises 0.51, 1.39, 1.90: the top record is closest.
        ASSERT_GE(c.arr.size, 1u);
        EXPECT_EQ(c.arr.data[0].id, 0);
        EXPECT_FALSE(c.arr.sorted);
        candidates d(log_of({0.4f, 0.35f, 0.25f}));
        llama_v2_sample_typical(nullptr, &d.arr, 0.5f, 1);
        // H = 1.08; surprises 0.92, 1.05, 1.39: the second record is most typical.
        EXPECT_EQ(d.ids(), (std::vector<int32_t>{1, 0}));
        EXPECT_FALSE(d.arr.sorted);
    }
    {  // penalties: 3 -> 2 and -3 -> -4.5 for repeated ids; 3 occurrences lower by 3 * 0.5 + 1
        candidates c({3, -3, 3});
        c.arr.sorted = true;
        const llama_v2_token last[] = {0, 1, 0};
        llama_v2_sample_repetition_penalty(nullptr, &c.arr, last, 3, 1.5f);
        EXPECT_FLOAT_EQ(c.recs[0].logit, 2.0f);
        EXPECT_FLOAT_EQ(c.recs[1].logit, -4.5f);
        EXPECT_FLOAT_EQ(c.recs[2].logit, 3.0f);
        EXPECT_FALSE(c.arr.sorted);
        candidates f({3, -3});
        const llama_v2_token seen[] = {1, 1, 1};
        llama_v2_sample_frequency_and_presence_penalties(nullptr, &f.arr, seen, 3, 0.5f, 1.0f);
        EXPECT_FLOAT_EQ(f.recs[0].logit, 3.0f);
        EXPECT_FLOAT_EQ(f.recs[1].logit, -5.5f);
    }
    {  // temperature divides
        candidates c({1, -2});
        llama_v2_sample_temperature(nullptr, &c.arr, 0.5f);
        EXPECT_FLOAT_EQ(c.recs[0].logit, 2.0f);
        EXPECT_FLOAT_EQ(c.recs[1].logit, -4.0f);
    }
    {  // greedy keeps the first of equal logits
        candidates c({1, 5, 5});
        EXPECT_EQ(llama_v2_sample_token_greedy(nullptr, &c.arr), 1);
    }
}

TEST(LlamaV2Sampling, DrawFollowsTheGenerator) {
    context_ptr ctx = vocab_context();
    ASSERT_TRUE(ctx);
    llama_v2_set_rng_seed(ctx.get(), 1234);
    std::mt19937 ref(1234);
    const std::vector<double> cum = {0.5, 0.8, 0.95, 1.0};
    std::vector<int> hits(4, 0);
    for (int i = 0; i < 200; ++i) {
        candidates c(log_of({0.15f, 0.5f, 0.05f, 0.3f}));
        const llama_v2_token got = llama_v2_sample_token(ctx.get(), &c.arr);
        // The low word first, over the sorted probabilities 0.5, 0.3, 0.15, 0.05.
        const uint32_t a = ref(), b = ref();
        const double u = (double(a) + double(b) * 4294967296.0) * 0x1p-64;
        size_t idx = 0;
        while (idx + 1 < cum.size() && cum[idx] < u - 1e-6) ++idx;
        const int32_t want[] = {1, 3, 0, 2};
        if (std::fabs(cum[idx] - u) > 1e-5) {
            EXPECT_EQ(got, want[idx]) << "draw " << i;
        }
        hits[size_t(got)]++;
    }
    EXPECT_EQ(ctx->n_sample, 200);
    // Same seed, same draws.
    llama_v2_set_rng_seed(ctx.get(), 99);
    std::vector<int32_t> first, second;
    for (int i = 0; i < 10; ++i) {
        candidates c({0, 1, 2, 3});
        first.push_back(llama_v2_sample_token(ctx.get(), &c.arr));
    }
    llama_v2_set_rng_seed(ctx.get(), 99);
    for (int i = 0; i < 10; ++i) {
        candidates c({0, 1, 2, 3});
        second.push_back(llama_v2_sample_token(ctx.get(), &c.arr));
    }
    EXPECT_EQ(first, second);
}

TEST(LlamaV2Sampling, Mirostat) {
    context_ptr ctx = vocab_context();
    ASSERT_TRUE(ctx);
    {  // version 1 with a tiny bound: k truncates to 0, one record stays, p = 1, surprise 0
        candidates c({1, 2, 3, 0.5f});
        float mu = -100.0f;
        const int32_t n0 = ctx->n_sample;
        EXPECT_EQ(llama_v2_sample_token_mirostat(ctx.get(), &c.arr, 5.0f, 0.1f, 100, &mu), 2);
        EXPECT_FLOAT_EQ(mu, -100.0f + 0.1f * 5.0f);
        EXPECT_EQ(ctx->n_sample, n0 + 2);
    }
    {  // version 1 with a wide bound keeps the whole list: mu moves by the drawn surprise
        candidates c(log_of({0.5f, 0.3f, 0.15f, 0.05f}));
        float mu = 10.0f;  // k = 104
        const llama_v2_token x = llama_v2_sample_token_mirostat(ctx.get(), &c.arr, 3.0f, 0.5f, 100, &mu);
        const float p[] = {0.5f, 0.3f, 0.15f, 0.05f};
        EXPECT_NEAR(mu, 10.0f - 0.5f * (-log2f(p[x]) - 3.0f), 1e-4f);
    }
    {  // version 2 with mu below the top record's surprise keeps the top record
        candidates c(log_of({0.3f, 0.5f, 0.2f}));
        float mu = 0.5f;  // the top surprise is 1 bit
        const int32_t n0 = ctx->n_sample;
        EXPECT_EQ(llama_v2_sample_token_mirostat_v2(ctx.get(), &c.arr, 2.0f, 0.25f, &mu), 1);
        EXPECT_EQ(c.arr.size, 1u);
        EXPECT_FLOAT_EQ(mu, 0.5f - 0.25f * (0.0f - 2.0f));
        EXPECT_EQ(ctx->n_sample, n0 + 1);
    }
    {  // version 2 keeps the records of surprise up to mu
        candidates c(log_of({0.5f, 0.3f, 0.2f}));
        float mu = 2.0f;  // surprises 1, 1.74, 2.32
        llama_v2_sample_token_mirostat_v2(ctx.get(), &c.arr, 2.0f, 0.25f, &mu);
        EXPECT_EQ(c.arr.size, 2u);
    }
}

TEST(LlamaV2SamplingDeathTest, EmptyListsStop) {
    context_ptr ctx = vocab_context();
    ASSERT_TRUE(ctx);
    llama_v2_token_data rec{5, 1.0f, 1.0f};
    llama_v2_token_data_array empty{&rec, 0, false};
    float mu = 1.0f;
    EXPECT_DEATH(llama_v2_sample_token_greedy(nullptr, &empty), "LLAMA_V2_ASSERT");
    EXPECT_DEATH(llama_v2_sample_token(ctx.get(), &empty), "LLAMA_V2_ASSERT");
    EXPECT_DEATH(llama_v2_sample_token_mirostat(ctx.get(), &empty, 1.0f, 1.0f, 100, &mu), "LLAMA_V2_ASSERT");
    EXPECT_DEATH(llama_v2_sample_token_mirostat_v2(ctx.get(), &empty, 1.0f, 1.0f, &mu), "LLAMA_V2_ASSERT");
}
