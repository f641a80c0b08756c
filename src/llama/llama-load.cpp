// Model load entry: loader, hyper-parameters, vocabulary, metadata print, tensor placement and
// data; and the model's destruction.
#include "llama/llama-load.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "llama/llama-arch-tensors.h"
#include "llama/llama-devices.h"
#include "llama/llama-loader.h"
#include "llama/llama-log.h"
#include "llama/llama-model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

// Loads a model from a file and cleans up when that fails. One loader object serves the whole
// load: architecture, hyper-parameters, vocabulary and metadata print come first, then the
// tensors. The tensor step picks a buffer type per layer, makes one ggml context per distinct
// type, has tensor headers created there, then allocates or maps buffers and fills them. The file
// mapping finally moves from the loader to the model, because tensors may point into it.
// Exceptions become status codes in one function, and the public entry point deletes a half-built
// model.
void llm_read_hparams(llama_model_loader & ml, llama_model & model);
void llm_load_vocab(llama_model_loader & ml, llama_model & model);

// ---- layers over devices ----

namespace {

// Entry d is device d's total memory. The free figure is fetched but not used, so the default
// split does not shift with how much memory is occupied at load time.
std::vector<float> device_total_memory(int n_dev) {
    std::vector<float> mem;
    for (int d = 0; d < n_dev; ++d) {
        size_t free = 0, total = 0;
        llama_device_memory(d, &free, &total);
        mem.push_back((float) total);
    }
    return mem;
}

}  // namespace

std::vector<float> llama_layer_split_points(const float * tensor_split, int n_dev, const std::vector<float> & dev_memory) {
    // The max keeps a negative device count from turning into a huge size_t. With no devices the
    // result is empty, and llama_split_device_of then gives 0 for whatever position it gets.
    std::vector<float> splits((size_t) std::max(n_dev, 0), 0.0f);
    if (n_dev < 1) {
        return splits;
    }
    // The null test has to come first, since all_of reads through the pointer. A non-null
    // tensor_split must hold at least n_dev values.
    const bool all_zero = tensor_split == nullptr ||
                    std::all_of(tensor_split, tensor_split + n_dev, [](float x) { return x == 0.0f; });
    for (int i = 0; i < n_dev; ++i) {
        splits[i] = all_zero ? (i < (int) dev_memory.size() ? dev_memory[i] : 0.0f) : tensor_split[i];
    }
    // Running sums divided by the last sum turn weights into upper bounds of relative position.
    // Weights 3 and 1 become 3 and 4, then 0.75 and 1.0, so device 0 covers the positions below
    // 0.75.
    for (int i = 1; i < n_dev; ++i) {
        splits[i] += splits[i - 1];
    }
    const float total = splits[n_dev - 1];
    for (int i = 0; i < n_dev; ++i) {
        splits[i] /= total;
    }
    return splits;
}

// The search wants a point strictly above x, so a position exactly on a split point belongs to the
// next device: with points 0.5 and 1.0, x = 0.5 gives device 1. The points must be in ascending
// order for the binary search to work.
int llama_split_device_of(const std::vector<float> & splits, float x) {
    return (int) (std::upper_bound(splits.begin(), splits.end(), x) - splits.begin());
}

// ---- tensor creation and placement ----

