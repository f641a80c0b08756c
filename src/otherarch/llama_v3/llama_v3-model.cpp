// Building a model from a legacy llama file: size classes, the weight set and its placement.
#include "otherarch/llama_v3/llama_v3-impl.h"
#include "ggml_v3-cuda.h"
#include "ggml-cuda.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {
// Turns a model path and context parameters into a loaded model, and frees it again. The layer
// count read from the file selects a size class, which drives the memory estimates, while
// n_gpu_layers decides which weights go to the device. Loading runs in a fixed order: check the
// hyperparameters, size and create the tensor context, create the tensor records, report memory,
// then read the data. Errors inside the load are thrown and become a null model at the exported
// entry point.
constexpr size_t MB = 1024 * 1024;
}

// Drops the old block before allocating the new one, so contents are not carried over and earlier
// pointers into the buffer become invalid.
void llama_v3_ctx_buffer::resize(size_t n) {
    free();
    // Pinned only where a device will copy from it: without one, asking the runtime fails and
    // warns for every buffer, for no benefit.
    addr = ggml_v3_cublas_loaded() ? (uint8_t *) ggml_cuda_host_malloc(n) : nullptr;
    // A null result from the pinned allocator also ends in the plain allocation below, and is_cuda
    // records which of the two was used.
    if (addr) {
        is_cuda = true;
    } else {
        // If this throws, free() has already left size at 0 and addr is null, so a later free()
        // has nothing to release.
        addr = new uint8_t[n];
        is_cuda = false;
    }
    size = n;
}

// The block must go back to the allocator it came from, which is_cuda tells. Clearing addr makes a
// repeated call harmless.
void llama_v3_ctx_buffer::free() {
    if (addr) {
        if (is_cuda) {
            ggml_cuda_host_free(addr);
        } else {
            delete[] addr;
        }
    }
    addr = nullptr;
    size = 0;
}

const char * llama_v3_model_type_name(e_model3 type) {
    switch (type) {
        case MODEL3_3B: return "3B";
        case MODEL3_7B: return "7B";
        case MODEL3_13B: return "13B";
        case MODEL3_30B: return "30B";
        case MODEL3_34B: return "34B";
        case MODEL3_65B: return "65B";
        case MODEL3_70B: return "70B";
        default: return "";
    }
}

// Host scratch size that grows with the context length n. The division is on integers: a 7B model
// with n = 2048 gets 2048 / 16 + 164 = 292 MB. An unknown type gets 0.
size_t llama_v3_mem_scratch0(e_model3 type, uint32_t n) {
    switch (type) {
        case MODEL3_3B: return (n / 16 + 156) * MB;
        case MODEL3_7B: return (n / 16 + 164) * MB;
        case MODEL3_13B: return (n / 12 + 184) * MB;
        case MODEL3_30B: return (n / 9 + 224) * MB;
        case MODEL3_34B: return (n / 8 + 256) * MB;
        case MODEL3_65B: return (n / 6 + 320) * MB;
        case MODEL3_70B: return (n / 7 + 320) * MB;
        default: return 0;
    }
}

size_t llama_v3_mem_scratch1(e_model3 type) {
    // Indexed by the numeric value of the size class, as are the three tables that follow, so a
    // new class needs an entry at the matching position in each of them.
    static const size_t t[] = {0, 192, 224, 256, 320, 380, 448, 448};
    return t[type] * MB;
}

size_t llama_v3_mem_eval(e_model3 type) {
    static const size_t t[] = {0, 16, 20, 24, 32, 38, 48, 48};
    return t[type] * MB;
}

// Fixed part of the device scratch per batch token, in bytes: the table is in units of 1024 bytes.
// llama_v3_report_vram adds the part that depends on the context.
size_t llama_v3_vram_scratch_base(e_model3 type) {
    static const size_t t[] = {0, 512, 512, 640, 768, 960, 1360, 1360};
    return t[type] * 1024;
}

size_t llama_v3_vram_scratch_per_context(e_model3 type) {
    static const size_t t[] = {0, 128, 128, 160, 208, 256, 320, 320};
    return t[type];
}

// Factor by which the load's memory estimate raises the scratch and eval sizes for large batches:
// 512 gives 1, 513 to 1024 give 2, and anything larger gives 4.
int get_blas_batch_mul3(int n_batch) { return n_batch <= 512 ? 1 : (n_batch <= 1024 ? 2 : 4); }

