// Context state blobs and session files. A blob holds the random generator, the last outputs,
// the key/value cache contents of the cells in use and every cell's record. Blobs and session
// files come from outside the process: everything read is checked against the target context
// and the bytes available before anything of the context is changed.
#define GGML_ASSERT_FILE "llama"
#include "llama/llama-state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml/file_replace.h"
#include "llama/llama-context.h"
#include "llama/llama-log.h"
#include "llama/llama-model.h"

// Saving and restoring run over one fixed field order: write_state emits it through either writer,
// and parse_state walks it again, filling a state_view that apply_state then copies into the
// context. Parsing has to succeed before applying, because apply_state does no checks of its own
// and follows pointers into the caller's buffer, which must still be alive. Session files put a
// magic and version, a hyper-parameter image and the token list in front of the same blob. The
// entry points ask state_unsupported first, since the size helpers read the first layer's tensors.
void llama_data_buffer_context::write(const void * src, size_t size) {
    // An empty vector may hand over a null pointer, and memcpy must not be given one even for zero
    // bytes.
    if (size != 0) memcpy(ptr, src, size);
    ptr += size;
    size_written += size;
}

void llama_data_file_context::write(const void * src, size_t size) {
    // Cleared so that the message below cannot report an error left over from an earlier call.
    errno = 0;
    // The whole block is passed as one element, so a result of 1 means every byte was accepted. A
    // zero size would return 0 and look like a failure, hence the test in front.
    if (size != 0 && fwrite(src, size, 1, fp) != 1) {
        throw std::runtime_error(llama_format_to_string("write error: %s", strerror(errno)));
    }
    size_written += size;
}

