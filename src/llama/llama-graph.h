// What every architecture's graph builder shares: the per-batch builder record, the naming
// callback and the common sub-graphs.
#pragma once

#include <functional>

#include "llama/llama-context.h"

enum llm_norm_kind {
    NORM_MEAN_VAR = 0,
    NORM_RMS = 1,
};

enum llm_ffn_act {
    FFN_ACT_SILU = 0,
    FFN_ACT_GELU = 1,
    FFN_ACT_RELU = 2,
    FFN_ACT_RELU_SQR = 3,
};

enum llm_ffn_gating {
    FFN_GATE_SEQUENTIAL = 0,
    FFN_GATE_PARALLEL = 1,
};

// A builder's rotary mode. The values are the rope op's mode bits, so the one value serves the
// rotation of Q and K and the shift of the cached keys alike.
enum llm_rope_kind {
    ROPE_KIND_NORMAL = 0,
    ROPE_KIND_NEOX = 2,
    ROPE_KIND_GLM = 4,
};

// The max_alibi_bias of an attention without ALiBi: only a positive maximum bias applies ALiBi,
// anything else attends through the plain scaled softmax.
constexpr float LLM_NO_ALIBI = 0.0f;
// The maximum bias of the architectures that attend with ALiBi at its usual strength.
constexpr float LLM_ALIBI_MAX_BIAS = 8.0f;

using llm_graph_cb = std::function<void(struct ggml_tensor * cur, const char * name, int il)>;

struct ggml_tensor * llm_graph_input_embd(struct ggml_context * ctx, const llama_hparams & hparams,
                                          const llama_batch & batch, struct ggml_tensor * tok_embd,
                                          struct ggml_tensor * inp_tokens, struct ggml_tensor * inp_embd,
                                          const llm_graph_cb & cb);

struct ggml_tensor * llm_graph_norm(struct ggml_context * ctx, struct ggml_tensor * cur, const llama_hparams & hparams,
                                    struct ggml_tensor * mw, struct ggml_tensor * mb, llm_norm_kind type,
                                    const llm_graph_cb & cb, int il);

struct ggml_tensor * llm_graph_ffn(struct ggml_context * ctx, struct ggml_tensor * cur, struct ggml_tensor * up,
                                   struct ggml_tensor * up_b, struct ggml_tensor * gate, struct ggml_tensor * down,
                                   struct ggml_tensor * down_b, struct ggml_tensor * act_scales, llm_ffn_act type_op,
                                   llm_ffn_gating type_gate, const llm_graph_cb & cb, int il);

void llm_graph_kv_write(struct ggml_context * ctx, const llama_hparams & hparams, const llama_kv_cache & kv,
                        struct ggml_cgraph * graph, struct ggml_tensor * k_cur, struct ggml_tensor * v_cur,
                        int64_t n_ctx, int32_t n_tokens, int32_t kv_head, const llm_graph_cb & cb, int64_t il);

struct ggml_tensor * llm_graph_attn_core(struct ggml_context * ctx, const llama_model & model,
                                         const llama_hparams & hparams, const llama_kv_cache & kv,
                                         struct ggml_cgraph * graph, struct ggml_tensor * wo,
                                         struct ggml_tensor * wo_b, struct ggml_tensor * q_cur,
                                         struct ggml_tensor * kq_mask, int64_t n_ctx, int32_t n_tokens,
                                         int32_t n_kv, float max_alibi_bias, float kq_scale,
                                         const llm_graph_cb & cb, int il, bool merge_as_view = false);

struct ggml_tensor * llm_graph_attention(struct ggml_context * ctx, const llama_model & model,
                                         const llama_hparams & hparams, const llama_kv_cache & kv,
                                         struct ggml_cgraph * graph, struct ggml_tensor * wo,
                                         struct ggml_tensor * wo_b, struct ggml_tensor * k_cur,
                                         struct ggml_tensor * v_cur, struct ggml_tensor * q_cur,
                                         struct ggml_tensor * kq_mask, int64_t n_ctx, int32_t n_tokens,
                                         int32_t kv_head, int32_t n_kv, float max_alibi_bias, float kq_scale,
                                         const llm_graph_cb & cb, int il, bool merge_as_view = false);

void llm_graph_k_shift(struct ggml_context * ctx, const llama_hparams & hparams, const llama_cparams & cparams,
                       const llama_kv_cache & kv, struct ggml_cgraph * graph, struct ggml_tensor * K_shift,
                       llm_rope_kind type, int64_t n_ctx, float freq_base, float freq_scale, const llm_graph_cb & cb);

// The per-batch builder: one method per architecture.
struct llm_build_context {
    const llama_model & model;
    llama_context & lctx;
    const llama_hparams & hparams;
    const llama_cparams & cparams;
    const llama_batch & batch;
    const llama_kv_cache & kv_self;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_ctx;
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head_k;
    const int64_t n_embd_k_gqa;
    const int64_t n_embd_head_v;
    const int64_t n_embd_v_gqa;
    const int64_t n_expert;
    const int64_t n_expert_used;

    const float freq_base;
    const float freq_scale;
    const float ext_factor;
    const float attn_factor;
    const float beta_fast;
    const float beta_slow;
    const float norm_eps;
    const float norm_rms_eps;