// Picks the class from the layer count and may overwrite the caller's n_gqa, so the caller must
// use n_gqa only after this call. MODEL3_70B is not returned here; the loader derives it from a
// 65B result whose n_gqa is 8.
e_model3 llama_v3_size_class(uint32_t n_layer, uint32_t n_mult, int32_t * n_gqa) {
    switch (n_layer) {
        case 26: return MODEL3_3B;
        case 40: return MODEL3_13B;
        case 60: return MODEL3_30B;
        case 48:
            fprintf(stderr, "%s: Applying QMTH Patch for 34B model, setting GQA to 8\n", "llama_v3_model_load_internal");
            *n_gqa = 8;
            return MODEL3_34B;
        case 80:
            // 80 layers are shared by two classes and n_mult separates them: 256 leaves n_gqa as
            // given, 4096 sets it to 8, and 5504 is excepted and also leaves it as given.
            if (n_mult != 5504 && n_mult >= 4096) {
                fprintf(stderr, "%s: Applying QMTH Patch for 70B model, setting GQA to 8\n",
                        "llama_v3_model_load_internal");
                *n_gqa = 8;
            }
            return MODEL3_65B;
        // Any count up to 32 that has no case of its own counts as 7B, even 0, which the loader
        // rejects later. 33 layers are unknown.
        default: return n_layer <= 32 ? MODEL3_7B : MODEL3_UNKNOWN;
    }
}

// Maps one number to a placement, with the parts beyond the layers taking the next steps. With 32
// layers, 20 gives i_gpu_start 12 and leaves the rest on the CPU; 33 adds the output matrix and,
// without low_vram, the final norm; 34 adds the v cache and 35 the k cache.
llama_v3_placement llama_v3_place(uint32_t n_layer, int32_t n_gpu_layers, bool low_vram) {
    llama_v3_placement p;
    // Signed 64-bit keeps the comparisons and the subtraction below from mixing signed and
    // unsigned values: 32 layers with n_gpu_layers 100 give -68, not a huge positive number.
    const int64_t L = n_layer;
    const bool all = n_gpu_layers > L;
    p.norm = all ? (low_vram ? GGML_V3_BACKEND_CPU : GGML_V3_BACKEND_GPU) : GGML_V3_BACKEND_CPU;
    p.output = all ? GGML_V3_BACKEND_GPU_SPLIT : GGML_V3_BACKEND_CPU;
    p.i_gpu_start = L - n_gpu_layers;
    p.v_cache_gpu = n_gpu_layers > L + 1;
    p.k_cache_gpu = n_gpu_layers > L + 2;
    return p;
}

// Without a usable device no layer is offloaded: the CUDA setters and uploads are skipped.
static int32_t usable_gpu_layers(int32_t n_gpu_layers) {
    if (n_gpu_layers > 0 && !ggml_v3_cublas_loaded()) {
        // The flag is static, so the warning appears once per process, not once per model.
        static bool warned = false;
        if (!warned) {
            LLAMA_V3_LOG_WARN("%s: no usable GPU: n_gpu_layers is treated as 0\n", "llama_v3_model_load_internal");
            warned = true;
        }
        return 0;
    }
    return n_gpu_layers;
}

// Bytes of the weights that live on the devices: the final norm when it is there, the output
// matrix when it is split, and every weight of an offloaded layer.
static size_t llama_v3_vram_weights(const llama_v3_model & model, const llama_v3_placement & place) {
    size_t n = 0;
    if (place.norm == GGML_V3_BACKEND_GPU) n += ggml_v3_nbytes(model.norm);
    if (place.output == GGML_V3_BACKEND_GPU_SPLIT) n += ggml_v3_nbytes(model.output);
    for (size_t il = 0; il < model.layers.size(); il++) {
        if (place.layer_backend((uint32_t) il) == GGML_V3_BACKEND_CPU) continue;
        const llama_v3_layer & l = model.layers[il];
        for (const ggml_v3_tensor * t : {l.attention_norm, l.wq, l.wk, l.wv, l.wo, l.ffn_norm, l.w1, l.w2, l.w3}) {
            // A split matrix is counted at its full size, so the sum covers all devices together.
            n += ggml_v3_nbytes(t);
        }
    }
    return n;
}

