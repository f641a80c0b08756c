// Records of the legacy llama runtime: hyper-parameters, vocabulary, the file index, the model,
// the inference context, and the helpers shared by its files.
#pragma once

#include "llama_v3.h"
#include "ggml_v3.h"
#include "otherarch/llama-util/llama-file.h"
#include "otherarch/llama-util/llama-util.h"
#include "llama/llama-state.h"

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The file, mapping and locking classes are shared with the GGUF runtime: the steps are the same.
using llama_v3_file = llama_file;
using llama_v3_mmap = llama_mmap;
using llama_v3_mlock = llama_mlock;

void llama_v3_log_internal(llama_v3_log_level level, const char * format, ...) __attribute__((format(printf, 2, 3)));
void llama_v3_log_internal_v(llama_v3_log_level level, const char * format, va_list args);
void llama_v3_log_callback_default(llama_v3_log_level level, const char * text, void * user_data);
#define LLAMA_V3_LOG_INFO(...) llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_INFO, __VA_ARGS__)
#define LLAMA_V3_LOG_WARN(...) llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_WARN, __VA_ARGS__)
#define LLAMA_V3_LOG_ERROR(...) llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_ERROR, __VA_ARGS__)

// The display name of a file-type number (llama_v3_ftype_name for values it has no name for too).
const char * llama_v3_ftype_text(uint32_t ftype);

enum llama_v3_file_version : uint32_t {
    LLAMA_V3_FILE_VERSION_GGML = 0,
    LLAMA_V3_FILE_VERSION_GGMF_V1 = 1,
    LLAMA_V3_FILE_VERSION_GGJT_V1 = 2,
    LLAMA_V3_FILE_VERSION_GGJT_V2 = 3,
    LLAMA_V3_FILE_VERSION_GGJT_V3 = 4,
};
const char * llama_v3_file_version_name(llama_v3_file_version v);

struct llama_v3_hparams {
    uint32_t n_vocab = 32000;
    uint32_t n_ctx = 512;
    uint32_t n_embd = 4096;
    uint32_t n_mult = 256;
    uint32_t n_head = 32;
    uint32_t n_head_kv = 32;
    uint32_t n_layer = 32;
    uint32_t n_rot = 64;
    float f_ffn_mult = 1.0f;
    float f_rms_norm_eps = 5e-6f;
    float rope_freq_base = 10000.0f;
    float rope_freq_scale = 1.0f;
    // The file's word as it is: a file may hold any number here, and only some are named.
    uint32_t ftype = LLAMA_V3_FTYPE_MOSTLY_F16;

    uint32_t n_gqa() const { return n_head / n_head_kv; }
    uint32_t n_embd_head() const { return n_embd / n_head; }
    uint32_t n_embd_gqa() const { return n_embd / n_gqa(); }
};

struct llama_v3_vocab {
    struct token_score {
        std::string tok;
        float score;
    };
    std::unordered_map<std::string, llama_v3_token> token_to_id;
    std::vector<token_score> id_to_token;
};

struct llama_v3_load_tensor {
    std::string name;
    enum ggml_v3_type type = GGML_V3_TYPE_F32;
    std::vector<uint32_t> ne;
    uint64_t file_off = 0;
    uint64_t size = 0;
    struct ggml_v3_tensor * ggml_tensor = nullptr;
    uint8_t * data = nullptr;
};

struct llama_v3_load_tensors_map {
    std::vector<llama_v3_load_tensor> tensors;
    std::unordered_map<std::string, size_t> name_to_idx;
};

uint64_t llama_v3_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v3_type type);

struct llama_v3_file_loader {
    llama_v3_file file;
    llama_v3_file_version file_version = LLAMA_V3_FILE_VERSION_GGML;
    llama_v3_hparams hparams;
    llama_v3_vocab vocab;

    llama_v3_file_loader(const char * fname, llama_v3_load_tensors_map & tensors_map);

private:
    void read_magic();
    void read_hparams();
    void read_vocab();
    void read_tensor_metadata(llama_v3_load_tensors_map & tensors_map);
    // A count of bytes still to come in the file: anything larger cannot be there.
    uint64_t bytes_left() const;
};

struct llama_v3_model_loader {
    std::unique_ptr<llama_v3_file_loader> file_loader;
    llama_v3_load_tensors_map tensors_map;
    bool use_mmap;
    size_t num_ggml_tensors_created = 0;
    struct ggml_v3_context * ggml_ctx = nullptr;
    std::unique_ptr<llama_v3_mmap> mapping;

    llama_v3_model_loader(const std::string & fname, bool use_mmap);

    void calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const;
    struct ggml_v3_tensor * get_tensor(const std::string & name, const std::vector<uint32_t> & ne,
                                       enum ggml_v3_backend_type backend);
    void done_getting_tensors() const;
    void load_all_data(llama_v3_progress_callback progress_callback, void * progress_callback_user_data,
                       llama_v3_mlock * lmlock);
};

