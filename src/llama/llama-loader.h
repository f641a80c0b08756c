// The reader of one GGUF model file during a load: metadata with the caller's overrides, tensor
// headers, and the tensor data, memory-mapped or read.
#pragma once

#include "ggml.h"
#include "llama.h"
#include "otherarch/llama-util/llama-file.h"
#include "llama/llama-names.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct gguf_context;
struct ggml_backend_buffer;

// Name of a GGUF version for messages.
const char * llama_file_version_name(uint32_t version);

struct llama_model_loader {
    int n_kv = 0;
    int n_tensors = 0;
    int n_created = 0;

    int64_t n_elements = 0;
    uint64_t n_bytes = 0;

    bool use_mmap = false;

    llama_file file;
    llama_ftype ftype = LLAMA_FTYPE_ALL_F32;
    uint32_t fver = 0;

    std::unique_ptr<llama_mmap> mapping;

    std::unordered_map<std::string, struct llama_model_kv_override> kv_overrides;

    struct gguf_context * ctx_gguf = nullptr;
    struct ggml_context * ctx_meta = nullptr;

    std::string arch_name;
    LLM_KV llm_kv = LLM_KV(LLM_ARCH_UNKNOWN);

    uint64_t size_done = 0;
    uint64_t size_data = 0;
    uint64_t mmap_used_first = (uint64_t) -1;
    uint64_t mmap_used_last = 0;
    // File tensors whose bytes count in size_done already (one file tensor may back two tensors).
    std::vector<bool> tensor_done;

    llama_model_loader(const std::string & fname, bool use_mmap, const struct llama_model_kv_override * param_overrides_p);
    ~llama_model_loader();
    llama_model_loader(const llama_model_loader &) = delete;
    llama_model_loader & operator=(const llama_model_loader &) = delete;

    llm_arch get_arch() const { return llm_kv.arch; }
    std::string get_arch_name() const { return arch_name; }

    // Typed metadata reads. Absent and not required: false, out unchanged. Other failures throw.
    bool get_key(enum llm_kv kid, bool & out, bool required = true);
    bool get_key(enum llm_kv kid, uint32_t & out, bool required = true);
    bool get_key(enum llm_kv kid, float & out, bool required = true);
    bool get_key(enum llm_kv kid, std::string & out, bool required = true);
    // The same reads by key text (the text is used as it is).
    bool get_key(const std::string & key, bool & out, bool required = true);
    bool get_key(const std::string & key, uint32_t & out, bool required = true);
    bool get_key(const std::string & key, float & out, bool required = true);
    bool get_key(const std::string & key, std::string & out, bool required = true);
    void get_arr_n(enum llm_kv kid, uint32_t & out);

    // Header tensor of the file by name, or null.
    struct ggml_tensor * get_tensor_meta(const char * name) const;

    // A tensor of the file's type and shape in ctx. The listed extents must match and every
    // extent beyond them must be 1. A missing tensor throws when required, else gives null.
    struct ggml_tensor * create_tensor(struct ggml_context * ctx, const std::string & name,
                                       const std::vector<int64_t> & ne, bool required = true);

    void init_mapping(bool prefetch = true, llama_mlock * lock = nullptr);
    // Loads the tensors of ctx; false when the progress callback asked to stop.
    bool load_all_data(struct ggml_context * ctx, llama_progress_callback progress_callback,
                       void * progress_callback_user_data, struct ggml_backend_buffer * buf_mmap,
                       llama_mlock * lmlock);
    void load_data_for(struct ggml_tensor * cur) const;
    size_t file_offset(const char * name) const;

private:
    template <typename T> bool get_scalar(const std::string & key, T & out, bool required);
};

// Copies the loader's architecture into the model; an unknown one throws.
struct llama_model;
void llm_load_arch(llama_model_loader & ml, llama_model & model);
