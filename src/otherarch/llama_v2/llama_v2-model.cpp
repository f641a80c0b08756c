// Loading a model into its context: size class and description, the weights by name and shape,
// their data, the key/value cache and the buffers an evaluation needs.
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "ggml_v2-cuda.h"
#include "otherarch/ggml_v2/offload.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

namespace {
constexpr size_t MB = 1024 * 1024;

// n_layer x n_ctx positions must be addressable by the cache views.
constexpr int64_t max_cache_positions = INT32_MAX;
}  // namespace

namespace {
// Whether the offload variant the layout switch selects is running (starting it if it has not
// been tried yet, as the next context creation would).
bool offload_started() {
    // The start has to come before the query, because started() only reports the outcome of an
    // attempt already made.
    lectern::v2::start_offload(lectern::v2::selected_offload());
    return lectern::v2::offload(lectern::v2::selected_offload()).started();
}
}  // namespace

// The old block is released before the new one is requested, so its contents are not carried over
// and pointers into it become stale. If both allocators fail, the throw leaves the buffer empty
// (null address, size 0), and a later free() or resize() still works.
void llama_v2_ctx_buffer::resize(size_t n) {
    free();
    // Page-locked memory lets uploads skip a staging copy, so it is asked for while a device is
    // in use; without one (or when it cannot be had) the memory is ordinary heap, reserved, not
    // touched: the pages are committed as the pools fill.
    if (offload_started()) {
        // A request for zero bytes asks for one, because an allocator may answer zero with null
        // and that would be taken for a failure here. size still records the 0 that was asked for.
        addr = (uint8_t *) ggml_v2_cuda_host_malloc(n ? n : 1);
        is_cuda = addr != nullptr;
    }
    if (addr == nullptr) {
        addr = (uint8_t *) malloc(n ? n : 1);
        is_cuda = false;
    }
    if (addr == nullptr) {
        throw std::runtime_error(llama_v3_format_string("failed to allocate %zu bytes", n));
    }
    size = n;
}

// is_cuda records which allocator supplied the block, and the block must go back to that same one.
// Resetting all three fields makes a second call harmless, since the heap free accepts null.
void llama_v2_ctx_buffer::free() {
    if (is_cuda) {
        ggml_v2_cuda_host_free(addr);
    } else {
        ::free(addr);
    }
    addr = nullptr;
    is_cuda = false;
    size = 0;
}

// Only exact layer counts match: 32 gives 7B, while 33 gives MODEL_UNKNOWN, which the memory
// tables below still carry as a row so that their at() lookups do not throw.
e_model2 llama_v2_size_class(uint32_t n_layer) {
    switch (n_layer) {
        case 32: return MODEL_7B;
        case 40: return MODEL_13B;
        case 60: return MODEL_30B;
        case 80: return MODEL_65B;
        default: return MODEL_UNKNOWN;
    }
}

const char * llama_v2_model_type_name(e_model2 type) {
    switch (type) {
        case MODEL_7B: return "7B";
        case MODEL_13B: return "13B";
        case MODEL_30B: return "30B";
        case MODEL_65B: return "65B";
        default: return "UNKNOWN";
    }
}

const char * llama_v2_file_version_name(llama_v2_file_version version) {
    switch (version) {
        case LLAMA_V2_FILE_VERSION_GGML: return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V2_FILE_VERSION_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V2_FILE_VERSION_GGJT_V1: return "ggjt v1 (pre #1405)";
        case LLAMA_V2_FILE_VERSION_GGJT_V2: return "ggjt v2 (pre #1508)";
        case LLAMA_V2_FILE_VERSION_GGJT_V3: return "ggjt v3 (latest)";
    }
    // Reached only by a value outside the enumerators above, as the switch has no default.
    return "unknown";
}

// Unknown size classes take the 7B rows.
size_t llama_v2_mem_req_scratch0(e_model2 type) {
    static const std::map<e_model2, size_t> table = {
        {MODEL_UNKNOWN, 512 * MB}, {MODEL_7B, 512 * MB}, {MODEL_13B, 512 * MB}, {MODEL_30B, 640 * MB}, {MODEL_65B, 1024 * MB}};
    return table.at(type);
}
// The second scratch buffer is as large as the first, so a 30B model reserves 2 x 640 MB for the
// pair.
size_t llama_v2_mem_req_scratch1(e_model2 type) {
    return llama_v2_mem_req_scratch0(type);
}
size_t llama_v2_mem_req_eval(e_model2 type) {
    static const std::map<e_model2, size_t> table = {
        {MODEL_UNKNOWN, 800 * MB}, {MODEL_7B, 800 * MB}, {MODEL_13B, 1024 * MB}, {MODEL_30B, 1280 * MB}, {MODEL_65B, 1536 * MB}};
    return table.at(type);
}
// In this file these figures feed only the printed estimate; kv_cache_init works out the real
// cache size from the model's dimensions and n_ctx.
size_t llama_v2_mem_req_kv_self(e_model2 type) {
    static const std::map<e_model2, size_t> table = {
        {MODEL_UNKNOWN, 1026 * MB}, {MODEL_7B, 1026 * MB}, {MODEL_13B, 1608 * MB}, {MODEL_30B, 3124 * MB}, {MODEL_65B, 5120 * MB}};
    return table.at(type);
}