// The VRAM scratch size and the offload report. Without a usable device the model has no
// offloaded layer and no scratch size is set, so none is counted.
static void llama_v3_report_vram(const llama_v3_model & model, const llama_v3_context_params & p, bool cuda,
                                 size_t vram_weights) {
    const char * fn = "llama_v3_model_load_internal";
    const llama_v3_hparams & hp = model.hparams;
    const int n_gpu_layers = model.n_gpu_layers, n_layer = (int) hp.n_layer;
    size_t vram_scratch = 0;
    if (p.low_vram) {
        LLAMA_V3_LOG_INFO("%s: not allocating a VRAM scratch buffer due to low VRAM option\n", fn);
        // The size is set to 0 explicitly, because the setting lives in the library and not in
        // this model.
        if (cuda) ggml_v3_cuda_set_scratch_size(0);
    } else if (cuda) {
        const size_t base = llama_v3_vram_scratch_base(model.type);
        const size_t per_token = llama_v3_vram_scratch_per_context(model.type);
        // For 7B with n_batch 512 and n_ctx 2048: 512 x (524288 + 2048 x 128) bytes = 384 MB. The
        // cast to size_t comes first so that the products are not formed in 32 bits.
        vram_scratch = (size_t) p.n_batch * (base + (size_t) hp.n_ctx * per_token);
        ggml_v3_cuda_set_scratch_size(vram_scratch);
        if (n_gpu_layers > 0) {
            LLAMA_V3_LOG_INFO("%s: allocating batch_size x (%zd kB + n_ctx x %zd B) = %zd MB VRAM for the scratch "
                              "buffer\n",
                              fn, base / 1024, per_token, (vram_scratch + MB - 1) / MB);
        }
    }
    LLAMA_V3_LOG_INFO("%s: offloading %d repeating layers to GPU\n", fn, std::min(n_gpu_layers, n_layer));
    if (n_gpu_layers > n_layer) LLAMA_V3_LOG_INFO("%s: offloading non-repeating layers to GPU\n", fn);
    // One of the two caches at two bytes per element. With n_embd_gqa 4096, n_ctx 2048 and 32
    // layers it is 512 MB, and it is added once for v and once for k.
    const size_t kv_half = (size_t) 2 * hp.n_embd_gqa() * hp.n_ctx * hp.n_layer;
    size_t vram_kv = 0;
    if (n_gpu_layers > n_layer + 1) {
        if (p.low_vram) {
            LLAMA_V3_LOG_INFO("%s: cannot offload v cache to GPU due to low VRAM option\n", fn);
        } else {
            LLAMA_V3_LOG_INFO("%s: offloading v cache to GPU\n", fn);
            vram_kv += kv_half;
        }
    }
    if (n_gpu_layers > n_layer + 2) {
        if (p.low_vram) {
            LLAMA_V3_LOG_WARN("%s: cannot offload k cache to GPU due to low VRAM option\n", fn);
        } else {
            LLAMA_V3_LOG_INFO("%s: offloading k cache to GPU\n", fn);
            vram_kv += kv_half;
        }
    }
    // The three steps past the layers are the non-repeating weights, the v cache and the k cache.
    // Low VRAM leaves just the first, so 32 layers report at most 33/35 instead of 35/35.
    const int max_offloadable = p.low_vram ? n_layer + 1 : n_layer + 3;
    LLAMA_V3_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", fn, std::min(n_gpu_layers, max_offloadable), n_layer + 3);
    LLAMA_V3_LOG_INFO("%s: total VRAM used: %zu MB\n", fn, (vram_weights + vram_scratch + vram_kv + MB - 1) / MB);
}

llama_v3_model::~llama_v3_model() {
    // Device copies of the weights go first, while their records still live in buf.
    for (const auto & entry : tensors_by_name) ggml_v3_cuda_free_data(entry.second);
    ggml_v3_cuda_free_scratch();
    // The context is null after a vocabulary-only load or one that failed early. It goes before
    // buf, which holds its memory and is destroyed after this body.
    if (ctx) ggml_v3_free(ctx);
}

