#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "service/file_format.h"
#include "support/test_paths.h"

namespace {

std::string write_words(const std::string & dir, const std::string & name, const std::vector<uint32_t> & words) {
    const std::string path = dir + "/" + name;
    std::ofstream f(path, std::ios::binary);
    for (uint32_t w : words) {
        const unsigned char b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
        f.write(reinterpret_cast<const char *>(b), 4);
    }
    return path;
}

constexpr uint32_t GGML = 0x67676d6c, GGMF = 0x67676d66, GGJT = 0x67676a74;

struct HeaderCase {
    const char * what;
    std::vector<uint32_t> words;
    FileFormat expected;
};

}  // namespace

TEST(FileFormat, DetectsEveryFamilyFromItsHeader) {
    const std::string dir = lectern_test::temp_dir();
    const std::vector<HeaderCase> cases = {
        {"llama unversioned", {GGML, 32000, 4096, 256, 32, 32, 32, 1}, FF_LLAMA_GGML},
        {"mpt 7168", {GGML, 7168, 1, 2, 3}, FF_MPT_500},
        {"mpt 4096", {GGML, 4096, 1, 2, 3}, FF_MPT_500},
        {"gptj f16", {GGML, 50400, 2048, 4096, 16, 28, 64, 1}, FF_GPTJ_100},
        {"gptj q old", {GGML, 50400, 2048, 4096, 16, 28, 64, 3}, FF_GPTJ_102},
        {"gptj q v1", {GGML, 50400, 2048, 4096, 16, 28, 64, 1003}, FF_GPTJ_103},
        {"gptj q v2", {GGML, 50400, 2048, 4096, 16, 28, 64, 2002}, FF_GPTJ_104},
        {"gpt2 f32", {GGML, 50257, 1024, 768, 12, 12, 0}, FF_GPT2_200},
        {"gpt2 q v2", {GGML, 50257, 1024, 768, 12, 12, 2002}, FF_GPT2_203},
        {"gpt2 q v1", {GGML, 49153, 1024, 768, 12, 12, 1008}, FF_GPT2_202},
        {"neox 405 no type word", {GGML, 49152, 4096, 2560, 32, 32}, FF_NEOX_405},
        {"neox parallel q v1", {GGML, 50432, 2048, 2560, 32, 32, 1, 1002}, FF_NEOX_403},
        {"neox no parallel f16", {GGML, 50432, 2048, 2560, 32, 32, 0, 1}, FF_NEOX_406},
        {"neox no parallel t2", {GGML, 50432, 2048, 2560, 32, 32, 0, 2}, FF_NEOX_401},
        {"neox older header", {GGML, 50432, 2048, 2560, 32, 32, 7}, FF_NEOX_401},
        {"neox q v2 parallel", {GGML, 50432, 2048, 2560, 32, 32, 1, 2003}, FF_NEOX_405},
        {"neox q v1 bad type", {GGML, 50432, 2048, 2560, 32, 32, 0, 1025}, FF_NEOX_401},
        {"neox q v1 no parallel", {GGML, 50432, 2048, 2560, 32, 32, 0, 1002}, FF_NEOX_404},
        {"rwkv 100", {GGMF, 100, 1, 2}, FF_RWKV_300},
        {"rwkv 101", {GGMF, 101, 1, 2}, FF_RWKV_301},
        {"ggmf llama", {GGMF, 1, 32000}, FF_LLAMA_GGMF},
        {"ggjt 1", {GGJT, 1, 0, 0, 0, 0, 0, 0, 0}, FF_LLAMA_GGJT_1},
        {"ggjt 2", {GGJT, 2, 0, 0, 0, 0, 0, 0, 0}, FF_LLAMA_GGJT_2},
        {"ggjt 3", {GGJT, 3, 0, 0, 0, 0, 0, 0, 0}, FF_LLAMA_GGJT_3},
        {"ggjt 7", {GGJT, 7, 0, 0, 0, 0, 0, 0, 0}, FF_LLAMA_GGJT_3},
        {"unknown magic", {0x12345678, 1, 2}, FF_UNKNOWN},
        {"truncated ggml", {GGML}, FF_NEOX_406},
        {"empty", {}, FF_UNKNOWN},
    };
    int i = 0;
    for (const auto & c : cases) {
        const std::string path = write_words(dir, "case" + std::to_string(i++), c.words);
        FileFormatExtraMeta meta;
        EXPECT_EQ(check_file_format(path, &meta), c.expected) << c.what;
        EXPECT_EQ(meta.train_context, 2048) << c.what;  // only GGUF files fill the record
    }
}

TEST(FileFormat, MissingFileIsUnknown) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_file_format("/nonexistent/dir/model.bin", nullptr), FF_UNKNOWN);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("check_file_format: failed to open"), std::string::npos);
}
