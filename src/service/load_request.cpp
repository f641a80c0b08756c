// The load request: detection, device-selection environment, and the retry chain between the
// format values of one family, as the family table gives it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/family_table.h"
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

    const std::vector<FileFormat> attempts = load_attempts(format);
    const char * identified = identified_message(format);
    const char * retrying = retrying_message(format);
    ModelLoadStatus status = ModelLoadFail;
    for (size_t i = 0; i < attempts.size(); ++i) {
        format = attempts[i];
        printf(i == 0 ? identified : retrying, int(format));
        fflush(stdout);
        status = gpttype_load_model(inputs, format, file_format_meta);
        if (status != ModelLoadRetry) break;
    }
    return status == ModelLoadSuccess;
}

}  // namespace lectern::service
