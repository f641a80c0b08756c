// Queries of a loaded model: sizes, metadata as text, description, weights by name.
#include "ggml.h"
#include "llama/llama-model.h"

#include <cstdio>
#include <iterator>

namespace {
// Returns the full length of the text even when it was cut: "general" with buf_size 5 stores
// "gene" and returns 7. A result of buf_size or more therefore means truncation, and a size of 0
// just measures.
int32_t write_text(char * buf, size_t buf_size, const std::string & text) {
    return snprintf(buf, buf_size, "%s", text.c_str());
}
// The size test allows a null buffer with size 0; otherwise the caller gets an empty string along
// with -1.
int32_t not_found(char * buf, size_t buf_size) {
    if (buf_size > 0) {
        buf[0] = '\0';
    }
    return -1;
}
}  // namespace

extern "C" LLAMA_API enum llama_vocab_type llama_vocab_type(const struct llama_model * model) {
    return model->vocab.type;
}

extern "C" LLAMA_API int32_t llama_n_vocab(const struct llama_model * model) {
    return (int32_t) model->vocab.id_to_token.size();
}

extern "C" LLAMA_API int32_t llama_n_ctx_train(const struct llama_model * model) {
    return (int32_t) model->hparams.n_ctx_train;
}

extern "C" LLAMA_API int32_t llama_n_embd(const struct llama_model * model) {
    return (int32_t) model->hparams.n_embd;
}

extern "C" LLAMA_API float llama_rope_freq_scale_train(const struct llama_model * model) {
    return model->hparams.rope_freq_scale_train;
}

extern "C" LLAMA_API int32_t llama_model_meta_val_str(const struct llama_model * model, const char * key, char * buf,
                                                      size_t buf_size) {
    // The lookup builds a std::string from key, which must not be done with a null pointer.
    if (key == nullptr) {
        return not_found(buf, buf_size);
    }
    const auto it = model->gguf_kv.find(key);
    if (it == model->gguf_kv.end()) {
        return not_found(buf, buf_size);
    }
    return write_text(buf, buf_size, it->second);
}

// The i-th metadata entry in the map's iteration order, or null when i is out of range.
static const std::pair<const std::string, std::string> * meta_entry_at(const struct llama_model * model, int32_t i) {
    if (i < 0 || i >= (int32_t) model->gguf_kv.size()) {
        return nullptr;
    }
    auto it = model->gguf_kv.begin();
    // Steps entry by entry, so the cost of a lookup grows with i. An index keeps its meaning only
    // while the map is unchanged.
    std::advance(it, i);
    // Points at the map's own entry, not a copy, so it must not outlive the model.
    return &*it;
}

extern "C" LLAMA_API int32_t llama_model_meta_count(const struct llama_model * model) {
    return (int32_t) model->gguf_kv.size();
}

extern "C" LLAMA_API int32_t llama_model_meta_key_by_index(const struct llama_model * model, int32_t i, char * buf,
                                                           size_t buf_size) {
    const auto * entry = meta_entry_at(model, i);
    return entry == nullptr ? not_found(buf, buf_size) : write_text(buf, buf_size, entry->first);
}

// Uses the same index lookup as the key query, so key i and value i belong to the same entry.
extern "C" LLAMA_API int32_t llama_model_meta_val_str_by_index(const struct llama_model * model, int32_t i, char * buf,
                                                               size_t buf_size) {
    const auto * entry = meta_entry_at(model, i);
    return entry == nullptr ? not_found(buf, buf_size) : write_text(buf, buf_size, entry->second);
}

// Returns the full length as snprintf does, even if the text was cut. The temporary file type
// string lives until the call ends, so its c_str() stays valid.
extern "C" LLAMA_API int32_t llama_model_desc(const struct llama_model * model, char * buf, size_t buf_size) {
    return snprintf(buf, buf_size, "%s %s %s", llama_arch_name(model->arch), llama_model_type_name(model->type),
                    llama_ftype_name(model->ftype).c_str());
}

extern "C" LLAMA_API uint64_t llama_model_size(const struct llama_model * model) {
    uint64_t size = 0;
    for (const auto & it : model->tensors_by_name) {
        // Bytes depend on the tensor type, unlike the element count of llama_model_n_params: 10
        // elements take 40 bytes as F32 and 20 as F16.
        size += ggml_nbytes(it.second);
    }
    return size;
}

extern "C" LLAMA_API uint64_t llama_model_n_params(const struct llama_model * model) {
    uint64_t nparams = 0;
    for (const auto & it : model->tensors_by_name) {
        nparams += (uint64_t) ggml_nelements(it.second);
    }
    return nparams;
}

// Searches linearly and returns the first weight with exactly this name, or null. The tensor is
// the model's own, so the caller must not free it.
extern "C" LLAMA_API struct ggml_tensor * llama_get_model_tensor(const struct llama_model * model, const char * name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto & it : model->tensors_by_name) {
        if (it.first == name) {
            return it.second;
        }
    }
    return nullptr;
}