namespace {

// Why the context's state cannot go into or come out of a blob; null when it can.
const char * state_unsupported(const llama_context & ctx) {
    const llama_kv_cache & kv = ctx.kv_self;
    // This has to come before the type check, which reads the first layer's value tensor.
    if (kv.cells.empty() || kv.k_l.empty()) return "the context has no key/value cache";
    // Values are stored transposed, one cell per element: a block-quantized type has no element
    // of its own, so its cells cannot be cut out of the rows.
    if (ggml_blck_size(kv.v_l[0]->type) != 1) return "the value cache has a block-quantized type";
    return nullptr;
}

// Cells whose keys and values are stored: every cell below the search start and every cell up
// to the highest one in use (the search start alone may lie below cells still in use).
uint32_t cells_to_store(const llama_kv_cache & kv) {
    // With 512 cells, a search start of 3 and a cell maximum of 10, the result is 10; with a
    // search start of 40 it is 40. The outer minimum keeps the result within the cache.
    return std::min(kv.size, std::max(kv.head, llama_kv_cache_cell_max(kv)));
}

size_t k_bytes_per_cell(const llama_context & ctx) {
    // ggml_row_size also works for quantized key types: a cell's keys form one whole row, so they
    // can be cut out at cell borders. For 1024 16-bit elements it gives 2048 bytes.
    return ggml_row_size(ctx.kv_self.k_l[0]->type, int64_t(ctx.model.hparams.n_embd_k_gqa()));
}

// Only meaningful once state_unsupported has ruled out block-quantized values.
size_t v_elt_size(const llama_context & ctx) { return ggml_element_size(ctx.kv_self.v_l[0]); }

// Stores the raw bytes of v, so the variable's type fixes the field's width in the format.
// Changing a local from uint64_t to size_t, for example, could change the blob.
template <typename T> void write_val(llama_data_context & out, const T & v) { out.write(&v, sizeof(v)); }

// The order and widths here are the format. parse_state and apply_state have to be changed
// together with any field added, moved or resized.
void write_state(llama_context & ctx, llama_data_context & out) {
    {
        std::ostringstream rng_ss;
        // The stream operator writes the engine's full state as text, so a restored context
        // continues the same random sequence.
        rng_ss << ctx.rng;
        const std::string rng_text = rng_ss.str();
        const uint64_t rng_size = rng_text.size();
        // state_size_fixed reserves exactly this maximum, so a longer text could overrun a buffer
        // sized by llama_get_state_size.
        GGML_ASSERT(rng_size <= LLAMA_MAX_RNG_STATE);
        write_val(out, rng_size);
        out.write(rng_text.data(), rng_text.size());
    }
    {
        // The number of logits in use is stored, not the capacity; the size bound counts the
        // capacity.
        const uint64_t logits_size = ctx.logits.size();
        write_val(out, logits_size);
        if (logits_size) out.write(ctx.logits.data(), logits_size * sizeof(float));
    }
    {
        const uint64_t embedding_size = ctx.embedding.size();
        write_val(out, embedding_size);
        if (embedding_size) out.write(ctx.embedding.data(), embedding_size * sizeof(float));
    }

    const llama_kv_cache & kv = ctx.kv_self;
    const llama_hparams & hparams = ctx.model.hparams;
    const uint64_t kv_buf_size = kv.total_size();
    // This may be larger than kv.head when used cells lie above the search start. The restored
    // context takes it as its new search start.
    const uint32_t kv_head = cells_to_store(kv);
    const uint32_t kv_size = kv.size;
    const uint32_t kv_used = kv.used;
    write_val(out, kv_buf_size);
    write_val(out, kv_head);
    write_val(out, kv_size);
    write_val(out, kv_used);

    // With no cells to store the data section is empty; parse_state then computes a length of zero
    // for it as well.
    if (kv_buf_size != 0 && kv_head != 0) {
        const size_t k_size = k_bytes_per_cell(ctx) * kv_head;
        const size_t v_elt = v_elt_size(ctx);
        const size_t v_row = v_elt * kv_head;
        const uint32_t n_embd_v_gqa = hparams.n_embd_v_gqa();
        std::vector<uint8_t> tmp;
        for (uint32_t il = 0; il < hparams.n_layer; ++il) {
            tmp.resize(k_size);
            // Keys lie cell after cell, so the first kv_head cells are one prefix of the tensor.
            // The copy goes through the backend because the tensor need not be in host memory.
            ggml_backend_tensor_get(kv.k_l[il], tmp.data(), 0, k_size);
            out.write(tmp.data(), k_size);
            tmp.resize(v_row);
            for (uint32_t r = 0; r < n_embd_v_gqa; ++r) {
                // Each row holds one value component for all cells, so rows are kv_size elements
                // apart though only kv_head of them are copied. With 2-byte elements, 512 cells
                // and 10 stored, row 3 starts at byte 3072 and gives 20 bytes.
                ggml_backend_tensor_get(kv.v_l[il], tmp.data(), size_t(r) * v_elt * kv_size, v_row);
                out.write(tmp.data(), v_row);
            }
        }
    }

    // Records are written for the whole cache, not just the kv_head cells with stored data,
    // because the reader expects kv_size of them.
    for (uint32_t i = 0; i < kv_size; ++i) {
        const llama_kv_cell & cell = kv.cells[i];
        const llama_pos pos = cell.pos;
        const uint64_t n_ids = cell.seq_id.size();
        write_val(out, pos);
        write_val(out, n_ids);
        for (const llama_seq_id id : cell.seq_id) write_val(out, id);  // ascending: the set is ordered
    }
}

// The size bound without the cell records.
size_t state_size_fixed(const llama_context & ctx) {
    // An upper bound rather than the exact length: it takes the longest generator text, the logits
    // capacity and the full cache buffers, while write_state stores only what is in use.
    return sizeof(uint64_t) + LLAMA_MAX_RNG_STATE + sizeof(uint64_t) + ctx.logits.capacity() * sizeof(float) +
           sizeof(uint64_t) + ctx.embedding.size() * sizeof(float) + sizeof(uint64_t) + 3 * sizeof(uint32_t) +
           ctx.kv_self.total_size();
}

// Why a blob was refused: the invariant it breaks (the fatal-assertion text of llama_set_state_data)
// and a sentence for the session loader's message.
struct blob_fault {
    // Set from the place in parse_state where the check failed, so a fatal report points there.
    int line = 0;
    const char * cond = nullptr;
    std::string text;
};

// A parsed and checked blob: pointers into it, nothing of the context changed yet.
struct state_view {
    // Parsed into the view first, so a blob refused further on leaves the context's generator as
    // it was.
    std::mt19937 rng;
    // Points into the blob, where the preceding text can have any length, so the floats may be
    // unaligned. Copy them with memcpy instead of reading through a cast pointer.
    const uint8_t * logits = nullptr;
    uint64_t logits_size = 0;
    const uint8_t * embedding = nullptr;
    uint64_t embedding_size = 0;
    uint64_t kv_buf_size = 0;
    uint32_t kv_head = 0, kv_size = 0, kv_used = 0;
    // Stays null when the blob declares no cache buffers.
    const uint8_t * kv_data = nullptr;
    const uint8_t * cells = nullptr;
    // Summed while walking the cells, because the size bound depends on how many ids the blob
    // brings.
    uint64_t n_ids_total = 0;
    size_t nread = 0;
    size_t max_size = 0;  // the context's size bound once these cell records are in
};

// Returns from the function it is used in and expects a variable named fault there. The do/while
// form makes it a single statement, so it can follow an if without braces.
#define BLOB_FAIL(cond_text, ...)                                               \
    do {                                                                        \
        fault.line = __LINE__;                                                  \
        fault.cond = cond_text;                                                 \
        fault.text = llama_format_to_string(__VA_ARGS__);                       \
        return false;                                                           \
    } while (0)

// Reads and checks a whole blob against the context. avail bounds every read.
bool parse_state(const llama_context & ctx, const uint8_t * src, size_t avail, state_view & v, blob_fault & fault) {
    llama_blob_reader in(src, avail);
    const llama_kv_cache & kv = ctx.kv_self;
    const llama_hparams & hparams = ctx.model.hparams;

    uint64_t rng_size = 0;
    if (!in.read(rng_size)) BLOB_FAIL("nread <= max_size", "the state ends inside the generator length");
    // Checked before the skip, so an absurd length is reported as such and not as a truncated
    // state.
    if (rng_size > LLAMA_MAX_RNG_STATE) {
        BLOB_FAIL("rng_size <= LLAMA_MAX_RNG_STATE", "generator text of %llu bytes is longer than %d",
                  (unsigned long long) rng_size, LLAMA_MAX_RNG_STATE);
    }
    // Taken before skipping, since skipping moves the reader past the text.
    const char * rng_text = reinterpret_cast<const char *>(in.here());
    if (!in.skip(rng_size)) BLOB_FAIL("nread <= max_size", "the state ends inside the generator text");
    if (!llama_rng_from_text(rng_text, size_t(rng_size), v.rng)) BLOB_FAIL("!rng_ss.fail()", "the generator text does not parse");

    if (!in.read(v.logits_size)) BLOB_FAIL("nread <= max_size", "the state ends inside the logits length");
    // Capacity is the limit because apply_state resizes within it, which never reallocates the
    // logits. It also keeps the byte count in the skip below from wrapping.
    if (v.logits_size > ctx.logits.capacity()) {
        BLOB_FAIL("ctx->logits.capacity() >= logits_size", "%llu logits, this context holds at most %zu",
                  (unsigned long long) v.logits_size, ctx.logits.capacity());
    }
    v.logits = in.here();
    if (!in.skip(v.logits_size * sizeof(float))) BLOB_FAIL("nread <= max_size", "the state ends inside the logits");

    if (!in.read(v.embedding_size)) BLOB_FAIL("nread <= max_size", "the state ends inside the embedding length");
    // Equality is required here, unlike for the logits: apply_state copies into the embedding
    // without resizing it.
    if (v.embedding_size != ctx.embedding.size()) {
        BLOB_FAIL("ctx->embedding.capacity() == embedding_size", "an embedding of %llu values, this context has %zu",
                  (unsigned long long) v.embedding_size, ctx.embedding.size());
    }
    v.embedding = in.here();
    if (!in.skip(v.embedding_size * sizeof(float))) BLOB_FAIL("nread <= max_size", "the state ends inside the embedding");

    if (!in.read(v.kv_buf_size) || !in.read(v.kv_head) || !in.read(v.kv_size) || !in.read(v.kv_used)) {
        BLOB_FAIL("nread <= max_size", "the state ends inside the cache header");
    }
    // Zero is accepted and means that no tensor data follows. The cell records are still read and
    // applied, while the tensors keep their contents.
    if (v.kv_buf_size != 0 && v.kv_buf_size != kv.total_size()) {
        BLOB_FAIL("kv_self.total_size() == kv_buf_size", "cache buffers of %llu bytes, this context has %zu",
                  (unsigned long long) v.kv_buf_size, kv.total_size());
    }
    // Must match exactly, since the cell count is also the distance between value rows in the
    // tensors.
    if (v.kv_size != kv.size) {
        BLOB_FAIL("kv_size == kv_self.size", "a cache of %u cells, this context has %u", v.kv_size, kv.size);
    }
    // Bounds the later tensor writes: kv_size has just been found equal to the context's own, so a
    // head within it stays inside the rows.
    if (v.kv_head > v.kv_size) BLOB_FAIL("kv_head <= kv_size", "cache head %u beyond %u cells", v.kv_head, v.kv_size);
    if (v.kv_used > v.kv_size) BLOB_FAIL("kv_used <= kv_size", "%u used cells of %u", v.kv_used, v.kv_size);

    if (v.kv_buf_size != 0) {
        // 64-bit products: the counts are the file's until checked.
        const uint64_t per_layer = uint64_t(k_bytes_per_cell(ctx)) * v.kv_head +
                                   uint64_t(hparams.n_embd_v_gqa()) * v_elt_size(ctx) * v.kv_head;
        v.kv_data = in.here();
        if (!in.skip(per_layer * hparams.n_layer)) BLOB_FAIL("nread <= max_size", "the state ends inside the cache data");
    }

    v.cells = in.here();
    for (uint32_t i = 0; i < v.kv_size; ++i) {
        llama_pos pos = 0;
        uint64_t n_ids = 0;
        if (!in.read(pos) || !in.read(n_ids)) BLOB_FAIL("nread <= max_size", "the state ends inside cell %u", i);
        // Dividing the remaining bytes avoids a product that could wrap: with 4-byte ids, a count
        // of 2^62 times 4 would come out as 0 and pass.
        if (n_ids > in.left() / sizeof(llama_seq_id)) {
            BLOB_FAIL("nread <= max_size", "cell %u claims %llu sequence ids past the end of the state", i,
                      (unsigned long long) n_ids);
        }
        // The result can be ignored because the check above has shown that the ids fit.
        in.skip(n_ids * sizeof(llama_seq_id));
        v.n_ids_total += n_ids;
    }
    v.nread = in.pos();

    // The bound of the context once the records are in: nothing read may lie beyond it.
    const size_t max_size = v.max_size = state_size_fixed(ctx) + size_t(v.kv_size) * (sizeof(llama_pos) + sizeof(uint64_t)) +
                            size_t(v.n_ids_total) * sizeof(llama_seq_id);
    if (v.nread > max_size) BLOB_FAIL("nread <= max_size", "%zu bytes of state, at most %zu fit", v.nread, max_size);
    return true;
}

// Reads by memcpy because values in the blob need not be aligned, and moves the caller's pointer
// on. It has no bounds check, so use it only on ranges parse_state has already walked.
template <typename T> T load_val(const uint8_t *& p) {
    T v;
    memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
}

// Call only with a view that parse_state accepted for this same context, while the blob is still
// in memory.
void apply_state(llama_context & ctx, const state_view & v) {
    ctx.rng = v.rng;
    // A blob without logits leaves the context's present logits in place.
    if (v.logits_size != 0) {
        ctx.logits.resize(size_t(v.logits_size));
        memcpy(ctx.logits.data(), v.logits, size_t(v.logits_size) * sizeof(float));
    }
    if (v.embedding_size != 0) memcpy(ctx.embedding.data(), v.embedding, size_t(v.embedding_size) * sizeof(float));

    llama_kv_cache & kv = ctx.kv_self;
    const llama_hparams & hparams = ctx.model.hparams;
    // The same condition as in write_state, so both sides agree on when tensor data exists.
    if (v.kv_buf_size != 0 && v.kv_head != 0) {
        const size_t k_size = k_bytes_per_cell(ctx) * v.kv_head;
        const size_t v_elt = v_elt_size(ctx);
        const size_t v_row = v_elt * v.kv_head;
        const uint8_t * p = v.kv_data;
        for (uint32_t il = 0; il < hparams.n_layer; ++il) {
            // Only the first kv_head cells are overwritten; tensor data of later cells stays as it
            // was.
            ggml_backend_tensor_set(kv.k_l[il], p, 0, k_size);
            p += k_size;
            for (uint32_t r = 0; r < hparams.n_embd_v_gqa(); ++r) {
                // Mirrors the writer: rows are packed tightly in the blob but kv.size elements
                // apart in the tensor.
                ggml_backend_tensor_set(kv.v_l[il], p, size_t(r) * v_elt * kv.size, v_row);
                p += v_row;
            }
        }
    }

    kv.head = v.kv_head;
    kv.size = v.kv_size;
    kv.used = v.kv_used;
    kv.cells.resize(v.kv_size);
    const uint8_t * p = v.cells;
    for (uint32_t i = 0; i < v.kv_size; ++i) {
        llama_kv_cell & cell = kv.cells[i];
        cell.pos = load_val<llama_pos>(p);
        const uint64_t n_ids = load_val<uint64_t>(p);
        // Inserting only adds, so without this the cell would also keep the sequences it had
        // before the restore.
        cell.seq_id.clear();
        // Ids repeated within a record collapse into one, as the target is a set.
        for (uint64_t j = 0; j < n_ids; ++j) cell.seq_id.insert(load_val<llama_seq_id>(p));
    }
}

const char * const load_fn = "llama_load_session_file_internal";

bool load_session_file_internal(llama_context * ctx, const char * path_session, llama_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    // Asked before the file is opened, because parse_state goes on to use the layer tensors.
    if (const char * why = state_unsupported(*ctx)) {
        llama_log_error("%s : cannot restore a session into this context: %s\n", load_fn, why);
        return false;
    }
    llama_file file(path_session, "rb");
    // Turns the logging call into an object that can be handed to the session readers below.
    const auto log_error = [](const char * format, auto... args) { llama_log_error(format, args...); };
    {
        if (!llama_session_read_magic(file, LLAMA_SESSION_MAGIC, LLAMA_SESSION_VERSION, load_fn, log_error)) return false;
        uint8_t image[LLAMA_HPARAMS_IMAGE_SIZE];
        file.read_raw(image, sizeof(image));
        // Compared before the tokens and the blob are read, so a session of a different model is
        // turned away early.
        if (!llama_hparams_image_matches(ctx->model.hparams, image)) {
            llama_log_info("%s : model hparams didn't match from session file!\n", load_fn);
            return false;
        }
    }
    if (!llama_session_read_tokens(file, tokens_out, n_token_capacity, n_token_count_out, load_fn, log_error)) {
        return false;
    }
    {
        // The blob has no length field in the file: it is whatever follows the tokens, up to the
        // end.
        const size_t here = file.tell();
        // The comparison prevents the unsigned subtraction from wrapping to a huge size.
        const size_t n_state_size_cur = file.size > here ? file.size - here : 0;
        std::vector<uint8_t> state_data(n_state_size_cur);
        file.read_raw(state_data.data(), n_state_size_cur);

        state_view view;
        blob_fault fault;
        if (!parse_state(*ctx, state_data.data(), state_data.size(), view, fault)) {
            llama_log_error("%s : the state in session file does not fit this context: %s\n", load_fn,
                            fault.text.c_str());
            return false;
        }
        // The bound counts the sequence ids of the cells as restored, so a session of many
        // sequences fits a fresh context; bytes beyond it belong to no field.
        const size_t n_state_size_max = std::max(view.max_size, llama_get_state_size(ctx));
        if (n_state_size_cur > n_state_size_max) {
            llama_log_error("%s : the state size in session file is too big! max %zu, got %zu\n", load_fn,
                            n_state_size_max, n_state_size_cur);
            return false;
        }
        // The last step, after every check that can refuse the file.
        apply_state(*ctx, view);
    }
    return true;
}

// Little-endian stores and loads at fixed offsets of the hyper-parameter image.
template <typename T> void put_at(uint8_t * image, size_t off, T v) { memcpy(image + off, &v, sizeof(T)); }
template <typename T> T get_at(const uint8_t * image, size_t off) {
    T v;
    memcpy(&v, image + off, sizeof(T));
    return v;
}

bool close_enough(float a, float b) {
    // Needed for equal infinities, whose difference is NaN. A NaN matches nothing, not even
    // another NaN.
    if (a == b) return true;
    // The tolerance matters for small values such as epsilons: 1e-5 and 1.00001e-5 match. Near
    // 10000 neighbouring floats are about 0.001 apart, so there it amounts to equality.
    return std::isfinite(a) && std::isfinite(b) && std::fabs(double(a) - double(b)) <= 1e-9;
}

}  // namespace