// ctx points to the count of dots printed so far, and each call adds the dots missing up to the
// new whole percentage. With the count at 20, a progress of 0.25 prints five. A call that gains no
// whole percent prints nothing, so repeating 1.0 does not repeat the newline.
void llama_v2_default_progress_callback(float progress, void * ctx) {
    unsigned * cur_percentage_p = (unsigned *) ctx;
    const unsigned percentage = (unsigned) (100 * progress);
    while (percentage > *cur_percentage_p) {
        *cur_percentage_p += 1;
        fprintf(stderr, ".");
        fflush(stderr);
        if (percentage >= 100) {
            fprintf(stderr, "\n");
        }
    }
}

// Fills lctx in a fixed order: header and vocabulary, then the tensor context, the tensor records,
// their data, and last the optional upload to the GPU. Failures leave as exceptions, some of them
// plain std::string, with lctx partly filled; llama_v2_init_from_file catches them and frees the
// context.
void llama_v2_model_load_internal(const std::string & fname, llama_v2_context & lctx, int n_ctx, int n_gpu_layers,
                                  enum ggml_v2_type memory_type, bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v2_progress_callback progress_callback, void * progress_callback_user_data) {
    lctx.t_start_us = ggml_v2_time_us();
    std::unique_ptr<llama_v2_model_loader> ml(new llama_v2_model_loader(fname, use_mmap, vocab_only));

    // With a model split into part files, the vocabulary, hyperparameters and version all come
    // from the first part. The vocabulary is moved, so the loader's copy must not be used
    // afterwards.
    lctx.vocab = std::move(ml->file_loaders.at(0)->vocab);
    auto & model = lctx.model;
    model.hparams = ml->file_loaders.at(0)->hparams;
    llama_v2_file_version file_version = ml->file_loaders.at(0)->file_version;
    auto & hparams = model.hparams;
    // The context length is the caller's choice and replaces whatever the copied hyperparameters
    // held.
    hparams.n_ctx = (uint32_t) n_ctx;
    // The feed-forward width is two thirds of 4 x n_embd, rounded up to a multiple of n_mult. For
    // n_embd 4096 and n_mult 256: 32768 / 3 = 10922, plus 255 is 11177, divided by 256 is 43, and
    // 43 x 256 = 11008. The w1, w2 and w3 shapes below depend on it.
    const uint32_t n_ff = ((2 * (4 * hparams.n_embd) / 3 + hparams.n_mult - 1) / hparams.n_mult) * hparams.n_mult;
    model.type = llama_v2_size_class(hparams.n_layer);

    const char * fn = "llama_v2_model_load_internal";
    fprintf(stderr, "%s: format     = %s\n", fn, llama_v2_file_version_name(file_version));
    fprintf(stderr, "%s: n_vocab    = %u\n", fn, hparams.n_vocab);
    fprintf(stderr, "%s: n_ctx      = %u\n", fn, hparams.n_ctx);
    fprintf(stderr, "%s: n_embd     = %u\n", fn, hparams.n_embd);
    fprintf(stderr, "%s: n_mult     = %u\n", fn, hparams.n_mult);
    fprintf(stderr, "%s: n_head     = %u\n", fn, hparams.n_head);
    fprintf(stderr, "%s: n_layer    = %u\n", fn, hparams.n_layer);
    fprintf(stderr, "%s: n_rot      = %u\n", fn, hparams.n_rot);
    fprintf(stderr, "%s: ftype      = %u (%s)\n", fn, hparams.ftype, llama_v2_ftype_name(hparams.ftype));
    fprintf(stderr, "%s: n_ff       = %u\n", fn, n_ff);
    fprintf(stderr, "%s: n_parts    = %zu\n", fn, ml->file_loaders.size());
    if (model.type == MODEL_UNKNOWN) {
        printf("\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n");
    }
    fprintf(stderr, "%s: model size = %s\n", fn, llama_v2_model_type_name(model.type));

    // This test and the next only print notices; nothing is converted here. They rely on the
    // version enumerators running from oldest to newest, so a GGJT v1 file in Q4_0 satisfies both.
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V1 && hparams.ftype != LLAMA_V2_FTYPE_ALL_F32 &&
        hparams.ftype != LLAMA_V2_FTYPE_MOSTLY_F16 && hparams.ftype != LLAMA_V2_FTYPE_MOSTLY_Q8_0) {
        printf("\nLegacy LLAMA GGJT v1 compatability changes triggered.\n");
    }
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V2 &&
        (hparams.ftype == LLAMA_V2_FTYPE_MOSTLY_Q4_0 || hparams.ftype == LLAMA_V2_FTYPE_MOSTLY_Q4_1 ||
         hparams.ftype == LLAMA_V2_FTYPE_MOSTLY_Q8_0)) {
        printf("\nLegacy LLAMA GGJT v2 compatability changes triggered.\n");
    }

    // A vocabulary-only load ends before any weight buffer, tensor or load time is set, so such a
    // context cannot be evaluated.
    if (vocab_only) {
        return;
    }

    size_t ctx_size, mmapped_size;
    ml->calc_sizes(&ctx_size, &mmapped_size);
    fprintf(stderr, "%s: ggml ctx size = %6.2f MB\n", fn, ctx_size / 1024.0 / 1024.0);
    {
        // The cache table is written for f16 elements; f32 elements take twice the space.
        const size_t scale = memory_type == GGML_V2_TYPE_F32 ? 2 : 1;
        const size_t mem_required = ctx_size + mmapped_size + llama_v2_mem_req_scratch0(model.type) +
                                    llama_v2_mem_req_scratch1(model.type) + llama_v2_mem_req_eval(model.type);
        const size_t mem_required_state = scale * llama_v2_mem_req_kv_self(model.type);
        fprintf(stderr, "%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", fn, mem_required / 1024.0 / 1024.0,
                mem_required_state / 1024.0 / 1024.0);
    }

    model.buf.resize(ctx_size);
    // Locking has to follow the resize, which may move the buffer to another address.
    if (use_mlock) {
        model.mlock_buf.init(model.buf.addr);
        model.mlock_buf.grow_to(model.buf.size);
    }
    // The last field tells the library not to allocate tensor data: with a mapped file the context
    // holds only records, and the data stays in the mapping. It comes from the loader rather than
    // the use_mmap argument, because the loader may have decided against mapping this file.
    struct ggml_v2_init_params params = {model.buf.size, model.buf.addr, ml->use_mmap};
    model.ctx = ggml_v2_init(params);
    if (!model.ctx) {
        throw std::string("ggml_v2_init() failed");
    }
    // get_tensor creates its records in this context, so it must be set before the first request
    // below.
    ml->ggml_ctx = model.ctx;

    const uint32_t n_embd = hparams.n_embd;
    const uint32_t n_vocab = hparams.n_vocab;
    model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", {n_embd, n_vocab});
    model.norm = ml->get_tensor("norm.weight", {n_embd});
    model.output = ml->get_tensor("output.weight", {n_embd, n_vocab});
    model.layers.resize(hparams.n_layer);
    for (uint32_t i = 0; i < hparams.n_layer; ++i) {
        auto & layer = model.layers[i];
        const std::string layers_i = "layers." + std::to_string(i);
        layer.attention_norm = ml->get_tensor(layers_i + ".attention_norm.weight", {n_embd});
        layer.wq = ml->get_tensor(layers_i + ".attention.wq.weight", {n_embd, n_embd});
        layer.wk = ml->get_tensor(layers_i + ".attention.wk.weight", {n_embd, n_embd});
        layer.wv = ml->get_tensor(layers_i + ".attention.wv.weight", {n_embd, n_embd});
        layer.wo = ml->get_tensor(layers_i + ".attention.wo.weight", {n_embd, n_embd});
        layer.ffn_norm = ml->get_tensor(layers_i + ".ffn_norm.weight", {n_embd});
        // Shapes list the input width first: w1 and w3 go from n_embd to n_ff, and w2 comes back.
        // Swapping the two numbers would describe a different matrix.
        layer.w1 = ml->get_tensor(layers_i + ".feed_forward.w1.weight", {n_embd, n_ff});
        layer.w2 = ml->get_tensor(layers_i + ".feed_forward.w2.weight", {n_ff, n_embd});
        layer.w3 = ml->get_tensor(layers_i + ".feed_forward.w3.weight", {n_embd, n_ff});
    }
    // Every tensor in the file must have been requested above. A 32-layer model has 3 + 9 x 32 =
    // 291, and a file with one more is refused rather than loaded with a weight that no layer
    // uses.
    if (ml->num_ggml_v2_tensors_created != ml->tensors_map.tensors.size()) {
        throw std::string("rivur.edi: file contained more tensors than expected");
    }
    // The list holds pointers to the model's own tensors, so a LoRA adapter that finds a weight by
    // name changes the weight in use. It is built after the requests above, which create those
    // tensors.
    for (const auto & lt : ml->tensors_map.tensors) {
        model.tensors_by_name.emplace_back(lt.name, lt.ggml_v2_tensor);
    }

    ml->load_all_data(progress_callback, progress_callback_user_data, use_mlock ? &model.mlock_mmap : nullptr);
    // Mapped weights point into this mapping, and the loader is destroyed when the function
    // returns, so the model must take ownership to keep them readable.
    model.mapping = std::move(ml->mapping);

    // The output matrix counts as one layer beyond the last. With 32 layers, a request for 32
    // uploads the layers alone, while 33 or more uploads the output too. Zero or a negative count
    // uploads nothing.
    const int n_gpu = std::min(n_gpu_layers, (int) hparams.n_layer);
    if (GetQuantsUnshuffled()) {
        const bool wants_upload = n_gpu > 0 || n_gpu_layers > (int) hparams.n_layer;
        if (wants_upload && !offload_started()) {
            // No device to upload to: the weights stay where the CPU kernels read them.
            fprintf(stderr, "%s: [old cublas] GPU offload is not available; the model runs on the CPU\n", fn);
        } else {
            fprintf(stderr, "%s: [old cublas] offloading %d layers to GPU\n", fn, n_gpu);
            size_t vram_total = 0;
            auto upload = [&](ggml_v2_tensor * t) {
                ggml_v2_cuda_transform_tensor(t);
                vram_total += ggml_v2_nbytes(t);
            };
            for (int i = 0; i < n_gpu; ++i) {
                const llama_v2_layer & layer = model.layers[i];
                // Only the weight matrices of a layer are uploaded; its two norm vectors stay in
                // host memory, as do the token embeddings and the final norm.
                for (ggml_v2_tensor * t : {layer.wq, layer.wk, layer.wv, layer.wo, layer.w1, layer.w2, layer.w3}) {
                    upload(t);
                }
            }
            if (n_gpu_layers > (int) hparams.n_layer) {
                fprintf(stderr, "%s: [old cublas] offloading output layer to GPU\n", fn);
                upload(model.output);
            }
            fprintf(stderr, "%s: [old cublas] total VRAM used: %zu MB\n", fn, vram_total / MB);
        }
    } else if (n_gpu > 0) {
        printf("\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n");
    }

    lctx.t_load_us = ggml_v2_time_us() - lctx.t_start_us;
}

