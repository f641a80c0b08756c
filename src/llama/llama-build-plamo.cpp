// The "plamo" architecture: RMS norms, NeoX rotation of whole heads, and a SiLU-gated
// feed-forward block run in parallel with attention on the attention norm.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

// One norm per layer serves both branches, and parallel_residual joins their results with the
// layer input that the next layer builds on.
struct ggml_cgraph * llm_build_context::build_plamo() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == n_embd_head_k);
    // This equality is relied on below, not merely checked: it makes n_rot and n_embd_head
    // interchangeable.
    GGML_ASSERT(n_embd_head == int64_t(hparams.n_rot));
    const int64_t n_rot = hparams.n_rot;

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * pos = inp_pos();
    struct ggml_tensor * KQ_mask = kq_mask();
    use_rope(gf, ROPE_KIND_NEOX);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        struct ggml_tensor * attn_norm = norm(inpL, layer.attn_norm, nullptr, NORM_RMS, "attn_norm", il);

        struct ggml_tensor * Qcur = proj(layer.wq, nullptr, attn_norm, "Qcur", il);
        struct ggml_tensor * Kcur = proj(layer.wk, nullptr, attn_norm, "Kcur", il);
        struct ggml_tensor * Vcur = proj(layer.wv, nullptr, attn_norm, "Vcur", il);
        // The head size is passed as n_rot and the rotation width as n_embd_head. The assertion
        // above makes them equal; relaxing it for partial rotation would require exchanging these
        // arguments.
        Qcur = rope_heads(Qcur, n_rot, n_head, pos, int(n_embd_head), "Qcur", il);
        Kcur = rope_heads(Kcur, n_rot, n_head_kv, pos, int(n_embd_head), "Kcur", il);

        struct ggml_tensor * attn_out =
            attention(gf, layer, nullptr, Kcur, Vcur, Qcur, KQ_mask, LLM_NO_ALIBI, kq_scale, il);
        // Reads the shared norm rather than attn_out, so this branch does not depend on attention.
        struct ggml_tensor * ffn_out = ffn(attn_norm, layer, FFN_ACT_SILU, il);
        inpL = parallel_residual(ffn_out, attn_out, inpL, il);
    }
    output_head(gf, inpL, NORM_RMS);
    return gf;
}
