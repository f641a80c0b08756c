// MPT models in the older single-file GPT format, on the third tensor library: a decoder with
// weight-only layer norms, bias-free projections, a fused query/key/value projection that may be
// clamped, ALiBi position biases in place of a rotary embedding, and the token embedding doubling
// as the output head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml_v3.h"
#include "otherarch/gpt/graph_compute.h"
#include "otherarch/llama-util/gpt_vocab.h"

struct mpt_hparams {
    int32_t d_model = 0;
    int32_t max_seq_len = 0;
    int32_t n_heads = 0;
    int32_t n_layers = 0;
    int32_t n_vocab = 0;
    float alibi_bias_max = 0.0f;
    float clip_qkv = 0.0f;  // 0 or less: no clamp
    int32_t ftype = 0;
    // Not in the file: the requested context length on entry, then min(max_seq_len, requested).
    int32_t n_ctx = 0;
};

struct mpt_layer {
    struct ggml_v3_tensor * norm_1_weight = nullptr;
    struct ggml_v3_tensor * attn_wqkv_weight = nullptr;
    struct ggml_v3_tensor * attn_out_proj_weight = nullptr;
    struct ggml_v3_tensor * norm_2_weight = nullptr;
    struct ggml_v3_tensor * ffn_up_proj_weight = nullptr;
    struct ggml_v3_tensor * ffn_down_proj_weight = nullptr;
};

struct mpt_model {
    mpt_hparams hparams;

    struct ggml_v3_tensor * wte_weight = nullptr;  // also the output head
    struct ggml_v3_tensor * norm_f_weight = nullptr;

    std::vector<mpt_layer> layers;

    // Keys and values of layer l, position p at element d * (l * n_ctx + p), heads one after another.
    struct ggml_v3_tensor * memory_k = nullptr;
    struct ggml_v3_tensor * memory_v = nullptr;

    struct ggml_v3_context * ctx = nullptr;
    std::map<std::string, struct ggml_v3_tensor *> tensors;
};

// Reads the file at fname into model (whose hparams.n_ctx holds the requested context length) and
// vocab, and hands the weight matrices of the first n_gpu_layers layers to the GPU. False after a
// message on stderr; the record then holds no tensor context.
LECTERN_GPT_API bool mpt_model_load(const std::string & fname, mpt_model & model, gpt_vocab & vocab, int n_gpu_layers);

// Evaluates embd_inp at positions n_past onward. embd_w receives the scores of the last token, or
// of every token (token i at i * n_vocab) with logits_all. mem_per_token is measured on the first
// pass (when 0). use_scratch keeps the per-layer intermediates in two reused buffers. False when
// the pass cannot run: no tokens, positions beyond the context, or memory that cannot be had.
LECTERN_GPT_API bool mpt_eval(const mpt_model & model, int n_threads, int n_past, const std::vector<int> & embd_inp,
                              std::vector<float> & embd_w, bool logits_all, size_t & mem_per_token, bool use_scratch);

// Releases the record's tensor context and leaves the record without tensors.
void mpt_model_release(mpt_model & model);
