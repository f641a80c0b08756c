// libFuzzer target for the legacy llama runtime's LoRA adapters: every input is applied to the
// small f32 model of fuzz_support_v3.h, loaded without memory mapping; byte 12 of the input (the
// low byte of alpha) picks the base: even none, 1 mod 4 the model file itself, 3 mod 4 its q4_0
// copy. A merge that succeeds changes the weights, so the model is loaded afresh after it.
//
// Built and run by tests/fuzz/build.sh (needs clang); seeds in tests/fuzz/corpus-v3-lora.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support_v3.h"

namespace lectern_fuzz::v3_lora {

int one_input(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path("v3lora");
    quiet_v3_log();
    static llama_v3_model * model = nullptr;
    if (!model) {
        llama_v3_context_params p = v3_target_context_params();
        p.use_mmap = false;
        model = llama_v3_load_model_from_file(v3_target_model_path().c_str(), p);
    }
    if (!model || !write_input(path, data, size)) return 0;
    const int pick = size > 12 ? data[12] % 4 : 0;
    const char * base = pick == 1 ? v3_target_model_path().c_str() : pick == 3 ? v3_target_model_path(true).c_str() : nullptr;
    if (llama_v3_model_apply_lora_from_file(model, path.c_str(), base, 1) == 0) {
        llama_v3_free_model(model);
        model = nullptr;
    }
    return 0;
}

}  // namespace lectern_fuzz::v3_lora

#ifndef LECTERN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    return lectern_fuzz::v3_lora::one_input(data, size);
}
#endif
