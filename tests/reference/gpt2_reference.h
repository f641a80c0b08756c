// A plain-loop GPT-2 forward pass in double precision over the weights a GPT-2 fixture wrote: the
// oracle of the older GPT-2 runtimes. Keys and values are rounded to half precision, as the
// runtimes keep them.
#pragma once

#include <vector>

#include "fixtures/gpt2_model_writer.h"

namespace lectern_reference {

// The scores of every position of tokens, evaluated from position 0.
std::vector<std::vector<double>> gpt2_logits(const lectern_fixture::gpt2_weights & w, const std::vector<int> & tokens);

}  // namespace lectern_reference
