// The service's own sampler chain: biases, grammar mask, the request's sampler order or mirostat,
// and the weighted draw.
#pragma once

#include <random>
#include <vector>

#include "expose.h"
#include "llama.h"

namespace lectern::service {

struct ModelRuntime;

enum samplers {
    SAMPLER_TOP_K = 0,
    SAMPLER_TOP_A = 1,
    SAMPLER_TOP_P = 2,
    SAMPLER_TFS = 3,
    SAMPLER_TYPICAL = 4,
    SAMPLER_TEMPERATURE = 5,
    SAMPLER_REP_PEN = 6,
};

// The recent-token window: the last size() tokens seen, kept as a ring so that a new token
// replaces the oldest without moving the others.
class RecentTokens {
public:
    // The window becomes these tokens, oldest first; its size stays theirs.
    void assign(const std::vector<int> & oldest_first);
    // The newest token replaces the oldest; an empty window stays empty.
    void push(int token);
    size_t size() const { return ring_.size(); }
    // Whether id is among the last n tokens (n at most size()).
    bool in_last(size_t n, int id) const;
    // Calls f with each of the last n tokens (n at most size()), oldest first.
    template <class F>
    void for_last(size_t n, F f) const {
        const size_t size = ring_.size();
        if (n == 0 || size == 0) return;
        size_t i = (oldest_ + size - n) % size;
        for (size_t k = 0; k < n; ++k) {
            f(ring_[i]);
            i = i + 1 == size ? 0 : i + 1;
        }
    }

private:
    std::vector<int> ring_;
    size_t oldest_ = 0;  // the slot of the oldest token, which the next push overwrites
};

struct SamplerState {
    RecentTokens last_n_tokens;              // recent-token window
    std::vector<logit_bias> logit_biases;    // biases of the current request that count
    std::vector<llama_token_data> top_picks; // debug record of the last draw
    float mirostat_mu = 0.0f;
    bool mirostat_mu_set = false;
    int debug_level = 0;
    const ModelRuntime * runtime = nullptr;  // the loaded family's, for the grammar mask
};

extern SamplerState g_sampler;

int sample_token(llama_token_data_array * candidates, std::mt19937 & rng);
int sample_token_mirostat(int n_vocab, llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                          float eta, int m, float * mu);
int sample_token_mirostat_v2(llama_token_data_array * candidates, std::mt19937 & rng, float tau, float eta,
                             float * mu);
void sample_top_a(llama_token_data_array * candidates, float a, size_t min_keep);
void sample_rep_pen(int n_ctx, int rep_pen_range, float rep_pen, float presence_penalty,
                    llama_token_data_array * candidates);
void sample_temperature(llama_token_data_array * candidates, float temp);

// Returns the drawn id, or -1 when no candidate keeps a finite logit (the grammar rejected all).
int SampleLogits(const float * logits, int n_ctx, int n_vocab, int rep_pen_range, float rep_pen,
                 float presence_penalty, float top_k, float top_a, float top_p, float min_p, float typical_p,
                 float tfs, float temp, std::mt19937 & rng, int mirostat, float mirostat_tau, float mirostat_eta,
                 const std::vector<samplers> & sampler_order, llama_grammar * grammar, float dynatemp_range,
                 float dynatemp_exponent);

}  // namespace lectern::service
