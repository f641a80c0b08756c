// The v3 GGUF container beyond what every generation shares (tests/generations): its writer's bytes
// against the current library's, the writer's failures and the getters' assertions.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ggml/gguf_bytes.h"
#include "ggml_v3.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

// The v3 writer's bytes are the current library's for the same content.
TEST(GgufV3, WriterBytesAreTheCurrentLibrarys) {
    ggml_v3_context * ctx = ggml_v3_init({1 << 20, nullptr, false});
    gguf_v3_context * g = gguf_v3_init_empty();
    gguf_v3_set_val_u8(g, "u8", 200);
    gguf_v3_set_val_f64(g, "f64", -0.125);
    gguf_v3_set_val_str(g, "str", "hello");
    const int32_t ints[3] = {1, -2, 3};
    gguf_v3_set_arr_data(g, "ints", GGUF_V3_TYPE_INT32, ints, 3);
    const char * words[2] = {"ab", "xyz"};
    gguf_v3_set_arr_str(g, "words", words, 2);
    // The row length of 64 suits the quantized types too, as it is a whole number of their blocks
    // of 32.
    const ggml_v3_type types[] = {GGML_V3_TYPE_F32, GGML_V3_TYPE_F16, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q8_0,
                                  GGML_V3_TYPE_I32};
    for (int i = 0; i < 5; ++i) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, types[i], 64, 3);
        ggml_v3_format_name(t, "t%d", i);
        gguf_v3_add_tensor(g, t);
    }
    const std::string path = tmp_path("v3-writer-bytes.gguf");
    gguf_v3_write_to_file(g, path.c_str(), false);

    // The current library reads the v3 file and then serialises its own metadata from what it
    // read, so the comparison covers both the reading and the layout. The tensors' data is never
    // filled in and takes no part in it.
    gguf_context * cur = gguf_init_from_file(path.c_str(), {false, nullptr});
    ASSERT_NE(cur, nullptr);
    // only the metadata: the current reader holds no tensor data without a context
    std::vector<uint8_t> cur_meta(gguf_get_meta_size(cur));
    gguf_get_meta_data(cur, cur_meta.data());
    std::vector<uint8_t> v3_meta(gguf_v3_get_meta_size(g));
    gguf_v3_get_meta_data(g, v3_meta.data());
    EXPECT_EQ(cur_meta, v3_meta);
    gguf_free(cur);
    gguf_v3_free(g);
    ggml_v3_free(ctx);
}

TEST(GgufV3, AFileThatCannotBeCreatedIsReportedAndNothingIsWritten) {
    // The parent directory does not exist, so opening the file fails. The writer has to print a
    // message and return, without aborting or creating the directory.
    gguf_v3_context * g = gguf_v3_init_empty();
    const std::string dir = tmp_path("v3-no-such-dir");
    const std::string p = dir + "/out.gguf";
    testing::internal::CaptureStderr();
    gguf_v3_write_to_file(g, p.c_str(), true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "gguf_v3_write_to_file: failed to open " + p + "\n");
    EXPECT_FALSE(fs::exists(dir));
    gguf_v3_free(g);
}

TEST(GgufV3Death, MisuseStopsWithTheV3Assertion) {
    // In this style each death statement runs in a newly started process that repeats the lines
    // before it. The parent's g is untouched by the crashes and is freed normally at the end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gguf_v3_context * g = gguf_v3_init_empty();
    gguf_v3_set_val_str(g, "s", "x");
    // The pattern is a regular expression: any line number is accepted, and the brackets and
    // parentheses of the asserted conditions are escaped.
    const std::string site = "GGML_V3_ASSERT: otherarch/ggml_v3.c:[0-9]+: ";
    EXPECT_DEATH(gguf_v3_get_val_u8(g, 0), site + "ctx->kv\\[key_id\\].type == GGUF_V3_TYPE_UINT8");
    // The container has a single key, so id 1 is the first one out of range.
    EXPECT_DEATH(gguf_v3_get_key(g, 1), site + "key_id >= 0 && key_id < gguf_v3_get_n_kv\\(ctx\\)");
    EXPECT_DEATH(gguf_v3_get_val_data(g, 0), site + "ctx->kv\\[key_id\\].type != GGUF_V3_TYPE_STRING");
    EXPECT_DEATH(gguf_v3_set_tensor_data(g, "none", nullptr, 0), "false && \"tensor not found\"");
    gguf_v3_free(g);
}

}  // namespace
