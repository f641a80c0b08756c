// A plain-loop GPT-J forward pass in double precision over a fixture's weights, sharing no code
// with the graph builders: the oracle for the three passes.
#pragma once

#include <vector>

#include "fixtures/gptj_model_writer.h"

namespace lectern_test {

enum class gptj_rope {
    within_rot,  // the first library: the pairs within the first n_rot elements of a head turn
    every_pair,  // the later libraries: every pair of the head turns, the angles running on past n_rot
};

struct gptj_ref_options {
    gptj_rope rope = gptj_rope::every_pair;
    double freq_base = 10000.0;
    double freq_scale = 1.0;
};

// The logits of every token of one sequence evaluated from position 0.
std::vector<std::vector<double>> gptj_ref_forward(const lectern_fixture::gptj_fixture & fx,
                                                  const std::vector<int> & tokens, const gptj_ref_options & opt);

// The ids a greedy continuation of n tokens picks after prompt; banned (the end-of-sequence id of a
// request that does not allow it) is never picked.
std::vector<int> gptj_ref_greedy(const lectern_fixture::gptj_fixture & fx, std::vector<int> prompt, int n,
                                 const gptj_ref_options & opt, int banned = -1);

}  // namespace lectern_test
