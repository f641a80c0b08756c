// GPT-J on the three tensor-library generations: the records of each era, their loaders and their
// forward passes. The files of the first era (the first library) store 4-bit weights in that
// library's per-row layout and, in the oldest layout, fc_in transposed; the second era reads the v2
// block layouts; the third runs on v3 with optional GPU placement, its own context length and
// RoPE settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml_v1.h"
#include "ggml_v2.h"
#include "ggml_v3.h"
#include "otherarch/gpt/load_frame.h"
#include "otherarch/llama-util/gpt_vocab.h"

// The two weight layouts of the first era's files (the service's format numbers): the oldest
// stores fc_in as [4E, E] and its passes use q, k, v, out_proj and fc_in transposed.
constexpr int LEGACY_GPTJ_FORMAT_TRANSPOSED = 100;
constexpr int LEGACY_GPTJ_FORMAT_V1 = 101;

struct gptj_hparams {
    int32_t n_vocab = 50400;
    int32_t n_ctx = 2048;
    int32_t n_embd = 4096;
    int32_t n_head = 16;
    int32_t n_layer = 28;
    int32_t n_rot = 64;
    int32_t ftype = 1;
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;
};

template <class Tensor>
struct gptj_layer_of {
    Tensor * ln_1_weight = nullptr;
    Tensor * ln_1_bias = nullptr;
    Tensor * q_proj_weight = nullptr;
    Tensor * k_proj_weight = nullptr;
    Tensor * v_proj_weight = nullptr;
    Tensor * out_proj_weight = nullptr;
    Tensor * fc_in_weight = nullptr;
    Tensor * fc_in_bias = nullptr;
    Tensor * fc_out_weight = nullptr;
    Tensor * fc_out_bias = nullptr;
};

template <class Tensor, class Context>
struct gptj_model_of {
    gptj_hparams hparams;
    Tensor * ln_f_weight = nullptr;
    Tensor * ln_f_bias = nullptr;
    Tensor * wte_weight = nullptr;
    Tensor * lm_head_weight = nullptr;
    Tensor * lm_head_bias = nullptr;
    std::vector<gptj_layer_of<Tensor>> layers;
    Tensor * memory_k = nullptr;
    Tensor * memory_v = nullptr;
    // Owns every tensor above; the loader leaves it null on anything but success, and the owner of
    // the record frees it.
    Context * ctx = nullptr;
    std::map<std::string, Tensor *> tensors;
};

using gptj_layer_v1 = gptj_layer_of<ggml_v1_tensor>;
using gptj_layer_v2 = gptj_layer_of<ggml_v2_tensor>;
using gptj_layer = gptj_layer_of<ggml_v3_tensor>;
using gptj_v1_model = gptj_model_of<ggml_v1_tensor, ggml_v1_context>;
using gptj_v2_model = gptj_model_of<ggml_v2_tensor, ggml_v2_context>;
using gptj_model = gptj_model_of<ggml_v3_tensor, ggml_v3_context>;

// file_format: LEGACY_GPTJ_FORMAT_TRANSPOSED or LEGACY_GPTJ_FORMAT_V1.
legacy_load_result legacy_gptj_model_load(const std::string & fname, gptj_v1_model & model, gpt_vocab & vocab,
                                          int file_format);
// The GPU layer count has no effect on this library.
legacy_load_result gptj_v2_model_load(const std::string & fname, gptj_v2_model & model, gpt_vocab & vocab,
                                      int gpu_layers);
// model.hparams.n_ctx, rope_freq_base and rope_freq_scale hold the caller's settings; the file's
// context length wins when larger.
legacy_load_result gptj_model_load(const std::string & fname, gptj_model & model, gpt_vocab & vocab, int gpu_layers);

// One forward pass over tokens at positions n_past onward: the keys and values go into the model's
// memory and the last token's scores into logits. False (nothing computed) when there are no
// tokens, the positions pass the memory, a token is outside the vocabulary, or the pass does not
// fit its memory.
bool legacy_gptj_eval(const gptj_v1_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & mem_per_token, int file_format);
bool gptj_v2_eval(const gptj_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                  std::vector<float> & logits, size_t & mem_per_token);
bool gptj_eval(const gptj_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
               std::vector<float> & logits, size_t & mem_per_token, bool use_scratch);

// Shared by the three passes: the token ids a pass may embed.
bool legacy_gptj_tokens_fit(const gptj_hparams & hp, int n_past, const std::vector<int> & tokens);