// Host memory for tensor pools: pinned when the CUDA backend can give it, else ordinary.
struct llama_v3_ctx_buffer {
    uint8_t * addr = nullptr;
    bool is_cuda = false;
    size_t size = 0;

    llama_v3_ctx_buffer() = default;
    llama_v3_ctx_buffer(const llama_v3_ctx_buffer &) = delete;
    llama_v3_ctx_buffer & operator=(const llama_v3_ctx_buffer &) = delete;
    ~llama_v3_ctx_buffer() { free(); }
    void resize(size_t n);
    void free();
};

enum e_model3 { MODEL3_UNKNOWN, MODEL3_3B, MODEL3_7B, MODEL3_13B, MODEL3_30B, MODEL3_34B, MODEL3_65B, MODEL3_70B };
const char * llama_v3_model_type_name(e_model3 type);

// Memory tables by size class, in bytes.
size_t llama_v3_mem_scratch0(e_model3 type, uint32_t n_ctx);
size_t llama_v3_mem_scratch1(e_model3 type);
size_t llama_v3_mem_eval(e_model3 type);
size_t llama_v3_vram_scratch_base(e_model3 type);
size_t llama_v3_vram_scratch_per_context(e_model3 type);
int get_blas_batch_mul3(int n_batch);
// Size class from the layer count: the class, and n_gqa after the grouped-query patches.
e_model3 llama_v3_size_class(uint32_t n_layer, uint32_t n_mult, int32_t * n_gqa);

// Residency of each weight of a model with n_layer layers of which n_gpu_layers are offloaded.
struct llama_v3_placement {
    enum ggml_v3_backend_type norm;
    enum ggml_v3_backend_type output;
    enum ggml_v3_backend_type layer_backend(uint32_t il) const { return (int64_t) il >= i_gpu_start ? GGML_V3_BACKEND_GPU : GGML_V3_BACKEND_CPU; }
    enum ggml_v3_backend_type layer_split(uint32_t il) const { return (int64_t) il >= i_gpu_start ? GGML_V3_BACKEND_GPU_SPLIT : GGML_V3_BACKEND_CPU; }
    int64_t i_gpu_start;
    bool v_cache_gpu;
    bool k_cache_gpu;
};
llama_v3_placement llama_v3_place(uint32_t n_layer, int32_t n_gpu_layers, bool low_vram);

struct llama_v3_layer {
    struct ggml_v3_tensor * attention_norm = nullptr;
    struct ggml_v3_tensor * wq = nullptr;
    struct ggml_v3_tensor * wk = nullptr;
    struct ggml_v3_tensor * wv = nullptr;
    struct ggml_v3_tensor * wo = nullptr;
    struct ggml_v3_tensor * ffn_norm = nullptr;
    struct ggml_v3_tensor * w1 = nullptr;
    struct ggml_v3_tensor * w2 = nullptr;
    struct ggml_v3_tensor * w3 = nullptr;
};

struct llama_v3_model {
    e_model3 type = MODEL3_UNKNOWN;
    llama_v3_hparams hparams;
    struct ggml_v3_tensor * tok_embeddings = nullptr;
    struct ggml_v3_tensor * norm = nullptr;
    struct ggml_v3_tensor * output = nullptr;
    std::vector<llama_v3_layer> layers;
    int n_gpu_layers = 0;
    struct ggml_v3_context * ctx = nullptr;
    llama_v3_ctx_buffer buf;
    std::unique_ptr<llama_v3_mmap> mapping;
    llama_v3_mlock mlock_buf;
    llama_v3_mlock mlock_mmap;
    std::vector<std::pair<std::string, struct ggml_v3_tensor *>> tensors_by_name;
    int64_t t_load_us = 0;
    int64_t t_start_us = 0;
    llama_v3_vocab vocab;
    llama_v3_file_version file_version = LLAMA_V3_FILE_VERSION_GGML;

    ~llama_v3_model();
};

struct llama_v3_kv_cache {
    struct ggml_v3_tensor * k = nullptr;
    struct ggml_v3_tensor * v = nullptr;
    struct ggml_v3_context * ctx = nullptr;
    llama_v3_ctx_buffer buf;
    int n = 0;
    ~llama_v3_kv_cache();
};

