// Beam search over a context's sequence 0.
#pragma once

#include "llama.h"

#include <cstdint>
#include <functional>
#include <vector>

struct llama_beam {
    std::vector<llama_token> tokens;  // not yet handed over as shared prefix
    float p;                          // renormalised every step so the beams sum to 1
    bool ended;                       // carried along unchanged, never extended

    // A higher probability is better; at equal probability an ended beam is better.
    bool operator<(const llama_beam & rhs) const { return p < rhs.p || (p == rhs.p && !ended && rhs.ended); }
    void shift_tokens(size_t n) {
        if (n > 0) {
            tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
};

// How the search reaches the model: a context in use, a fake one in tests.
struct llama_beam_decoder {
    // Replaces whatever sequence 0 holds from pos on by the tokens; 0 on success.
    std::function<int32_t(const llama_token * tokens, int32_t n_tokens, llama_pos pos)> decode;
    // Logits row of the last decoded token, n_vocab values.
    std::function<const float *()> logits;
    int32_t n_vocab;
};

struct llama_beam_search_data {
    llama_beam_decoder decoder;
    size_t n_beams;
    int32_t n_past;
    int32_t n_predict;
    std::vector<llama_beam> beams;
    std::vector<llama_beam> next_beams;  // the next step's beams; the previous step's storage
    size_t prefix_len = 0;
    std::vector<llama_beam_snapshot> snapshots;
    bool failed = false;  // a decode failed: the search ends with the final call

    llama_beam_search_data(llama_beam_decoder decoder, size_t n_beams, int32_t n_past, int32_t n_predict);

    void loop(llama_beam_search_callback_fn_t callback, void * callback_data);
    // Offers one beam (or its children) to next_beams; false when a decode failed.
    bool fill_next_beams_by_top_probabilities(llama_beam & beam);

  private:
    size_t top_beam_index() const;
    size_t find_prefix_len() const;
    llama_beams_state get_beams_state(bool last_call);
    void update_beams_from_snapshots();
};
