// The load step: settings from the request, context length and RoPE choice, banned strings,
// then the runtime of the file's format, ending with a warm-up evaluation.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "llama.h"
#include "llama/llama-model.h"
#include "llama/llama-vocab.h"
#include "service/generation_state.h"
#include "service/service.h"

namespace lectern::service {

LoadedModel g_loaded;

namespace {

const char * format_family_name(int format) {
    if (format >= 1 && format <= 5) return "older llama (GGML/GGMF/GGJT)";
    if (format >= 100 && format <= 104) return "GPT-J";
    if (format >= 200 && format <= 203) return "GPT-2";
    if (format == 300 || format == 301) return "RWKV";
    if (format >= 400 && format <= 406) return "GPT-NeoX";
    if (format == 500) return "MPT";
    return nullptr;
}

}  // namespace

float automatic_rope_base(int x) {
    if (x <= 2048) return 10000.0f;
    if (x <= 3072) return 26000.0f;
    if (x <= 4096) return 32000.0f;
    if (x <= 6144) return 54000.0f;
    if (x <= 8192) return 82684.0f;
    if (x <= 12288) return 140000.0f;
    if (x <= 16384) return 200000.0f;
    if (x <= 24576) return 320000.0f;
    return 440000.0f;
}

RopeChoice choose_rope(const load_model_inputs & inputs, int format, int n_ctx, const FileFormatExtraMeta & meta) {
    RopeChoice rope;
    if (inputs.rope_scale > 0.0f) {
        rope.custom = true;
        rope.scale = inputs.rope_scale;
        rope.base = inputs.rope_base;
        printf("Using Custom RoPE scaling (scale:%.3f, base:%.1f).\n", rope.scale, rope.base);
        return rope;
    }
    int x = n_ctx;
    if (format == FF_GGUF && meta.train_context > 2048) {
        const int factor = meta.train_context / 2048;
        x = int(float(n_ctx) / float(factor));
    }
    rope.scale = 1.0f;
    rope.base = automatic_rope_base(x);
    printf("Using automatic RoPE scaling. If the model has customized RoPE settings, they will be used directly "
           "instead!\n");
    return rope;
}

void reset_loaded_model() {
    if (g_loaded.ctx) llama_free(g_loaded.ctx);
    if (g_loaded.model) llama_free_model(g_loaded.model);
    g_loaded = LoadedModel();
    reset_generation_state();
    file_format_meta = FileFormatExtraMeta();
    loaded.store(false);
}

namespace {

// Frees what a failed GGUF attempt created, so a failed load leaks nothing.
void discard_gguf(llama_model * model, llama_context * ctx) {
    if (ctx) llama_free(ctx);
    if (model) llama_free_model(model);
}

ModelLoadStatus load_gguf(const load_model_inputs & inputs, const RopeChoice & rope, int n_ctx, int n_batch) {
    gpt_params & params = *g_loaded.params;
    llama_model_params model_params = llama_model_default_params();
    llama_context_params ctx_params = llama_context_default_params();

    ctx_params.n_ctx = uint32_t(n_ctx + (inputs.context_shifting ? 80 : 0));
    ctx_params.seed = uint32_t(-1);
    ctx_params.logits_all = false;
    ctx_params.offload_kqv = !inputs.low_vram_mode;
    ctx_params.mul_mat_q = inputs.use_quantized_matmul;
    ctx_params.n_batch = uint32_t(n_batch);
    ctx_params.n_threads = uint32_t(std::max(1, params.n_threads));
    ctx_params.n_threads_batch = uint32_t(std::max(1, params.n_threads_batch));

    model_params.n_gpu_layers = inputs.gpu_layer_count;
    model_params.main_gpu = std::max(0, inputs.cuda_main_device);
    // Merging an adapter rewrites the weights, which a read-only mapping cannot take.
    model_params.use_mmap = inputs.map_model_file && lora_filename.empty();
    model_params.use_mlock = inputs.lock_model_memory;
    const bool any_split = std::any_of(std::begin(inputs.tensor_split_fractions),
                                       std::end(inputs.tensor_split_fractions), [](float f) { return f != 0.0f; });
    model_params.tensor_split = any_split ? inputs.tensor_split_fractions : nullptr;

    if (ggml_cpu_has_gpublas() && inputs.cuda_main_device > 0) {
        printf("CUBLAS: Set main device to %d\n", inputs.cuda_main_device);
    }
    if (file_format_meta.gguf_version == 1) {
        printf("\nUsing older tokenizer for GGUFv1...");
        use_old_bpe_tokenizer = true;
    }

    llama_model * model = llama_load_model_from_file(params.model.c_str(), model_params);
    if (!model) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", params.model.c_str());
        return ModelLoadFail;
    }

