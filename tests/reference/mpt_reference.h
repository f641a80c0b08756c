// A plain double-precision MPT forward pass over the weights a fixture wrote, sharing no code with
// the graph builders. It rounds where the library's kernels round: keys and values stored as half
// precision, the activations that meet half-precision or block-quantised operands, and the GELU
// and softmax exponential taken through half-precision tables.
#pragma once

#include <vector>

#include "fixtures/mpt_model_writer.h"

namespace lectern_reference {

// The logits of every token of one sequence, evaluated from position 0.
std::vector<std::vector<double>> mpt_reference_forward(const lectern_fixture::mpt_fixture & fixture,
                                                       const std::vector<int> & tokens);

// The ALiBi slope of head h of n_head heads with the given maximum bias.
double mpt_reference_alibi_slope(int h, int n_head, double max_bias);

}  // namespace lectern_reference
