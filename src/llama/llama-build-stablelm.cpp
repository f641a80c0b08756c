// The "stablelm" architecture: mean/variance norms with biases, optional Q, K, V biases, NeoX
// rotation of the first n_rot values of each head, a SiLU-gated feed-forward block.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

// Builds the compute graph for one batch by passing inpL through the layers. Positions enter
// through the rotation of Q and K, so attention is told to use no ALiBi bias. Both norm calls in a
// layer and the one in output_head use the same mean/variance kind, and the graph ends with the
// output head.
struct ggml_cgraph * llm_build_context::build_stablelm() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == n_embd_head_k);

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * pos = inp_pos();
    struct ggml_tensor * KQ_mask = kq_mask();
    use_rope(gf, ROPE_KIND_NEOX);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        struct ggml_tensor * cur = norm(inpL, layer.attn_norm, layer.attn_norm_b, NORM_MEAN_VAR, "attn_norm", il);

        struct ggml_tensor * Qcur = proj(layer.wq, layer.bq, cur, "Qcur", il);
        struct ggml_tensor * Kcur = proj(layer.wk, layer.bk, cur, "Kcur", il);
        struct ggml_tensor * Vcur = proj(layer.wv, layer.bv, cur, "Vcur", il);
        // Q is split into n_head heads but K into n_head_kv, which may be fewer; both must rotate
        // the same n_rot values for their products to depend on relative position.
        Qcur = rope_heads(Qcur, n_embd_head, n_head, pos, int(hparams.n_rot), "Qcur", il);
        Kcur = rope_heads(Kcur, n_embd_head, n_head_kv, pos, int(hparams.n_rot), "Kcur", il);

        cur = attention(gf, layer, nullptr, Kcur, Vcur, Qcur, KQ_mask, LLM_NO_ALIBI, kq_scale, il);
        inpL = sequential_ffn(cur, inpL, layer, NORM_MEAN_VAR, FFN_ACT_SILU, il);
    }
    output_head(gf, inpL, NORM_MEAN_VAR);
    return gf;
}
