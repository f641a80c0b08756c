// Serialising a context's state: the writers behind one interface, and the session file's
// hyper-parameter image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "otherarch/llama-util/llama-file.h"
#include "otherarch/llama-util/state-blob.h"  // the blob reader, the generator text, the session start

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
