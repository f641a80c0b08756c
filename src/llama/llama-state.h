// Serialising a context's state: the writers behind one interface, and the session file's
// hyper-parameter image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "otherarch/llama-util/llama-file.h"
#include "otherarch/llama-util/state-blob.h"  // the blob reader and the generator text parse

struct llama_context;
struct llama_hparams;

// Where a state blob goes: the caller's memory or an open file.
struct llama_data_context {
    virtual void write(const void * src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_data_context() = default;
};

// Copies into the caller's buffer; the caller guarantees its size (llama_get_state_size).
struct llama_data_buffer_context : llama_data_context {
    uint8_t * ptr;
    size_t size_written = 0;

    explicit llama_data_buffer_context(uint8_t * p) : ptr(p) {}
    void write(const void * src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Streams to a file opened for writing; a write that fails throws ("write error: ...").
struct llama_data_file_context : llama_data_context {
    FILE * fp;
    size_t size_written = 0;

    explicit llama_data_file_context(FILE * f) : fp(f) {}
    void write(const void * src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Writes the state blob of ctx; false (logged) when the context's state cannot be saved.
bool llama_copy_state_data_internal(struct llama_context * ctx, llama_data_context * data_ctx);

// The 84-byte image of the hyper-parameters as session files store it (padding zero).
constexpr size_t LLAMA_HPARAMS_IMAGE_SIZE = 84;
void llama_hparams_to_image(const llama_hparams & hparams, uint8_t image[LLAMA_HPARAMS_IMAGE_SIZE]);
// Whether a stored image belongs to a model with these hyper-parameters (the fields that decide
// the cache layout and the computation; float fields within 1e-9).
bool llama_hparams_image_matches(const llama_hparams & hparams, const uint8_t image[LLAMA_HPARAMS_IMAGE_SIZE]);

// The start of a session file, the same in every runtime: the magic and version words, and after
// the caller's hyper-parameter check the token count and tokens. Refusals are logged through
// log_error(format, ...) with the loader's name fn; reads past the end throw.
template <typename LogError>
bool llama_session_read_magic(const llama_file & file, uint32_t want_magic, uint32_t want_version, const char * fn,
                              LogError && log_error) {
    const uint32_t magic = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != want_magic || version != want_version) {
        log_error("%s : unknown (magic, version) for session file: %08x, %08x\n", fn, magic, version);
        return false;
    }
    return true;
}

template <typename LogError>
bool llama_session_read_tokens(const llama_file & file, int32_t * tokens_out, size_t n_token_capacity,
                               size_t * n_token_count_out, const char * fn, LogError && log_error) {
    const uint32_t n_token_count = file.read_u32();
    if (n_token_count > n_token_capacity) {
        log_error("%s : token count in session file exceeded capacity! %u > %zu\n", fn, n_token_count,
                  n_token_capacity);
        return false;
    }
    if (n_token_count != 0 && tokens_out == nullptr) {
        log_error("%s : no buffer for the %u tokens of the session file\n", fn, n_token_count);
        return false;
    }
    file.read_raw(tokens_out, sizeof(int32_t) * n_token_count);
    if (n_token_count_out) *n_token_count_out = n_token_count;
    return true;
}
