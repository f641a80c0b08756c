// Records of the second-generation llama runtime: hyper-parameters, vocabulary, the file index of
// one model (whole or in part files) and the loader that turns it into v2 tensors.
#pragma once

#include "llama_v2.h"
#include "ggml_v2.h"
#include "otherarch/llama-util/llama-file.h"
#include "otherarch/llama-util/llama-util.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#define LLAMA_V2_ASSERT(x)                                                                \
    do {                                                                                  \
        if (!(x)) {                                                                       \
            fprintf(stderr, "LLAMA_V2_ASSERT: %s:%d: %s\n", __FILE__, __LINE__, #x);      \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

// Errors inside the runtime: a format error is thrown as its finished text (std::string), a file
// or mapping error as std::runtime_error. Every exported function catches both.
std::string llama_v2_error_text(const std::exception_ptr & error);

// The open file: exact reads and writes with the messages of the shared model-file layer.
struct llama_v2_file : llama_file {
    using llama_file::llama_file;
    std::string read_string(uint32_t len) const;
    // Bytes between the current position and the end of the file.
    uint64_t bytes_left() const;
};

// The mapping and the locked range are the shared ones: the steps are the same.
using llama_v2_mmap = llama_mmap;
using llama_v2_mlock = llama_mlock;

enum llama_v2_file_version : uint32_t {
    LLAMA_V2_FILE_VERSION_GGML = 0,
    LLAMA_V2_FILE_VERSION_GGMF_V1 = 1,  // added versioning and scores
    LLAMA_V2_FILE_VERSION_GGJT_V1 = 2,  // added padding so that data can be mapped
    LLAMA_V2_FILE_VERSION_GGJT_V2 = 3,  // the unshuffled quantized blocks
    LLAMA_V2_FILE_VERSION_GGJT_V3 = 4,  // written by the older quantizer over the same blocks
};

struct llama_v2_hparams {
    uint32_t n_vocab = 32000;
    uint32_t n_ctx = 512;  // not stored in model files; set by the context
    uint32_t n_embd = 4096;
    uint32_t n_mult = 256;
    uint32_t n_head = 32;
    uint32_t n_layer = 32;
    uint32_t n_rot = 64;
    enum llama_v2_ftype ftype = LLAMA_V2_FTYPE_MOSTLY_F16;

    bool operator==(const llama_v2_hparams & o) const {
        return n_vocab == o.n_vocab && n_ctx == o.n_ctx && n_embd == o.n_embd && n_mult == o.n_mult &&
               n_head == o.n_head && n_layer == o.n_layer && n_rot == o.n_rot && ftype == o.ftype;
    }
    bool operator!=(const llama_v2_hparams & o) const { return !(*this == o); }
};

const char * llama_v2_ftype_name(enum llama_v2_ftype ftype);

struct llama_v2_vocab {
    using id = int32_t;
    using token = std::string;
    struct token_score {
        token tok;
        float score;
    };
    std::unordered_map<token, id> token_to_id;
    std::vector<token_score> id_to_token;
};

enum llama_v2_split_type { SPLIT_NONE = 0, SPLIT_BY_COLUMNS = 1, SPLIT_BY_ROWS = 2 };

struct llama_v2_load_tensor_shard {
    std::vector<uint32_t> ne;
    uint64_t size = 0;
    enum ggml_v2_type type = GGML_V2_TYPE_F32;
    uint64_t file_idx = 0;
    uint64_t file_off = 0;
};

struct llama_v2_load_tensor {
    std::vector<llama_v2_load_tensor_shard> shards;
    std::string name;
    enum ggml_v2_type type = GGML_V2_TYPE_F32;
    llama_v2_split_type split_type = SPLIT_NONE;
    std::vector<uint32_t> ne;
    uint64_t size = 0;
    struct ggml_v2_tensor * ggml_v2_tensor = nullptr;
    uint8_t * data = nullptr;

    explicit llama_v2_load_tensor(const std::string & name) : name(name) {}

    // Type, split kind, merged shape and size from the shards.
    void calc_all();

private:
    void calc_type();
    void calc_split_type();
    void calc_ne();
    void calc_size();
};

struct llama_v2_load_tensors_map {
    std::vector<llama_v2_load_tensor> tensors;
    std::unordered_map<std::string, size_t> name_to_idx;
};

// Bytes of a tensor of extents ne and the given type, with the v2 library's block sizes.
uint64_t llama_v2_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v2_type type);

struct llama_v2_file_loader {
    llama_v2_file file;
    llama_v2_file_version file_version = LLAMA_V2_FILE_VERSION_GGML;
    llama_v2_hparams hparams;
    llama_v2_vocab vocab;

    llama_v2_file_loader(const char * fname, size_t file_idx, llama_v2_load_tensors_map & tensors_map);

private:
    void read_magic();
    void read_hparams();
    void read_vocab();
    void read_tensor_metadata(size_t file_idx, llama_v2_load_tensors_map & tensors_map);
};

struct llama_v2_model_loader {
    std::vector<std::unique_ptr<llama_v2_file_loader>> file_loaders;
    llama_v2_load_tensors_map tensors_map;
    bool use_mmap;
    size_t num_ggml_v2_tensors_created = 0;
    struct ggml_v2_context * ggml_ctx = nullptr;
    std::unique_ptr<llama_v2_mmap> mapping;

    llama_v2_model_loader(const std::string & fname_base, bool use_mmap, bool vocab_only);

    void calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const;
    struct ggml_v2_tensor * get_tensor(const std::string & name, const std::vector<uint32_t> & ne);
    void load_data_for(llama_v2_load_tensor & lt) const;
    void map_first_file(bool prefetch);
    void load_all_data(llama_v2_progress_callback progress_callback, void * progress_callback_user_data,
                       llama_v2_mlock * lmlock);

private:
    uint32_t guess_n_parts() const;
};

// Host memory for the model's pools: page-locked while a device is in use, else ordinary heap.
struct llama_v2_ctx_buffer {
    uint8_t * addr = nullptr;
    bool is_cuda = false;
    size_t size = 0;

    llama_v2_ctx_buffer() = default;
    llama_v2_ctx_buffer(const llama_v2_ctx_buffer &) = delete;
    llama_v2_ctx_buffer & operator=(const llama_v2_ctx_buffer &) = delete;
    ~llama_v2_ctx_buffer() { free(); }
    void resize(size_t n);
    void free();
};

enum e_model2 { MODEL_UNKNOWN = 0, MODEL_7B = 1, MODEL_13B = 2, MODEL_30B = 3, MODEL_65B = 4 };
e_model2 llama_v2_size_class(uint32_t n_layer);
const char * llama_v2_model_type_name(e_model2 type);
const char * llama_v2_file_version_name(llama_v2_file_version version);
// Memory tables by size class, in bytes.
size_t llama_v2_mem_req_scratch0(e_model2 type);
size_t llama_v2_mem_req_scratch1(e_model2 type);
size_t llama_v2_mem_req_eval(e_model2 type);
size_t llama_v2_mem_req_kv_self(e_model2 type);

struct llama_v2_layer {
    struct ggml_v2_tensor * attention_norm = nullptr;
    struct ggml_v2_tensor * wq = nullptr;
    struct ggml_v2_tensor * wk = nullptr;
    struct ggml_v2_tensor * wv = nullptr;
    struct ggml_v2_tensor * wo = nullptr;
    struct ggml_v2_tensor * ffn_norm = nullptr;
    struct ggml_v2_tensor * w1 = nullptr;
    struct ggml_v2_tensor * w2 = nullptr;
    struct ggml_v2_tensor * w3 = nullptr;
};

struct llama_v2_kv_cache {
    struct ggml_v2_tensor * k = nullptr;
    struct ggml_v2_tensor * v = nullptr;
    struct ggml_v2_context * ctx = nullptr;
    llama_v2_ctx_buffer buf;
    int n = 0;

    ~llama_v2_kv_cache() {
        if (ctx) ggml_v2_free(ctx);
    }
};

struct llama_v2_model {
    e_model2 type = MODEL_UNKNOWN;
    llama_v2_hparams hparams;
    struct ggml_v2_tensor * tok_embeddings = nullptr;
    struct ggml_v2_tensor * norm = nullptr;
    struct ggml_v2_tensor * output = nullptr;
    std::vector<llama_v2_layer> layers;
    struct ggml_v2_context * ctx = nullptr;
    llama_v2_kv_cache kv_self;
    llama_v2_ctx_buffer buf;
    std::unique_ptr<llama_v2_mmap> mapping;
    llama_v2_mlock mlock_buf;
    llama_v2_mlock mlock_mmap;
    std::vector<std::pair<std::string, struct ggml_v2_tensor *>> tensors_by_name;

    ~llama_v2_model() {
        if (ctx) ggml_v2_free(ctx);
    }
};

struct llama_v2_context {
    std::mt19937 rng;
    int64_t t_load_us = 0;
    int64_t t_start_us = 0;
    bool has_evaluated_once = false;
    int64_t t_sample_us = 0;
    int64_t t_eval_us = 0;
    int64_t t_p_eval_us = 0;
    int32_t n_sample = 0;
    int32_t n_eval = 0;
    int32_t n_p_eval = 0;
    llama_v2_model model;
    llama_v2_vocab vocab;
    std::vector<float> logits;
    bool logits_all = false;
    std::vector<float> embedding;
    llama_v2_ctx_buffer buf_compute;
    llama_v2_ctx_buffer buf_scratch[16];
};

void llama_v2_model_load_internal(const std::string & fname, llama_v2_context & lctx, int n_ctx, int n_gpu_layers,
                                  enum ggml_v2_type memory_type, bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v2_progress_callback progress_callback, void * progress_callback_user_data);
void llama_v2_default_progress_callback(float progress, void * ctx);

// Tokenizers over a vocabulary, and their vector forms (the buffer always suffices: each id
// covers at least one byte). The legacy search's vector form gives an empty list when the text
// needs more ids than its fixed buffer of 8096.
void llama_v2_tokenize_text(const llama_v2_vocab & vocab, const std::string & text, std::vector<int32_t> & output);
std::vector<int32_t> legacy_llama_v2_tokenize(const llama_v2_vocab & vocab, const std::string & text, bool bos);
std::vector<int32_t> llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text, bool add_bos);
std::vector<int32_t> legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text, bool add_bos);

// The work of llama_v2_apply_lora_from_file; errors of the loader, the file layer and the mapping
// are thrown.
int llama_v2_apply_lora_from_file_internal(struct llama_v2_context * ctx, const char * path_lora,
                                           const char * path_base_model, int n_threads);

// The model's tensors by name, in creation order.
std::vector<std::pair<std::string, struct ggml_v2_tensor *>> & llama_v2_internal_get_tensor_map(
    struct llama_v2_context * ctx);
