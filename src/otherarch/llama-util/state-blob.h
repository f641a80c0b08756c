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
