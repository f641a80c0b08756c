// Creating and releasing inference contexts; context records, accessors and batches.
#define GGML_ASSERT_FILE "llama"
#include "llama/llama-context.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "llama/llama-devices.h"
#include "llama/llama-log.h"

// Turns a model and caller parameters into a ready inference context, and provides the batch
// helpers that feed it. Default parameters use 0 or -1 in several fields to mean "take it from the
// model"; creation resolves these first, then sets up backends, the key/value cache, the input
// tensors and the scheduler, in that order. A trial graph of the largest batch finally sizes the
// compute buffers. Failures after the context is allocated release the partial context through
// llama_free and return null.
struct llama_context_params llama_context_default_params(void) {
    struct llama_context_params result = {
        /*.seed              =*/LLAMA_DEFAULT_SEED,
        /*.n_ctx             =*/512,
        /*.n_batch           =*/512,
        /*.n_threads         =*/4,
        /*.n_threads_batch   =*/4,
        /*.rope_scaling_type =*/-1,
        /*.rope_freq_base    =*/0.0f,
        /*.rope_freq_scale   =*/0.0f,
        /*.yarn_ext_factor   =*/-1.0f,
        /*.yarn_attn_factor  =*/1.0f,
        /*.yarn_beta_fast    =*/32.0f,
        /*.yarn_beta_slow    =*/1.0f,
        /*.yarn_orig_ctx     =*/0,
        /*.cb_eval           =*/nullptr,
        /*.cb_eval_user_data =*/nullptr,
        /*.type_k            =*/GGML_TYPE_F16,
        /*.type_v            =*/GGML_TYPE_F16,
        /*.mul_mat_q         =*/true,
        /*.logits_all        =*/false,
        /*.embedding         =*/false,
        /*.offload_kqv       =*/true,
    };
    return result;
}

// Also runs on half-built contexts, because the failure paths of llama_new_context_with_model end
// here. The model is held by reference and is not freed, so it must outlive the context.
llama_context::~llama_context() {
    ggml_backend_sched_free(sched);
    // backend_cpu is one of these entries too, so it needs no release of its own.
    for (ggml_backend_t backend : backends) ggml_backend_free(backend);
    ggml_backend_buffer_free(buf_input);
    if (ctx_input) ggml_free(ctx_input);
    for (struct ggml_context * ctx : kv_self.ctxs) ggml_free(ctx);
    for (ggml_backend_buffer_t buf : kv_self.bufs) ggml_backend_buffer_free(buf);
}

