// Model-file families and versions, told apart from the first bytes of a file.
#pragma once

#include <cstdint>
#include <string>

enum FileFormat {
    FF_UNKNOWN = 0,
    FF_LLAMA_GGML = 1,
    FF_LLAMA_GGMF = 2,
    FF_LLAMA_GGJT_1 = 3,
    FF_LLAMA_GGJT_2 = 4,
    FF_LLAMA_GGJT_3 = 5,
    FF_GGUF = 6,
    FF_GPTJ_100 = 100,
    FF_GPTJ_101 = 101,
    FF_GPTJ_102 = 102,
    FF_GPTJ_103 = 103,
    FF_GPTJ_104 = 104,
    FF_GPT2_200 = 200,
    FF_GPT2_201 = 201,
    FF_GPT2_202 = 202,
    FF_GPT2_203 = 203,
    FF_RWKV_300 = 300,
    FF_RWKV_301 = 301,
    FF_NEOX_400 = 400,
    FF_NEOX_401 = 401,
    FF_NEOX_402 = 402,
    FF_NEOX_403 = 403,
    FF_NEOX_404 = 404,
    FF_NEOX_405 = 405,
    FF_NEOX_406 = 406,
    FF_MPT_500 = 500,
};

struct FileFormatExtraMeta {
    int32_t train_context = 2048;
    int32_t gguf_version = 0;
    int32_t arch_kind = 0;  // 0 any other architecture, 1 falcon, 2 phi2
    int32_t expert_count = 0;
};
static_assert(sizeof(FileFormatExtraMeta) == 16, "four 32-bit fields");

enum ModelLoadStatus {
    ModelLoadFail = 0,
    ModelLoadSuccess = 1,
    ModelLoadRetry = 2,
};

// Detects the family and version of a model file; for GGUF files also fills the fields of
// meta that the file's metadata holds. Returns FF_UNKNOWN when the file cannot be read.
extern "C++" __attribute__((visibility("default"))) FileFormat check_file_format(const std::string & fname,
                                                                                 FileFormatExtraMeta * meta);
