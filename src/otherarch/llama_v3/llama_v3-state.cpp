// Context state blobs and session files of the legacy llama runtime. A blob holds the random
// generator's text in a fixed field, the logits (counted by capacity), the embedding and the
// filled positions of the key/value cache. Blobs and session files come from outside the process:
// every length and capacity is checked against the context and the bytes left before anything of
// the context changes.
#include "otherarch/llama_v3/llama_v3-impl.h"
#include "otherarch/llama-util/state-blob.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SESSION_MAGIC = 0x6767736eu;
constexpr uint32_t SESSION_VERSION = 1;
constexpr size_t RNG_FIELD = LLAMA_LEGACY_RNG_FIELD;
constexpr size_t STATE_FIXED = LLAMA_LEGACY_STATE_FIXED;
static_assert(STATE_FIXED == 65580, "the fixed part of the state blob");

// The hyper-parameter record as session files store it, byte for byte.
constexpr size_t HPARAMS_IMAGE = 52;
static_assert(sizeof(llama_v3_hparams) == HPARAMS_IMAGE, "the session file stores the record as it is");
static_assert(offsetof(llama_v3_hparams, f_ffn_mult) == 32 && offsetof(llama_v3_hparams, ftype) == 48,
              "field offsets of the stored record");

const char * const load_fn = "llama_v3_load_session_file_internal";

size_t kv_elt_size(const llama_v3_context & ctx) { return ctx.kv_self.k ? ggml_v3_element_size(ctx.kv_self.k) : 0; }

// Copies the first n positions of the cache into (or, from_cache false, out of) two packed host
// arrays: keys (n_embd_gqa, n, n_layer) and values (n, n_embd_gqa, n_layer), by one small graph of
// copies between views of the cache and tensors over the host arrays.
void copy_cache(llama_v3_context & ctx, int n, uint8_t * k_data, uint8_t * v_data, bool from_cache) {
    const llama_v3_hparams & hp = ctx.model.hparams;
    const int64_t n_embd = hp.n_embd_gqa();
    const int64_t n_layer = hp.n_layer;
    const int64_t n_ctx = hp.n_ctx;
    const size_t elt = kv_elt_size(ctx);
    const enum ggml_v3_type type = ctx.kv_self.k->type;

    // The graph record lives in the pool beside the few tensor headers.
    struct ggml_v3_init_params ip = {4096 + ggml_v3_graph_overhead(), nullptr, true};
    struct ggml_v3_context * cpy_ctx = ggml_v3_init(ip);
    LLAMA_V3_ASSERT(cpy_ctx != nullptr);
    struct ggml_v3_cgraph * gf = ggml_v3_new_graph(cpy_ctx);

    struct ggml_v3_tensor * kout = ggml_v3_new_tensor_3d(cpy_ctx, type, n_embd, n, n_layer);
    struct ggml_v3_tensor * vout = ggml_v3_new_tensor_3d(cpy_ctx, type, n, n_embd, n_layer);
    kout->data = k_data;
    vout->data = v_data;
    struct ggml_v3_tensor * k3d =
        ggml_v3_view_3d(cpy_ctx, ctx.kv_self.k, n_embd, n, n_layer, elt * n_embd, elt * n_embd * n_ctx, 0);
    struct ggml_v3_tensor * v3d =
        ggml_v3_view_3d(cpy_ctx, ctx.kv_self.v, n, n_embd, n_layer, elt * n_ctx, elt * n_ctx * n_embd, 0);
    if (from_cache) {
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(cpy_ctx, k3d, kout));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(cpy_ctx, v3d, vout));
    } else {
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(cpy_ctx, kout, k3d));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(cpy_ctx, vout, v3d));
    }
    struct ggml_v3_cplan plan = ggml_v3_graph_plan(gf, 1);
    if (plan.work_size > 0) {
        if (ctx.work_buffer.size() < plan.work_size) ctx.work_buffer.resize(plan.work_size);
        plan.work_data = ctx.work_buffer.data();
    }
    ggml_v3_graph_compute(gf, &plan);
    ggml_v3_free(cpy_ctx);
}

