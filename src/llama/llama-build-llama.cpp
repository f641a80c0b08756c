// The "llama" architecture: RMS norms, rotary Q and K, grouped-query attention, a SiLU-gated
// feed-forward block or a mixture of experts.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

// Each layer adds two residuals: attention onto the layer input, then feed-forward onto that sum.
// The presence of a gating tensor decides, layer by layer, between the plain block and the
// experts.
struct ggml_cgraph * llm_build_context::build_llama() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == n_embd_head_k);
    GGML_ASSERT(n_embd_head == int64_t(hparams.n_rot));

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * pos = inp_pos();
    struct ggml_tensor * KQ_mask = kq_mask();
    use_rope(gf, ROPE_KIND_NORMAL);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        // Keeps the input from before the norm, which is what attention's result is added to.
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * cur = norm(inpL, layer.attn_norm, nullptr, NORM_RMS, "attn_norm", il);

        {
            const llm_qkv qkv = qkv_proj(gf, layer, cur, il);
            struct ggml_tensor * Qcur = rope_heads(qkv.q, n_embd_head, n_head, pos, int(hparams.n_rot), "Qcur", il);
            struct ggml_tensor * Kcur = rope_heads(qkv.k, n_embd_head, n_head_kv, pos, int(hparams.n_rot), "Kcur", il);

            cur = attention(gf, layer, layer.bo, Kcur, qkv.v, Qcur, KQ_mask, LLM_NO_ALIBI, kq_scale, il);
        }

        // This sum has two uses: normalised, it feeds the block below, and unchanged, it is the
        // second residual.
        struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        cur = norm(ffn_inp, layer.ffn_norm, nullptr, NORM_RMS, "ffn_norm", il);

        if (layer.ffn_gate_inp == nullptr) {
            // A llama layer has no feed-forward biases or activation scales: the plain gated block.
            cur = ffn(cur, layer, FFN_ACT_SILU, il);
        } else {
            // Gives one score per expert for each token, which softmax turns into probabilities
            // over the experts.
            struct ggml_tensor * logits = ggml_mul_mat(ctx0, layer.ffn_gate_inp, cur);
            cb(logits, "ffn_moe_logits", il);
            struct ggml_tensor * probs = ggml_soft_max(ctx0, logits);
            cb(probs, "ffn_moe_probs", il);

            struct ggml_tensor * selected_experts = ggml_top_k(ctx0, probs, int(n_expert_used));
            // ggml_top_k returns a view of a full argsort, so the sort itself is reached, and
            // named, through src[0].
            cb(selected_experts->src[0], "ffn_moe_argsort", il);

            // Reshaping makes each expert's probability a row of one value, so ggml_get_rows can
            // pick the chosen experts separately for each token.
            struct ggml_tensor * weights =
                ggml_get_rows(ctx0, ggml_reshape_3d(ctx0, probs, 1, n_expert, n_tokens), selected_experts);
            cb(weights, "ffn_moe_weights", il);
            weights = ggml_reshape_2d(ctx0, weights, n_expert_used, n_tokens);

            // The chosen weights are rescaled to sum to 1 per token. With probabilities 0.5, 0.3,
            // 0.15, 0.05 and two experts used, the sum is 0.8 and the weights become 0.625 and
            // 0.375.
            struct ggml_tensor * weights_sum = ggml_sum_rows(ctx0, weights);
            cb(weights_sum, "ffn_moe_weights_sum", il);
            weights = ggml_div(ctx0, weights, weights_sum);
            cb(weights, "ffn_moe_weights_norm", il);

            struct ggml_tensor * moe_out = nullptr;
            // Pass i runs the expert ranked i for each token, so one pass may use different
            // matrices for different tokens. At least one expert must be used, or moe_out stays
            // null.
            for (int i = 0; i < n_expert_used; ++i) {
                struct ggml_tensor * cur_up =
                    ggml_mul_mat_id(ctx0, layer.ffn_up_exp, int(n_expert), selected_experts, i, cur);
                cb(cur_up, "ffn_moe_up", il);
                struct ggml_tensor * cur_gate =
                    ggml_mul_mat_id(ctx0, layer.ffn_gate_exp, int(n_expert), selected_experts, i, cur);
                cb(cur_gate, "ffn_moe_gate", il);
                cur_gate = ggml_silu(ctx0, cur_gate);
                cb(cur_gate, "ffn_moe_silu", il);
                struct ggml_tensor * cur_expert = ggml_mul(ctx0, cur_up, cur_gate);
                cb(cur_expert, "ffn_moe_gate_par", il);
                cur_expert = ggml_mul_mat_id(ctx0, layer.ffn_down_exp, int(n_expert), selected_experts, i, cur_expert);
                cb(cur_expert, "ffn_moe_down", il);
                // The view strides from token to token and starts at weight i. With two f32
                // weights per token, i = 1 reads bytes 4, 12, 20. Each value then scales that
                // token's whole output vector.
                cur_expert = ggml_mul(ctx0, cur_expert,
                                      ggml_view_2d(ctx0, weights, 1, n_tokens, weights->nb[1], size_t(i) * weights->nb[0]));
                cb(cur_expert, "ffn_moe_weighted", il);
                if (i == 0) {
                    moe_out = cur_expert;
                } else {
                    moe_out = ggml_add(ctx0, moe_out, cur_expert);
                    cb(moe_out, "ffn_moe_out", il);
                }
            }
            cur = moe_out;
        }

        cur = ggml_add(ctx0, cur, ffn_inp);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    output_head(gf, inpL, NORM_RMS);
    return gf;
}
