// State blobs and session files of the llama runtime of the GGJT era. A blob holds the generator's
// text in a fixed field, the logits (counted by the capacity reserved at creation), the embedding
// and the filled positions of the key/value cache. Blobs and session files come from outside the
// process: every length is checked against the context and the bytes available before anything
// of the context changes, and a blob that does not fit is refused with 0 bytes read.
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "otherarch/llama-util/state-blob.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t RNG_FIELD = LLAMA_V2_MAX_RNG_STATE;
static_assert(RNG_FIELD == LLAMA_LEGACY_RNG_FIELD, "the generator field of the blob");
constexpr size_t STATE_FIXED = LLAMA_LEGACY_STATE_FIXED;
static_assert(STATE_FIXED == 65580, "the fixed part of the state blob");

constexpr size_t HPARAMS_IMAGE = 32;
static_assert(sizeof(llama_v2_hparams) == HPARAMS_IMAGE, "the session file stores the record as it is");

const char * const load_fn = "llama_v2_load_session_file";

// The logits capacity: what creation reserved, one row or one row per position.
uint64_t logits_capacity(const llama_v2_context & ctx) {
    const llama_v2_hparams & hp = ctx.model.hparams;
    return ctx.logits_all ? uint64_t(hp.n_ctx) * hp.n_vocab : uint64_t(hp.n_vocab);
}

size_t kv_elt_size(const llama_v2_context & ctx) {
    return ctx.model.kv_self.k ? ggml_v2_element_size(ctx.model.kv_self.k) : 0;
}

uint64_t kv_half_bytes(const llama_v2_context & ctx, uint64_t n) {
    const llama_v2_hparams & hp = ctx.model.hparams;
    return uint64_t(hp.n_layer) * n * hp.n_embd * kv_elt_size(ctx);
}

// Copies the first n positions of the cache into (from_cache) or out of two packed arrays: keys
// (n_embd, n, n_layer) and values (n, n_embd, n_layer), by one graph of copies on one thread.
bool copy_cache(llama_v2_context & ctx, int n, uint8_t * k_data, uint8_t * v_data, bool from_cache) {
    const llama_v2_hparams & hp = ctx.model.hparams;
    const int n_embd = int(hp.n_embd);
    const int n_layer = int(hp.n_layer);
    const int n_ctx = int(hp.n_ctx);
    const size_t elt = kv_elt_size(ctx);
    llama_v2_kv_cache & kv = ctx.model.kv_self;

    struct ggml_v2_init_params ip = {4096, nullptr, true};
    struct ggml_v2_context * cpy_ctx = ggml_v2_init(ip);
    if (cpy_ctx == nullptr) return false;
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());
    gf->n_threads = 1;

    struct ggml_v2_tensor * kout = ggml_v2_new_tensor_3d(cpy_ctx, kv.k->type, n_embd, n, n_layer);
    struct ggml_v2_tensor * vout = ggml_v2_new_tensor_3d(cpy_ctx, kv.v->type, n, n_embd, n_layer);
    kout->data = k_data;
    vout->data = v_data;
    struct ggml_v2_tensor * k3d = ggml_v2_view_3d(cpy_ctx, kv.k, n_embd, n, n_layer, elt * n_embd,
                                                  elt * n_embd * n_ctx, 0);
    struct ggml_v2_tensor * v3d = ggml_v2_view_3d(cpy_ctx, kv.v, n, n_embd, n_layer, elt * n_ctx,
                                                  elt * n_ctx * n_embd, 0);
    if (from_cache) {
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, k3d, kout));
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, v3d, vout));
    } else {
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, kout, k3d));
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy_ctx, vout, v3d));
    }
    ggml_v2_graph_compute(cpy_ctx, gf.get());
    ggml_v2_free(cpy_ctx);
    return true;
}

using state_view = llama_legacy_state_view;