size_t k_bytes(const llama_v3_context & ctx, uint64_t n) {
    const llama_v3_hparams & hp = ctx.model.hparams;
    return size_t(uint64_t(hp.n_layer) * n * hp.n_embd_gqa() * kv_elt_size(ctx));
}

using state_view = llama_legacy_state_view;

// What a blob must match in this context.
llama_legacy_state_shape shape_of(const llama_v3_context & ctx) {
    llama_legacy_state_shape s;
    s.logits_capacity = ctx.logits.capacity();
    s.embedding_size = ctx.embedding.size();
    s.kv_buf_size = ctx.kv_self.buf.size;
    s.n_ctx = ctx.model.hparams.n_ctx;
    s.has_cache = ctx.kv_self.k != nullptr;
    s.kv_position_bytes = k_bytes(ctx, 1);
    return s;
}

void apply_state(llama_v3_context & ctx, const state_view & v) {
    // The next step builds its graph: a kept one is moved only between steps of the same context.
    ctx.step_graph.drop();
    // The graph reads the blob in place; its tensors only take non-const data pointers.
    const auto copy_in = [&](const state_view & w) {
        copy_cache(ctx, w.kv_ntok, const_cast<uint8_t *>(w.k_data), const_cast<uint8_t *>(w.v_data), false);
        return true;
    };
    llama_legacy_apply_state(v, ctx.rng, ctx.logits, ctx.embedding, ctx.kv_self.n, copy_in);
}

template <typename T> void write_val(llama_v3_data_context & out, const T & v) { out.write(&v, sizeof(v)); }

bool load_session_file_internal(llama_v3_context * ctx, const char * path_session, llama_v3_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    llama_v3_file file(path_session, "rb");
    const auto log_error = [](const char * format, auto... args) { LLAMA_V3_LOG_ERROR(format, args...); };
    {
        if (!llama_session_read_magic(file, SESSION_MAGIC, SESSION_VERSION, load_fn, log_error)) return false;
        uint8_t image[HPARAMS_IMAGE];
        file.read_raw(image, sizeof(image));
        if (memcmp(image, &ctx->model.hparams, sizeof(image)) != 0) {
            LLAMA_V3_LOG_INFO("%s : model hparams didn't match from session file!\n", load_fn);
            return false;
        }
    }
    if (!llama_session_read_tokens(file, tokens_out, n_token_capacity, n_token_count_out, load_fn, log_error)) {
        return false;
    }
    {
        std::vector<uint8_t> state_data;
        if (!llama_session_read_state(file, llama_v3_get_state_size(ctx), state_data, load_fn, log_error)) {
            return false;
        }
        state_view view;
        std::string why;
        // Only the bytes the file holds: a blob cut short is refused, not padded with zeros.
        if (!llama_legacy_parse_state(shape_of(*ctx), state_data.data(), state_data.size(), view, why)) {
            LLAMA_V3_LOG_ERROR("%s : the state in session file does not fit this context: %s\n", load_fn, why.c_str());
            return false;
        }
        apply_state(*ctx, view);
    }
    return true;
}

}  // namespace

