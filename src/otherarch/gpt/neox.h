// GPT-NeoX model files of every era: the records of the second- and third-generation runtimes,
// their loaders and forward passes. The two eras share the header, the tensor set, the size
// estimate and the layer arithmetic; they differ in the tensor library, in where the
// parallel-residual word comes from, in the key/value length and in the rotary settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml_v2.h"
#include "ggml_v3.h"
#include "otherarch/gpt/load_frame.h"
#include "otherarch/llama-util/gpt_vocab.h"

// The file format values the loaders tell apart (the service's numbering).
enum gpt_neox_format : int {
    GPT_NEOX_FORMAT_400 = 400,  // oldest: no parallel-residual word, the old record type codes
    GPT_NEOX_FORMAT_401 = 401,  // no parallel-residual word, parallel residual
    GPT_NEOX_FORMAT_402 = 402,  // no parallel-residual word, sequential residual
    GPT_NEOX_FORMAT_403 = 403,  // the word in the header, unshuffled quantized blocks
    GPT_NEOX_FORMAT_404 = 404,
    GPT_NEOX_FORMAT_405 = 405,  // third-generation library
    GPT_NEOX_FORMAT_406 = 406,
};

struct gpt_neox_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx = 4096;
    int32_t n_embd = 4096;
    int32_t n_head = 32;
    int32_t n_layer = 16;
    int32_t n_rot = 32;
    int32_t par_res = 1;  // 1: attention and feed-forward both read the layer input
    int32_t ftype = 1;
    // Never in the file; set by the caller before a load of the third-generation record.
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;
};

template <typename T>
struct gpt_neox_layer_of {
    T * input_layernorm_weight = nullptr;
    T * input_layernorm_bias = nullptr;
    T * query_key_value_weight = nullptr;
    T * query_key_value_bias = nullptr;
    T * attention_dense_weight = nullptr;
    T * attention_dense_bias = nullptr;
    T * post_attention_layernorm_weight = nullptr;
    T * post_attention_layernorm_bias = nullptr;
    T * dense_h_to_4h_weight = nullptr;
    T * dense_h_to_4h_bias = nullptr;
    T * dense_4h_to_h_weight = nullptr;
    T * dense_4h_to_h_bias = nullptr;
};
using gpt_neox_layer_v2 = gpt_neox_layer_of<ggml_v2_tensor>;
using gpt_neox_layer = gpt_neox_layer_of<ggml_v3_tensor>;

template <typename T, typename C, typename L>
struct gpt_neox_model_of {
    gpt_neox_hparams hparams;
    T * final_layer_norm_weight = nullptr;
    T * final_layer_norm_bias = nullptr;
    T * embed_in_weight = nullptr;
    T * embed_out_weight = nullptr;
    std::vector<L> layers;
    T * memory_k = nullptr;
    T * memory_v = nullptr;
    C * ctx = nullptr;
    std::map<std::string, T *> tensors;
};
using gpt_neox_v2_model = gpt_neox_model_of<ggml_v2_tensor, ggml_v2_context, gpt_neox_layer_v2>;
using gpt_neox_model = gpt_neox_model_of<ggml_v3_tensor, ggml_v3_context, gpt_neox_layer>;

// Loads a file of formats 400 to 404 on the second-generation library. Returns 2 when a tensor's
// byte size does not match its record's type (the file is of another format); on 0 and 2 the
// record holds no tensor context.
legacy_load_result gpt_neox_v2_model_load(const std::string & fname, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                          int format);
// Formats 405 and 406 on the third-generation library (format is not consulted). The record's
// n_ctx and rotary settings are the caller's presets; n_gpu_layers > 0 places the first layers'
// weight matrices on the GPU when the library's CUDA code is loaded.
legacy_load_result gpt_neox_model_load(const std::string & fname, gpt_neox_model & model, gpt_vocab & vocab,
                                       int format, int n_gpu_layers);

// One pass over tokens at positions n_past onward; logits receives the last token's scores.
// False (nothing computed) for no tokens, positions past the key/value memory, a pool that cannot
// grow or (second generation) a graph that does not fit its pool.
bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & mem_per_token);
bool gpt_neox_eval(const gpt_neox_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                   std::vector<float> & logits, size_t & mem_per_token, bool use_scratch);

// The feed-forward block of a layer: norm, h_to_4h, GELU, 4h_to_h.
ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, ggml_v2_context * ctx, ggml_v2_tensor * inp);
ggml_v3_tensor * gpt_neox_ff(const gpt_neox_layer & layer, ggml_v3_context * ctx, ggml_v3_tensor * inp);

// ---- shared by both eras ----

// Reads and prints the header. par_res_in_file: the word is read (else it stays 1, then 0 for
// format 402 when sequential). v3: the context line shows the preset too and n_ctx becomes the
// larger of the two. ftype is stored modulo 1000. False after a message.
bool gpt_neox_read_header(legacy_model_file & file, const char * loader, const std::string & fname,
                          gpt_neox_hparams & hp, bool par_res_in_file, bool sequential, bool v3);

// The tensor context's size: one term per tensor, in creation order. wtype_sizef: bytes per element of the
// weight type; v3 selects double precision, 2-byte memory elements and 1024 bytes per object.
uint64_t gpt_neox_ctx_size(const gpt_neox_hparams & hp, double wtype_sizef, bool v3);

// Bytes per block of a record's type code under format 400's old numbering (5 and 6 are the
// retired 4-bit types); 0 for an unknown code.
size_t gpt_neox_400_record_type_size(int32_t ttype);

// Names of the four model tensors and the twelve suffixes of a layer's, in creation order.
extern const char * const gpt_neox_layer_suffixes[12];
std::string gpt_neox_layer_name(int layer, int index);