static void llama_v3_model_load_internal(const std::string & fname, llama_v3_model & model, llama_v3_context_params p) {
    model.t_start_us = ggml_v3_time_us();
    const int blas_mul = get_blas_batch_mul3(p.n_batch);
    std::unique_ptr<llama_v3_model_loader> ml(new llama_v3_model_loader(fname, p.use_mmap));
    // Moved, not copied: from here on the vocabulary is in the model and no longer in the loader.
    model.vocab = std::move(ml->file_loader->vocab);
    model.hparams = ml->file_loader->hparams;
    model.file_version = ml->file_loader->file_version;
    const int32_t n_gpu_layers = usable_gpu_layers(p.n_gpu_layers);
    model.n_gpu_layers = n_gpu_layers;
    llama_v3_hparams & hp = model.hparams;
    hp.f_rms_norm_eps = p.rms_norm_eps;
    int32_t n_gqa = p.n_gqa;
    model.type = llama_v3_size_class(hp.n_layer, hp.n_mult, &n_gqa);
    hp.n_ctx = (uint32_t) p.n_ctx;
    if (model.type == MODEL3_UNKNOWN) {
        throw std::runtime_error(llama_v3_format_string("unknown model size: %u layers", hp.n_layer));
    }
    // The zero and sign tests come before the modulo, which would otherwise divide by zero. A head
    // count of 64 with n_gqa 8 gives 8 key/value heads; 32 with n_gqa 3 is refused.
    if (hp.n_head == 0 || hp.n_mult == 0 || n_gqa < 1 || hp.n_head % (uint32_t) n_gqa != 0) {
        throw std::runtime_error(llama_v3_format_string("n_head %u, n_mult %u and n_gqa %d do not fit together",
                                                        hp.n_head, hp.n_mult, n_gqa));
    }
    hp.n_head_kv = hp.n_head / (uint32_t) n_gqa;
    // What the forward pass needs of the shapes: whole heads, rotations inside a head, at least
    // one layer and one token. A file that breaks them would load and then stop the process in
    // the first evaluation.
    if (hp.n_embd == 0 || hp.n_embd % hp.n_head != 0) {
        throw std::runtime_error(llama_v3_format_string("n_embd %u is not a multiple of n_head %u", hp.n_embd,
                                                        hp.n_head));
    }
    if (hp.n_rot > hp.n_embd / hp.n_head) {
        throw std::runtime_error(llama_v3_format_string("n_rot %u is larger than the head width %u", hp.n_rot,
                                                        hp.n_embd / hp.n_head));
    }
    if (hp.n_layer == 0) throw std::runtime_error("the model has no layers");
    if (hp.n_vocab == 0) throw std::runtime_error("the model has an empty vocabulary");
    // An n_gqa of 8 may come from the size class or from the caller. This must run before n_ff is
    // computed, since it changes f_ffn_mult, and before the size tables are read by type.
    if (model.type == MODEL3_65B && n_gqa == 8) {
        LLAMA_V3_LOG_WARN("%s: warning: assuming 70B model based on GQA == %d\n", __func__, n_gqa);
        model.type = MODEL3_70B;
        hp.f_ffn_mult = 1.3f;
    }
    hp.rope_freq_base = p.rope_freq_base;
    hp.rope_freq_scale = p.rope_freq_scale;
    // Two thirds of 4 x n_embd, scaled and rounded up to a multiple of n_mult. With n_embd 4096,
    // n_mult 256 and a factor of 1: 10922 becomes 43 x 256 = 11008. With 8192, 4096 and 1.3: 28398
    // becomes 7 x 4096 = 28672. The w1, w2 and w3 shapes below depend on it.
    const uint32_t n_ff =
        ((uint32_t) (hp.f_ffn_mult * (float) ((8 * hp.n_embd) / 3)) + hp.n_mult - 1) / hp.n_mult * hp.n_mult;
    const char * fn = "llama_v3_model_load_internal";
    LLAMA_V3_LOG_INFO("%s: format     = %s\n", fn, llama_v3_file_version_name(model.file_version));
    LLAMA_V3_LOG_INFO("%s: n_vocab    = %u\n", fn, hp.n_vocab);
    LLAMA_V3_LOG_INFO("%s: n_ctx      = %u\n", fn, hp.n_ctx);
    LLAMA_V3_LOG_INFO("%s: n_embd     = %u\n", fn, hp.n_embd);
    LLAMA_V3_LOG_INFO("%s: n_mult     = %u\n", fn, hp.n_mult);
    LLAMA_V3_LOG_INFO("%s: n_head     = %u\n", fn, hp.n_head);
    LLAMA_V3_LOG_INFO("%s: n_head_kv  = %u\n", fn, hp.n_head_kv);
    LLAMA_V3_LOG_INFO("%s: n_layer    = %u\n", fn, hp.n_layer);
    LLAMA_V3_LOG_INFO("%s: n_rot      = %u\n", fn, hp.n_rot);
    LLAMA_V3_LOG_INFO("%s: n_gqa      = %u\n", fn, hp.n_gqa());
    LLAMA_V3_LOG_INFO("%s: rnorm_eps  = %.1e\n", fn, hp.f_rms_norm_eps);
    LLAMA_V3_LOG_INFO("%s: n_ff       = %u\n", fn, n_ff);
    LLAMA_V3_LOG_INFO("%s: freq_base  = %.1f\n", fn, hp.rope_freq_base);
    LLAMA_V3_LOG_INFO("%s: freq_scale = %g\n", fn, hp.rope_freq_scale);
    LLAMA_V3_LOG_INFO("%s: ftype      = %u (%s)\n", fn, (unsigned) hp.ftype, llama_v3_ftype_text(hp.ftype));
    LLAMA_V3_LOG_INFO("%s: model size = %s\n", fn, llama_v3_model_type_name(model.type));
    if (model.file_version < LLAMA_V3_FILE_VERSION_GGJT_V2 && hp.ftype != LLAMA_V3_FTYPE_ALL_F32 &&
        hp.ftype != LLAMA_V3_FTYPE_MOSTLY_F16 && hp.ftype != LLAMA_V3_FTYPE_MOSTLY_Q8_0) {
        printf("\nthis format is no longer supported: its quantization layout was retired; requantize the model");
    }
    if (model.file_version < LLAMA_V3_FILE_VERSION_GGJT_V3 &&
        (hp.ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_0 || hp.ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_1 ||
         hp.ftype == LLAMA_V3_FTYPE_MOSTLY_Q8_0)) {
        printf("\nthis format is no longer supported: its quantization layout changed later; requantize the model");
    }
    // A vocabulary-only model keeps its hyperparameters and vocabulary but has no context, no
    // layers and an empty tensors_by_name.
    if (p.vocab_only) return;

    size_t ctx_size = 0, mmapped_size = 0;
    ml->calc_sizes(&ctx_size, &mmapped_size);
    LLAMA_V3_LOG_INFO("%s: ggml ctx size = %7.2f MB\n", fn, ctx_size / 1024.0 / 1024.0);
    // The context created below lives inside this buffer, so it must not be resized again while
    // the model exists.
    model.buf.resize(ctx_size);
    if (p.use_mlock) {
        model.mlock_buf.init(model.buf.addr);
        model.mlock_buf.grow_to(model.buf.size);
    }
    // With memory mapping the last field tells ggml not to allocate tensor data, so the buffer
    // holds the records and the weights stay in the mapping.
    struct ggml_v3_init_params ip = {model.buf.size, model.buf.addr, ml->use_mmap};
    model.ctx = ggml_v3_init(ip);
    if (!model.ctx) throw std::runtime_error("ggml_v3_init() failed");
    const bool cuda = ggml_v3_cublas_loaded();
    if (cuda) {
        LLAMA_V3_LOG_INFO("%s: using CUDA for GPU acceleration\n", fn);
        ggml_v3_cuda_set_main_device(p.main_gpu);
        ggml_v3_cuda_set_mul_mat_q(p.mul_mat_q);
    }

    const uint32_t n_embd = hp.n_embd, n_vocab = hp.n_vocab, n_layer = hp.n_layer, n_embd_gqa = hp.n_embd_gqa();
    const llama_v3_placement place = llama_v3_place(n_layer, n_gpu_layers, p.low_vram);
    ml->ggml_ctx = model.ctx;
    model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", {n_embd, n_vocab}, GGML_V3_BACKEND_CPU);
    model.norm = ml->get_tensor("norm.weight", {n_embd}, place.norm);
    model.output = ml->get_tensor("output.weight", {n_embd, n_vocab}, place.output);
    model.layers.resize(n_layer);
    for (uint32_t i = 0; i < n_layer; i++) {
        // The one-dimensional norms take the layer backend and the matrices take the split one,
        // because a matrix can be divided between devices.
        const enum ggml_v3_backend_type backend = place.layer_backend(i), split = place.layer_split(i);
        llama_v3_layer & l = model.layers[i];
        const std::string pre = "layers." + std::to_string(i);
        l.attention_norm = ml->get_tensor(pre + ".attention_norm.weight", {n_embd}, backend);
        l.wq = ml->get_tensor(pre + ".attention.wq.weight", {n_embd, n_embd}, split);
        l.wk = ml->get_tensor(pre + ".attention.wk.weight", {n_embd, n_embd_gqa}, split);
        l.wv = ml->get_tensor(pre + ".attention.wv.weight", {n_embd, n_embd_gqa}, split);
        l.wo = ml->get_tensor(pre + ".attention.wo.weight", {n_embd, n_embd}, split);
        l.ffn_norm = ml->get_tensor(pre + ".ffn_norm.weight", {n_embd}, backend);
        l.w1 = ml->get_tensor(pre + ".feed_forward.w1.weight", {n_embd, n_ff}, split);
        l.w2 = ml->get_tensor(pre + ".feed_forward.w2.weight", {n_ff, n_embd}, split);
        l.w3 = ml->get_tensor(pre + ".feed_forward.w3.weight", {n_embd, n_ff}, split);
    }
    ml->done_getting_tensors();

    const size_t vram_weights = llama_v3_vram_weights(model, place);
    // Host memory only: weights placed on the device are subtracted, and the working buffers are
    // scaled by the batch factor.
    const size_t mem_required = ctx_size + mmapped_size - vram_weights +
                                (llama_v3_mem_scratch0(model.type, hp.n_ctx) + llama_v3_mem_scratch1(model.type) +
                                 llama_v3_mem_eval(model.type)) * (size_t) blas_mul;
    // Both caches together take 4 bytes per element pair with f16 and 8 with f32. With n_embd_gqa
    // 4096, n_ctx 2048 and 32 layers, f16 needs 1024 MB.
    const size_t mem_per_state = (p.f16_kv ? 1 : 2) * (size_t) 4 * n_embd_gqa * hp.n_ctx * n_layer;
    LLAMA_V3_LOG_INFO("%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", fn, mem_required / 1024.0 / 1024.0,
                      mem_per_state / 1024.0 / 1024.0);
    llama_v3_report_vram(model, p, cuda, vram_weights);

    // Filled before the data is read, so that if reading throws, the destructor can still find and
    // release the device copies made so far.
    for (const llama_v3_load_tensor & lt : ml->tensors_map.tensors) model.tensors_by_name.emplace_back(lt.name, lt.ggml_tensor);
    if (cuda) ggml_v3_cuda_set_tensor_split(p.tensor_split);
    ml->load_all_data(p.progress_callback, p.progress_callback_user_data, p.use_mlock ? &model.mlock_mmap : nullptr);
    if (p.progress_callback) p.progress_callback(1.0f, p.progress_callback_user_data);
    // The model takes over the mapping because weights may point into it; left with the loader, it
    // would be unmapped when this function returns.
    model.mapping = std::move(ml->mapping);
    model.t_load_us = ggml_v3_time_us() - model.t_start_us;
}

