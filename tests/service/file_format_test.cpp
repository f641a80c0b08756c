/*
 * Checks that check_file_format recognises a model family from the first words of a file. Small
 * builders lay out each family's header as a list of 32-bit words, write_words stores the list as
 * a file, and the main test compares the detected format with the expected one. Several families
 * share one magic, so the words after it have to decide. A file that cannot be opened counts as
 * unknown and leaves a message on the error stream.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "service/file_format.h"
#include "support/test_paths.h"

namespace {

// Stores each word low byte first whatever the host's byte order, so GGML, 0x67676d6c, becomes the
// bytes 6c 6d 67 67. An empty list still creates a file, of length zero. The stream closes when
// the function returns, before the caller reads the file.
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

// Headers written field by field in each family's own order, so a case is a header a real
// file would carry.
std::vector<uint32_t> llama_header(uint32_t vocab, uint32_t type) {
    // The width stands in the third word and the type in the eighth.
    const uint32_t embd = 4096, mult = 256, heads = 32, layers = 32, rot = 128;
    return {GGML, vocab, embd, mult, heads, layers, rot, type};
}
// Versioned llama containers put the version word between the magic and the hyper-parameters.
std::vector<uint32_t> ggjt_header(uint32_t version) {
    const uint32_t vocab = 32000, embd = 4096, mult = 256, heads = 32, layers = 32, rot = 128, type = 2;
    return {GGJT, version, vocab, embd, mult, heads, layers, rot, type};
}
// The case names below tie the thousands of the type word to the quantisation version: 3 is the
// old form, 1003 is v1 and 2002 is v2.
std::vector<uint32_t> gptj_header(uint32_t type) {
    const uint32_t vocab = 50400, ctx = 2048, embd = 4096, heads = 16, layers = 28, rot = 64;
    return {GGML, vocab, ctx, embd, heads, layers, rot, type};
}
// With no rotary count, the type sits in the seventh word, where a GPT-J header has its rotary
// count.
std::vector<uint32_t> gpt2_header(uint32_t vocab, uint32_t type) {
    const uint32_t ctx = 1024, embd = 768, heads = 12, layers = 12;
    return {GGML, vocab, ctx, embd, heads, layers, type};
}
// One word longer than a GPT-J header: the parallel-residual flag takes the eighth place and
// pushes the type to the ninth.
std::vector<uint32_t> neox_header(uint32_t parallel_residual, uint32_t type) {
    const uint32_t vocab = 50432, ctx = 2048, embd = 2560, heads = 32, layers = 32, rot = 20;
    return {GGML, vocab, ctx, embd, heads, layers, rot, parallel_residual, type};
}
// Older GPT-NeoX files have no parallel-residual word: the type word follows the rotary count.
std::vector<uint32_t> older_neox_header(uint32_t type) {
    // These words have the same order and number as in gptj_header, so only their values can tell
    // the two families apart.
    const uint32_t vocab = 50432, ctx = 2048, embd = 2560, heads = 32, layers = 32, rot = 20;
    return {GGML, vocab, ctx, embd, heads, layers, rot, type};
}
// The width comes directly after the magic and the vocabulary last, so the second word is 7168 or
// 4096 where the other families have a vocabulary size.
std::vector<uint32_t> mpt_header(uint32_t width) {
    const uint32_t max_seq = 2048, heads = 32, layers = 32, vocab = 50432;
    return {GGML, width, max_seq, heads, layers, vocab};
}

}  // namespace

TEST(FileFormat, DetectsEveryFamilyFromItsHeader) {
    const std::string dir = lectern_test::temp_dir();
    // Some rows pin borders and fallbacks. A vocabulary of 49153 is still GPT-2, while 49152 is
    // NeoX. Type 1002 gives FF_NEOX_403 with the parallel flag set and FF_NEOX_404 without it. A
    // GGJT version of 7 is treated as 3, and a file that ends right after the GGML magic comes out
    // as FF_NEOX_406.
    const std::vector<HeaderCase> cases = {
        {"llama unversioned", llama_header(32000, 1), FF_LLAMA_GGML},
        {"mpt 7168", mpt_header(7168), FF_MPT_500},
        {"mpt 4096", mpt_header(4096), FF_MPT_500},
        {"gptj f16", gptj_header(1), FF_GPTJ_100},
        {"gptj q old", gptj_header(3), FF_GPTJ_102},
        {"gptj q v1", gptj_header(1003), FF_GPTJ_103},
        {"gptj q v2", gptj_header(2002), FF_GPTJ_104},
        {"gpt2 f32", gpt2_header(50257, 0), FF_GPT2_200},
        {"gpt2 q v2", gpt2_header(50257, 2002), FF_GPT2_203},
        {"gpt2 q v1", gpt2_header(49153, 1008), FF_GPT2_202},
        {"neox 405 no type word", {GGML, 49152, 4096, 2560, 32, 32}, FF_NEOX_405},
        {"neox parallel q v1", neox_header(1, 1002), FF_NEOX_403},
        {"neox no parallel q v1", neox_header(0, 1002), FF_NEOX_404},
        {"neox parallel q v2", neox_header(1, 2003), FF_NEOX_405},
        {"neox parallel f16", neox_header(1, 1), FF_NEOX_405},
        {"neox no parallel f16", neox_header(0, 1), FF_NEOX_406},
        {"neox no parallel q v2", neox_header(0, 2002), FF_NEOX_406},
        {"neox no parallel t2", neox_header(0, 2), FF_NEOX_401},
        {"neox q v1 bad type", neox_header(0, 1025), FF_NEOX_401},
        {"neox older header", older_neox_header(7), FF_NEOX_401},
        {"neox older header q v1", older_neox_header(1002), FF_NEOX_401},
        {"rwkv 100", {GGMF, 100, 1, 2}, FF_RWKV_300},
        {"rwkv 101", {GGMF, 101, 1, 2}, FF_RWKV_301},
        {"ggmf llama", {GGMF, 1, 32000}, FF_LLAMA_GGMF},
        {"ggjt 1", ggjt_header(1), FF_LLAMA_GGJT_1},
        {"ggjt 2", ggjt_header(2), FF_LLAMA_GGJT_2},
        {"ggjt 3", ggjt_header(3), FF_LLAMA_GGJT_3},
        {"ggjt 7", ggjt_header(7), FF_LLAMA_GGJT_3},
        {"unknown magic", {0x12345678, 1, 2}, FF_UNKNOWN},
        {"truncated ggml", {GGML}, FF_NEOX_406},
        {"empty", {}, FF_UNKNOWN},
    };
    int i = 0;
    for (const auto & c : cases) {
        // The running index gives every case its own file, so no case reads another's header.
        const std::string path = write_words(dir, "case" + std::to_string(i++), c.words);
        // Declared inside the loop so that each case starts from the record's defaults.
        FileFormatExtraMeta meta;
        EXPECT_EQ(check_file_format(path, &meta), c.expected) << c.what;
        EXPECT_EQ(meta.train_context, 2048) << c.what;  // only GGUF files fill the record
    }
}

TEST(FileFormat, MissingFileIsUnknown) {
    testing::internal::CaptureStderr();
    // Passing null for the record is allowed when only the format is wanted.
    EXPECT_EQ(check_file_format("/nonexistent/dir/model.bin", nullptr), FF_UNKNOWN);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("check_file_format: failed to open"), std::string::npos);
}
