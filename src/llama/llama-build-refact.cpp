// The "refact" architecture: llama-like layers without rotation, attending with ALiBi.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

// Builds the compute graph for one batch, carrying a running tensor inpL from layer to layer. Each
// pass normalizes it, projects it to Q, K and V, and gives attention the ALiBi bias limit in place
// of rotated heads, so no position input is requested. The feed-forward step takes both the
// attention result and the old inpL, and output_head closes the graph.
struct ggml_cgraph * llm_build_context::build_refact() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == n_embd_head_k);

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * KQ_mask = kq_mask();

    // Keeps dot products from growing with head width: 64 values per head give 1/8.
    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        struct ggml_tensor * cur = norm(inpL, layer.attn_norm, nullptr, NORM_RMS, "attn_norm", il);

        struct ggml_tensor * Qcur = proj(layer.wq, nullptr, cur, "Qcur", il);
        struct ggml_tensor * Kcur = proj(layer.wk, nullptr, cur, "Kcur", il);
        struct ggml_tensor * Vcur = proj(layer.wv, nullptr, cur, "Vcur", il);
        Kcur = ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens);
        cb(Kcur, "Kcur", il);
        Qcur = ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens);
        cb(Qcur, "Qcur", il);

        cur = attention(gf, layer, nullptr, Kcur, Vcur, Qcur, KQ_mask, LLM_ALIBI_MAX_BIAS, kq_scale, il);
        inpL = sequential_ffn(cur, inpL, layer, NORM_RMS, FFN_ACT_SILU, il);
    }
    output_head(gf, inpL, NORM_RMS);
    return gf;
}
