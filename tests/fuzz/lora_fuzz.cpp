// libFuzzer target for LoRA adapters: every input is applied to the small model of
// fuzz_support.h, loaded without memory mapping; an adapter with an odd alpha names the model file
// as the base as well. A merge that succeeds changes the weights, so the model is loaded afresh
// after it.
//
// Built and run by tests/fuzz/build.sh (needs clang); seeds in tests/fuzz/corpus-lora.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

namespace lectern_fuzz::lora {

int one_input(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path("lora");
    quiet_log();
    static llama_model * model = nullptr;
    if (!model) {
        llama_model_params mp = llama_model_default_params();
        mp.use_mmap = false;
        mp.progress_callback = [](float, void *) { return true; };
        model = llama_load_model_from_file(target_model_path().c_str(), mp);
    }
    if (!model || !write_input(path, data, size)) return 0;
    const char * base = size > 12 && data[12] % 2 ? target_model_path().c_str() : nullptr;
    if (llama_model_apply_lora_from_file(model, path.c_str(), 0.5f, base, 1) == 0) {
        llama_free_model(model);
        model = nullptr;
    }
    return 0;
}

}  // namespace lectern_fuzz::lora

#ifndef LECTERN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    return lectern_fuzz::lora::one_input(data, size);
}
#endif
