// Beam search over a fake model whose logits depend on the whole of sequence 0, checked against
// greedy decoding and against a plain reference search.
#include "llama/llama-beam-search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

// Sequence 0 of a fake context: decode replaces what lies from pos on; the logits are a fixed
// pseudo-random function of the whole sequence.
struct fake_model {
    // Set this before calling logits_for or decoder(), which copies it.
    int32_t n_vocab = 6;
    std::vector<llama_token> seq;
    // Logits for the current seq. Tests that run steps fill it for the prompt by hand, since
    // otherwise only decode writes it.
    std::vector<float> row;
    int decodes = 0;
    int fail_after = -1;  // fail this decode (0-based), -1 never

    // Depends on its argument and n_vocab alone, not on seq, so the reference can call it after a
    // search has changed the model. Token order matters, because each token is mixed into the
    // running hash.
    std::vector<float> logits_for(const std::vector<llama_token> & s) const {
        uint64_t h = 1469598103934665603ull;
        for (llama_token t : s) {
            h = (h ^ static_cast<uint64_t>(t + 1)) * 1099511628211ull;
        }
        std::vector<float> out(n_vocab);
        for (int32_t t = 0; t < n_vocab; ++t) {
            uint64_t x = h + 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(t + 1);
            x ^= x >> 31;
            x *= 0xBF58476D1CE4E5B9ull;
            x ^= x >> 29;
            // A remainder of 7342 becomes 7.342.
            out[t] = static_cast<float>(x % 10000) / 1000.0f;  // 0 .. 10
        }
        return out;
    }

    // The lambdas capture this, so the model must stay in place and outlive the search that holds
    // the decoder.
    llama_beam_decoder decoder() {
        llama_beam_decoder d;
        d.decode = [this](const llama_token * tokens, int32_t n, llama_pos pos) -> int32_t {
            // Counts failed calls too. With fail_after = 1 the first decode succeeds and the
            // second returns 1, leaving seq and row untouched.
            if (decodes++ == fail_after) {
                return 1;
            }
            // pos may equal the length, which appends, or be smaller, which drops the tail: {4, 0,
            // 3, 5} with {2} at pos 3 becomes {4, 0, 3, 2}. A larger pos would leave a gap and is
            // refused.
            if (pos < 0 || static_cast<size_t>(pos) > seq.size()) {
                return -1;
            }
            seq.resize(static_cast<size_t>(pos));
            seq.insert(seq.end(), tokens, tokens + n);
            row = logits_for(seq);
            return 0;
        };
        // The pointer lasts until the next successful decode, which replaces the buffer.
        d.logits = [this]() -> const float * { return row.data(); };
        d.n_vocab = n_vocab;
        return d;
    }
};

// Collects what the search reports. Joining the prefixes of successive calls rebuilds the chosen
// sequence, which tests compare with a reference.
struct recorder {
    std::vector<llama_token> consumed;  // shared prefixes and the final beam's tokens
    std::vector<size_t> prefix_lens;
    std::vector<size_t> n_beams_seen;
    int calls = 0;
    bool last_seen = false;
    float last_p = 0.0f;
    bool last_ended = false;
    // Zero-based call at which every beam is marked ended; -1 matches no call.
    int end_all_at_call = -1;

    static void callback(void * data, llama_beams_state state) {
        auto * r = static_cast<recorder *>(data);
        EXPECT_FALSE(r->last_seen) << "a call after the last one";
        ++r->calls;
        r->prefix_lens.push_back(state.prefix_len);
        r->n_beams_seen.push_back(state.n_snapshots);
        const llama_beam_snapshot & first = state.snapshots[0];
        // The prefix is common to all beams, so reading it from the first one is enough.
        r->consumed.insert(r->consumed.end(), first.tokens, first.tokens + state.prefix_len);
        if (state.is_last) {
            r->last_seen = true;
            r->last_p = first.p;
            r->last_ended = first.ended;
        }
        if (r->calls - 1 == r->end_all_at_call) {
            for (size_t b = 0; b < state.n_snapshots; ++b) {
                // Written into the search's own snapshots, which is how a callback tells it that a
                // beam is finished.
                state.snapshots[b].ended = true;
            }
        }
    }
};

// Plain reference: every child of every open beam, the n most probable kept, renormalised.
std::vector<llama_token> reference_search(const fake_model & m, const std::vector<llama_token> & prompt, size_t n,
                                          int steps) {
    // Here toks excludes the prompt. No beam is ever ended, so results compare only with searches
    // whose callback ends none.
    struct beam { std::vector<llama_token> toks; double p; };
    std::vector<beam> beams = {{{}, 1.0}};
    for (int s = 0; s < steps; ++s) {
        std::vector<beam> all;
        for (const auto & b : beams) {
            // Each beam is evaluated from the full prompt again, so no decode state has to be
            // rolled back.
            std::vector<llama_token> seq = prompt;
            seq.insert(seq.end(), b.toks.begin(), b.toks.end());
            const auto l = m.logits_for(seq);
            // Subtracting the maximum keeps exp from overflowing and cancels in the ratio: logits
            // 9 and 8 give 1 / 1.368 = 0.731 and 0.269.
            const double mx = *std::max_element(l.begin(), l.end());
            double z = 0.0;
            for (float v : l) {
                z += std::exp(v - mx);
            }
            for (int32_t t = 0; t < m.n_vocab; ++t) {
                beam c = b;
                c.toks.push_back(t);
                c.p = b.p * std::exp(l[t] - mx) / z;
                all.push_back(c);
            }
        }
        std::sort(all.begin(), all.end(), [](const beam & a, const beam & b) { return a.p > b.p; });
        // Early steps may have fewer children than n, hence the min.
        all.resize(std::min(n, all.size()));
        double sum = 0.0;
        for (const auto & b : all) {
            sum += b.p;
        }
        // Scaling by a common factor leaves the ranking alone: 0.5 and 0.3 become 0.625 and 0.375.
        for (auto & b : all) {
            b.p /= sum;
        }
        beams = all;
    }
    return std::max_element(beams.begin(), beams.end(), [](const beam & a, const beam & b) { return a.p < b.p; })->toks;
}

}  // namespace

