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

struct Family {
    const char * identified;  // announcement with the first value
    const char * retrying;    // message before each further value
    std::vector<int> attempts;
};

Family family_of(int format) {
    static const char * gptj_id = "\n---\nIdentified as GPT-J model: (ver %d)\nAttempting to Load...\n---\n";
    static const char * gptj_re = "\n---\nRetrying as GPT-J model: (ver %d)\nAttempting to Load...\n---\n";
    static const char * gpt2_id = "\n---\nIdentified as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n";
    static const char * gpt2_re = "\n---\nRetrying as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n";
    static const char * neox_id = "\n---\nIdentified as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n";
    static const char * neox_re = "\n---\nRetrying as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n";
    if (format == FF_GPTJ_100) return {gptj_id, gptj_re, {100, 103, 102, 101}};
    if (format >= 101 && format <= 104) return {gptj_id, gptj_re, {format, 102, 101}};
    if (format >= 200 && format <= 203) return {gpt2_id, gpt2_re, {format, 202, 201}};
    if (format == FF_NEOX_401) return {neox_id, neox_re, {401, 402, 400}};
    if (format == 400 || (format >= 402 && format <= 406)) return {neox_id, neox_re, {format, 404, 400}};
    if (format == FF_MPT_500)
        return {"\n---\nIdentified as MPT model: (ver %d)\nAttempting to Load...\n---\n", nullptr, {format}};
    if (format == FF_RWKV_300 || format == FF_RWKV_301)
        return {"\n---\nIdentified as RWKV model: (ver %d)\nAttempting to Load...\n---\n", nullptr, {format}};
    if (format == FF_GGUF)
        return {"\n---\nIdentified as GGUF model: (ver %d)\nAttempting to Load...\n---\n", nullptr, {format}};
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

    int format = check_file_format(model_path, &file_format_meta);
    if (inputs.forced_format != 0) {
        printf("\nWARNING: FILE FORMAT FORCED TO VER %d\nIf incorrect, loading may fail or crash.\n",
               inputs.forced_format);
        format = inputs.forced_format;
    }
    set_environment(inputs);
    executable_path = text_or_empty(inputs.executable_dir);

    const Family family = family_of(format);
    ModelLoadStatus status = ModelLoadFail;
    for (size_t i = 0; i < family.attempts.size(); ++i) {
        format = family.attempts[i];
        printf(i == 0 ? family.identified : family.retrying, format);
        fflush(stdout);
        status = gpttype_load_model(inputs, FileFormat(format), file_format_meta);
        if (status != ModelLoadRetry) break;
    }
    return status == ModelLoadSuccess;
}

}  // namespace lectern::service