    const int32_t n_tokens;
    const int32_t n_kv;
    const int32_t kv_head;
    const int32_t n_orig_ctx;

    const bool do_rope_shift;
    const bool worst_case;  // the allocator's measure pass: the largest graph, every row of the head

    const llm_graph_cb & cb;
    std::vector<uint8_t> & buf_compute_meta;

    struct ggml_context * ctx0 = nullptr;

    llm_rope_kind rope_kind = ROPE_KIND_NORMAL;
    bool rope_stated = false;  // whether use_rope has run

    llm_build_context(llama_context & lctx, const llama_batch & batch, const llm_graph_cb & cb, bool worst_case);

    // The metadata context the graph is built in, made before building and released after.
    void init();
    void release();

    // Positions view and mask view shared by the builders.
    struct ggml_tensor * inp_pos();
    struct ggml_tensor * kq_mask();

    // States the builder's rotary mode, once, ahead of its layers: every rope() below uses it, and
    // the cached keys are shifted with it here when a shift is due. A builder without rotation
    // does not call it.
    void use_rope(struct ggml_cgraph * gf, llm_rope_kind kind);
    struct ggml_tensor * rope(struct ggml_tensor * x, struct ggml_tensor * pos, int n_dims);
    // x as [head_dim, n_heads, n_tokens], rotated over n_dims and named.
    struct ggml_tensor * rope_heads(struct ggml_tensor * x, int64_t head_dim, int64_t n_heads, struct ggml_tensor * pos,
                                    int n_dims, const char * name, int il);

    // Steps that several architectures share.
    struct ggml_cgraph * new_graph();
    struct ggml_tensor * input_embd();
    struct ggml_tensor * norm(struct ggml_tensor * cur, struct ggml_tensor * w, struct ggml_tensor * b,
                              llm_norm_kind kind, const char * name, int il);
    // w x cur, named; plus the bias when there is one, named name_b (or name again).
    struct ggml_tensor * proj(struct ggml_tensor * w, struct ggml_tensor * b, struct ggml_tensor * cur,
                              const char * name, int il, const char * name_b = nullptr);
    // The layer's feed-forward block over whatever weights it has: its biases, its activation
    // scales, and a gate applied in parallel when there is one. Named "ffn_out".
    struct ggml_tensor * ffn(struct ggml_tensor * cur, const llama_layer & layer, llm_ffn_act act, int il);
    // Sequential residual: ffn_inp = first + second ("ffn_inp"), FFN norm, FFN, + ffn_inp ("l_out").
    struct ggml_tensor * sequential_ffn(struct ggml_tensor * first, struct ggml_tensor * second,
                                        const llama_layer & layer, llm_norm_kind kind, llm_ffn_act act, int il);
    // Parallel residual: (first + second) + inpL, both sums named "l_out".
    struct ggml_tensor * parallel_residual(struct ggml_tensor * first, struct ggml_tensor * second,
                                           struct ggml_tensor * inpL, int il);
    // Cuts a fused [n_embd + width_k + width_v, n_tokens] product into contiguous Q, K and V.
    struct llm_qkv {
        struct ggml_tensor * q, * k, * v;
    };
    llm_qkv split_qkv(struct ggml_tensor * cur, int64_t width_k, int64_t width_v, const char * name_q,
                      const char * name_k, const char * name_v, int il);
    // The layer's three attention projections of cur with their biases ("Qcur", "Kcur", "Vcur"),
    // entered into gf side by side ahead of what follows them, so that the products over the one
    // input run as one piece of work.
    llm_qkv qkv_proj(struct ggml_cgraph * gf, const llama_layer & layer, struct ggml_tensor * cur, int il);
    struct ggml_tensor * attention(struct ggml_cgraph * gf, const llama_layer & layer, struct ggml_tensor * wo_b,
                                   struct ggml_tensor * k, struct ggml_tensor * v, struct ggml_tensor * q,
                                   struct ggml_tensor * kq_mask, float max_alibi_bias, float kq_scale, int il);
    // The rows of cur the head is computed for: those whose logits the decode copies out
    // ("result_rows") where the context allows it, else cur itself.
    struct ggml_tensor * output_rows(struct ggml_tensor * cur);
    // Final norm ("result_norm") and vocabulary projection ("result_output") of the output rows,
    // expanded into gf.
    struct ggml_tensor * output_head(struct ggml_cgraph * gf, struct ggml_tensor * cur, llm_norm_kind kind);

    struct ggml_cgraph * build_llama();
    struct ggml_cgraph * build_baichuan();
    struct ggml_cgraph * build_falcon();
    struct ggml_cgraph * build_starcoder();
    struct ggml_cgraph * build_gpt2();
    struct ggml_cgraph * build_persimmon();
    struct ggml_cgraph * build_refact();
    struct ggml_cgraph * build_bloom();
    struct ggml_cgraph * build_mpt();
    struct ggml_cgraph * build_stablelm();
    struct ggml_cgraph * build_qwen();
    struct ggml_cgraph * build_qwen2();
    struct ggml_cgraph * build_phi2();
    struct ggml_cgraph * build_plamo();
    struct ggml_cgraph * build_codeshell();
};