// With zero steps the final call still comes, carrying the untouched starting beam with
// probability 1, and nothing is decoded.
TEST(SamplingBeamSearch, NoStepsGivesOneEmptyBeam) {
    fake_model m;
    recorder r;
    llama_beam_search_data search(m.decoder(), 3, 0, 0);
    search.loop(&recorder::callback, &r);
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(r.last_seen);
    EXPECT_EQ(r.prefix_lens, (std::vector<size_t>{0}));
    EXPECT_EQ(r.last_p, 1.0f);
    EXPECT_FALSE(r.last_ended);
    EXPECT_EQ(m.decodes, 0);
}

TEST(SamplingBeamSearch, OneBeamIsGreedy) {
    fake_model m;
    const std::vector<llama_token> prompt = {1, 2};
    m.seq = prompt;
    m.row = m.logits_for(m.seq);
    recorder r;
    // The third argument matches the prompt length already in m.seq; the fourth is the number of
    // steps.
    llama_beam_search_data search(m.decoder(), 1, 2, 8);
    search.loop(&recorder::callback, &r);

    std::vector<llama_token> greedy, seq = prompt;
    for (int i = 0; i < 8; ++i) {
        const auto l = m.logits_for(seq);
        // On equal logits max_element takes the lowest token id.
        const llama_token t = static_cast<llama_token>(std::max_element(l.begin(), l.end()) - l.begin());
        greedy.push_back(t);
        seq.push_back(t);
    }
    EXPECT_EQ(r.consumed, greedy);
    // each token is handed over once, as the prefix of the following call
    ASSERT_EQ(r.prefix_lens.size(), 9u);
    EXPECT_EQ(r.prefix_lens[0], 0u);
    for (size_t i = 1; i < r.prefix_lens.size(); ++i) {
        EXPECT_EQ(r.prefix_lens[i], 1u) << i;
    }
    // The last chosen token is never decoded, as no further logits are needed: seq has 2 + 8
    // tokens, the model holds 9.
    EXPECT_EQ(m.seq, seq.size() > 1 ? std::vector<llama_token>(seq.begin(), seq.end() - 1) : seq);
}

TEST(SamplingBeamSearch, MatchesAPlainReferenceSearch) {
    for (size_t n_beams : {2u, 3u, 4u}) {
        for (int steps : {1, 3, 6}) {
            // A fresh model for each combination, because a search leaves its own tokens in seq.
            fake_model m;
            const std::vector<llama_token> prompt = {4, 0, 3};
            m.seq = prompt;
            m.row = m.logits_for(m.seq);
            recorder r;
            llama_beam_search_data search(m.decoder(), n_beams, 3, steps);
            search.loop(&recorder::callback, &r);
            EXPECT_EQ(r.consumed, reference_search(m, prompt, n_beams, steps))
                << n_beams << " beams, " << steps << " steps";
            EXPECT_LE(*std::max_element(r.n_beams_seen.begin(), r.n_beams_seen.end()), n_beams);
        }
    }
}

TEST(SamplingBeamSearch, EndingEveryBeamStopsTheSearch) {
    fake_model m;
    m.row = m.logits_for(m.seq);
    recorder r;
    r.end_all_at_call = 2;  // the third call
    // The limit of 20 steps is far off, so stopping after four calls must come from the ended
    // marks.
    llama_beam_search_data search(m.decoder(), 3, 0, 20);
    search.loop(&recorder::callback, &r);
    EXPECT_EQ(r.calls, 4);  // three steps and the final call
    EXPECT_TRUE(r.last_ended);
    EXPECT_EQ(r.n_beams_seen.back(), 1u);
}

TEST(SamplingBeamSearch, FailedDecodeEndsWithTheFinalCall) {
    // Fails the first, second and fifth decode in turn, covering a failure at the start and after
    // some progress.
    for (int fail_after : {0, 1, 4}) {
        fake_model m;
        m.row = m.logits_for(m.seq);
        m.fail_after = fail_after;
        recorder r;
        llama_beam_search_data search(m.decoder(), 2, 0, 20);
        search.loop(&recorder::callback, &r);
        EXPECT_TRUE(r.last_seen) << fail_after;
        EXPECT_TRUE(search.failed) << fail_after;
        // A full run would make 20 step calls and the final one, so fewer than 21 shows that the
        // search stopped early.
        EXPECT_LT(r.calls, 21) << fail_after;
    }
}

TEST(SamplingBeamSearch, WidthBeyondTheVocabulary) {
    fake_model m;
    // Two tokens give 2 beams after one step and 4 after two; the third step's 8 children are the
    // first to be cut to 5.
    m.n_vocab = 2;
    m.row = m.logits_for(m.seq);
    recorder r;
    llama_beam_search_data search(m.decoder(), 5, 0, 4);
    search.loop(&recorder::callback, &r);
    EXPECT_TRUE(r.last_seen);
    EXPECT_EQ(r.consumed, reference_search(m, {}, 5, 4));
}

TEST(SamplingBeamSearch, ZeroWidthRunsNoStep) {
    fake_model m;
    recorder r;
    llama_beam_search_data search(m.decoder(), 0, 0, 5);
    search.loop(&recorder::callback, &r);
    // Even with five steps allowed, a width of zero leaves just the final call.
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(r.last_seen);
}
