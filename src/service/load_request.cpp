// The load request: detection, device-selection environment, and the retry chain between the
// format values of one family.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/service.h"

namespace lectern::service {

namespace {

std::string text_or_empty(const char * s) { return s ? std::string(s) : std::string(); }

void set_environment(const load_model_inputs & inputs) {
    // setenv copies the value, so no text handed to the environment is ever freed under it.
    setenv("GGML_OPENCL_CONFIGURED", inputs.opencl_selector > 0 ? "1" : "0", 1);
    const int s = inputs.opencl_selector % 100;
    const int platform = s / 10;
    const int device = s % 10;
    platformenv = "GGML_OPENCL_PLATFORM=" + std::to_string(platform);
    deviceenv = "GGML_OPENCL_DEVICE=" + std::to_string(device);
    setenv("GGML_OPENCL_PLATFORM", std::to_string(platform).c_str(), 1);
    setenv("GGML_OPENCL_DEVICE", std::to_string(device).c_str(), 1);
    vulkandeviceenv = "GGML_VULKAN_DEVICE=" + std::to_string(inputs.vulkan_device);
    setenv("GGML_VULKAN_DEVICE", std::to_string(inputs.vulkan_device).c_str(), 1);
}

// How the load request announces a family and which of its format values it tries, in order.
struct Attempts {
    const char * identified;  // announcement with the first value
    const char * retrying;    // message before each further value
    std::vector<FileFormat> formats;
};

Attempts attempts_for(FileFormat format) {
    static const char * gptj_id = "\n---\nIdentified as GPT-J model: (ver %d)\nAttempting to Load...\n---\n";
    static const char * gptj_re = "\n---\nRetrying as GPT-J model: (ver %d)\nAttempting to Load...\n---\n";
    static const char * gpt2_id = "\n---\nIdentified as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n";
    static const char * gpt2_re = "\n---\nRetrying as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n";
    static const char * neox_id = "\n---\nIdentified as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n";
    static const char * neox_re = "\n---\nRetrying as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n";
    switch (family_of(format)) {
        case ModelFamily::gptj:
            if (format == FF_GPTJ_100) return {gptj_id, gptj_re, {FF_GPTJ_100, FF_GPTJ_103, FF_GPTJ_102, FF_GPTJ_101}};
            return {gptj_id, gptj_re, {format, FF_GPTJ_102, FF_GPTJ_101}};
        case ModelFamily::gpt2:
            return {gpt2_id, gpt2_re, {format, FF_GPT2_202, FF_GPT2_201}};
        case ModelFamily::neox:
            if (format == FF_NEOX_401) return {neox_id, neox_re, {FF_NEOX_401, FF_NEOX_402, FF_NEOX_400}};
            return {neox_id, neox_re, {format, FF_NEOX_404, FF_NEOX_400}};
        case ModelFamily::mpt:
            return {"\n---\nIdentified as MPT model: (ver %d)\nAttempting to Load...\n---\n", nullptr, {format}};
        case ModelFamily::rwkv:
            return {"\n---\nIdentified as RWKV model: (ver %d)\nAttempting to Load...\n---\n", nullptr, {format}};
        case ModelFamily::gguf:
            return {"\n---\nIdentified as GGUF model: (ver %d)\nAttempting to Load...\n---\n", nullptr, {format}};
        case ModelFamily::llama_v2:
        case ModelFamily::llama_v3:
        case ModelFamily::unknown:
            break;
    }
    return {"\n---\nUnidentified Model Encountered: (ver %d)\n---\n", nullptr, {format}};
}

}  // namespace

bool load_request(const load_model_inputs & inputs) {
    if (inputs.model_path == nullptr) return false;
    const std::string model_path = inputs.model_path;

    // One process serves one model: whatever an earlier load left is released first.
    reset_loaded_model();

    lora_filename = text_or_empty(inputs.lora_path);
    lora_base = text_or_empty(inputs.lora_base_path);

    FileFormat format = check_file_format(model_path, &file_format_meta);
    if (inputs.forced_format != 0) {
        printf("\nWARNING: FILE FORMAT FORCED TO VER %d\nIf incorrect, loading may fail or crash.\n",
               inputs.forced_format);
        format = FileFormat(inputs.forced_format);
    }
    set_environment(inputs);
    executable_path = text_or_empty(inputs.executable_dir);

    const Attempts attempts = attempts_for(format);
    ModelLoadStatus status = ModelLoadFail;
    for (size_t i = 0; i < attempts.formats.size(); ++i) {
        format = attempts.formats[i];
        printf(i == 0 ? attempts.identified : attempts.retrying, int(format));
        fflush(stdout);
        status = gpttype_load_model(inputs, format, file_format_meta);
        if (status != ModelLoadRetry) break;
    }
    return status == ModelLoadSuccess;
}

}  // namespace lectern::service