// The values are matched to the fields by position, so their order must follow the struct's
// declaration.
struct llama_v2_context_params llama_v2_context_default_params(void) {
    struct llama_v2_context_params result = {
        /*.n_ctx                       =*/512,
        /*.n_gpu_layers                =*/0,
        /*.seed                        =*/-1,
        /*.f16_kv                      =*/true,
        /*.logits_all                  =*/false,
        /*.vocab_only                  =*/false,
        /*.use_mmap                    =*/true,
        /*.use_mlock                   =*/false,
        /*.embedding                   =*/false,
        /*.progress_callback           =*/nullptr,
        /*.progress_callback_user_data =*/nullptr,
    };
    return result;
}

namespace {
// Allocates the key and value tensors as two flat arrays of n_layer x n_ctx x n_embd elements
// each. On false the cache may be half built, and the caller is expected to free the whole
// context.
bool kv_cache_init(const llama_v2_hparams & hparams, llama_v2_kv_cache & cache, enum ggml_v2_type wtype) {
    // The products are formed in 64 bits because the fields are 32-bit: 80 layers x 8192 positions
    // x 8192 wide is 5368709120, which would wrap.
    const int64_t n_mem = (int64_t) hparams.n_layer * (int64_t) hparams.n_ctx;
    const int64_t n_elements = (int64_t) hparams.n_embd * n_mem;
    // Two arrays plus 2 MB for the context's own records. With 32 layers, 2048 positions, width
    // 4096 and 2-byte f16, that is 1024 MB + 2 MB = 1026 MB, the 7B row of the cache table.
    cache.buf.resize(2u * (size_t) n_elements * ggml_v2_type_size(wtype) + 2u * MB);
    struct ggml_v2_init_params params = {cache.buf.size, cache.buf.addr, false};
    cache.ctx = ggml_v2_init(params);
    if (!cache.ctx) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }
    cache.k = ggml_v2_new_tensor_1d(cache.ctx, wtype, n_elements);
    cache.v = ggml_v2_new_tensor_1d(cache.ctx, wtype, n_elements);
    if (!cache.k || !cache.v) {
        return false;
    }
    ggml_v2_set_name(cache.k, "cache_k");
    ggml_v2_set_name(cache.v, "cache_v");
    return true;
}
}  // namespace