static bool llm_load_tensors(llama_model_loader & ml, llama_model & model, int n_gpu_layers, enum llama_split_mode split_mode,
                             int main_gpu, const float * tensor_split, bool use_mlock,
                             llama_progress_callback progress_callback, void * progress_callback_user_data) {
    model.t_start_us = ggml_time_us();

    auto & hparams = model.hparams;

    model.split_mode = split_mode;
    model.main_gpu = main_gpu;
    model.n_gpu_layers = n_gpu_layers;

    const int64_t n_layer = hparams.n_layer;
    // The last n_gpu_layers layers go to the devices and the earlier ones stay on the host. With
    // 32 layers and n_gpu_layers = 10 the first offloaded layer is 22; a request above 32 is held
    // at 0.
    const int64_t i_gpu_start = std::max((int64_t) hparams.n_layer - n_gpu_layers, (int64_t) 0);

    struct ggml_backend_buffer_type * host = llama_host_buffer_type();

    // The input tensors stay in host memory whatever the split mode or the number of offloaded
    // layers.
    model.buft_input = llama_model::layer_buft(host);
    model.buft_layer.resize(n_layer);
    // A negative n_gpu_layers puts i_gpu_start past n_layer, so the min is what keeps this loop
    // inside buft_layer.
    for (int64_t i = 0; i < std::min(i_gpu_start, n_layer); ++i) {
        model.buft_layer[i] = llama_model::layer_buft(host);
    }

    if (split_mode == LLAMA_SPLIT_LAYER) {
        const int n_dev = llama_device_count();
        const std::vector<float> splits = llama_layer_split_points(tensor_split, n_dev, device_total_memory(n_dev));
        // The output counts as one more layer after the repeating ones, hence the limit of n_layer
        // + 1. The clamp keeps a large request from squeezing all positions towards 0, which would
        // crowd the layers onto the first devices.
        const int act_gpu_layers = (int) std::min((int64_t) n_gpu_layers, n_layer + 1);
        for (int64_t i = i_gpu_start; i < n_layer; ++i) {
            // With 32 layers, 33 offloaded and points 0.5 and 1.0, layer 16 sits at 16/33 = 0.48
            // on device 0 and layer 17 at 17/33 = 0.52 on device 1.
            const int layer_gpu = llama_split_device_of(splits, float(i - i_gpu_start) / act_gpu_layers);
            model.buft_layer[i] = llama_model::layer_buft(llama_device_buffer_type(layer_gpu));
        }
        // The output is offloaded only when the request exceeds the number of repeating layers: a
        // 32-layer model needs n_gpu_layers of at least 33. It then takes the last position, 32/33
        // in that case, so it follows the final layers.
        if (n_gpu_layers > n_layer) {
            const int layer_gpu = llama_split_device_of(splits, float(act_gpu_layers - 1) / act_gpu_layers);
            model.buft_output = llama_model::layer_buft(llama_device_buffer_type(layer_gpu));
        } else {
            model.buft_output = llama_model::layer_buft(host);
        }
    } else {
        // In row mode the split type, spread over devices by tensor_split, is paired with the main
        // device's own type. In the remaining mode both halves of the pair are the main device,
        // and tensor_split plays no part.
        struct ggml_backend_buffer_type * split_buft =
            split_mode == LLAMA_SPLIT_ROW ? llama_split_buffer_type(main_gpu, tensor_split) : llama_device_buffer_type(main_gpu);
        for (int64_t i = i_gpu_start; i < n_layer; ++i) {
            model.buft_layer[i] = llama_model::layer_buft(split_buft, llama_device_buffer_type(main_gpu));
        }
        if (n_gpu_layers > n_layer) {
            model.buft_output = llama_model::layer_buft(split_buft, llama_device_buffer_type(main_gpu));
        } else {
            model.buft_output = llama_model::layer_buft(host);
        }
    }

    // Only the keys of this map are used later. Both halves of every pair must be entered here,
    // because the ctx_map.at calls below throw for a buffer type that has no context.
    std::map<struct ggml_backend_buffer_type *, int> buft_layer_count;
    buft_layer_count[model.buft_input.buft]++;
    buft_layer_count[model.buft_input.buft_matrix]++;
    buft_layer_count[model.buft_output.buft]++;
    buft_layer_count[model.buft_output.buft_matrix]++;
    for (int64_t i = 0; i < n_layer; ++i) {
        buft_layer_count[model.buft_layer[i].buft]++;
        buft_layer_count[model.buft_layer[i].buft_matrix]++;
    }

    // One header per file tensor, plus one: a file tensor may be created twice (an output
    // projection shared with the token embedding).
    const size_t ctx_size = ggml_tensor_overhead() * ((size_t) ml.n_tensors + 1);
    std::map<struct ggml_backend_buffer_type *, struct ggml_context *> ctx_map;
    for (auto & it : buft_layer_count) {
        // With no_alloc set, a context holds only tensor headers; the data get their place later
        // from a backend buffer. Each context has room for all the headers, since the spread over
        // contexts is not known yet.
        struct ggml_init_params params = {
            /*.mem_size   =*/ctx_size,
            /*.mem_buffer =*/NULL,
            /*.no_alloc   =*/true,
        };
        struct ggml_context * ctx = ggml_init(params);
        if (!ctx) {
            throw std::runtime_error("failed to create context");
        }
        ctx_map[it.first] = ctx;
        // The model takes the context at once, so its destructor frees it if a later step throws.
        model.ctxs.push_back(ctx);
    }
    llama_log_info("%s: ggml ctx size = %7.2f MiB\n", "llm_load_tensors", model.ctxs.size() * ctx_size / 1024.0 / 1024.0);

    LLAMA_ASSERT_AT(3832, hparams.n_embd_v_gqa() == hparams.n_embd_k_gqa());

    {
        struct ggml_context * ctx_input = ctx_map.at(model.buft_input.buft);
        struct ggml_context * ctx_output = ctx_map.at(model.buft_output.buft);
        struct ggml_context * ctx_output_split = ctx_map.at(model.buft_output.buft_matrix);
        std::vector<struct ggml_context *> ctx_layer;
        std::vector<struct ggml_context *> ctx_split;
        for (int64_t i = 0; i < n_layer; ++i) {
            ctx_layer.push_back(ctx_map.at(model.buft_layer[i].buft));
            ctx_split.push_back(ctx_map.at(model.buft_layer[i].buft_matrix));
        }
        model.layers.resize(n_layer);
        llm_create_arch_tensors(ml, model, ctx_input, ctx_output, ctx_output_split, ctx_layer, ctx_split);
    }

    // create_tensor adds one to n_created for each tensor it makes. A file tensor that the
    // architecture's code did not ask for therefore shows up as a count that does not match, and
    // the load stops before data are read.
    if (ml.n_created != ml.n_tensors) {
        throw std::runtime_error(llama_format_to_string("%s: wrong number of tensors; expected %d, got %d",
                                                        "done_getting_tensors", ml.n_tensors, ml.n_created));
    }

    // This has to run before the buffers are made, which need the mapping's address, and before
    // load_all_data, which needs the byte total. The lock object lives in the model so that it
    // outlasts the loader.
    ml.init_mapping(true, use_mlock ? &model.mlock_mmap : nullptr);

    std::vector<std::pair<struct ggml_context *, struct ggml_backend_buffer *>> ctx_bufs;
    for (auto & it : ctx_map) {
        struct ggml_backend_buffer_type * buft = it.first;
        struct ggml_context * ctx = it.second;
        struct ggml_backend_buffer * buf = nullptr;

        if (ml.use_mmap && buft == llama_host_buffer_type()) {
            // Host tensors stay in the mapped file: one buffer wraps the file window they occupy.
            size_t first = ml.mapping ? ml.mapping->size : 0;
            size_t last = 0;
            bool any = false;
            // Tensors at offsets 4096 (1000 bytes) and 8192 (500 bytes) give first = 4096 and last
            // = 8692, so the buffer covers 4596 bytes, including any gap between them.
            for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
                const size_t offs = ml.file_offset(ggml_get_name(t));
                first = std::min(first, offs);
                last = std::max(last, offs + ggml_nbytes(t));
                any = true;
            }
            LLAMA_ASSERT_AT(3889, ml.mapping);
            if (any) {
                buf = ggml_backend_cpu_buffer_from_ptr((char *) ml.mapping->addr + first, last - first);
            }
        } else {
            // This call also gives every tensor in the context its data address, so load_all_data
            // copies into those tensors and does not point them into the mapping.
            buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
            if (buf != nullptr && use_mlock && ggml_backend_buffer_is_host(buf)) {
                // Memory locking applies only to buffers the CPU can address. The lock object is
                // stored in the model and covers the whole buffer, from its base to its full size.
                model.mlock_bufs.emplace_back(new llama_mlock);
                auto & mlock_buf = model.mlock_bufs.back();
                mlock_buf->init(ggml_backend_buffer_get_base(buf));
                mlock_buf->grow_to(ggml_backend_buffer_get_size(buf));
            }
        }
        if (buf == nullptr) {
            throw std::runtime_error("failed to allocate buffer");
        }
        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        // From here the model owns the buffer and its destructor frees it. ctx_bufs keeps the
        // pairing with the context, which the data load below needs.
        model.bufs.push_back(buf);
        ctx_bufs.emplace_back(ctx, buf);
    }

    {
        const int n_gpu = (int) std::min((int64_t) n_gpu_layers, n_layer);
        llama_log_info("%s: offloading %d repeating layers to GPU\n", "llm_load_tensors", n_gpu);
        if (n_gpu_layers > n_layer) {
            llama_log_info("%s: offloading non-repeating layers to GPU\n", "llm_load_tensors");
        }
        // The extra one is the output layer. A request of 999 on a 32-layer model is printed as
        // 33/33.
        const int max_backend_supported_layers = (int) n_layer + 1;
        const int max_offloadable_layers = (int) n_layer + 1;
        llama_log_info("%s: offloaded %d/%d layers to GPU\n", "llm_load_tensors",
                       std::min(n_gpu_layers, max_offloadable_layers), max_backend_supported_layers);
        for (struct ggml_backend_buffer * buf : model.bufs) {
            llama_log_info("%s: %10s buffer size = %8.2f MiB\n", "llm_load_tensors", ggml_backend_buffer_name(buf),
                           ggml_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        }
    }

    for (struct ggml_context * ctx : model.ctxs) {
        for (struct ggml_tensor * cur = ggml_get_first_tensor(ctx); cur != NULL; cur = ggml_get_next_tensor(ctx, cur)) {
            // The context owns the tensor and this list holds a plain pointer. Two tensors made
            // from the same file tensor appear as two entries with one name.
            model.tensors_by_name.emplace_back(ggml_get_name(cur), cur);
        }
    }

    for (auto & it : ctx_bufs) {
        struct ggml_context * ctx = it.first;
        struct ggml_backend_buffer * buf = it.second;
        // Progress runs on across these calls, as the loader keeps the running byte count. A false
        // result comes from the progress callback and means the caller wants to cancel.
        if (!ml.load_all_data(ctx, progress_callback, progress_callback_user_data, buf,
                              use_mlock ? &model.mlock_mmap : nullptr)) {
            return false;
        }
    }

    // Host tensors point straight into the mapping, and the loader is destroyed when
    // llama_model_load returns. Without this move their data would vanish with it.
    model.mapping = std::move(ml.mapping);
    model.t_load_us = ggml_time_us() - model.t_start_us;
    return true;
}