// What a blob must match in this context.
llama_legacy_state_shape shape_of(const llama_v2_context & ctx) {
    llama_legacy_state_shape s;
    s.logits_capacity = logits_capacity(ctx);
    s.embedding_size = ctx.embedding.size();
    s.kv_buf_size = ctx.model.kv_self.buf.size;
    s.n_ctx = ctx.model.hparams.n_ctx;
    s.has_cache = ctx.model.kv_self.k != nullptr;
    s.kv_position_bytes = kv_half_bytes(ctx, 1);
    return s;
}

bool apply_state(llama_v2_context & ctx, const state_view & v) {
    // The graph reads the blob in place; its tensors only take non-const data pointers.
    const auto copy_in = [&](const state_view & w) {
        return copy_cache(ctx, w.kv_ntok, const_cast<uint8_t *>(w.k_data), const_cast<uint8_t *>(w.v_data), false);
    };
    return llama_legacy_apply_state(v, ctx.rng, ctx.logits, ctx.embedding, ctx.model.kv_self.n, copy_in);
}

// Appends to the caller's buffer.
struct blob_writer {
    uint8_t * ptr;
    size_t written = 0;
    void write(const void * src, size_t size) {
        if (size) memcpy(ptr + written, src, size);
        written += size;
    }
    template <typename T> void put(const T & v) { write(&v, sizeof(v)); }
};

bool load_session_file_internal(llama_v2_context * ctx, const char * path_session, llama_v2_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    llama_v2_file file(path_session, "rb");
    const auto log_error = [](const char * format, auto... args) { fprintf(stderr, format, args...); };
    if (!llama_session_read_magic(file, LLAMA_V2_SESSION_MAGIC, LLAMA_V2_SESSION_VERSION, load_fn, log_error)) {
        return false;
    }
    uint8_t image[HPARAMS_IMAGE];
    file.read_raw(image, sizeof(image));
    if (memcmp(image, &ctx->model.hparams, sizeof(image)) != 0) {
        fprintf(stderr, "%s : model hparams didn't match from session file!\n", load_fn);
        return false;
    }
    if (!llama_session_read_tokens(file, tokens_out, n_token_capacity, n_token_count_out, load_fn, log_error)) {
        return false;
    }
    std::vector<uint8_t> state_data;
    if (!llama_session_read_state(file, llama_v2_get_state_size(ctx), state_data, load_fn, log_error)) return false;
    state_view view;
    std::string why;
    // Only the bytes the file holds: a blob cut short is refused, not padded with zeros.
    if (!llama_legacy_parse_state(shape_of(*ctx), state_data.data(), state_data.size(), view, why)) {
        fprintf(stderr, "%s : the state in session file does not fit this context: %s\n", load_fn, why.c_str());
        return false;
    }
    return apply_state(*ctx, view);
}

}  // namespace

void llama_v2_set_rng_seed(struct llama_v2_context * ctx, int seed) {
    if (ctx == nullptr) return;
    const uint32_t s = seed < 0 ? uint32_t(time(nullptr)) : uint32_t(seed);
    ctx->rng.seed(s);
}

size_t llama_v2_get_state_size(const struct llama_v2_context * ctx) {
    if (ctx == nullptr) return 0;
    return STATE_FIXED + size_t(logits_capacity(*ctx)) * sizeof(float) + ctx->embedding.size() * sizeof(float) +
           ctx->model.kv_self.buf.size;
}

