// The generator text parse and the state blob parse of the older llama runtimes.
#include "otherarch/llama-util/state-blob.h"

#include <cctype>
#include <sstream>

#include "otherarch/llama-util/llama-util.h"

// Walks the text number by number and copies the accepted digits into clean, which alone reaches
// the generator's stream operator. The refusals before that point leave rng as it was.
bool llama_rng_from_text(const char * text, size_t len, std::mt19937 & rng) {
    size_t i = 0;
    std::string clean;
    clean.reserve(len);
    // The bound is inclusive: passes 0 to 623 take the state words, pass 624 the index.
    for (size_t n = 0; n <= std::mt19937::state_size; ++n) {
        while (i < len && isspace(static_cast<unsigned char>(text[i]))) ++i;
        const size_t start = i;
        uint64_t v = 0;
        while (i < len && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + uint64_t(text[i] - '0');
            // Testing after each digit keeps v below 2^32 before the next multiplication, so 64
            // bits cannot overflow however long the run of digits is: 4294967295 passes,
            // 4294967296 is refused.
            if (v > 0xffffffffull) return false;
            ++i;
        }
        // No digit here means a sign, a letter or a text with too few numbers.
        if (i == start) return false;
        if (n == std::mt19937::state_size && v > std::mt19937::state_size) return false;
        clean.append(text + start, i - start);
        clean.push_back(' ');
    }
    while (i < len && isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i != len) return false;
    std::istringstream rng_ss(clean);
    rng_ss >> rng;
    return !rng_ss.fail();
}

// Writes to the why of the function it is used in and returns false from it; the do/while makes it
// one statement under an if without braces.
#define STATE_FAIL(...)                                \
    do {                                               \
        why = llama_v3_format_string(__VA_ARGS__);     \
        return false;                                  \
    } while (0)

// Walks the blob in its stored order, comparing each count with shape before using it to move on.
// The fields of v are set along the way, so v is meaningful only after a true return, and its
// pointers only while src lives.
bool llama_legacy_parse_state(const llama_legacy_state_shape & shape, const uint8_t * src, size_t avail,
                              llama_legacy_state_view & v, std::string & why) {
    llama_blob_reader in(src, avail);

    uint64_t rng_size = 0;
    if (!in.read(rng_size)) STATE_FAIL("the state ends inside the generator length");
    if (rng_size > LLAMA_LEGACY_RNG_FIELD) {
        STATE_FAIL("generator text of %llu bytes is longer than its field of %zu", (unsigned long long) rng_size,
                   LLAMA_LEGACY_RNG_FIELD);
    }
    const char * rng_text = reinterpret_cast<const char *>(in.here());
    // The whole field is skipped whatever the text's length, so the logits counts start at byte 8
    // + 65536 = 65544.
    if (!in.skip(LLAMA_LEGACY_RNG_FIELD)) STATE_FAIL("the state ends inside the generator text");
    if (!llama_rng_from_text(rng_text, size_t(rng_size), v.rng)) STATE_FAIL("the generator text does not parse");

    uint64_t logits_cap = 0;
    if (!in.read(logits_cap) || !in.read(v.logits_size)) STATE_FAIL("the state ends inside the logits counts");
    if (logits_cap != shape.logits_capacity) {
        STATE_FAIL("a logits capacity of %llu, this context has %llu", (unsigned long long) logits_cap,
                   (unsigned long long) shape.logits_capacity);
    }
    if (v.logits_size > logits_cap) {
        STATE_FAIL("%llu logits beyond the capacity of %llu", (unsigned long long) v.logits_size,
                   (unsigned long long) logits_cap);
    }
    v.logits = in.here();
    // The logits area is as long as the capacity, not the count: with a capacity of 32000 and 100
    // logits in use the reader still moves 128000 bytes.
    if (!in.skip(logits_cap * sizeof(float))) STATE_FAIL("the state ends inside the logits");

    if (!in.read(v.embedding_size)) STATE_FAIL("the state ends inside the embedding count");
    if (v.embedding_size != shape.embedding_size) {
        STATE_FAIL("an embedding of %llu values, this context has %llu", (unsigned long long) v.embedding_size,
                   (unsigned long long) shape.embedding_size);
    }
    v.embedding = in.here();
    if (!in.skip(v.embedding_size * sizeof(float))) STATE_FAIL("the state ends inside the embedding");

    if (!in.read(v.kv_size) || !in.read(v.kv_ntok)) STATE_FAIL("the state ends inside the cache header");
    if (v.kv_size != shape.kv_buf_size) {
        STATE_FAIL("a cache buffer of %llu bytes, this context has %llu", (unsigned long long) v.kv_size,
                   (unsigned long long) shape.kv_buf_size);
    }
    if (v.kv_ntok < 0 || uint32_t(v.kv_ntok) > shape.n_ctx) {
        STATE_FAIL("%d filled cache positions, the context holds %u", v.kv_ntok, shape.n_ctx);
    }
    if (v.kv_size != 0) {
        if (!shape.has_cache) STATE_FAIL("cache data for a context without a cache");
        // Only filled positions are stored, not the whole buffer: 10 positions of 1000 bytes give
        // 10000 bytes of keys, then 10000 of values.
        const uint64_t half = shape.kv_position_bytes * uint64_t(v.kv_ntok);
        v.k_data = in.here();
        if (!in.skip(half)) STATE_FAIL("the state ends inside the keys");
        v.v_data = in.here();
        if (!in.skip(half)) STATE_FAIL("the state ends inside the values");
    } else if (v.kv_ntok != 0) {
        STATE_FAIL("filled cache positions for a context without a cache");
    }
    // The bytes used, which may be fewer than avail; a longer blob is not refused.
    v.nread = in.pos();
    return true;
}