// The graph of the last single-token step, left in the context's compute buffer for the next
// single-token step. Two such steps' graphs differ only where the position enters: the rotations'
// positions, where the token's key and value go in the cache, how many cache rows the scores and
// their weighting read, the mask, and where the scratch tensors after the scores lie (the scores
// grow by a row a step and a fresh build lays the scratch out in creation order). The records
// holding those are listed here, so that the kept graph is moved to the next position instead of
// being built again.
struct llama_v3_step_graph {
    struct ggml_v3_cgraph * gf = nullptr;  // null: nothing kept
    struct ggml_v3_tensor * inp_tokens = nullptr;
    struct ggml_v3_tensor * result = nullptr;      // the logits
    struct ggml_v3_tensor * embeddings = nullptr;  // the final norm
    bool logits_all = false;
    struct layer {
        struct ggml_v3_tensor * pos;        // the rotations' positions
        struct ggml_v3_tensor * k;          // the token's key in the cache, and its copy node
        struct ggml_v3_tensor * k_copy;
        struct ggml_v3_tensor * v;          // the token's value in the cache, and its copy node
        struct ggml_v3_tensor * v_copy;
        struct ggml_v3_tensor * K;          // the cache's keys and values up to the token
        struct ggml_v3_tensor * V;
        struct ggml_v3_tensor * KQ;         // the scores, and the in-place nodes over them
        struct ggml_v3_tensor * KQ_scaled;
        struct ggml_v3_tensor * KQ_masked;
        struct ggml_v3_tensor * KQ_soft_max;
    };
    std::vector<layer> layers;
    // The scratch tensors whose place follows the position, in creation order: the scores
    // (which stay where they are) and the tensors after them in their scratch buffer, with the
    // buffer's index, and the views of the latter (buf -1).
    struct placed_tensor {
        struct ggml_v3_tensor * t;
        int buf;
        bool scores;
    };
    std::vector<placed_tensor> placed;

    void drop() {
        gf = nullptr;
        layers.clear();
        placed.clear();
    }
};

// Whether single-token steps move the kept graph rather than build their own (on unless a test
// compares the two); returns the previous setting.
bool llama_v3_set_step_graph_reuse(bool on);
// The graph the last evaluation ran (its records stay in the compute buffer until the next one).
struct ggml_v3_cgraph * llama_v3_last_graph(const struct llama_v3_context * ctx);

struct llama_v3_context {
    explicit llama_v3_context(const llama_v3_model & m) : model(m), t_load_us(m.t_load_us), t_start_us(m.t_start_us) {}
    ~llama_v3_context();

    std::mt19937 rng;
    bool has_evaluated_once = false;
    int64_t t_sample_us = 0;
    int64_t t_eval_us = 0;
    int64_t t_p_eval_us = 0;
    int32_t n_sample = 0;
    int32_t n_eval = 0;
    int32_t n_p_eval = 0;
    const llama_v3_model & model;
    bool model_owner = false;
    int64_t t_load_us;
    int64_t t_start_us;
    llama_v3_kv_cache kv_self;
    size_t mem_per_token = 0;
    std::vector<float> logits;
    bool logits_all = false;
    std::vector<float> embedding;
    std::vector<uint8_t> work_buffer;
    llama_v3_ctx_buffer buf_compute;
    static constexpr int LLAMA_V3_MAX_SCRATCH_BUFFERS = 16;
    llama_v3_ctx_buffer buf_scratch[LLAMA_V3_MAX_SCRATCH_BUFFERS];
    int buf_last = 0;
    size_t buf_max_size[LLAMA_V3_MAX_SCRATCH_BUFFERS] = {0};
    // The largest batch the work buffers were sized for.
    int n_batch = 512;
    llama_v3_step_graph step_graph;
    struct ggml_v3_cgraph * last_graph = nullptr;

    void use_buf(struct ggml_v3_context * ctx, int i);
};

// Tokenizer, usable on any vocabulary; appends the ids of text to output. A byte with neither a
// piece nor a one-byte token of its own is dropped with a warning.
void llama_v3_tokenize_text(const llama_v3_vocab & vocab, const std::string & text, std::vector<llama_v3_token> & output);

// State sinks: the GGUF runtime's, whose steps are the same (a buffer sink that trusts the
// caller's size, a file sink that raises "write error: ..." on a short write).
using llama_v3_data_context = llama_data_context;
using llama_v3_data_buffer_context = llama_data_buffer_context;
using llama_v3_data_file_context = llama_data_file_context;

// Writes the state blob of ctx to any sink.
void llama_v3_copy_state_data_internal(struct llama_v3_context * ctx, llama_v3_data_context * out);

// LoRA adapters: 0 on success, 1 on a reported failure; raises for the GPU-type failure and for
// failures of the base-model loader.
int llama_v3_apply_lora_from_file_internal(const struct llama_v3_model & model, const char * path_lora,
                                           const char * path_base_model, int n_threads);
// The offload step of tensors that stay on the CPU.
void llama_v3_nop(struct ggml_v3_tensor * tensor);

// The quantizer; raises an error on failure.
void llama_v3_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                      const llama_v3_model_quantize_params * params);
// The model's weights by name, in file order.
const std::vector<std::pair<std::string, struct ggml_v3_tensor *>> & llama_v3_internal_get_tensor_map(
    struct llama_v3_context * ctx);