void llama_hparams_to_image(const llama_hparams & hp, uint8_t image[LLAMA_HPARAMS_IMAGE_SIZE]) {
    // Gives the gaps, bytes 1 to 3 and 73 to 75, a fixed value, so equal parameters yield equal
    // images.
    memset(image, 0, LLAMA_HPARAMS_IMAGE_SIZE);
    image[0] = hp.vocab_only ? 1 : 0;
    // The position in this list decides the offset. llama_hparams_image_matches repeats the list
    // and must keep the same order.
    const uint32_t u[] = {hp.n_vocab,       hp.n_ctx_train,   hp.n_embd, hp.n_head, hp.n_head_kv,
                          hp.n_layer,       hp.n_rot,         hp.n_embd_head_k,     hp.n_embd_head_v,
                          hp.n_ff,          hp.n_expert,      hp.n_expert_used};
    // Twelve values from offset 4 end at byte 51, right before the first float at 52.
    for (size_t i = 0; i < sizeof(u) / sizeof(u[0]); ++i) put_at(image, 4 + 4 * i, u[i]);
    put_at(image, 52, hp.f_norm_eps);
    put_at(image, 56, hp.f_norm_rms_eps);
    put_at(image, 60, hp.rope_freq_base_train);
    put_at(image, 64, hp.rope_freq_scale_train);
    put_at(image, 68, hp.n_yarn_orig_ctx);
    // The low three bits hold the scaling type and bit 3 the fine-tuned flag: type 2 with the flag
    // set gives 2 | 8 = 10.
    image[72] = uint8_t((uint8_t(hp.rope_scaling_type_train) & 0x7u) | (hp.rope_finetuned ? 0x8u : 0u));
    put_at(image, 76, hp.f_clamp_kqv);
    // Ends at byte 83 and so fills the image exactly.
    put_at(image, 80, hp.f_max_alibi_bias);
}

