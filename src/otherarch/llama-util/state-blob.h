// Reading context state blobs that come from outside the process: a reader whose every read is
// checked against the bytes available, the strict parse of the generator's text, and the parse of
// the blob layout of the older llama runtimes (generator text in a fixed field, the logits counted
// by capacity, the embedding, the cache buffer size and the filled positions with their keys and
// values). The parse works on the few numbers of the context it is meant for and changes nothing;
// each runtime applies the checked view to its own context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "otherarch/llama-util/llama-file.h"

// The generator's text as its stream operator writes it: 624 state words, each followed by one
// space, then the index. The parse is strict: words below 2^32 and an index up to 624, separated
// by white space and nothing else. Values the generator's own reader would take but never writes
// (words of 33 bits or more, a huge index) would make it produce numbers out of its range.
bool llama_rng_from_text(const char * text, size_t len, std::mt19937 & rng);

// Reads of a blob that come from outside: every read is checked against the bytes available.
class llama_blob_reader {
public:
    llama_blob_reader(const uint8_t * src, size_t avail) : src_(src), avail_(avail) {}
    size_t pos() const { return pos_; }
    size_t left() const { return avail_ - pos_; }
    const uint8_t * here() const { return src_ + pos_; }
    bool skip(uint64_t n) {
        if (n > left()) return false;
        pos_ += size_t(n);
        return true;
    }
    template <typename T> bool read(T & v) {
        if (sizeof(T) > left()) return false;
        memcpy(&v, src_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }

private:
    const uint8_t * src_;
    size_t avail_;
    size_t pos_ = 0;
};

// The generator field of the older runtimes' blobs.
constexpr size_t LLAMA_LEGACY_RNG_FIELD = 64 * 1024;
// Generator length and field, logits capacity and count, embedding count, cache buffer size and
// filled positions.
constexpr size_t LLAMA_LEGACY_STATE_FIXED = 8 + LLAMA_LEGACY_RNG_FIELD + 8 + 8 + 8 + 8 + 4;

// What a blob must match in the context it is restored into.
struct llama_legacy_state_shape {
    uint64_t logits_capacity = 0;   // floats reserved for logits
    uint64_t embedding_size = 0;    // floats of the embedding output
    uint64_t kv_buf_size = 0;       // bytes of the cache buffer
    uint32_t n_ctx = 0;             // positions the cache holds
    bool has_cache = false;         // the cache tensors exist
    uint64_t kv_position_bytes = 0; // bytes of the keys (or of the values) of one position, all layers
};

// A parsed and checked blob: pointers into it.
struct llama_legacy_state_view {
    std::mt19937 rng;
    const uint8_t * logits = nullptr;
    uint64_t logits_size = 0;
    const uint8_t * embedding = nullptr;
    uint64_t embedding_size = 0;
    uint64_t kv_size = 0;
    int32_t kv_ntok = 0;
    const uint8_t * k_data = nullptr;  // keys (n_embd, n, n_layer), then values (n, n_embd, n_layer)
    const uint8_t * v_data = nullptr;
    size_t nread = 0;
};

// Parses the avail bytes at src against shape. False with the reason in why; nothing is changed.
bool llama_legacy_parse_state(const llama_legacy_state_shape & shape, const uint8_t * src, size_t avail,
                              llama_legacy_state_view & v, std::string & why);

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

// The rest of a session file after the tokens: the state blob, at most max_size bytes.
template <typename LogError>
bool llama_session_read_state(const llama_file & file, size_t max_size, std::vector<uint8_t> & data, const char * fn,
                              LogError && log_error) {
    const size_t here = file.tell();
    const size_t n_state_size_cur = file.size > here ? file.size - here : 0;
    if (n_state_size_cur > max_size) {
        log_error("%s : the state size in session file is too big! max %zu, got %zu\n", fn, max_size,
                  n_state_size_cur);
        return false;
    }
    data.resize(n_state_size_cur);
    file.read_raw(data.data(), n_state_size_cur);
    return true;
}

// Restores a checked view into a context's fields: the cache first through copy_cache(view) (false
// when it cannot be copied, and then nothing else changes), then the generator, the logits, the
// embedding and the count of filled positions.
template <typename CopyCache>
bool llama_legacy_apply_state(const llama_legacy_state_view & v, std::mt19937 & rng, std::vector<float> & logits,
                              std::vector<float> & embedding, int & kv_n, CopyCache && copy_cache) {
    if (v.kv_size != 0 && v.kv_ntok != 0 && !copy_cache(v)) return false;
    rng = v.rng;
    if (v.logits_size != 0) {
        logits.resize(size_t(v.logits_size));
        memcpy(logits.data(), v.logits, size_t(v.logits_size) * sizeof(float));
    }
    if (v.embedding_size != 0) memcpy(embedding.data(), v.embedding, size_t(v.embedding_size) * sizeof(float));
    kv_n = v.kv_ntok;
    return true;
}
