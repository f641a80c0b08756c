// Beam search: keeps the n_beams most probable continuations, chosen with bounded min-heaps
// (never by sorting the vocabulary), and decodes the prefix all beams share once per step.
//
// Every beam decodes its own tokens into sequence 0 after the shared prefix, replacing the
// previous beam's cells there, so each beam's logits see only its own history.
#include "llama/llama-beam-search.h"

#include "llama/llama-sampling-internal.h"

#include <algorithm>
#include <cmath>

namespace {

// Min-heap by probability: the front is the least probable beam.
bool beam_p_greater(const llama_beam & a, const llama_beam & b) { return a.p > b.p; }

// Trades the least probable beam for a new one without re-sorting: pop_heap moves the front to the
// back, where it is overwritten, and push_heap sifts the newcomer into place. The vector must be
// non-empty and already a heap under beam_p_greater.
void replace_front(std::vector<llama_beam> & heap, llama_beam && beam) {
    std::pop_heap(heap.begin(), heap.end(), beam_p_greater);
    heap.back() = std::move(beam);
    std::push_heap(heap.begin(), heap.end(), beam_p_greater);
}

}  // namespace

// The snapshots array holds at least one entry even for a width of 0, because the final call in
// loop() still reports one beam.
llama_beam_search_data::llama_beam_search_data(llama_beam_decoder decoder_, size_t n_beams_, int32_t n_past_,
                                               int32_t n_predict_)
    : decoder(std::move(decoder_)), n_beams(n_beams_), n_past(n_past_), n_predict(n_predict_),
      snapshots(n_beams_ > 0 ? n_beams_ : 1, llama_beam_snapshot{nullptr, 0, 0.0f, false}) {
    beams.reserve(n_beams);
    next_beams.reserve(n_beams);
}

// An ended beam competes with its own p; a live one is decoded and its best children compete
// instead. Below n_beams entries next_beams is a plain vector; the push that fills it also turns
// it into a heap, which the later replacements rely on.
bool llama_beam_search_data::fill_next_beams_by_top_probabilities(llama_beam & beam) {
    if (beam.ended) {
        if (next_beams.size() < n_beams) {
            next_beams.push_back(beam);
            if (next_beams.size() == n_beams) {
                std::make_heap(next_beams.begin(), next_beams.end(), beam_p_greater);
            }
        } else if (next_beams.front().p < beam.p) {
            replace_front(next_beams, llama_beam(beam));
        }
        return true;
    }

    // A beam with no tokens of its own uses the logits of the last decode: those of the shared
    // prefix, or, in the first step, those present before the search began.
    if (!beam.tokens.empty()) {
        if (decoder.decode(beam.tokens.data(), static_cast<int32_t>(beam.tokens.size()), n_past) != 0) {
            return false;
        }
    }
    const float * logits = decoder.logits();
    const int32_t n_vocab = decoder.n_vocab;
    // Subtracting the largest logit keeps exp() from overflowing: the biggest term is exp(0) = 1,
    // so the sum is at least about 1. Logits 2, 1, 0 give 1 + 0.368 + 0.135 = 1.503 and
    // probabilities 0.665, 0.245, 0.090.
    float max_l = logits[0];
    for (int32_t t = 1; t < n_vocab; ++t) {
        max_l = std::max(max_l, logits[t]);
    }
    float sum = 0.0f;
    for (int32_t t = 0; t < n_vocab; ++t) {
        sum += std::exp(logits[t] - max_l);
    }
    const float norm = 1.0f / sum;

    // The k largest logits: a min-heap over the first k tokens, displaced only by a strictly
    // larger logit, so ties keep the lower id.
    const int32_t k = std::min(static_cast<int32_t>(n_beams), n_vocab);
    std::vector<llama_token_data> top(static_cast<size_t>(k));
    for (int32_t t = 0; t < k; ++t) {
        top[t] = {t, logits[t], 0.0f};
    }
    auto logit_greater = [](const llama_token_data & a, const llama_token_data & b) { return a.logit > b.logit; };
    std::make_heap(top.begin(), top.end(), logit_greater);
    for (int32_t t = k; t < n_vocab; ++t) {
        if (logits[t] > top.front().logit) {
            std::pop_heap(top.begin(), top.end(), logit_greater);
            top.back() = {t, logits[t], 0.0f};
            std::push_heap(top.begin(), top.end(), logit_greater);
        }
    }

    // A child's p is the token's softmax probability times its parent's p, so it rates the whole
    // continuation: 0.665 under a parent of 0.4 gives 0.266.
    auto child_of = [&](const llama_token_data & td) {
        llama_beam child = beam;
        child.tokens.push_back(td.id);
        child.p = std::exp(td.logit - max_l) * norm * beam.p;
        return child;
    };
    size_t i = 0;
    const size_t n_top = top.size();
    // With a vocabulary smaller than the free room, i reaches n_top before the heap is built, so
    // the final loop does not touch the unordered vector.
    if (next_beams.size() < n_beams) {
        for (; next_beams.size() < n_beams && i < n_top; ++i) {
            next_beams.push_back(child_of(top[i]));
        }
        if (next_beams.size() == n_beams) {
            std::make_heap(next_beams.begin(), next_beams.end(), beam_p_greater);
        }
    } else {
        // Entries left from the previous step (p = 0) give way to any child.
        for (; i < n_top && next_beams.front().p == 0.0f; ++i) {
            replace_front(next_beams, child_of(top[i]));
        }
    }
    for (; i < n_top; ++i) {
        // The probability is worked out before child_of copies the token list, so losing
        // candidates cost no copy. On a tie the beam already held stays.
        const float p = std::exp(top[i].logit - max_l) * norm * beam.p;
        if (next_beams.front().p < p) {
            replace_front(next_beams, child_of(top[i]));
        }
    }
    return true;
}

