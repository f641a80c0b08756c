// The "baichuan" architecture: llama-like layers without biases. The 7B class rotates Q and K;
// the 13B class leaves them unrotated and attends with ALiBi instead.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

// Builds the graph with inpL carrying the running hidden state from layer to layer. The model
// class is settled once, before the loop, and decides both the treatment of Q and K and the bias
// given to attention.
struct ggml_cgraph * llm_build_context::build_baichuan() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == n_embd_head_k);
    GGML_ASSERT(n_embd_head == int64_t(hparams.n_rot));
    if (model.type != MODEL_7B && model.type != MODEL_13B) GGML_ASSERT(false);
    const bool rotary = model.type == MODEL_7B;
    // Position reaches attention by one route only: rotation for 7B, or the ALiBi bias for 13B.
    // Enabling both or neither would change what the weights expect.
    const float max_alibi_bias = rotary ? LLM_NO_ALIBI : LLM_ALIBI_MAX_BIAS;

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * pos = inp_pos();
    struct ggml_tensor * KQ_mask = kq_mask();
    if (rotary) use_rope(gf, ROPE_KIND_NORMAL);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        struct ggml_tensor * cur = norm(inpL, layer.attn_norm, nullptr, NORM_RMS, "attn_norm", il);

        struct ggml_tensor * Qcur = proj(layer.wq, nullptr, cur, "Qcur", il);
        struct ggml_tensor * Kcur = proj(layer.wk, nullptr, cur, "Kcur", il);
        struct ggml_tensor * Vcur = proj(layer.wv, nullptr, cur, "Vcur", il);
        if (rotary) {
            // Rotation works within a head, so the flat projections are first split into heads; K
            // uses n_head_kv, which may be smaller than n_head.
            Qcur = rope(ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens), pos, int(hparams.n_rot));
            Kcur = rope(ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens), pos, int(hparams.n_rot));
        } else {
            Qcur = ggml_reshape_3d(ctx0, Qcur, n_embd / n_head, n_head, n_tokens);
            // K is split by n_head here, and a reshape must preserve the element count, so this
            // branch needs as many K heads as Q heads.
            Kcur = ggml_reshape_3d(ctx0, Kcur, n_embd / n_head, n_head, n_tokens);
        }
        cb(Qcur, "Qcur", il);
        cb(Kcur, "Kcur", il);

        cur = attention(gf, layer, nullptr, Kcur, Vcur, Qcur, KQ_mask, max_alibi_bias, kq_scale, il);
        inpL = sequential_ffn(cur, inpL, layer, NORM_RMS, FFN_ACT_SILU, il);
    }
    output_head(gf, inpL, NORM_RMS);
    return gf;
}
