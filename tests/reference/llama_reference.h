// A plain-loop forward pass, in double precision, of every architecture family the runtime
// decodes, sharing no code with the graph builders: the oracle for decode tests.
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
using Vec = std::vector<double>;  // empty when the weight is absent

enum class RefNorm { rms, mean_var };
enum class RefRope { none, normal, neox };  // normal: adjacent pairs; neox: pairs n_dims/2 apart
enum class RefAct { silu, gelu, relu_sqr };
enum class RefQKV { separate, fused, fused_per_head };  // fused_per_head: q, k, v blocks per head

// What sets an architecture apart, as the reference sees it.
struct RefArch {
    RefNorm norm = RefNorm::rms;
    RefRope rope = RefRope::normal;
    int rope_dims = 0;            // values rotated at the start of every head
    double alibi_max_bias = 0.0;  // > 0: ALiBi slopes added to the scores
    RefQKV qkv = RefQKV::separate;
    RefAct act = RefAct::silu;
    bool parallel = false;        // attention and FFN both read the attention norm of x
    bool learned_pos = false;     // add rows of the position embedding to the input
    double clamp_kqv = 0.0;       // > 0: the fused product clamped to [-c, c]
};

struct RefLayer {
    Vec attn_norm, attn_norm_b, attn_norm_2, attn_norm_2_b;
    Vec q_norm, q_norm_b, k_norm, k_norm_b;  // per-head norms of Q and K
    Matrix wq, wk, wv, wqkv, wo;             // [out][in]
    Vec bq, bk, bv, bqkv, bo;
    Vec ffn_norm, ffn_norm_b;
    Matrix gate, up, down;  // gate empty: no gating
    Vec up_b, down_b, act_scales;
    Matrix gate_inp;  // router [n_expert][n_embd], empty for dense layers
    std::vector<Matrix> gate_exp, up_exp, down_exp;
};

struct RefModel {
    RefArch arch;
    int n_vocab = 0, n_embd = 0, n_head = 0, n_head_kv = 0, n_layer = 0, n_ff = 0, n_rot = 0;
    int n_expert = 0, n_expert_used = 0;
    double rms_eps = 1e-5, norm_eps = 1e-5, rope_base = 10000.0, rope_scale = 1.0;
    // The tensor library computes SiLU, GELU and the softmax exponential through half-precision
    // tables (input rounded to half, result stored as half); the reference rounds the same way
    // unless this is cleared.
    bool half_tables = true;
    Matrix tok_embd;  // [n_vocab][n_embd]
    Matrix pos_embd;  // [n_ctx_train][n_embd] when positions are learned
    Vec tok_norm, tok_norm_b;
    Vec output_norm, output_norm_b;
    Matrix output;  // [n_vocab][n_embd]
    Vec output_b;
    std::vector<RefLayer> layers;
};

// Reads every weight of a loaded model, widened to double, with the traits of its architecture.
RefModel ref_model_from(const llama_model & model);

// Runs one sequence from position `pos0`; returns the logits of every token.
std::vector<std::vector<double>> ref_forward(const RefModel & m, const std::vector<int> & tokens, int pos0 = 0);

// The llama family's entry, kept for its callers.
inline std::vector<std::vector<double>> ref_llama_forward(const RefModel & m, const std::vector<int> & tokens) {
    return ref_forward(m, tokens);
}

}  // namespace lectern_test
