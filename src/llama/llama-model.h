// The in-memory records of a GGUF model: hyper-parameters, size classes, per-layer weights,
// placement and the model itself.
#pragma once

#include "llama.h"
#include "otherarch/llama-util/llama-file.h"
#include "llama/llama-names.h"
#include "llama/llama-vocab.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Defines the records that describe one loaded GGUF model, from the plain numbers of its header to
// the pointers to its weights. A llama_model holds one llama_hparams, one llama_layer per block
// and the lists of contexts, buffers, mappings and locks behind the tensors. The tensor pointers
// in the records do not own what they point to. The hyper-parameter record is also a storage
// format, so its fields cannot be moved or resized freely.
struct ggml_context;
struct ggml_tensor;
struct ggml_backend_buffer;
struct ggml_backend_buffer_type;

// The values do not follow model size: MODEL_0_1B comes after MODEL_70B. Compare them for equality
// only, never with less or greater.
enum e_model : int32_t {
    MODEL_UNKNOWN,
    MODEL_0_5B,
    MODEL_1B,
    MODEL_3B,
    MODEL_4B,
    MODEL_7B,
    MODEL_8B,
    MODEL_13B,
    MODEL_15B,
    MODEL_30B,
    MODEL_34B,
    MODEL_40B,
    MODEL_65B,
    MODEL_70B,
    MODEL_0_1B,
    MODEL_0_4B,
    MODEL_0_8B,
    MODEL_1_5B,
};

// The size-class text of the metadata print and the model description.
const char * llama_model_type_name(e_model type);
std::string llama_ftype_name(llama_ftype ftype);

// Holds plain values with no pointers, which is what lets its bytes be stored as they are. A new,
// moved or resized field changes that image and trips the assertions below.
struct llama_hparams {
    bool     vocab_only;
    uint32_t n_vocab;
    uint32_t n_ctx_train;
    uint32_t n_embd;
    uint32_t n_head;
    uint32_t n_head_kv;
    uint32_t n_layer;
    uint32_t n_rot;
    uint32_t n_embd_head_k;
    uint32_t n_embd_head_v;
    uint32_t n_ff;
    uint32_t n_expert;
    uint32_t n_expert_used;

    float f_norm_eps;
    float f_norm_rms_eps;

    float    rope_freq_base_train;
    float    rope_freq_scale_train;
    uint32_t n_yarn_orig_ctx;
    // A signed field of three bits holds -4 to 3, so a scaling type outside that range would not
    // survive being stored here. The bit fields and their padding fill bytes 72 to 75.
    int8_t   rope_scaling_type_train : 3;
    bool     rope_finetuned : 1;

    float f_clamp_kqv;
    float f_max_alibi_bias;

    // Query heads that share one key-value head: 32 heads with 8 key-value heads give 4. The
    // division is integral and needs a nonzero n_head_kv, so a caller that may meet zero must test
    // it first.
    uint32_t n_gqa() const { return n_head / n_head_kv; }
    // Width of the keys of all key-value heads together: 128 values per head and 8 heads give
    // 1024.
    uint32_t n_embd_k_gqa() const { return n_embd_head_k * n_head_kv; }
    uint32_t n_embd_v_gqa() const { return n_embd_head_v * n_head_kv; }
};

// Session files store this record's memory image, so its layout is fixed.
static_assert(sizeof(llama_hparams) == 84, "llama_hparams image is 84 bytes");
// The one-byte flag in front is padded to four bytes, which puts the first count at offset 4.
static_assert(offsetof(llama_hparams, n_vocab) == 4, "layout");
static_assert(offsetof(llama_hparams, n_expert_used) == 48, "layout");
static_assert(offsetof(llama_hparams, f_norm_eps) == 52, "layout");
static_assert(offsetof(llama_hparams, n_yarn_orig_ctx) == 68, "layout");
static_assert(offsetof(llama_hparams, f_clamp_kqv) == 76, "layout");
static_assert(offsetof(llama_hparams, f_max_alibi_bias) == 80, "layout");

// Weights of one block. Every pointer starts null, so a null marks a tensor that has not been set,
// and code that serves several architectures has to test the optional ones.
struct llama_layer {
    struct ggml_tensor * attn_norm = nullptr;
    struct ggml_tensor * attn_norm_b = nullptr;
    struct ggml_tensor * attn_norm_2 = nullptr;
    struct ggml_tensor * attn_norm_2_b = nullptr;
    struct ggml_tensor * attn_q_norm = nullptr;
    struct ggml_tensor * attn_q_norm_b = nullptr;
    struct ggml_tensor * attn_k_norm = nullptr;
    struct ggml_tensor * attn_k_norm_b = nullptr;