// ---- metadata print ----

void llm_load_print_meta(llama_model_loader & ml, llama_model & model) {
    const auto & hparams = model.hparams;
    const auto & vocab = model.vocab;
    const char * fn = "llm_load_print_meta";
    // The lookup may find nothing, so the iterator is compared with end() before its name is
    // printed; an unlisted type prints as empty text.
    const auto rope_scaling_type = llama_rope_scaling_names.find(hparams.rope_scaling_type_train);

    llama_log_info("%s: format           = %s\n", fn, llama_file_version_name(ml.fver));
    llama_log_info("%s: arch             = %s\n", fn, llama_arch_name(model.arch));
    llama_log_info("%s: vocab type       = %s\n", fn, vocab.type == LLAMA_VOCAB_TYPE_SPM ? "SPM" : "BPE");
    llama_log_info("%s: n_vocab          = %u\n", fn, hparams.n_vocab);
    llama_log_info("%s: n_merges         = %u\n", fn, (unsigned) vocab.merge_ranks.size());
    llama_log_info("%s: n_ctx_train      = %u\n", fn, hparams.n_ctx_train);
    llama_log_info("%s: n_embd           = %u\n", fn, hparams.n_embd);
    llama_log_info("%s: n_head           = %u\n", fn, hparams.n_head);
    llama_log_info("%s: n_head_kv        = %u\n", fn, hparams.n_head_kv);
    llama_log_info("%s: n_layer          = %u\n", fn, hparams.n_layer);
    llama_log_info("%s: n_rot            = %u\n", fn, hparams.n_rot);
    llama_log_info("%s: n_embd_head_k    = %u\n", fn, hparams.n_embd_head_k);
    llama_log_info("%s: n_embd_head_v    = %u\n", fn, hparams.n_embd_head_v);
    llama_log_info("%s: n_gqa            = %u\n", fn, hparams.n_gqa());
    llama_log_info("%s: n_embd_k_gqa     = %u\n", fn, hparams.n_embd_k_gqa());
    llama_log_info("%s: n_embd_v_gqa     = %u\n", fn, hparams.n_embd_v_gqa());
    llama_log_info("%s: f_norm_eps       = %.1e\n", fn, hparams.f_norm_eps);
    llama_log_info("%s: f_norm_rms_eps   = %.1e\n", fn, hparams.f_norm_rms_eps);
    llama_log_info("%s: f_clamp_kqv      = %.1e\n", fn, hparams.f_clamp_kqv);
    llama_log_info("%s: f_max_alibi_bias = %.1e\n", fn, hparams.f_max_alibi_bias);
    llama_log_info("%s: n_ff             = %u\n", fn, hparams.n_ff);
    llama_log_info("%s: n_expert         = %u\n", fn, hparams.n_expert);
    llama_log_info("%s: n_expert_used    = %u\n", fn, hparams.n_expert_used);
    llama_log_info("%s: rope scaling     = %s\n", fn,
                   rope_scaling_type == llama_rope_scaling_names.end() ? "" : rope_scaling_type->second.c_str());
    llama_log_info("%s: freq_base_train  = %.1f\n", fn, hparams.rope_freq_base_train);
    llama_log_info("%s: freq_scale_train = %g\n", fn, hparams.rope_freq_scale_train);
    llama_log_info("%s: n_yarn_orig_ctx  = %u\n", fn, hparams.n_yarn_orig_ctx);
    llama_log_info("%s: rope_finetuned   = %s\n", fn, hparams.rope_finetuned ? "yes" : "unknown");
    llama_log_info("%s: model type       = %s\n", fn, llama_model_type_name(model.type));
    llama_log_info("%s: model ftype      = %s\n", fn, llama_ftype_name(model.ftype).c_str());
    // The count is scaled to a decimal unit, so 7240000000 elements print as 7.24 B, while the
    // byte size below uses powers of 1024.
    const double e = (double) ml.n_elements;
    if (e >= 1e12) {
        llama_log_info("%s: model params     = %.2f T\n", fn, e * 1e-12);
    } else if (e >= 1e9) {
        llama_log_info("%s: model params     = %.2f B\n", fn, e * 1e-9);
    } else if (e >= 1e6) {
        llama_log_info("%s: model params     = %.2f M\n", fn, e * 1e-6);
    } else {
        llama_log_info("%s: model params     = %.2f K\n", fn, e * 1e-3);
    }
    const double b = (double) ml.n_bytes;
    // Sizes below 1 GiB print in MiB. BPW is bits per element averaged over all tensors:
    // 4000000000 bytes for 8000000000 elements give 4.00.
    if (ml.n_bytes < (uint64_t) 1 << 30) {
        llama_log_info("%s: model size       = %.2f MiB (%.2f BPW) \n", fn, b / 1024.0 / 1024.0, b * 8.0 / e);
    } else {
        llama_log_info("%s: model size       = %.2f GiB (%.2f BPW) \n", fn, b / 1024.0 / 1024.0 / 1024.0, b * 8.0 / e);
    }
    llama_log_info("%s: general.name     = %s\n", fn, model.name.c_str());

    // Only ids inside the vocabulary name a token whose text can be shown.
    const int64_t n = (int64_t) vocab.id_to_token.size();
    // Every format takes the function name, the id and the token text in that order, because the
    // loop passes the same three arguments to each.
    const std::pair<const char *, int32_t> specials[] = {
        {"%s: BOS token        = %d '%s'\n", vocab.bos_id}, {"%s: EOS token        = %d '%s'\n", vocab.eos_id},
        {"%s: UNK token        = %d '%s'\n", vocab.unk_id}, {"%s: SEP token        = %d '%s'\n", vocab.sep_id},
        {"%s: PAD token        = %d '%s'\n", vocab.pad_id}, {"%s: LF token         = %d '%s'\n", vocab.linefeed_id},
    };
    for (const auto & [format, id] : specials) {
        if (id != -1 && id >= 0 && id < n) {
            llama_log_info(format, fn, id, vocab.id_to_token[id].text.c_str());
        }
    }
}