struct llama_v3_context_params llama_v3_context_default_params(void) {
    // The struct starts uninitialised, so a field added to it needs a value here too.
    struct llama_v3_context_params r;
    r.seed = 0xFFFFFFFF;
    r.n_ctx = 512;
    r.n_batch = 512;
    r.n_gqa = 1;
    r.rms_norm_eps = 5e-6f;
    r.n_gpu_layers = 0;
    r.main_gpu = 0;
    r.tensor_split = nullptr;
    r.rope_freq_base = 10000.0f;
    r.rope_freq_scale = 1.0f;
    r.progress_callback = nullptr;
    r.progress_callback_user_data = nullptr;
    r.low_vram = false;
    r.mul_mat_q = false;
    r.f16_kv = true;
    r.logits_all = false;
    r.vocab_only = false;
    r.use_mmap = true;
    r.use_mlock = false;
    r.embedding = false;
    return r;
}

struct llama_v3_model * llama_v3_load_model_from_file(const char * path, struct llama_v3_context_params params) {
    ggml_v3_time_init();
    llama_v3_model * model = new llama_v3_model;
    try {
        llama_v3_model_load_internal(path, *model, params);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error loading model: %s\n", err.what());
        LLAMA_V3_LOG_ERROR("%s: failed to load model\n", __func__);
        // The destructor also copes with a partly loaded model, so each failure that arrives as a
        // standard exception ends in a clean null return.
        delete model;
        return nullptr;
    }
    return model;
}

void llama_v3_free_model(struct llama_v3_model * model) { delete model; }

// Returns the length the full text needs without its terminator, as snprintf does; a result of
// buf_size or more means the text was cut.
int llama_v3_model_type(const struct llama_v3_model * model, char * buf, size_t buf_size) {
    return snprintf(buf, buf_size, "LLaMA %s %s", llama_v3_model_type_name(model->type),
                    llama_v3_ftype_text(model->hparams.ftype));
}