// Returns a context the caller releases with llama_v2_free, or null after freeing everything built
// so far. Loading and buffer allocation are guarded separately because a vocabulary-only context
// returns between them.
struct llama_v2_context * llama_v2_init_from_file(const char * path_model, struct llama_v2_context_params params) {
    // The library's clock must be set up before its first reading, which the loader takes at once.
    ggml_v2_time_init();
    llama_v2_context * ctx = new llama_v2_context;
    if (params.seed < 0) {
        params.seed = (int32_t) time(NULL);
    }
    ctx->rng = std::mt19937((uint32_t) params.seed);
    ctx->logits_all = params.logits_all;

    unsigned cur_percentage = 0;
    if (params.progress_callback == NULL) {
        // The counter lives on this stack frame, which is enough because progress is reported only
        // during the load. Any user data passed without a callback is replaced.
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback = llama_v2_default_progress_callback;
    }
    const enum ggml_v2_type memory_type = params.f16_kv ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32;
    try {
        // Checked before the loader casts the length to unsigned, where -1 would become 4294967295
        // positions.
        if (params.n_ctx < 1) {
            throw llama_v3_format_string("rivur.edi: context length %d is not positive", params.n_ctx);
        }
        llama_v2_model_load_internal(path_model, *ctx, params.n_ctx, params.n_gpu_layers, memory_type,
                                     params.use_mmap, params.use_mlock, params.vocab_only, params.progress_callback,
                                     params.progress_callback_user_data);
        const auto & hparams = ctx->model.hparams;
        // This check waits for the load because the layer count comes from the file. With 80
        // layers, 26843545 positions still fit under the limit and 26843546 do not.
        if (!params.vocab_only && (int64_t) hparams.n_layer * hparams.n_ctx > max_cache_positions) {
            throw llama_v3_format_string("rivur.edi: a cache of %u layers x %u positions is too large",
                                         hparams.n_layer, hparams.n_ctx);
        }
    } catch (...) {
        fprintf(stderr, "error loading model: %s\n", llama_v2_error_text(std::current_exception()).c_str());
        fprintf(stderr, "%s: failed to load model\n", "llama_v2_init_from_file");
        llama_v2_free(ctx);
        return nullptr;
    }
    if (params.vocab_only) {
        return ctx;
    }
    try {
        if (!kv_cache_init(ctx->model.hparams, ctx->model.kv_self, memory_type)) {
            fprintf(stderr, "%s: kv_cache_init() failed for self-attention cache\n", "llama_v2_init_from_file");
            llama_v2_free(ctx);
            return nullptr;
        }
        {
            const size_t memory_size = ggml_v2_nbytes(ctx->model.kv_self.k) + ggml_v2_nbytes(ctx->model.kv_self.v);
            fprintf(stderr, "%s: kv self size  = %7.2f MB\n", "llama_v2_init_from_file", memory_size / 1024.0 / 1024.0);
        }
        const auto & hparams = ctx->model.hparams;
        // Only capacity is set aside; the vector stays empty. With logits_all there is room for
        // one row per position: 512 positions x 32000 tokens is 16384000 floats.
        ctx->logits.reserve(params.logits_all ? (size_t) hparams.n_ctx * hparams.n_vocab : (size_t) hparams.n_vocab);
        if (params.embedding) {
            ctx->embedding.resize(hparams.n_embd);
        }
        // These sizes depend on the size class alone, not on n_ctx. A failed allocation throws
        // from resize and is handled below.
        ctx->buf_compute.resize(llama_v2_mem_req_eval(ctx->model.type));
        ctx->buf_scratch[0].resize(llama_v2_mem_req_scratch0(ctx->model.type));
        ctx->buf_scratch[1].resize(llama_v2_mem_req_scratch1(ctx->model.type));
    } catch (...) {
        fprintf(stderr, "error loading model: %s\n", llama_v2_error_text(std::current_exception()).c_str());
        fprintf(stderr, "%s: failed to load model\n", "llama_v2_init_from_file");
        llama_v2_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Also serves contexts that failed partway through initialization; null is accepted, since
// deleting it does nothing.
void llama_v2_free(struct llama_v2_context * ctx) {
    delete ctx;
}