namespace {

// Creates one K and one V tensor per layer as bare descriptions, grouped by buffer type, then
// allocates one buffer per group. On failure it returns false and leaves what it made in cache,
// where the context's destructor finds it.
bool kv_cache_init(llama_kv_cache & cache, const llama_model & model, ggml_type ktype, ggml_type vtype,
                   uint32_t n_ctx, bool offload) {
    const llama_hparams & hparams = model.hparams;
    // Values stored per cell in one layer, counted over the K/V heads, which may be fewer than the
    // query heads. With 128 values and 8 heads this is 1024; 512 cells then need 524288 elements,
    // or 1 MiB in F16.
    const uint64_t n_embd_k_gqa = uint64_t(hparams.n_embd_head_k) * hparams.n_head_kv;
    const uint64_t n_embd_v_gqa = uint64_t(hparams.n_embd_head_v) * hparams.n_head_kv;
    const int64_t n_layer = hparams.n_layer;

    cache.has_shift = false;
    cache.head = 0;
    cache.size = n_ctx;
    cache.used = 0;
    cache.cells.clear();
    // Fresh cells have position -1 and no sequence, matching the zero head and used counts.
    cache.cells.resize(n_ctx);

    // One tensor context per buffer type, in the order of the buffer-type handles.
    std::map<ggml_backend_buffer_type_t, int> buft_layer_count;
    if (offload) {
        for (int64_t i = 0; i < n_layer; ++i) buft_layer_count[model.buft_layer[size_t(i)].buft]++;
    } else {
        // A single entry covers all layers, so exactly one tensor context is created; the lookup
        // through ctxs.front() below relies on that.
        buft_layer_count[llama_host_buffer_type()] = int(n_layer);
    }
    std::map<ggml_backend_buffer_type_t, ggml_context *> ctx_map;
    for (auto & it : buft_layer_count) {
        const int n_layers = it.second;
        // Room for the headers of two tensors per layer, K and V: 32 layers need 64. With no_alloc
        // set, the data gets its memory later from a backend buffer, so another tensor per layer
        // would need a larger factor here.
        struct ggml_init_params params = {
            /*.mem_size   =*/2u * size_t(n_layers) * ggml_tensor_overhead(),
            /*.mem_buffer =*/nullptr,
            /*.no_alloc   =*/true,
        };
        ggml_context * ctx = ggml_init(params);
        if (!ctx) {
            llama_log_error("%s: failed to allocate context for kv cache\n", "llama_kv_cache_init");
            return false;
        }
        ctx_map[it.first] = ctx;
        // Recorded at once, so that a failure on a later buffer type still lets the destructor
        // free this one.
        cache.ctxs.push_back(ctx);
    }

    cache.k_l.reserve(size_t(n_layer));
    cache.v_l.reserve(size_t(n_layer));
    for (int i = 0; i < int(n_layer); ++i) {
        // The lookup uses the same per-layer buffer types that filled the map, so the key is
        // present.
        struct ggml_context * ctx = offload ? ctx_map.at(model.buft_layer[size_t(i)].buft) : cache.ctxs.front();
        // 64-bit element counts: a long context times a wide layer must not wrap.
        ggml_tensor * k = ggml_new_tensor_1d(ctx, ktype, int64_t(n_embd_k_gqa * n_ctx));
        ggml_tensor * v = ggml_new_tensor_1d(ctx, vtype, int64_t(n_embd_v_gqa * n_ctx));
        ggml_format_name(k, "cache_k_l%d", i);
        ggml_format_name(v, "cache_v_l%d", i);
        cache.k_l.push_back(k);
        cache.v_l.push_back(v);
    }

    for (auto & it : ctx_map) {
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(it.second, it.first);
        if (!buf) {
            llama_log_error("%s: failed to allocate buffer for kv cache\n", "llama_kv_cache_init");
            return false;
        }
        // Decoding rounds the attended cell count up to a multiple of 32 and so can read cells not
        // yet written. Zeros keep leftover bytes, which might form a NaN, out of those products.
        ggml_backend_buffer_clear(buf, 0);
        llama_log_info("%s: %10s KV buffer size = %8.2f MiB\n", "llama_kv_cache_init", ggml_backend_buffer_name(buf),
                       ggml_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        cache.bufs.push_back(buf);
    }
    return true;
}

}  // namespace

// The caller owns the result and releases it with llama_free. A null model gives null, and a
// vocabulary-only model gives a context that cannot decode.
struct llama_context * llama_new_context_with_model(struct llama_model * model, struct llama_context_params params) {
    if (!model) return nullptr;
    const char * fn = "llama_new_context_with_model";
    llama_context * ctx = new llama_context(*model);
    const auto & hparams = model->hparams;
    auto & cparams = ctx->cparams;

    // Start time comes from the model, so the load time that the first decode recomputes covers
    // model loading as well.
    ctx->timings.t_start_us = model->t_start_us;
    ctx->timings.t_load_us = model->t_load_us;

    cparams.n_batch = params.n_batch;
    cparams.n_threads = params.n_threads;
    cparams.n_threads_batch = params.n_threads_batch;
    cparams.yarn_ext_factor = params.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast = params.yarn_beta_fast;
    cparams.yarn_beta_slow = params.yarn_beta_slow;
    cparams.mul_mat_q = params.mul_mat_q;
    cparams.offload_kqv = params.offload_kqv;
    cparams.cb_eval = params.cb_eval;
    cparams.cb_eval_user_data = params.cb_eval_user_data;

