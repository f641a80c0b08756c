// The two RWKV vocabulary readers.
#include "otherarch/llama-util/rwkv_vocab.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// The stream is a temporary, destroyed at the end of its statement, so the file is flushed and
// closed before the path is returned. Binary mode keeps the bytes as given.
std::string write(const std::string & name, const std::string & bytes) {
    const std::string path = lectern_test::temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

}  // namespace

TEST(RwkvVocab, ByteLevelTextsAreDecoded) {
    // Bytes without a printable form are numbered upwards from U+0100 in byte order. Bytes 0 to 32
    // take U+0100 to U+0120, 127 to 160 take U+0121 to U+0142, and 173 comes next. A printable
    // byte such as 65 stands for itself.
    EXPECT_EQ(special[32], "\xc4\xa0");   // U+0120
    EXPECT_EQ(special[0], "\xc4\x80");    // U+0100
    EXPECT_EQ(special[127], "\xc4\xa1");  // U+0121
    EXPECT_EQ(special[173], "\xc5\x83");  // U+0143
    EXPECT_EQ(special[65], "A");
    // The list is a global shared by these tests, so entries from an earlier one must go first.
    rwkv_vocab.clear();
    testing::internal::CaptureStdout();
    read_rwkv_vocab_file(write("rwkv_vocab.embd", "\xc4\xa0the\nab\n\xc4\x8a\n"));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rwkv_vocab.size(), 4u);  // three lines and the empty one after the last line break
    EXPECT_EQ(rwkv_vocab[0], " the");
    EXPECT_EQ(rwkv_vocab[1], "ab");
    EXPECT_EQ(rwkv_vocab[2], "\n");
    EXPECT_EQ(rwkv_vocab[3], "");
}

TEST(RwkvVocab, WorldFileIsHexadecimalFromIdOne) {
    rwkv_vocab.clear();
    testing::internal::CaptureStdout();
    // Four lines give five entries, as id 0 is filled with a placeholder. Digits are read in
    // pairs: 414 becomes 0x41 and then 0x04.
    read_rwkv_world_vocab_file(write("rwkv_world_vocab.embd", "68690a\n\n414\nzz"));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rwkv_vocab.size(), 5u);
    EXPECT_EQ(rwkv_vocab[0], "<<UNUSED_TOKEN>>");
    EXPECT_EQ(rwkv_vocab[1], "hi\n");
    EXPECT_EQ(rwkv_vocab[2], "");
    EXPECT_EQ(rwkv_vocab[3], std::string("A\x04"));  // a last single digit is taken alone
    EXPECT_EQ(rwkv_vocab[4], std::string(1, '\0'));   // not hexadecimal: no crash, a zero byte
}

TEST(RwkvVocab, MissingFilesLeaveTheListAlone) {
    // One known entry shows that a failed read neither empties the list nor adds to it.
    rwkv_vocab.assign(1, "x");
    testing::internal::CaptureStdout();
    read_rwkv_vocab_file("/nonexistent/rwkv_vocab.embd");
    read_rwkv_world_vocab_file("/nonexistent/rwkv_world_vocab.embd");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unable to open RWKV vocab file"), std::string::npos);
    EXPECT_NE(out.find("Unable to open RWKV world vocab file"), std::string::npos);
    EXPECT_EQ(rwkv_vocab.size(), 1u);
}
