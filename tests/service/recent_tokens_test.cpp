// The recent-token window's ring against a plain list that drops its front on every token.
#include <gtest/gtest.h>

#include <algorithm>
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
                for (int id = 0; id < 12; ++id) {
                    ASSERT_EQ(ring.in_last(n, id), std::find(from, reference.end(), id) != reference.end())
                        << "size " << size << " step " << step << " n " << n << " id " << id;
                }
            }
        }
    }
}
