// The "persimmon" architecture: a fused biased QKV product laid out head by head, normalised
// Q and K, NeoX rotation of the first half of each head, a squared-ReLU feed-forward block.
#define GGML_ASSERT_FILE "llama"
#include <cmath>

#include "llama/llama-graph.h"

// Q and K are cut from the fused product, normalised, half rotated and glued back together before
// attention; V is taken as it is. Most steps only rearrange axes, so the shapes and strides must
// agree with one another throughout.
struct ggml_cgraph * llm_build_context::build_persimmon() {
    struct ggml_cgraph * gf = new_graph();

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == n_embd_head_k);
    // The rotated and the passed views are both n_rot wide, so they cover a head only if n_rot is
    // half of it: a head of 64 needs 32, giving values 0 to 31 and 32 to 63.
    GGML_ASSERT(n_embd_head / 2 == int64_t(hparams.n_rot));
    const int64_t n_rot = hparams.n_rot;

    struct ggml_tensor * inpL = input_embd();
    struct ggml_tensor * pos = inp_pos();
    struct ggml_tensor * KQ_mask = kq_mask();
    use_rope(gf, ROPE_KIND_NEOX);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));
    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[size_t(il)];
        struct ggml_tensor * residual = inpL;
        struct ggml_tensor * cur = norm(inpL, layer.attn_norm, layer.attn_norm_b, NORM_MEAN_VAR, "attn_norm", il);
        cur = proj(layer.wqkv, layer.bqkv, cur, "wqkv", il, "bqkv");
        // The regrouping gives every head exactly one q, k and v, which rules out K and V heads
        // shared between Q heads.
        GGML_ASSERT(n_head_kv == n_head);

        // Each head holds its own q, k and v: regroup into [n_embd_head, n_head, n_tokens, 3].
        struct ggml_tensor * tmpqkv = ggml_reshape_4d(ctx0, cur, n_embd_head, 3, n_head, n_tokens);
        cb(tmpqkv, "tmpqkv", il);
        // The axis of size 3 moves outermost, so all q values come first, then all k, then all v.
        // ggml_cont writes them out in that order, which the byte strides below depend on.
        struct ggml_tensor * tmpqkv_perm = ggml_cont(ctx0, ggml_permute(ctx0, tmpqkv, 0, 3, 1, 2));
        cb(tmpqkv_perm, "tmpqkv", il);

        // For f32 values, heads of 8, 2 heads and 3 tokens, head_stride is 32, token_stride 64 and
        // part 192 bytes, so q starts at 0, k at 192 and v at 384.
        const size_t es = ggml_element_size(tmpqkv_perm);
        const size_t head_stride = es * size_t(n_embd_head);
        const size_t token_stride = head_stride * size_t(n_head);
        const size_t part = token_stride * size_t(n_tokens);
        struct ggml_tensor * tmpq =
            ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, head_stride, token_stride, 0);
        cb(tmpq, "tmpq", il);
        struct ggml_tensor * tmpk =
            ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, head_stride, token_stride, part);
        cb(tmpk, "tmpk", il);

        // The norm runs along the first axis, so each head of each token is normalised on its own.
        // The shape is unchanged, which lets the views below reuse the same strides.
        tmpq = norm(tmpq, layer.attn_q_norm, layer.attn_q_norm_b, NORM_MEAN_VAR, "tmpq", il);
        tmpk = norm(tmpk, layer.attn_k_norm, layer.attn_k_norm_b, NORM_MEAN_VAR, "tmpk", il);

        // Only the first n_rot values of every head rotate; the rest pass through.
        struct ggml_tensor * qrot = ggml_view_3d(ctx0, tmpq, n_rot, n_head, n_tokens, head_stride, token_stride, 0);
        cb(qrot, "qrot", il);
        struct ggml_tensor * krot = ggml_view_3d(ctx0, tmpk, n_rot, n_head, n_tokens, head_stride, token_stride, 0);
        cb(krot, "krot", il);
        // The offset skips the n_rot values that rotate, while the strides still step over whole
        // heads.
        struct ggml_tensor * qpass =
            ggml_view_3d(ctx0, tmpq, n_rot, n_head, n_tokens, head_stride, token_stride, es * size_t(n_rot));
        cb(qpass, "qpass", il);
        struct ggml_tensor * kpass =
            ggml_view_3d(ctx0, tmpk, n_rot, n_head, n_tokens, head_stride, token_stride, es * size_t(n_rot));
        cb(kpass, "kpass", il);

        struct ggml_tensor * qrotated = rope(qrot, pos, int(n_rot));
        cb(qrotated, "qrotated", il);
        struct ggml_tensor * krotated = rope(krot, pos, int(n_rot));
        cb(krotated, "krotated", il);

        // Join the two halves along the head dimension, brought to the outermost axis.
        qrotated = ggml_cont(ctx0, ggml_permute(ctx0, qrotated, 2, 1, 0, 3));
        cb(qrotated, "qrotated", il);
        krotated = ggml_cont(ctx0, ggml_permute(ctx0, krotated, 2, 1, 0, 3));
        cb(krotated, "krotated", il);
        qpass = ggml_cont(ctx0, ggml_permute(ctx0, qpass, 2, 1, 0, 3));
        cb(qpass, "qpass", il);
        kpass = ggml_cont(ctx0, ggml_permute(ctx0, kpass, 2, 1, 0, 3));
        cb(kpass, "kpass", il);

        // ggml_concat joins along the third axis, which is why the head dimension was moved there:
        // two parts of [n_tokens, n_head, n_rot] become [n_tokens, n_head, 2 * n_rot].
        struct ggml_tensor * Qcur = ggml_concat(ctx0, qrotated, qpass);
        cb(Qcur, "Qcur", il);
        struct ggml_tensor * Kcur = ggml_concat(ctx0, krotated, kpass);
        cb(Kcur, "Kcur", il);

        // Swapping the first and third axes again undoes the earlier swap and restores
        // [n_embd_head, n_head, n_tokens].
        struct ggml_tensor * Q = ggml_cont(ctx0, ggml_permute(ctx0, Qcur, 2, 1, 0, 3));
        cb(Q, "Q", il);
        Kcur = ggml_cont(ctx0, ggml_permute(ctx0, Kcur, 2, 1, 0, 3));
        cb(Kcur, "Kcur", il);

        // The third part of the regrouped product, which gets neither norm nor rotation.
        struct ggml_tensor * Vcur =
            ggml_view_3d(ctx0, tmpqkv_perm, n_embd_head, n_head, n_tokens, head_stride, token_stride, 2 * part);
        cb(Vcur, "Vcur", il);

        cur = attention(gf, layer, layer.bo, Kcur, Vcur, Q, KQ_mask, LLM_NO_ALIBI, kq_scale, il);
        // The saved layer input and the attention result go in together, as the block needs both
        // for its residual sums.
        inpL = sequential_ffn(residual, cur, layer, NORM_MEAN_VAR, FFN_ACT_RELU_SQR, il);
    }
    output_head(gf, inpL, NORM_MEAN_VAR);
    return gf;
}
