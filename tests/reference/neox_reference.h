// A plain-loop GPT-NeoX forward pass in double precision, sharing no code with the graph
// builders: the oracle for the NeoX passes of both library generations.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace lectern_test {

enum class NeoxRope {
    first_dims,  // the first n_rot values of every head, pairs n_rot/2 apart (third generation)
    blockwise,   // every block of n_rot values of the head, the angles running on from block to block
};

struct NeoxRefModel {
    int n_vocab = 0, n_embd = 0, n_head = 0, n_layer = 0, n_rot = 0;
    bool par_res = true;
    NeoxRope rope = NeoxRope::first_dims;
    double rope_base = 10000.0, rope_scale = 1.0;
    // How the libraries round what meets half-precision data: the keys and values kept in the
    // half-precision memory, and the activations multiplied with half-precision weights.
    bool f16_memory = true;
    bool f16_matmul = false;
    // Every tensor by its file name, rows of ne0 values.
    std::map<std::string, std::vector<float>> w;
};

// Runs tokens from position 0; returns the logits of every token.
std::vector<std::vector<double>> neox_ref_forward(const NeoxRefModel & m, const std::vector<int> & tokens);

}  // namespace lectern_test
