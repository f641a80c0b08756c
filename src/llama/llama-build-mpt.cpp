// The "mpt" architecture: weight-only norms, a fused QKV product that may be clamped, ALiBi of
// the model's own maximum bias (plain scaled softmax when that is 0), GELU with optional
// activation scales.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

struct ggml_cgraph * llm_build_context::build_mpt() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    const int64_t n_embd_gqa = n_embd_v_gqa;
    GGML_ASSERT(n_embd_head == n_embd_head_k);

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * KQ_mask = kq_mask();

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    const float clamp = hparams.f_clamp_kqv;
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        struct ggml_tensor * cur = norm(inpL, layer.attn_norm, nullptr, NORM_MEAN_VAR, "attn_norm", il);
        cur = proj(layer.wqkv, nullptr, cur, "wqkv", il);
        if (clamp > 0.0f) {
            cur = ggml_clamp(ctx0, cur, -clamp, clamp);
            cb(cur, "wqkv_clamped", il);
        }
        const llm_qkv qkv = split_qkv(cur, n_embd_gqa, n_embd_gqa, "Qcur", "Kcur", "Vcur", il);
        struct ggml_tensor * Qcur = ggml_reshape_3d(ctx0, qkv.q, n_embd_head, n_head, n_tokens);

        cur = attention(gf, layer, nullptr, qkv.k, qkv.v, Qcur, KQ_mask, hparams.f_max_alibi_bias, kq_scale, il);
        inpL = sequential_ffn(cur, inpL, layer, NORM_MEAN_VAR, FFN_ACT_GELU, il);
    }
    output_head(gf, inpL, NORM_MEAN_VAR);
    return gf;
}