    // Zero means the model's own value: n_ctx 0 with a model trained on 4096 positions gives 4096
    // cells.
    cparams.n_ctx = params.n_ctx == 0 ? hparams.n_ctx_train : params.n_ctx;
    cparams.rope_freq_base = params.rope_freq_base == 0.0f ? hparams.rope_freq_base_train : params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale == 0.0f ? hparams.rope_freq_scale_train : params.rope_freq_scale;
    // First non-zero source wins: the caller, then the model's stored original length, then its
    // training length.
    cparams.n_yarn_orig_ctx = params.yarn_orig_ctx != 0       ? params.yarn_orig_ctx
                              : hparams.n_yarn_orig_ctx != 0 ? hparams.n_yarn_orig_ctx
                                                             : hparams.n_ctx_train;

    int rope_scaling_type = params.rope_scaling_type;
    if (rope_scaling_type == -1) rope_scaling_type = hparams.rope_scaling_type_train;
    // Must follow the assignment of rope_freq_scale above, since type 0 overrides even a scale the
    // caller gave.
    if (rope_scaling_type == 0) cparams.rope_freq_scale = 1.0f;
    // A negative factor, the default, means "choose by scaling type": 1 for type 2 and 0 for the
    // others. A caller's zero or positive value is kept.
    if (cparams.yarn_ext_factor < 0.0f) cparams.yarn_ext_factor = rope_scaling_type == 2 ? 1.0f : 0.0f;

    // The default seed asks for a clock-based one, so callers who need repeatable sampling must
    // pass a different value.
    if (params.seed == LLAMA_DEFAULT_SEED) params.seed = uint32_t(time(nullptr));

    llama_log_info("%s: n_ctx      = %u\n", fn, cparams.n_ctx);
    llama_log_info("%s: freq_base  = %.1f\n", fn, cparams.rope_freq_base);
    llama_log_info("%s: freq_scale = %g\n", fn, cparams.rope_freq_scale);

    ctx->rng = std::mt19937(params.seed);
    ctx->logits_all = params.logits_all;

    const ggml_type type_k = params.type_k;
    const ggml_type type_v = params.type_v;
    // A head must fill whole storage blocks. With blocks of 32 values, a head of 128 passes and
    // one of 100 aborts; unquantized types have blocks of one and pass at any width.
    GGML_ASSERT(hparams.n_embd_head_k % ggml_blck_size(type_k) == 0);
    GGML_ASSERT(hparams.n_embd_head_v % ggml_blck_size(type_v) == 0);

    // No backends, cache or scheduler exist past this return. llama_decode_internal recognizes
    // such a context by its null sched and refuses it.
    if (hparams.vocab_only) return ctx;

    // Values are stored transposed, one element per cell: a block type cannot hold single cells.
    if (ggml_is_quantized(type_v)) {
        llama_log_error("%s: the V cache cannot be of the block-quantized type %s\n", fn, ggml_type_name(type_v));
        llama_free(ctx);
        return nullptr;
    }

    // Without a usable device everything runs on the CPU backend: "no device" is a normal state.
    if (model->n_gpu_layers > 0) {
        const int n_devices = llama_device_count();
        std::vector<int> devices;
        if (model->split_mode == LLAMA_SPLIT_NONE || model->split_mode == LLAMA_SPLIT_ROW) {
            // An out-of-range main_gpu adds no device, which leaves the CPU backend to do the
            // work.
            if (model->main_gpu >= 0 && model->main_gpu < n_devices) devices.push_back(model->main_gpu);
        } else {
            // The remaining split mode spreads layers over devices, so a backend is needed for
            // each of them.
            for (int device = 0; device < n_devices; ++device) devices.push_back(device);
        }
        for (int device : devices) {
            ggml_backend_t backend = llama_device_backend_init(device);
            if (backend == nullptr) {
                llama_log_error("%s: failed to initialize %s backend\n", fn, llama_device_name(device));
                llama_free(ctx);
                return nullptr;
            }
            // Stored before the next device is tried, so a later failure frees the backends
            // already opened.
            ctx->backends.push_back(backend);
        }
    }
    ctx->backend_cpu = ggml_backend_cpu_init();
    if (ctx->backend_cpu == nullptr) {
        llama_log_error("%s: failed to initialize CPU backend\n", fn);
        llama_free(ctx);
        return nullptr;
    }
    // The CPU goes last because the scheduler gives earlier backends priority. When it is the sole
    // entry, decoding may keep and rerun graphs on backends[0].
    ctx->backends.push_back(ctx->backend_cpu);

