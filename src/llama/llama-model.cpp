// Load parameters, size-class and file-type texts of GGUF models.
#include "llama/llama-model.h"

#include "ggml.h"

// Supplies the default load parameters, the display texts for a model's size class and file type,
// and small queries about build limits and platform support. No function here keeps state: each
// answers from its argument or from a compile-time constant. The defaults start from a zeroed
// struct, so a field without its own assignment is still zero, and a caller is expected to take
// this record and change only what it needs.
extern "C" LLAMA_API struct llama_model_params llama_model_default_params(void) {
    struct llama_model_params result = {};
    result.n_gpu_layers = 0;
    result.split_mode = LLAMA_SPLIT_LAYER;
    result.main_gpu = 0;
    result.tensor_split = nullptr;
    result.progress_callback = nullptr;
    result.progress_callback_user_data = nullptr;
    result.kv_overrides = nullptr;
    result.vocab_only = false;
    result.use_mmap = true;
    result.use_mlock = false;
    return result;
}

extern "C" LLAMA_API int32_t llama_max_devices(void) {
    return LLAMA_MAX_DEVICES;
}

// The result points to a string literal, so it stays valid and must not be freed. A class without
// a case of its own, MODEL_UNKNOWN among them, gives "?B".
const char * llama_model_type_name(e_model type) {
    switch (type) {
        case MODEL_1B: return "1B";
        case MODEL_3B: return "3B";
        case MODEL_7B: return "7B";
        case MODEL_8B: return "8B";
        case MODEL_13B: return "13B";
        case MODEL_15B: return "15B";
        case MODEL_30B: return "30B";
        case MODEL_34B: return "34B";
        case MODEL_40B: return "40B";
        case MODEL_65B: return "65B";
        case MODEL_70B: return "70B";
        case MODEL_0_1B: return "0.1B";
        case MODEL_0_4B: return "0.4B";
        case MODEL_0_8B: return "0.8B";
        case MODEL_1_5B: return "1.5B";
        default: return "?B";
    }
}

std::string llama_ftype_name(llama_ftype ftype) {
    // The guessed mark is one flag bit laid over the real type. It is cleared before the recursive
    // call, so the recursion ends after one level: the Q4_0 code with the flag set gives "Q4_0
    // (guessed)". Without this step the combined value would match no case below.
    if (ftype & LLAMA_FTYPE_GUESSED) {
        return llama_ftype_name((enum llama_ftype) (ftype & ~LLAMA_FTYPE_GUESSED)) + " (guessed)";
    }
    switch (ftype) {
        case LLAMA_FTYPE_ALL_F32: return "all F32";
        case LLAMA_FTYPE_MOSTLY_F16: return "F16";
        case LLAMA_FTYPE_MOSTLY_Q4_0: return "Q4_0";
        case LLAMA_FTYPE_MOSTLY_Q4_1: return "Q4_1";
        case LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16: return "Q4_1, some F16";
        case LLAMA_FTYPE_MOSTLY_Q5_0: return "Q5_0";
        case LLAMA_FTYPE_MOSTLY_Q5_1: return "Q5_1";
        case LLAMA_FTYPE_MOSTLY_Q8_0: return "Q8_0";
        case LLAMA_FTYPE_MOSTLY_Q2_K: return "Q2_K - Medium";
        case LLAMA_FTYPE_MOSTLY_Q2_K_S: return "Q2_K - Small";
        case LLAMA_FTYPE_MOSTLY_Q3_K_S: return "Q3_K - Small";
        case LLAMA_FTYPE_MOSTLY_Q3_K_M: return "Q3_K - Medium";
        case LLAMA_FTYPE_MOSTLY_Q3_K_L: return "Q3_K - Large";
        case LLAMA_FTYPE_MOSTLY_Q4_K_S: return "Q4_K - Small";
        case LLAMA_FTYPE_MOSTLY_Q4_K_M: return "Q4_K - Medium";
        case LLAMA_FTYPE_MOSTLY_Q5_K_S: return "Q5_K - Small";
        case LLAMA_FTYPE_MOSTLY_Q5_K_M: return "Q5_K - Medium";
        case LLAMA_FTYPE_MOSTLY_Q6_K: return "Q6_K";
        case LLAMA_FTYPE_MOSTLY_IQ2_XXS: return "IQ2_XSS - 2.0625 bpw";
        case LLAMA_FTYPE_MOSTLY_IQ2_XS: return "IQ2_XS - 2.3125 bpw";
        case LLAMA_FTYPE_MOSTLY_Q3_K_XS: return "Q3_K - Extra small";
        default: return "unknown, may not work";
    }
}

// Hands out a reference into the model, not a copy, so it is valid only while the model lives.
const llama_vocab & llama_model_get_vocab(const struct llama_model * model) {
    return model->vocab;
}

extern "C" LLAMA_API bool llama_mmap_supported(void) {
    return llama_mmap::SUPPORTED;
}

extern "C" LLAMA_API bool llama_mlock_supported(void) {
    return llama_mlock::SUPPORTED;
}
