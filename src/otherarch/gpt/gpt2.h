// GPT-2 in the older single-file format, on each of the three earlier tensor libraries: the
// records the loaders fill and the forward passes read. The first library's files keep every
// matrix in F16 and store the fused attention and first feed-forward matrices transposed; the
// later files take the whole-file weight type and may carry their own output head.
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

struct gpt2_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx = 1024;
    int32_t n_embd = 768;
    int32_t n_head = 12;
    int32_t n_layer = 12;
    int32_t ftype = 1;
};

// The twelve tensors of one layer; T is the generation's tensor record.
template <typename T>
struct gpt2_layer_of {
    T * ln_1_g = nullptr;
    T * ln_1_b = nullptr;
    T * ln_2_g = nullptr;
    T * ln_2_b = nullptr;
    T * attn_c_attn_w = nullptr;
    T * attn_c_attn_b = nullptr;
    T * attn_c_proj_w = nullptr;
    T * attn_c_proj_b = nullptr;
    T * mlp_c_fc_w = nullptr;
    T * mlp_c_fc_b = nullptr;
    T * mlp_c_proj_w = nullptr;
    T * mlp_c_proj_b = nullptr;
};

using gpt2_v1_layer = gpt2_layer_of<ggml_v1_tensor>;
using gpt2_layer_v2 = gpt2_layer_of<ggml_v2_tensor>;
using gpt2_layer = gpt2_layer_of<ggml_v3_tensor>;

struct gpt2_v1_model {
    gpt2_hparams hparams;
    ggml_v1_tensor * ln_f_g = nullptr;
    ggml_v1_tensor * ln_f_b = nullptr;
    ggml_v1_tensor * wte = nullptr;
    ggml_v1_tensor * wpe = nullptr;
    std::vector<gpt2_v1_layer> layers;
    ggml_v1_tensor * memory_k = nullptr;
    ggml_v1_tensor * memory_v = nullptr;
    ggml_v1_context * ctx = nullptr;
    std::map<std::string, ggml_v1_tensor *> tensors;
};

// The v2 and v3 records have the same shape over their own library's types.
template <typename T, typename C>
struct gpt2_model_of {
    gpt2_hparams hparams;
    T * ln_f_g = nullptr;
    T * ln_f_b = nullptr;
    T * wte = nullptr;
    T * wpe = nullptr;
    T * lm_head = nullptr;
    std::vector<gpt2_layer_of<T>> layers;
    T * memory_k = nullptr;
    T * memory_v = nullptr;
    C * ctx = nullptr;
    std::map<std::string, T *> tensors;
};

using gpt2_v2_model = gpt2_model_of<ggml_v2_tensor, ggml_v2_context>;
using gpt2_model = gpt2_model_of<ggml_v3_tensor, ggml_v3_context>;

// Loaders. format is not used by any of them; the v2 loader places nothing on a GPU. The first
// loader answers LEGACY_LOAD_RETRY for a file whose matrices have the later orientation. On
// anything but success the record holds no tensor context.
legacy_load_result legacy_gpt2_model_load(const std::string & path, gpt2_v1_model & model,
                                                          gpt_vocab & vocab, int format);
bool gpt2_v2_model_load(const std::string & path, gpt2_v2_model & model, gpt_vocab & vocab,
                                        int format, int gpu_layers);
bool gpt2_model_load(const std::string & path, gpt2_model & model, gpt_vocab & vocab, int format,
                                     int gpu_layers);

// Forward passes: the last token's scores into logits (n_vocab of them). False, with nothing
// computed, for no tokens, a token outside the vocabulary, positions past the file's context, or
// a pool that cannot hold the pass.
bool legacy_gpt2_eval(const gpt2_v1_model & model, int n_threads, int n_past,
                                      const std::vector<int> & tokens, std::vector<float> & logits,
                                      size_t & mem_per_token, int format);
bool gpt2_v2_eval(const gpt2_v2_model & model, int n_threads, int n_past,
                                  const std::vector<int> & tokens, std::vector<float> & logits,
                                  size_t & mem_per_token, int format);
bool gpt2_eval(const gpt2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                               std::vector<float> & logits, size_t & mem_per_token, bool use_scratch);

// Releases a record's tensor context and empties the record (hyper-parameters kept).
void gpt2_release(gpt2_v1_model & model);
void gpt2_release(gpt2_v2_model & model);
void gpt2_release(gpt2_model & model);
