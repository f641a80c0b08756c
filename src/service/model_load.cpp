// The load step: settings from the request, context length and RoPE choice, banned strings,
// then the load of the file's family runtime, which ends with a warm-up evaluation.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "ggml_v2.h"
#include "ggml_v3-cuda.h"
#include "ggml_v3.h"
#include "llama.h"
#include "service/family_table.h"
#include "service/generation_state.h"
#include "service/model_runtime.h"
#include "service/service.h"

namespace lectern::service {

LoadedModel g_loaded;

// The most threads a load may ask for. The worker pool starts every thread it is asked for and
// cannot go on without one, so a count the system cannot give is refused here rather than
// failing in the first evaluation; counts below 1 keep meaning one thread.
constexpr int max_thread_count = 512;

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
    if (load_settings_of(FileFormat(format)).rope_from_training_length && meta.train_context > 2048) {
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
    if (g_loaded.runtime.release) g_loaded.runtime.release();
    g_loaded = LoadedModel();
    reset_generation_state();
    file_format_meta = FileFormatExtraMeta();
    loaded.store(false);
}

}  // namespace lectern::service

namespace svc = lectern::service;

ModelLoadStatus gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                                   FileFormatExtraMeta file_format_meta) {
    auto & L = svc::g_loaded;
    ggml_time_init();
    const svc::FamilyRow * family = svc::family_row(in_file_format);
    const svc::LoadSettings settings = svc::load_settings_of(in_file_format);
    const std::optional<svc::ModelRuntime> runtime = svc::runtime_for(in_file_format);

    L.params = std::make_unique<gpt_params>();
    gpt_params & params = *L.params;
    L.format = in_file_format;
    L.family = family;
    params.n_threads = inputs.thread_count;
    params.n_threads_batch = inputs.batch_thread_count;
    L.n_threads = inputs.thread_count;
    L.n_threads_batch = inputs.batch_thread_count;
    L.token_batch_size = settings.token_batch_size;
    params.n_batch = L.token_batch_size;
    params.model = inputs.model_path ? inputs.model_path : "";
    L.model_path = params.model;
    L.smart_context = inputs.smart_context;
    L.context_shifting = inputs.context_shifting;
    L.debug_level = inputs.debug_level;
    L.prompt_batch_size = inputs.prompt_batch_size > 0 ? inputs.prompt_batch_size : settings.default_prompt_batch_size;

    int n_ctx = inputs.context_size;
    if (n_ctx > 16384 && !settings.unlimited_context) {
        printf("Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k.\n");
        n_ctx = 16384;
    }
    params.n_ctx = n_ctx;
    L.n_ctx = n_ctx;
    if (n_ctx < 1) {
        fprintf(stderr, "%s: error: context size %d is too small\n", "gpttype_load_model", n_ctx);
        return ModelLoadFail;
    }
    for (const int count : {inputs.thread_count, inputs.batch_thread_count}) {
        if (count > svc::max_thread_count) {
            fprintf(stderr, "%s: error: thread count %d exceeds the limit of %d\n", "gpttype_load_model", count,
                    svc::max_thread_count);
            return ModelLoadFail;
        }
    }
    L.rope = svc::choose_rope(inputs, in_file_format, n_ctx, file_format_meta);

    L.banned_strings.clear();
    for (const char * s : inputs.banned_strings) {
        if (s && *s) L.banned_strings.emplace_back(s);
    }
    L.main_device = std::max(0, inputs.cuda_main_device);

    printf("System Info: %s\n", llama_print_system_info());
    // The older families' device code lives in the v3 library, which picks its main device here.
    if (settings.v3_device && inputs.cuda_main_device > 0 && ggml_v3_cpu_has_gpublas()) {
        printf("CUBLAS v3: Set main device to %d\n", inputs.cuda_main_device);
        ggml_v3_cuda_set_main_device(inputs.cuda_main_device);
    }
    // The second library's block layout is the one of the format loaded; every other load leaves it off.
    SetQuantsUnshuffled(runtime.has_value() && settings.unshuffled.has(in_file_format));

    if (runtime) {
        const ModelLoadStatus status = runtime->load(inputs, L.rope, n_ctx, L.prompt_batch_size);
        if (status == ModelLoadSuccess) L.runtime = *runtime;
        return status;
    }
    if (family) {
        fprintf(stderr, "%s: error: %s model files (format %d) cannot be loaded by this build\n",
                "gpttype_load_model", family->name, int(in_file_format));
        return ModelLoadFail;
    }
    printf("\nUnknown Model, cannot load.\n");
    return ModelLoadFail;
}