    if (!kv_cache_init(ctx->kv_self, *model, type_k, type_v, cparams.n_ctx, cparams.offload_kqv)) {
        llama_log_error("%s: llama_kv_cache_init() failed for self-attention cache\n", fn);
        llama_free(ctx);
        return nullptr;
    }
    {
        size_t memory_size_k = 0, memory_size_v = 0;
        for (ggml_tensor * k : ctx->kv_self.k_l) memory_size_k += ggml_nbytes(k);
        for (ggml_tensor * v : ctx->kv_self.v_l) memory_size_v += ggml_nbytes(v);
        llama_log_info("%s: KV self size  = %7.2f MiB, K (%s): %7.2f MiB, V (%s): %7.2f MiB\n", fn,
                       (memory_size_k + memory_size_v) / (1024.0f * 1024.0f), ggml_type_name(type_k),
                       memory_size_k / (1024.0f * 1024.0f), ggml_type_name(type_v),
                       memory_size_v / (1024.0f * 1024.0f));
    }

    // Reserves the largest output decoding can ask for, so later resizes do not move the buffer
    // under pointers already handed out. A vocabulary of 32000 and a batch of 512 take 16384000
    // floats, or 62.5 MiB.
    ctx->logits.reserve(size_t(hparams.n_vocab) * size_t(cparams.n_batch));
    // A non-empty vector doubles as the flag that embeddings are wanted; decoding and
    // llama_get_embeddings both test for it.
    if (params.embedding) ctx->embedding.resize(hparams.n_embd);

    {
        // Six headers for exactly the six tensors below; adding an input means raising this count.
        struct ggml_init_params init_params = {
            /*.mem_size   =*/6 * ggml_tensor_overhead(),
            /*.mem_buffer =*/nullptr,
            /*.no_alloc   =*/true,
        };
        ctx->ctx_input = ggml_init(init_params);
        ctx->inp_tokens = ggml_new_tensor_1d(ctx->ctx_input, GGML_TYPE_I32, cparams.n_batch);
        ctx->inp_embd = ggml_new_tensor_2d(ctx->ctx_input, GGML_TYPE_F32, hparams.n_embd, cparams.n_batch);
        ctx->inp_pos = ggml_new_tensor_1d(ctx->ctx_input, GGML_TYPE_I32, cparams.n_batch);
        // One row per batch token and one column per cache cell, sized for the worst case: 512 by
        // 512 floats take 1 MiB. A smaller batch needs just part of it.
        ctx->inp_KQ_mask = ggml_new_tensor_2d(ctx->ctx_input, GGML_TYPE_F32, cparams.n_ctx, cparams.n_batch);
        // Counted in cells rather than tokens, because a shift concerns what is already cached.
        ctx->inp_K_shift = ggml_new_tensor_1d(ctx->ctx_input, GGML_TYPE_I32, cparams.n_ctx);
        ctx->inp_out_ids = ggml_new_tensor_1d(ctx->ctx_input, GGML_TYPE_I32, cparams.n_batch);
        ggml_set_name(ctx->inp_tokens, "inp_tokens");
        ggml_set_name(ctx->inp_embd, "inp_embd");
        ggml_set_name(ctx->inp_pos, "inp_pos");
        ggml_set_name(ctx->inp_KQ_mask, "inp_KQ_mask");
        ggml_set_name(ctx->inp_K_shift, "inp_K_shift");
        ggml_set_name(ctx->inp_out_ids, "inp_out_ids");
        // The inputs get a buffer of their own, apart from the scheduler's compute buffers, so it
        // is allocated once and serves later decodes.
        ctx->buf_input = ggml_backend_alloc_ctx_tensors_from_buft(ctx->ctx_input, llama_host_buffer_type());
        if (ctx->buf_input == nullptr) {
            llama_log_error("%s: failed to allocate buffer for input tensors\n", fn);
            llama_free(ctx);
            return nullptr;
        }
        llama_log_info("%s: %10s input buffer size   = %8.2f MiB\n", fn, ggml_backend_buffer_name(ctx->buf_input),
                       ggml_backend_buffer_get_size(ctx->buf_input) / 1024.0 / 1024.0);
    }