    struct ggml_tensor * wq = nullptr;
    struct ggml_tensor * wk = nullptr;
    struct ggml_tensor * wv = nullptr;
    struct ggml_tensor * wo = nullptr;
    struct ggml_tensor * wqkv = nullptr;

    struct ggml_tensor * bq = nullptr;
    struct ggml_tensor * bk = nullptr;
    struct ggml_tensor * bv = nullptr;
    struct ggml_tensor * bo = nullptr;
    struct ggml_tensor * bqkv = nullptr;

    struct ggml_tensor * ffn_norm = nullptr;
    struct ggml_tensor * ffn_norm_b = nullptr;

    struct ggml_tensor * ffn_gate = nullptr;
    struct ggml_tensor * ffn_down = nullptr;
    struct ggml_tensor * ffn_up = nullptr;

    struct ggml_tensor * ffn_gate_inp = nullptr;
    // One slot per expert, stored inside the layer itself. Each layer carries LLAMA_MAX_EXPERTS
    // slots whatever the model's expert count, and the slots beyond that count stay null.
    struct ggml_tensor * ffn_gate_exp[LLAMA_MAX_EXPERTS] = {};
    struct ggml_tensor * ffn_down_exp[LLAMA_MAX_EXPERTS] = {};
    struct ggml_tensor * ffn_up_exp[LLAMA_MAX_EXPERTS] = {};

    struct ggml_tensor * ffn_down_b = nullptr;
    struct ggml_tensor * ffn_up_b = nullptr;

    struct ggml_tensor * ffn_act = nullptr;
};

struct llama_model {
    e_model     type  = MODEL_UNKNOWN;
    llm_arch    arch  = LLM_ARCH_UNKNOWN;
    llama_ftype ftype = LLAMA_FTYPE_ALL_F32;

    std::string name = "n/a";

    llama_hparams hparams = {};
    llama_vocab   vocab;

    struct ggml_tensor * tok_embd = nullptr;
    struct ggml_tensor * pos_embd = nullptr;
    struct ggml_tensor * tok_norm = nullptr;
    struct ggml_tensor * tok_norm_b = nullptr;

    struct ggml_tensor * output_norm = nullptr;
    struct ggml_tensor * output_norm_b = nullptr;
    struct ggml_tensor * output = nullptr;
    struct ggml_tensor * output_b = nullptr;

    std::vector<llama_layer> layers;

    llama_split_mode split_mode = LLAMA_SPLIT_NONE;
    int main_gpu = 0;
    int n_gpu_layers = 0;

    // Metadata of the file as text (arrays excluded), first pair of a key wins.
    std::unordered_map<std::string, std::string> gguf_kv;

    // Placement of one layer: weight matrices, and everything else.
    struct layer_buft {
        layer_buft() : buft_matrix(nullptr), buft(nullptr) {}
        // With a single type given, the matrices and everything else share it. The constructor is
        // not explicit, so a bare buffer type converts to a placement.
        layer_buft(struct ggml_backend_buffer_type * matrix) : buft_matrix(matrix), buft(matrix) {}
        layer_buft(struct ggml_backend_buffer_type * matrix, struct ggml_backend_buffer_type * other)
            : buft_matrix(matrix), buft(other) {}

        struct ggml_backend_buffer_type * buft_matrix;
        struct ggml_backend_buffer_type * buft;
    };

    layer_buft buft_input;
    layer_buft buft_output;
    std::vector<layer_buft> buft_layer;

    // These vectors free only their own storage, not the contexts and buffers that their raw
    // pointers name.
    std::vector<struct ggml_context *> ctxs;
    std::vector<struct ggml_backend_buffer *> bufs;

    // Members are destroyed in reverse order of declaration, so the locks declared below go before
    // this mapping. Keep that order when adding fields.
    std::unique_ptr<llama_mmap> mapping;

    std::vector<std::unique_ptr<llama_mlock>> mlock_bufs;
    llama_mlock mlock_mmap;

    // Keeps the order of insertion and allows repeated names; a lookup by name has to scan it.
    std::vector<std::pair<std::string, struct ggml_tensor *>> tensors_by_name;

    int64_t t_load_us = 0;
    int64_t t_start_us = 0;

    llama_model() = default;
    ~llama_model();
    // A copy would share the raw context and buffer pointers with the original, so both would
    // claim the same memory.
    llama_model(const llama_model &) = delete;
    llama_model & operator=(const llama_model &) = delete;
};
