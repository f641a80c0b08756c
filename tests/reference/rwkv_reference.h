// A plain double-precision RWKV recurrence over the weights a fixture wrote, one token at a time.
#pragma once

#include "fixtures/rwkv_model_writer.h"

#include <vector>

namespace lectern_reference {

struct rwkv_ref {
    explicit rwkv_ref(const lectern_fixture::rwkv_fixture & fixture);

    // The state layout of the runtime: per block ffn_shift, att_shift, num, den, max.
    std::vector<double> fresh_state() const;
    // Advances state by one token and returns the logits.
    std::vector<double> step(std::vector<double> & state, uint32_t token) const;

    uint32_t n_vocab, n_embed, n_layer, n_ffn;
    const lectern_fixture::rwkv_fixture & f;
};

}  // namespace lectern_reference
