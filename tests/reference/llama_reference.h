// A plain-loop forward pass of the llama family in double precision, sharing no code with the
// graph builders: the oracle for decode tests.
#pragma once

#include <vector>

struct llama_model;

namespace lectern_test {

// Row-major weights, rows of `cols` values, and how the library rounds the activations that meet
// them: kept (f32 weights), to half precision (f16 weights), or in blocks of 32 to 8-bit codes
// with a half-precision scale (q4_0/q8_0 weights multiply with q8_0 activations).
enum class ActRounding { none, f16, q8_0 };
struct Matrix : std::vector<double> {
    using std::vector<double>::vector;
    ActRounding act = ActRounding::none;
};

struct RefLayer {
    std::vector<double> attn_norm, ffn_norm;
    Matrix wq, wk, wv, wo;               // [out][in]
    std::vector<double> bq, bk, bv, bo;  // optional biases (empty when absent)
    Matrix gate, up, down;               // dense feed-forward
    Matrix gate_inp;                     // router [n_expert][n_embd], empty for dense layers
    std::vector<Matrix> gate_exp, up_exp, down_exp;
};

struct RefModel {
    int n_vocab = 0, n_embd = 0, n_head = 0, n_head_kv = 0, n_layer = 0, n_ff = 0, n_rot = 0;
    int n_expert = 0, n_expert_used = 0;
    double rms_eps = 1e-5, rope_base = 10000.0, rope_scale = 1.0;
    Matrix tok_embd;  // [n_vocab][n_embd]
    std::vector<double> output_norm;
    Matrix output;    // [n_vocab][n_embd]
    std::vector<RefLayer> layers;
};

// Reads every weight of a loaded llama model, widened to double.
RefModel ref_model_from(const llama_model & model);

// Runs one sequence from position 0; returns the logits of every token.
std::vector<std::vector<double>> ref_llama_forward(const RefModel & m, const std::vector<int> & tokens);

}  // namespace lectern_test