// ---- entry points ----

static bool llama_default_progress(float progress, void * ctx) {
    unsigned * cur_percentage_p = (unsigned *) ctx;
    // The cast drops the fraction, so 0.379 counts as 37. A dot is printed only when the number
    // passes the stored one, and a jump from 10 to 15 prints a single dot. The line end comes
    // once, since 100 cannot be passed again.
    const unsigned percentage = (unsigned) (100 * progress);
    if (percentage > *cur_percentage_p) {
        *cur_percentage_p = percentage;
        llama_log_info(".");
        if (percentage >= 100) {
            llama_log_info("\n");
        }
    }
    return true;
}

bool llama_default_progress_callback(float progress, void * ctx) {
    return llama_default_progress(progress, ctx);
}

// 0 on success, -1 on error, -2 on cancellation.
static int llama_model_load(const std::string & fname, llama_model & model, const llama_model_params & params) {
    try {
        // The loader lives only inside this try block, so its metadata and file handle are gone on
        // return. What the model needs afterwards must have been copied or moved out.
        llama_model_loader ml(fname, params.use_mmap, params.kv_overrides);

        model.hparams.vocab_only = params.vocab_only;

        // An unknown architecture throws here, before hyper-parameters or tensors are read.
        llm_load_arch(ml, model);
        llm_read_hparams(ml, model);
        llm_load_vocab(ml, model);
        llm_load_print_meta(ml, model);

        // This check also covers vocab-only loads, as it stands before their early return. A
        // mismatch ends as status -1.
        if (model.hparams.n_vocab != model.vocab.id_to_token.size()) {
            throw std::runtime_error("vocab size mismatch");
        }

        if (params.vocab_only) {
            llama_log_info("%s: vocab only - skipping tensors\n", "llama_model_load");
            return 0;
        }

        if (!llm_load_tensors(ml, model, params.n_gpu_layers, params.split_mode, params.main_gpu, params.tensor_split,
                              params.use_mlock, params.progress_callback, params.progress_callback_user_data)) {
            return -2;
        }
    } catch (const std::exception & err) {
        // Exceptions derived from std::exception stop here as a log line and a status, so they do
        // not cross the C interface of the caller.
        llama_log_error("%s: error loading model: %s\n", "llama_model_load", err.what());
        return -1;
    }
    return 0;
}