bool llama_hparams_image_matches(const llama_hparams & hp, const uint8_t image[LLAMA_HPARAMS_IMAGE_SIZE]) {
    if ((image[0] != 0) != hp.vocab_only) return false;
    const uint32_t u[] = {hp.n_vocab,       hp.n_ctx_train,   hp.n_embd, hp.n_head, hp.n_head_kv,
                          hp.n_layer,       hp.n_rot,         hp.n_embd_head_k,     hp.n_embd_head_v,
                          hp.n_ff,          hp.n_expert,      hp.n_expert_used};
    for (size_t i = 0; i < sizeof(u) / sizeof(u[0]); ++i) {
        if (get_at<uint32_t>(image, 4 + 4 * i) != u[i]) return false;
    }
    // Looks at bit 3 alone; the scaling type in the lower bits has no influence on the match.
    if (((image[72] & 0x8u) != 0) != hp.rope_finetuned) return false;
    if (get_at<uint32_t>(image, 68) != hp.n_yarn_orig_ctx) return false;
    // The floats at 76 and 80 are stored but not compared.
    return close_enough(get_at<float>(image, 52), hp.f_norm_eps) &&
           close_enough(get_at<float>(image, 56), hp.f_norm_rms_eps) &&
           close_enough(get_at<float>(image, 60), hp.rope_freq_base_train) &&
           close_enough(get_at<float>(image, 64), hp.rope_freq_scale_train);
}