    {
        // Entry i must describe backend i, as the scheduler receives the two lists side by side.
        // The CPU entry uses the host buffer type instead of the backend's default.
        std::vector<ggml_backend_buffer_type_t> backend_buft;
        for (ggml_backend_t backend : ctx->backends) {
            backend_buft.push_back(ggml_backend_is_cpu(backend) ? llama_host_buffer_type()
                                                                : ggml_backend_get_default_buffer_type(backend));
        }
        // Holds the headers of graph and tensors, not their data. The 8192 here has to stay in
        // step with the graph size given to the scheduler on the next line.
        ctx->buf_compute_meta.resize(8192 * ggml_tensor_overhead() + ggml_graph_overhead());
        ctx->sched = ggml_backend_sched_new(ctx->backends.data(), backend_buft.data(), int(ctx->backends.size()), 8192);
        // Needed before the graph is built, and at this point it is still the measuring allocator.
        ctx->alloc = ggml_backend_sched_get_tallocr(ctx->sched, ctx->backend_cpu);

        // Worst case: a full batch at the end of the context sizes the compute buffers once.
        const int n_tokens = int(std::min(cparams.n_ctx, cparams.n_batch));
        // With 4096 cells and a batch of 512 this gives 512 tokens after 3584 past ones; with 256
        // cells it gives 256 tokens after none.
        const int n_past = int(cparams.n_ctx) - n_tokens;
        // One token stands behind a batch that claims n_tokens of them. That works because the
        // graph is measured and not run, so building it must not read token values.
        llama_token token = model->vocab.bos_id;
        struct ggml_cgraph * gf = llama_build_graph(*ctx, llama_batch_get_one(&token, n_tokens, n_past, 0));
        ggml_backend_sched_init_measure(ctx->sched, gf);
        // Measuring replaces the scheduler's allocators with ones backed by real buffers, so the
        // handle fetched earlier is stale.
        ctx->alloc = ggml_backend_sched_get_tallocr(ctx->sched, ctx->backend_cpu);
        for (ggml_backend_t backend : ctx->backends) {
            // The buffers were allocated inside the measuring step, which returns no status; a
            // null buffer is how a failure shows up here.
            ggml_backend_buffer_t buf = ggml_backend_sched_get_buffer(ctx->sched, backend);
            if (buf == nullptr) {
                llama_log_error("%s: failed to allocate compute buffers\n", fn);
                llama_free(ctx);
                return nullptr;
            }
            llama_log_info("%s: %10s compute buffer size = %8.2f MiB\n", fn, ggml_backend_buffer_name(buf),
                           ggml_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        }
        llama_log_info("%s: graph splits (measure): %d\n", fn, ggml_backend_sched_get_n_splits(ctx->sched));
    }
    return ctx;
}

// Deleting null does nothing, so a null context is accepted.
void llama_free(struct llama_context * ctx) { delete ctx; }

const struct llama_model * llama_get_model(const struct llama_context * ctx) { return &ctx->model; }
int llama_n_ctx(const struct llama_context * ctx) { return int(ctx->cparams.n_ctx); }
int llama_n_batch(const struct llama_context * ctx) { return int(ctx->cparams.n_batch); }

// Takes effect at the next decode, which uses n_threads_batch from 32 tokens up and n_threads
// below that. The chosen count must be positive or decoding aborts.
void llama_set_n_threads(struct llama_context * ctx, uint32_t n_threads, uint32_t n_threads_batch) {
    ctx->cparams.n_threads = n_threads;
    ctx->cparams.n_threads_batch = n_threads_batch;
}

// Wraps the caller's tokens without copying, so they must outlive the decode. Null pos and seq_id
// tell decoding to derive them: positions pos_0, pos_0 + 1 and so on, with seq_id for each token.
// Such a batch must not go to llama_batch_free, which would free the caller's array.
struct llama_batch llama_batch_get_one(llama_token * tokens, int32_t n_tokens, llama_pos pos_0, llama_seq_id seq_id) {
    struct llama_batch batch = {
        /*n_tokens   =*/n_tokens,
        /*tokens     =*/tokens,
        /*embd       =*/nullptr,
        /*pos        =*/nullptr,
        /*n_seq_id   =*/nullptr,
        /*seq_id     =*/nullptr,
        /*logits     =*/nullptr,
        /*all_pos_0  =*/pos_0,
        /*all_pos_1  =*/1,
        /*all_seq_id =*/seq_id,
    };
    return batch;
}

namespace {
// malloc(0) may return null without having failed, so a size of zero asks for one byte. A real
// failure aborts, and callers need no check.
void * checked_malloc(size_t size) {
    void * p = malloc(size == 0 ? 1 : size);
    GGML_ASSERT(p != nullptr && "llama_batch_init: out of memory");
    return p;
}
}  // namespace

// Allocates arrays for up to n_tokens_alloc entries but leaves n_tokens at 0 and the contents
// unset; the caller fills both. A non-zero embd selects embeddings of that width in place of token
// ids, so just one of the two pointers is set. Release it with llama_batch_free.
struct llama_batch llama_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max) {
    llama_batch batch = {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0};
    const size_t n = size_t(std::max(0, n_tokens_alloc));
    if (embd) {
        batch.embd = static_cast<float *>(checked_malloc(sizeof(float) * n * size_t(embd)));
    } else {
        batch.token = static_cast<llama_token *>(checked_malloc(sizeof(llama_token) * n));
    }
    batch.pos = static_cast<llama_pos *>(checked_malloc(sizeof(llama_pos) * n));
    batch.n_seq_id = static_cast<int32_t *>(checked_malloc(sizeof(int32_t) * n));
    // A null entry ends the list, so freeing never depends on how far the batch was filled.
    batch.seq_id = static_cast<llama_seq_id **>(checked_malloc(sizeof(llama_seq_id *) * (n + 1)));
    for (size_t i = 0; i < n; ++i) {
        // Each token gets room for at least one sequence id, even if n_seq_max is zero or
        // negative.
        batch.seq_id[i] = static_cast<llama_seq_id *>(checked_malloc(sizeof(llama_seq_id) * size_t(std::max(1, n_seq_max))));
    }
    batch.seq_id[n] = nullptr;
    batch.logits = static_cast<int8_t *>(checked_malloc(sizeof(int8_t) * n));
    return batch;
}

// Takes the batch by value, so the caller's copy keeps dangling pointers afterwards.
void llama_batch_free(struct llama_batch batch) {
    if (batch.token) free(batch.token);
    if (batch.embd) free(batch.embd);
    if (batch.pos) free(batch.pos);
    if (batch.n_seq_id) free(batch.n_seq_id);
    if (batch.seq_id) {
        // Stops at the first null entry; a caller that nulls one earlier cuts the walk short and
        // leaks the rest.
        for (size_t i = 0; batch.seq_id[i] != nullptr; ++i) free(batch.seq_id[i]);
        free(batch.seq_id);
    }
    if (batch.logits) free(batch.logits);
}

// Returns a reference into the model, valid as long as the model lives.
const std::vector<std::pair<std::string, struct ggml_tensor *>> & llama_internal_get_tensor_map(
    struct llama_context * ctx) {
    return ctx->model.tensors_by_name;
}
