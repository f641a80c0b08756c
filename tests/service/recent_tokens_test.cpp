// The recent-token window's ring against a plain list that drops its front on every token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "service/sampler_chain.h"

using lectern::service::RecentTokens;

TEST(RecentTokens, RingAnswersLikeAShiftingList) {
    std::mt19937 rng(5);
    for (size_t size : {0u, 1u, 2u, 7u, 64u}) {
        std::vector<int> start(size);
        for (auto & t : start) t = int(rng() % 12);
        std::vector<int> reference = start;
        RecentTokens ring;
        ring.assign(start);
        for (int step = 0; step < 150; ++step) {
            const int token = int(rng() % 12);
            ring.push(token);
            if (!reference.empty()) {
                reference.erase(reference.begin());
                reference.push_back(token);
            }
            ASSERT_EQ(ring.size(), reference.size());
            for (size_t n = 0; n <= size; ++n) {
                const auto from = reference.end() - long(n);
                std::vector<int> walked;
                ring.for_last(n, [&](int id) { walked.push_back(id); });
                ASSERT_EQ(walked, std::vector<int>(from, reference.end())) << "size " << size << " n " << n;
                for (int id = 0; id < 12; ++id) {
                    ASSERT_EQ(ring.in_last(n, id), std::find(from, reference.end(), id) != reference.end())
                        << "size " << size << " step " << step << " n " << n << " id " << id;
                }
            }
        }
    }
}

// The repetition penalty over a candidate list against the plain rule: each candidate whose id is
// among the last n window tokens is scaled once (divided when positive, multiplied otherwise) and
// lowered by the presence penalty, whatever the list's order or the window's repeats.
TEST(RecentTokens, RepetitionPenaltyMatchesTheWindowWalk) {
    using lectern::service::g_sampler;
    std::mt19937 rng(9);
    struct Case {
        size_t window;
        int range;
        int n_ctx;
        float pen;
        float presence;
    };
    const Case cases[] = {{64, 64, 256, 1.1f, 0.0f}, {320, 100, 256, 1.3f, 0.5f}, {16, 1000, 8, 0.8f, 0.0f},
                          {1, 1, 4, 1.0f, 0.25f},    {0, 64, 64, 1.1f, 0.0f}};
    for (const Case & c : cases) {
        std::vector<int> start(c.window);
        for (auto & t : start) t = int(rng() % 300) - 5;  // a few negative ids, as a window may hold
        g_sampler.last_n_tokens.assign(start);
        for (int step = 0; step < 7; ++step) g_sampler.last_n_tokens.push(int(rng() % 300));

        std::vector<llama_token_data> cands;
        for (int id = -3; id < 320; ++id) cands.push_back({id, float(int(rng() % 200) - 100) / 8.0f, 0.0f});
        std::shuffle(cands.begin(), cands.end(), rng);
        std::vector<llama_token_data> expect = cands;
        const size_t n = std::min({size_t(c.n_ctx), c.window, size_t(c.range)});
        if (n > 0 && !(c.pen == 1.0f && c.presence == 0.0f)) {
            for (auto & e : expect) {
                if (!g_sampler.last_n_tokens.in_last(n, e.id)) continue;
                e.logit = e.logit <= 0 ? e.logit * c.pen : e.logit / c.pen;
                e.logit -= c.presence;
            }
        }
        llama_token_data_array arr = {cands.data(), cands.size(), true};
        lectern::service::sample_rep_pen(c.n_ctx, c.range, c.pen, c.presence, &arr);
        for (size_t i = 0; i < cands.size(); ++i) {
            ASSERT_EQ(cands[i].id, expect[i].id);
            ASSERT_EQ(memcmp(&cands[i].logit, &expect[i].logit, sizeof(float)), 0)
                << "window " << c.window << " id " << cands[i].id;
        }
    }
    g_sampler = lectern::service::SamplerState();
}