void llama_v3_copy_state_data_internal(struct llama_v3_context * ctx, llama_v3_data_context * out) {
    {
        std::ostringstream rng_ss;
        rng_ss << ctx->rng;
        const std::string rng_text = rng_ss.str();
        LLAMA_V3_ASSERT(rng_text.size() <= RNG_FIELD);
        std::vector<char> field(RNG_FIELD, 0);
        memcpy(field.data(), rng_text.data(), rng_text.size());
        write_val(*out, uint64_t(rng_text.size()));
        out->write(field.data(), field.size());
    }
    {
        const uint64_t logits_cap = ctx->logits.capacity();
        const uint64_t logits_size = ctx->logits.size();
        write_val(*out, logits_cap);
        write_val(*out, logits_size);
        if (logits_size) out->write(ctx->logits.data(), logits_size * sizeof(float));
        const size_t padding = size_t(logits_cap - logits_size) * sizeof(float);
        if (padding > 0) {
            const std::vector<uint8_t> zeros(padding, 0);
            out->write(zeros.data(), padding);
        }
    }
    {
        const uint64_t embedding_size = ctx->embedding.size();
        write_val(*out, embedding_size);
        if (embedding_size) out->write(ctx->embedding.data(), embedding_size * sizeof(float));
    }
    {
        const uint64_t kv_size = ctx->kv_self.buf.size;
        const int32_t kv_ntok = llama_v3_get_kv_cache_token_count(ctx);
        write_val(*out, kv_size);
        write_val(*out, kv_ntok);
        if (kv_size != 0) {
            const size_t half = k_bytes(*ctx, uint64_t(kv_ntok));
            std::vector<uint8_t> kbuf(half, 0), vbuf(half, 0);
            if (kv_ntok != 0) copy_cache(*ctx, kv_ntok, kbuf.data(), vbuf.data(), true);
            out->write(kbuf.data(), half);
            out->write(vbuf.data(), half);
        }
    }
}

void llama_v3_set_rng_seed(struct llama_v3_context * ctx, int seed) {
    const uint32_t s = seed == -1 ? uint32_t(time(nullptr)) : uint32_t(seed);
    ctx->rng.seed(s);
}

size_t llama_v3_get_state_size(const struct llama_v3_context * ctx) {
    return STATE_FIXED + ctx->logits.capacity() * sizeof(float) + ctx->embedding.size() * sizeof(float) +
           ctx->kv_self.buf.size;
}

size_t llama_v3_copy_state_data(struct llama_v3_context * ctx, uint8_t * dst) {
    llama_v3_data_buffer_context out(dst);
    llama_v3_copy_state_data_internal(ctx, &out);
    return out.get_size_written();
}

size_t llama_v3_set_state_data(struct llama_v3_context * ctx, const uint8_t * src) {
    // The blob brings no length of its own: it holds at most the state size of the context it was
    // meant for, and every field is checked against that bound and this context's capacities.
    state_view view;
    std::string why;
    if (!llama_legacy_parse_state(shape_of(*ctx), src, llama_v3_get_state_size(ctx), view, why)) {
        LLAMA_V3_LOG_ERROR("%s: the state does not fit this context: %s\n", __func__, why.c_str());
        return 0;
    }
    apply_state(*ctx, view);
    return view.nread;
}

bool llama_v3_load_session_file(struct llama_v3_context * ctx, const char * path_session, llama_v3_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        return load_session_file_internal(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error loading session file: %s\n", err.what());
        return false;
    }
}

bool llama_v3_save_session_file(struct llama_v3_context * ctx, const char * path_session, const llama_v3_token * tokens,
                                size_t n_token_count) {
    const char * fn = "llama_v3_save_session_file";
    // The count is stored in 32 bits: a longer list would come back cut.
    if (n_token_count > std::numeric_limits<uint32_t>::max() || (n_token_count != 0 && tokens == nullptr)) {
        LLAMA_V3_LOG_ERROR("%s: invalid token list (%zu tokens)\n", fn, n_token_count);
        return false;
    }
    try {
        llama_v3_file file(path_session, "wb");
        file.write_u32(SESSION_MAGIC);
        file.write_u32(SESSION_VERSION);
        file.write_raw(&ctx->model.hparams, HPARAMS_IMAGE);
        file.write_u32(uint32_t(n_token_count));
        if (n_token_count != 0) file.write_raw(tokens, sizeof(llama_v3_token) * n_token_count);
        llama_v3_data_file_context out(file.fp);
        llama_v3_copy_state_data_internal(ctx, &out);
        // Buffered bytes that cannot be written show up only here: a full disk must not pass.
        errno = 0;
        if (fflush(file.fp) != 0) {
            throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
        }
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error saving session file: %s\n", err.what());
        return false;
    }
    return true;
}