bool llama_copy_state_data_internal(struct llama_context * ctx, llama_data_context * data_ctx) {
    // Asked before the first byte goes out, so a refusal leaves the writer untouched.
    if (const char * why = state_unsupported(*ctx)) {
        llama_log_error("%s: cannot save the state of this context: %s\n", "llama_copy_state_data", why);
        return false;
    }
    write_state(*ctx, *data_ctx);
    return true;
}

// Gives the buffer size to allocate, not the blob's length; llama_copy_state_data returns the
// latter. The result is 0 for a null context or one without cells.
size_t llama_get_state_size(const struct llama_context * ctx) {
    if (ctx == nullptr || ctx->kv_self.cells.empty()) return 0;
    size_t s = state_size_fixed(*ctx);
    // The result grows with the sequence ids held by the cells, so ask again after sequences were
    // added.
    for (const llama_kv_cell & cell : ctx->kv_self.cells) {
        s += sizeof(llama_pos) + sizeof(uint64_t) + cell.seq_id.size() * sizeof(llama_seq_id);
    }
    return s;
}

size_t llama_copy_state_data(struct llama_context * ctx, uint8_t * dst) {
    llama_data_buffer_context data_ctx(dst);
    if (!llama_copy_state_data_internal(ctx, &data_ctx)) return 0;
    // Usually less than llama_get_state_size, since that reserves room for the longest generator
    // text.
    return data_ctx.get_size_written();
}