// Needs at least one beam. The ordering comes from llama_beam::operator<, so an ended beam wins a
// tie in p; among full equals max_element returns the first.
size_t llama_beam_search_data::top_beam_index() const {
    return static_cast<size_t>(std::max_element(beams.begin(), beams.end()) - beams.begin());
}

// The length shrinks as each beam is compared with the first. For {5,7,9}, {5,7,2} and {5,7} it
// goes from 3 to 2 at the mismatch and stays 2. A single beam is wholly shared prefix.
size_t llama_beam_search_data::find_prefix_len() const {
    size_t len = beams.front().tokens.size();
    for (size_t b = 1; b < beams.size(); ++b) {
        const auto & other = beams[b].tokens;
        len = std::min(len, other.size());
        for (size_t j = 0; j < len; ++j) {
            if (beams.front().tokens[j] != other[j]) {
                len = j;
                break;
            }
        }
    }
    return len;
}

// The views point straight into the beams' token vectors, so they hold only until those vectors
// next change.
llama_beams_state llama_beam_search_data::get_beams_state(bool last_call) {
    for (size_t b = 0; b < beams.size(); ++b) {
        snapshots[b] = {beams[b].tokens.data(), beams[b].tokens.size(), beams[b].p, beams[b].ended};
    }
    return {snapshots.data(), beams.size(), prefix_len, last_call};
}

// Takes back what the callback may alter, p and ended; changes to the token pointer or count are
// ignored. It must run before beams is reordered, since entries are matched by index.
void llama_beam_search_data::update_beams_from_snapshots() {
    for (size_t b = 0; b < beams.size(); ++b) {
        beams[b].p = snapshots[b].p;
        beams[b].ended = snapshots[b].ended;
    }
}

// Starts from one empty beam with p = 1. A step reports the beams, consumes their shared prefix,
// then extends them into next_beams. The search stops after n_predict steps, on a failed decode,
// or once the best beam has ended, as nothing less probable is pursued further.
void llama_beam_search_data::loop(llama_beam_search_callback_fn_t callback, void * callback_data) {
    beams.push_back({{}, 1.0f, false});
    auto not_ended = [](const llama_beam & beam) { return !beam.ended; };
    // A width of 0 has no beams to extend: no step runs.
    for (int32_t i = 0; n_beams > 0 && i < n_predict && std::any_of(beams.begin(), beams.end(), not_ended) &&
                        !beams[top_beam_index()].ended;
         ++i) {
        prefix_len = find_prefix_len();
        callback(callback_data, get_beams_state(false));
        update_beams_from_snapshots();
        // Advancing n_past past the decoded prefix makes the beams' own decodes start right behind
        // it. The tokens are read from the first beam, so this must precede the shift below.
        if (prefix_len > 0) {
            if (decoder.decode(beams.front().tokens.data(), static_cast<int32_t>(prefix_len), n_past) != 0) {
                failed = true;
                break;
            }
            n_past += static_cast<int32_t>(prefix_len);
        }
        // Zero marks these entries as stale. Equal probabilities also make any order a valid heap,
        // so a full vector can be used at once without make_heap.
        for (auto & beam : next_beams) {
            beam.p = 0.0f;
        }
        for (auto & beam : beams) {
            beam.shift_tokens(prefix_len);
        }
        bool ok = true;
        for (auto & beam : beams) {
            if (!fill_next_beams_by_top_probabilities(beam)) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            // Keep this step's beams (their shared prefix is consumed) and end the search.
            failed = true;
            break;
        }
        beams.swap(next_beams);
        float sum = 0.0f;
        for (const auto & beam : beams) {
            sum += beam.p;
        }
        // Rescaling keeps the products from shrinking towards zero over many steps without
        // changing the ranking: 0.3 and 0.1 become 0.75 and 0.25.
        const float inv = 1.0f / sum;
        for (auto & beam : beams) {
            beam.p *= inv;
        }
    }

    // Collapse to the best beam and report it.
    const size_t top = top_beam_index();
    // The best beam moves to index 0 because the resize keeps just the first entry. Its entire
    // token list is then announced as prefix, so the callback can take over all that remains.
    if (top != 0) {
        std::swap(beams[0], beams[top]);
    }
    beams.resize(1);
    prefix_len = beams[0].tokens.size();
    callback(callback_data, get_beams_state(true));
}

// Binds the search to a context whose logits must already be those of the last prompt token, since
// the first step reads them before decoding anything. The time recorded covers decoding and
// callbacks too, and counts as one sample.
extern "C" LLAMA_API void llama_beam_search(struct llama_context * ctx, llama_beam_search_callback_fn_t callback,
                                            void * callback_data, size_t n_beams, int32_t n_past, int32_t n_predict) {
    if (!ctx) {
        ggml_assert_fail("llama", __LINE__, "ctx");
    }
    const int64_t t_start = ggml_time_us();
    llama_beam_decoder decoder;
    decoder.decode = [ctx](const llama_token * tokens, int32_t n_tokens, llama_pos pos) {
        return llama_context_decode_seq0(ctx, tokens, n_tokens, pos);
    };
    decoder.logits = [ctx]() -> const float * { return llama_context_logits(ctx); };
    decoder.n_vocab = llama_context_n_vocab(ctx);
    {
        llama_beam_search_data search(std::move(decoder), n_beams, n_past, n_predict);
        search.loop(callback, callback_data);
    }
    llama_context_add_sample_time(ctx, ggml_time_us() - t_start);
    llama_context_add_sample_count(ctx, 1);
}