    if (rope.custom) {
        ctx_params.rope_freq_base = rope.base;
        ctx_params.rope_freq_scale = rope.scale;
    } else {
        const llama_hparams & hp = model->hparams;
        if (hp.rope_freq_base_train == 10000.0f && hp.rope_freq_scale_train == 1.0f &&
            hp.rope_scaling_type_train != LLAMA_ROPE_SCALING_YARN) {
            ctx_params.rope_freq_base = rope.base;
            ctx_params.rope_freq_scale = rope.scale;
            printf("Automatic RoPE Scaling: Using (scale:%.3f, base:%.1f).\n", rope.scale, rope.base);
        } else {
            printf("Automatic RoPE Scaling: Using model internal value.\n");
        }
    }

    llama_context * ctx = llama_new_context_with_model(model, ctx_params);
    if (!ctx) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", params.model.c_str());
        discard_gguf(model, nullptr);
        return ModelLoadFail;
    }

    if (!lora_filename.empty()) {
        printf("\nAttempting to apply LORA adapter: %s\n", lora_filename.c_str());
        const char * base = nullptr;
        if (!lora_base.empty()) {
            printf("Using LORA base model: %s\n", lora_base.c_str());
            base = lora_base.c_str();
        }
        if (llama_apply_lora_from_file(ctx, lora_filename.c_str(), 1.0f, base, params.n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
            discard_gguf(model, ctx);
            return ModelLoadFail;
        }
    }

    const int n_vocab = llama_n_vocab(model);

    // Warm-up: at most the batch size of the tokens 1 2 3 4, each kept inside the vocabulary.
    std::vector<llama_token> warm = {1, 2, 3, 4};
    warm.resize(size_t(std::min<int>(4, std::max(1, n_batch))));
    for (auto & t : warm) t = std::min<llama_token>(t, std::max(0, n_vocab - 1));
    llama_kv_cache_clear(ctx);
    if (llama_decode(ctx, llama_batch_get_one(warm.data(), int32_t(warm.size()), 0, 0)) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
        discard_gguf(model, ctx);
        return ModelLoadFail;
    }
    llama_kv_cache_clear(ctx);

    g_loaded.model = model;
    g_loaded.ctx = ctx;
    g_loaded.n_vocab = n_vocab;
    return ModelLoadSuccess;
}

}  // namespace

}  // namespace lectern::service

namespace svc = lectern::service;

ModelLoadStatus gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                                   FileFormatExtraMeta file_format_meta) {
    auto & L = svc::g_loaded;
    ggml_time_init();

    L.params = std::make_unique<gpt_params>();
    gpt_params & params = *L.params;
    L.format = in_file_format;
    params.n_threads = inputs.thread_count;
    params.n_threads_batch = inputs.batch_thread_count;
    L.n_threads = inputs.thread_count;
    L.n_threads_batch = inputs.batch_thread_count;
    L.token_batch_size = in_file_format == FF_GGUF ? 32 : 8;
    params.n_batch = L.token_batch_size;
    params.model = inputs.model_path ? inputs.model_path : "";
    L.model_path = params.model;
    L.smart_context = inputs.smart_context;
    L.context_shifting = inputs.context_shifting;
    L.debug_level = inputs.debug_level;
    L.prompt_batch_size = inputs.prompt_batch_size > 0 ? inputs.prompt_batch_size
                                                       : (in_file_format == FF_GGUF ? 16 : 8);

    int n_ctx = inputs.context_size;
    if (n_ctx > 16384 && in_file_format != FF_GGUF) {
        printf("Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k.\n");
        n_ctx = 16384;
    }
    params.n_ctx = n_ctx;
    L.n_ctx = n_ctx;
    if (n_ctx < 1) {
        fprintf(stderr, "%s: error: context size %d is too small\n", "gpttype_load_model", n_ctx);
        return ModelLoadFail;
    }
    L.rope = svc::choose_rope(inputs, in_file_format, n_ctx, file_format_meta);

    L.banned_strings.clear();
    for (const char * s : inputs.banned_strings) {
        if (s && *s) L.banned_strings.emplace_back(s);
    }
    L.main_device = std::max(0, inputs.cuda_main_device);

    printf("System Info: %s\n", llama_print_system_info());

    if (in_file_format == FF_GGUF) {
        return svc::load_gguf(inputs, L.rope, n_ctx, L.prompt_batch_size);
    }
    if (const char * family = svc::format_family_name(in_file_format)) {
        fprintf(stderr, "%s: error: %s model files (format %d) cannot be loaded by this build\n",
                "gpttype_load_model", family, int(in_file_format));
        return ModelLoadFail;
    }
    printf("\nUnknown Model, cannot load.\n");
    return ModelLoadFail;
}