extern "C" LLAMA_API struct llama_model * llama_load_model_from_file(const char * path_model,
                                                                     struct llama_model_params params) {
    // ggml's clock must be set up before llm_load_tensors takes its start time with ggml_time_us.
    ggml_time_init();

    llama_model * model = new llama_model;

    unsigned cur_percentage = 0;
    if (params.progress_callback == NULL) {
        // params is a by-value copy, so the caller's struct is left alone. The counter is a local
        // variable, which is enough because the load finishes before this function returns.
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback = llama_default_progress;
    }

    const int status = path_model ? llama_model_load(path_model, *model, params) : -1;
    if (status < 0) {
        if (status == -1) {
            llama_log_error("%s: failed to load model\n", "llama_load_model_from_file");
        } else if (status == -2) {
            llama_log_info("%s: cancelled model load\n", "llama_load_model_from_file");
        }
        // The destructor frees the contexts and buffers recorded so far, so a failed or cancelled
        // load at any stage is undone by this one delete.
        delete model;
        return nullptr;
    }
    return model;
}

// Ends the ownership that llama_load_model_from_file handed out. A null model is allowed, since
// delete does nothing with it.
extern "C" LLAMA_API void llama_free_model(struct llama_model * model) {
    delete model;
}

extern "C" LLAMA_API void llama_backend_init(bool numa) {
    ggml_time_init();
    {
        // The context itself is not needed: the first ggml_init in a process fills ggml's global
        // tables, such as those for f16 conversion, and that is the purpose of this pair of calls.
        struct ggml_init_params params = {0, NULL, false};
        struct ggml_context * ctx = ggml_init(params);
        ggml_free(ctx);
    }
    if (numa) {
        ggml_numa_init();
    }
}

// Releases the global tables that ggml's quantization code builds on demand; models are freed
// separately with llama_free_model.
extern "C" LLAMA_API void llama_backend_free(void) {
    ggml_quantize_free();
}

extern "C" LLAMA_API int64_t llama_time_us(void) {
    return ggml_time_us();
}

// The buffers are freed in this body while the mapping member still exists, since members are
// destroyed after the body ends. Buffers that wrap mapped file memory thus never outlive it.
llama_model::~llama_model() {
    for (struct ggml_context * ctx : ctxs) {
        ggml_free(ctx);
    }
    for (struct ggml_backend_buffer * buf : bufs) {
        ggml_backend_buffer_free(buf);
    }
}
