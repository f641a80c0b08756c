/*
 * Checks the queries on a model record: metadata text by key and by index, the one-line
 * description, total sizes and tensor lookup by name. The fixture fills the record by hand with
 * three metadata pairs and two small tensors, so no file is loaded. The tensors live in a ggml
 * context that is freed after each test, and the record only points to them. One test goes on to
 * change the record's fields step by step, so its later checks build on the earlier ones.
 */
#include "ggml.h"
#include "llama/llama-model.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {
struct MetaTest : ::testing::Test {
    llama_model model;
    ggml_context * ctx = nullptr;

    void SetUp() override {
        model.arch = LLM_ARCH_LLAMA;
        model.type = MODEL_7B;
        model.ftype = LLAMA_FTYPE_MOSTLY_Q4_0;
        model.gguf_kv = {{"general.architecture", "llama"}, {"general.name", "tiny"}, {"llama.block_count", "2"}};
        // 65536 bytes hold both tensors together with their data, since the last field leaves
        // allocation on.
        ggml_init_params p = {1 << 16, nullptr, false};
        ctx = ggml_init(p);
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
        ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 6);
        ggml_set_name(a, "output.weight");
        ggml_set_name(b, "output_norm.weight");
        model.tensors_by_name = {{"output.weight", a}, {"output_norm.weight", b}};
    }
    void TearDown() override { ggml_free(ctx); }
};
}  // namespace

TEST_F(MetaTest, ValueTextUnderSnprintfContract) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // The return value is the full length of "llama", 5, even though the buffer of 4 takes three
    // characters and the terminator. A caller can compare it with the buffer size to detect a cut.
    EXPECT_EQ(llama_model_meta_val_str(&model, "general.architecture", buf, 4), 5);
    EXPECT_STREQ(buf, "lla");
    char keep = 'k';
    // With size 0 nothing is written, not even a terminator, but the length is still returned.
    EXPECT_EQ(llama_model_meta_val_str(&model, "general.architecture", &keep, 0), 5);
    EXPECT_EQ(keep, 'k');
    char big[64] = "junk";
    // An unknown key gives -1 and empties the buffer, so old contents cannot be mistaken for a
    // value.
    EXPECT_EQ(llama_model_meta_val_str(&model, "tokenizer.ggml.tokens", big, sizeof big), -1);
    EXPECT_STREQ(big, "");
    EXPECT_EQ(llama_model_meta_val_str(&model, "General.name", big, sizeof big), -1);
}

TEST_F(MetaTest, IndexWalkCoversEveryKeyOnceWithItsValue) {
    const int n = llama_model_meta_count(&model);
    ASSERT_EQ(n, 3);
    char key[64], val[64], byname[64];
    // These are the indices just outside the range on both sides, -1 and 3.
    for (int bad : {-1, n}) {
        strcpy(key, "junk");
        EXPECT_EQ(llama_model_meta_key_by_index(&model, bad, key, sizeof key), -1);
        EXPECT_STREQ(key, "");
        EXPECT_EQ(llama_model_meta_val_str_by_index(&model, bad, val, sizeof val), -1);
    }
    std::set<std::string> seen;
    for (int i = 0; i < n; i++) {
        ASSERT_GT(llama_model_meta_key_by_index(&model, i, key, sizeof key), 0);
        ASSERT_GE(llama_model_meta_val_str_by_index(&model, i, val, sizeof val), 0);
        // Looking up the key just read must give the same value as the index, which ties key and
        // value of one index together.
        ASSERT_GE(llama_model_meta_val_str(&model, key, byname, sizeof byname), 0);
        EXPECT_STREQ(val, byname);
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(MetaTest, DescriptionSizesAndTensorLookup) {
    char buf[64];
    EXPECT_EQ(llama_model_desc(&model, buf, sizeof buf), (int) strlen("llama 7B Q4_0"));
    EXPECT_STREQ(buf, "llama 7B Q4_0");
    model.arch = LLM_ARCH_QWEN2;
    model.type = MODEL_0_5B;
    model.ftype = LLAMA_FTYPE_MOSTLY_F16;
    llama_model_desc(&model, buf, sizeof buf);
    EXPECT_STREQ(buf, "qwen2 ?B F16");
    // 1024 is the guessed flag and 2 the code for Q4_0; the flag adds a suffix to the plain name.
    model.ftype = (llama_ftype) (1024 + 2);
    llama_model_desc(&model, buf, sizeof buf);
    EXPECT_STREQ(buf, "qwen2 ?B Q4_0 (guessed)");
    model.arch = LLM_ARCH_UNKNOWN;
    llama_model_desc(&model, buf, sizeof buf);
    EXPECT_STREQ(buf, "unknown ?B Q4_0 (guessed)");

    // The f32 matrix takes 8 * 4 * 4 = 128 bytes and the f16 vector 6 * 2 = 12, so 140 in all for
    // 38 values.
    EXPECT_EQ(llama_model_size(&model), 8u * 4 * 4 + 6 * 2);
    EXPECT_EQ(llama_model_n_params(&model), 8u * 4 + 6);
    EXPECT_EQ(llama_get_model_tensor(&model, "output.weight"), model.tensors_by_name[0].second);
    // The name must match whole and in case; a prefix finds nothing, and a null name is answered
    // with null.
    EXPECT_EQ(llama_get_model_tensor(&model, "Output.weight"), nullptr);
    EXPECT_EQ(llama_get_model_tensor(&model, "output"), nullptr);
    EXPECT_EQ(llama_get_model_tensor(&model, nullptr), nullptr);
}
