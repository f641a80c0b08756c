// The "qwen2" architecture: llama-like layers with Q, K and V biases always present, NeoX
// rotation and an output bias.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

// Layers run in sequence: sequential_ffn receives the attention result together with the layer
// input, and what it returns feeds the next layer.
struct ggml_cgraph * llm_build_context::build_qwen2() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == n_embd_head_k);
    // Rotation covers entire heads, so the same n_embd_head serves as head size and rotation width
    // below.
    GGML_ASSERT(n_embd_head == int64_t(hparams.n_rot));

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * pos = inp_pos();
    struct ggml_tensor * KQ_mask = kq_mask();
    use_rope(gf, ROPE_KIND_NEOX);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        struct ggml_tensor * cur = norm(inpL, layer.attn_norm, nullptr, NORM_RMS, "attn_norm", il);

        // V comes out of this call ready for attention, while Q and K still have to be split into
        // heads and rotated, because positions affect only how tokens match, not the values they
        // pass on.
        const llm_qkv qkv = qkv_proj(gf, layer, cur, il);
        struct ggml_tensor * Qcur = rope_heads(qkv.q, n_embd_head, n_head, pos, int(hparams.n_rot), "Qcur", il);
        struct ggml_tensor * Kcur = rope_heads(qkv.k, n_embd_head, n_head_kv, pos, int(hparams.n_rot), "Kcur", il);

        cur = attention(gf, layer, layer.bo, Kcur, qkv.v, Qcur, KQ_mask, LLM_NO_ALIBI, kq_scale, il);
        inpL = sequential_ffn(cur, inpL, layer, NORM_RMS, FFN_ACT_SILU, il);
    }
    output_head(gf, inpL, NORM_RMS);
    return gf;
}
