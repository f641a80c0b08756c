// The "falcon" architecture: a fused QKV product (optionally from a second attention norm),
// NeoX rotation, and the feed-forward block run in parallel with attention on the first norm.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

// Attention and feed-forward both start from the same layer input, so neither sees the other's
// result; their outputs meet in parallel_residual at the end of the layer.
struct ggml_cgraph * llm_build_context::build_falcon() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    const int64_t n_embd_gqa = n_embd_v_gqa;
    GGML_ASSERT(n_embd_head == n_embd_head_k);
    // The rotation must span the whole head; a model with partial rotation is rejected here.
    GGML_ASSERT(n_embd_head == int64_t(hparams.n_rot));

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * pos = inp_pos();
    struct ggml_tensor * KQ_mask = kq_mask();
    use_rope(gf, ROPE_KIND_NEOX);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        struct ggml_tensor * attn_norm =
            norm(inpL, layer.attn_norm, layer.attn_norm_b, NORM_MEAN_VAR, "attn_norm", il);
        // When a second norm exists it replaces the first for attention only. Both are computed
        // from inpL, and attn_norm stays untouched for the feed-forward block.
        struct ggml_tensor * cur = attn_norm;
        if (layer.attn_norm_2) {
            cur = norm(inpL, layer.attn_norm_2, layer.attn_norm_2_b, NORM_MEAN_VAR, "attn_norm_2", il);
        }

        cur = proj(layer.wqkv, nullptr, cur, "wqkv", il);
        const llm_qkv qkv = split_qkv(cur, n_embd_gqa, n_embd_gqa, "Qcur", "Kcur", "Vcur", il);
        // Q and K have separate head counts. With 64 Q heads and 8 K heads, one K head serves 8 Q
        // heads.
        struct ggml_tensor * Qcur = rope_heads(qkv.q, n_embd_head, n_head, pos, int(hparams.n_rot), "Qcur", il);
        struct ggml_tensor * Kcur = rope_heads(qkv.k, n_embd_head, n_head_kv, pos, int(hparams.n_rot), "Kcur", il);

        struct ggml_tensor * attn_out =
            attention(gf, layer, nullptr, Kcur, qkv.v, Qcur, KQ_mask, LLM_NO_ALIBI, kq_scale, il);
        // The input is attn_norm, not cur, which may hold the second norm by now.
        struct ggml_tensor * ffn_out = ffn(attn_norm, layer, FFN_ACT_GELU, il);
        inpL = parallel_residual(ffn_out, attn_out, inpL, il);
    }
    output_head(gf, inpL, NORM_MEAN_VAR);
    return gf;
}