size_t llama_set_state_data(struct llama_context * ctx, const uint8_t * src) {
    if (const char * why = state_unsupported(*ctx)) {
        llama_log_error("%s: cannot restore the state of this context: %s\n", "llama_set_state_data", why);
        return 0;
    }
    // No length comes with the blob: its counts are trusted as far as the context's own bounds
    // allow, and anything that does not fit the context is a fatal error.
    state_view view;
    blob_fault fault;
    const size_t unbounded = std::numeric_limits<size_t>::max() / 2;
    if (!parse_state(*ctx, src, unbounded, view, fault)) {
        // Reports the failed invariant with the line recorded in parse_state.
        ggml_assert_fail("llama", fault.line, fault.cond);
        // Ensures that control cannot reach apply_state with a refused view.
        abort();
    }
    apply_state(*ctx, view);
    // The number of bytes consumed, which tells the caller where the blob ends.
    return view.nread;
}

bool llama_load_session_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                             size_t n_token_capacity, size_t * n_token_count_out) {
    // File reading and allocation may throw; callers get false and a log line instead.
    try {
        return load_session_file_internal(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        llama_log_error("error loading session file: %s\n", err.what());
        return false;
    }
}

bool llama_save_session_file(struct llama_context * ctx, const char * path_session, const llama_token * tokens,
                             size_t n_token_count) {
    const char * fn = "llama_save_session_file";
    if (const char * why = state_unsupported(*ctx)) {
        llama_log_error("%s: cannot save the state of this context: %s\n", fn, why);
        return false;
    }
    // The count is stored in 32 bits: a longer list would come back cut.
    if (n_token_count > std::numeric_limits<uint32_t>::max() || (n_token_count != 0 && tokens == nullptr)) {
        llama_log_error("%s: invalid token list (%zu tokens)\n", fn, n_token_count);
        return false;
    }
    try {
        // The session that was there stays until the new one is complete.
        lectern::files::replacement file;
        if (!file.open(path_session)) {
            throw std::runtime_error(llama_format_to_string("failed to open %s: %s", path_session, strerror(errno)));
        }
        llama_data_file_context out(file.stream());
        // The loader reads in this order: magic and version, image, token count, tokens, blob.
        // With 4-byte tokens, 100 of them put the blob at 8 + 84 + 4 + 400 = 496.
        const uint32_t head[2] = {LLAMA_SESSION_MAGIC, LLAMA_SESSION_VERSION};
        out.write(head, sizeof(head));
        uint8_t image[LLAMA_HPARAMS_IMAGE_SIZE];
        llama_hparams_to_image(ctx->model.hparams, image);
        out.write(image, sizeof(image));
        const uint32_t n_tokens = uint32_t(n_token_count);
        out.write(&n_tokens, sizeof(n_tokens));
        // An empty list may come with a null pointer; the writer does not touch the source when
        // the size is zero.
        out.write(tokens, sizeof(llama_token) * n_token_count);
        // A failed write throws from in here and so skips the commit.
        write_state(*ctx, out);
        // Buffered bytes that cannot be written show up only here: a full disk must not pass.
        if (!file.commit()) {
            throw std::runtime_error(llama_format_to_string("write error: %s", strerror(errno)));
        }
    } catch (const std::exception & err) {
        llama_log_error("error saving session file: %s\n", err.what());
        return false;
    }
    return true;
}