size_t llama_v2_copy_state_data(struct llama_v2_context * ctx, uint8_t * dst) {
    if (ctx == nullptr || dst == nullptr) return 0;
    blob_writer out{dst};
    {
        std::ostringstream rng_ss;
        rng_ss << ctx->rng;
        const std::string rng_text = rng_ss.str();
        LLAMA_V2_ASSERT(rng_text.size() <= RNG_FIELD);
        out.put(uint64_t(rng_text.size()));
        memset(dst + out.written, 0, RNG_FIELD);
        memcpy(dst + out.written, rng_text.data(), rng_text.size());
        out.written += RNG_FIELD;
    }
    {
        const uint64_t logits_cap = logits_capacity(*ctx);
        const uint64_t logits_size = std::min<uint64_t>(ctx->logits.size(), logits_cap);
        out.put(logits_cap);
        out.put(logits_size);
        out.write(ctx->logits.data(), size_t(logits_size) * sizeof(float));
        // The rest of the capacity region keeps what the caller's buffer held.
        out.written += size_t(logits_cap - logits_size) * sizeof(float);
    }
    {
        const uint64_t embedding_size = ctx->embedding.size();
        out.put(embedding_size);
        out.write(ctx->embedding.data(), size_t(embedding_size) * sizeof(float));
    }
    {
        const llama_v2_kv_cache & kv = ctx->model.kv_self;
        const uint64_t kv_size = kv.buf.size;
        const int32_t kv_ntok = kv.n;
        out.put(kv_size);
        out.put(kv_ntok);
        if (kv_size != 0 && kv.k != nullptr) {
            const size_t half = size_t(kv_half_bytes(*ctx, uint64_t(kv_ntok)));
            if (kv_ntok != 0) {
                LLAMA_V2_ASSERT(copy_cache(*ctx, kv_ntok, dst + out.written, dst + out.written + half, true));
            }
            out.written += 2 * half;
        }
    }
    const size_t written = out.written;
    const size_t max_size = llama_v2_get_state_size(ctx);
    LLAMA_V2_ASSERT(written <= max_size);
    return written;
}

size_t llama_v2_set_state_data(struct llama_v2_context * ctx, const uint8_t * src) {
    if (ctx == nullptr || src == nullptr) return 0;
    // The blob brings no length of its own: it holds at most the state size of the context it was
    // meant for, and every field is checked against that bound and this context's capacities.
    state_view view;
    std::string why;
    if (!llama_legacy_parse_state(shape_of(*ctx), src, llama_v2_get_state_size(ctx), view, why)) {
        fprintf(stderr, "%s: the state does not fit this context: %s\n", __func__, why.c_str());
        return 0;
    }
    if (!apply_state(*ctx, view)) return 0;
    return view.nread;
}

bool llama_v2_load_session_file(struct llama_v2_context * ctx, const char * path_session, llama_v2_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    if (ctx == nullptr || path_session == nullptr) return false;
    try {
        return load_session_file_internal(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (...) {
        fprintf(stderr, "error loading session file: %s\n", llama_v2_error_text(std::current_exception()).c_str());
        return false;
    }
}

bool llama_v2_save_session_file(struct llama_v2_context * ctx, const char * path_session, const llama_v2_token * tokens,
                                size_t n_token_count) {
    const char * fn = "llama_v2_save_session_file";
    if (ctx == nullptr || path_session == nullptr) return false;
    // The count is stored in 32 bits: a longer list would come back cut.
    if (n_token_count > std::numeric_limits<uint32_t>::max() || (n_token_count != 0 && tokens == nullptr)) {
        fprintf(stderr, "%s: invalid token list (%zu tokens)\n", fn, n_token_count);
        return false;
    }
    try {
        llama_v2_file file(path_session, "wb");
        file.write_u32(LLAMA_V2_SESSION_MAGIC);
        file.write_u32(LLAMA_V2_SESSION_VERSION);
        file.write_raw(&ctx->model.hparams, HPARAMS_IMAGE);
        file.write_u32(uint32_t(n_token_count));
        if (n_token_count != 0) file.write_raw(tokens, sizeof(llama_v2_token) * n_token_count);
        std::vector<uint8_t> state_data(llama_v2_get_state_size(ctx), 0);
        const size_t n_state_size = llama_v2_copy_state_data(ctx, state_data.data());
        file.write_raw(state_data.data(), n_state_size);
        // Buffered bytes that cannot be written show up only here: a full disk must not pass.
        errno = 0;
        if (fflush(file.fp) != 0) {
            throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
        }
    } catch (...) {
        fprintf(stderr, "error saving session file: %s\n", llama_v2_error_text(std::current_exception()).c_str());
        return false;
    }
    return true;
}
