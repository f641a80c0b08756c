// The "phi2" architecture: one attention norm feeding both a partially rotated attention (fused
// or separate Q, K, V with biases, Q pre-scaled, K.Q accumulated in f32) and a parallel GELU
// feed-forward block; the vocabulary projection has a bias.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

struct ggml_cgraph * llm_build_context::build_phi2() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    const int64_t n_embd_gqa = n_embd_v_gqa;
    GGML_ASSERT(n_embd_head == n_embd_head_k);

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * pos = inp_pos();
    struct ggml_tensor * KQ_mask = kq_mask();
    use_rope(gf, ROPE_KIND_NEOX);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        struct ggml_tensor * attn_norm =
            norm(inpL, layer.attn_norm, layer.attn_norm_b, NORM_MEAN_VAR, "attn_norm", il);

        struct ggml_tensor * Qcur, * Kcur, * Vcur;
        if (layer.wqkv) {
            struct ggml_tensor * cur = proj(layer.wqkv, layer.bqkv, attn_norm, "wqkv", il, "bqkv");
            const llm_qkv qkv = split_qkv(cur, n_embd_gqa, n_embd_gqa, "Qcur", "Kcur", "Vcur", il);
            Qcur = qkv.q;
            Kcur = qkv.k;
            Vcur = qkv.v;
        } else {
            Qcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.wq, attn_norm), layer.bq);
            Kcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.wk, attn_norm), layer.bk);
            Vcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.wv, attn_norm), layer.bv);
            cb(Qcur, "Qcur", il);
            cb(Kcur, "Kcur", il);
            cb(Vcur, "Vcur", il);
        }

        Qcur = rope_heads(Qcur, n_embd_head, n_head, pos, int(hparams.n_rot), "Qcur", il);
        // Scaling Q ahead of the product keeps K.Q inside the half range.
        Qcur = ggml_scale(ctx0, Qcur, kq_scale);
        cb(Qcur, "Qcur", il);
        Kcur = rope_heads(Kcur, n_embd_head, n_head_kv, pos, int(hparams.n_rot), "Kcur", il);

        struct ggml_tensor * attn_out =
            attention(gf, layer, layer.bo, Kcur, Vcur, Qcur, KQ_mask, LLM_NO_ALIBI, 1.0f, il);
        struct ggml_tensor * ffn_out = ffn(attn_norm, layer, FFN_ACT_GELU, il);
        inpL = parallel_residual(attn_out, ffn_out, inpL, il);
    }

    struct ggml_tensor * cur = norm(output_rows(inpL), model.output_norm, model.output_norm_b, NORM_MEAN_VAR, "result_norm", -1);
    cur = ggml_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output_no_bias", -1);
    cur = ggml_add(ctx0, cur, model.output_b);
    cb(cur, "result_output", -1);
    ggml_build_forward_expand(gf, cur);
    return gf;
}
