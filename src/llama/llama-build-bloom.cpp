// The "bloom" architecture: a normalised input embedding, a fused biased QKV product, ALiBi in
// place of positions, GELU feed-forward with biases.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

// No position tensor is created and no rotation is set up, so token order enters solely through
// the bias passed to attention.
struct ggml_cgraph * llm_build_context::build_bloom() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    const int64_t n_embd_gqa = n_embd_v_gqa;
    GGML_ASSERT(n_embd_head == n_embd_head_k);

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * KQ_mask = kq_mask();
    // This runs once ahead of the first layer, hence the layer index of -1.
    inpL = norm(inpL, model.tok_norm, model.tok_norm_b, NORM_MEAN_VAR, "inp_norm", -1);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        struct ggml_tensor * cur = norm(inpL, layer.attn_norm, layer.attn_norm_b, NORM_MEAN_VAR, "attn_norm", il);
        cur = proj(layer.wqkv, layer.bqkv, cur, "wqkv", il, "bqkv");
        // One matrix product supplies all three parts, with K and V both n_embd_gqa wide. Only Q
        // is divided into heads here; K and V go to attention as they were split.
        const llm_qkv qkv = split_qkv(cur, n_embd_gqa, n_embd_gqa, "Qcur", "Kcur", "Vcur", il);
        struct ggml_tensor * Qcur = ggml_reshape_3d(ctx0, qkv.q, n_embd_head, n_head, n_tokens);

        cur = attention(gf, layer, layer.bo, qkv.k, qkv.v, Qcur, KQ_mask, LLM_ALIBI_MAX_BIAS, kq_scale, il);
        inpL = sequential_ffn(cur, inpL, layer, NORM_MEAN_VAR, FFN_ACT_GELU, il);
    }
    output_head(gf, inpL, NORM_MEAN_VAR);
    return gf;
}
