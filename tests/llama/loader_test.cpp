// The model loader: metadata reads and overrides, file checks, tensor creation and data.
#include "llama/llama-loader.h"
#include "llama/llama-model.h"
#include "load_test_util.h"

#include "ggml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

using namespace lectern_fixture;
using namespace lectern_test;

namespace {

struct LoaderTest : ::testing::Test {
    std::string dir = temp_dir();
    // Capturing starts when the fixture is built, before the test body, so tests clear the lines
    // first when only later messages matter.
    log_capture cap;

    std::string write(const GGUFBuilder & b, const std::string & name, uint32_t version = 3) {
        std::string path = dir + "/" + name;
        // An EXPECT is used because an ASSERT returns without a value and cannot stand in a
        // function that returns a string.
        EXPECT_TRUE(b.write(path, version));
        return path;
    }
    // Loads a file that must be refused and returns the text behind the loader's error prefix. The
    // line's closing newline stays in the result, so expected texts end in one. If no line has the
    // prefix, a fixed marker comes back and the caller's comparison fails with a readable text.
    std::string error_of(const std::string & path, bool use_mmap = true, const llama_model_kv_override * ov = nullptr) {
        cap.log.lines.clear();
        llama_model * m = load(path, use_mmap, false, ov);
        EXPECT_EQ(m, nullptr) << path;
        // The expectation above does not stop the function, so a model that loaded after all is
        // released here.
        llama_free_model(m);
        for (const auto & l : cap.log.lines) {
            const std::string prefix = "llama_model_load: error loading model: ";
            // Searching backwards from position 0 can match only at the start of the line, so a
            // prefix further inside does not count.
            if (l.second.rfind(prefix, 0) == 0) return l.second.substr(prefix.size());
        }
        return "<no error line>";
    }
};

}  // namespace

TEST_F(LoaderTest, ReportsTheFileVersion) {
    for (uint32_t v : {1u, 2u, 3u}) {
        model_spec s;
        s.gguf_version = v;
        std::string path = write_model(s, dir);
        // Without the clear, the version line of an earlier round would still be in the log when
        // this round is checked.
        cap.log.lines.clear();
        llama_model_loader ml(path, true, nullptr);
        EXPECT_EQ(ml.fver, v);
        EXPECT_EQ(ml.get_arch(), LLM_ARCH_LLAMA);
        EXPECT_EQ(ml.n_tensors, (int) model_tensor_names(s).size());
        const std::string want = "(version " + std::string(llama_file_version_name(v)) + ")\n";
        EXPECT_TRUE(cap.log.has(want)) << cap.log.all();
    }
    EXPECT_STREQ(llama_file_version_name(1), "GGUF V1 (support until nov 2023)");
    EXPECT_STREQ(llama_file_version_name(4), "unknown");
}

TEST_F(LoaderTest, TypedReadsAndOverrides) {
    std::string path = write_model(model_spec{}, dir);
    // The empty last entry ends the list. Each override exercises one rule: a type mismatch, a key
    // the file lacks, and a key given twice.
    const llama_model_kv_override ov[] = {
        kv_int("llama.attention.layer_norm_rms_epsilon", 3),  // wrong tag for a float read
        kv_int("llama.expert_count", 4294967297LL),            // absent key, low 32 bits taken
        kv_int("llama.block_count", 7),
        kv_int("llama.block_count", 9),  // the first override of a key wins
        {},
    };
    llama_model_loader ml(path, true, ov);
    float eps = 0;
    cap.log.lines.clear();
    EXPECT_TRUE(ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, eps));
    // The mismatched override is reported and skipped, and the read still succeeds with the value
    // from the file.
    EXPECT_FLOAT_EQ(eps, 1e-5f);
    EXPECT_TRUE(cap.log.has("validate_override: Warning: Bad metadata override type for key "
                            "'llama.attention.layer_norm_rms_epsilon', expected float but got int\n"));
    uint32_t n = 0;
    cap.log.lines.clear();
    EXPECT_TRUE(ml.get_key(LLM_KV_EXPERT_COUNT, n));
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1, while the log line below shows the full
    // 64-bit value.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(cap.log.all(), "validate_override: Using metadata override (  int) 'llama.expert_count' = 4294967297\n");
    EXPECT_TRUE(ml.get_key(LLM_KV_BLOCK_COUNT, n));
    EXPECT_EQ(n, 7u);

    // Absent and optional: false, value untouched; absent and required: the key is named.
    n = 42;
    EXPECT_FALSE(ml.get_key(LLM_KV_ROPE_SCALING_FACTOR, eps, false));
    EXPECT_FALSE(ml.get_key(LLM_KV_EXPERT_USED_COUNT, n, false));
    EXPECT_EQ(n, 42u);
    try {
        // Leaving out the last argument makes the key required, so the same absent key now throws
        // instead of returning false.
        ml.get_key(LLM_KV_EXPERT_USED_COUNT, n);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "key not found in model: llama.expert_used_count");
    }
    std::string name;
    EXPECT_TRUE(ml.get_key(LLM_KV_GENERAL_NAME, name));
    EXPECT_EQ(name, "tiny-llama");
    uint32_t nv = 0;
    ml.get_arr_n(LLM_KV_TOKENIZER_GGML_TOKENS, nv);
    EXPECT_EQ(nv, make_tiny_vocab(vocab_kind::spm).tokens.size());
    try {
        ml.get_arr_n(LLM_KV_GENERAL_NAME, nv);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "key general.name has wrong type str but expected type arr");
    }
}

TEST_F(LoaderTest, RefusedMetadata) {
    {
        GGUFBuilder b = build_model(model_spec{});
        // 64 would fit a u32, but the stored type has to match exactly; the reader does not narrow
        // a u64.
        b.set_u64("llama.context_length", 64);
        EXPECT_EQ(error_of(write(b, "u64.gguf")), "key llama.context_length has wrong type u64 but expected type u32\n");
    }
    {
        GGUFBuilder b = build_model(model_spec{});
        // A missing architecture is reported as an empty name. Putting the key back as 'Llama'
        // then shows that the lookup is case-sensitive.
        b.remove_key("general.architecture");
        EXPECT_EQ(error_of(write(b, "noarch.gguf")), "unknown model architecture: ''\n");
        b.set_str("general.architecture", "Llama");
        EXPECT_EQ(error_of(write(b, "badarch.gguf")), "unknown model architecture: 'Llama'\n");
    }
    {
        // The architecture is read as a string, and an integer override for it stops the load.
        // This differs from the float read above, where a mismatch only gives a warning. The
        // message ends in a newline of its own, hence two in the expected text.
        const llama_model_kv_override ov[] = {kv_int("general.architecture", 1), {}};
        EXPECT_EQ(error_of(write_model(model_spec{}, dir), true, ov),
                  "Unsupported attempt to override string type for metadata key general.architecture\n\n");
    }
    {
        std::string bad = dir + "/garbage.gguf";
        std::ofstream(bad) << "this is not a model file at all";
        EXPECT_EQ(error_of(bad), "llama_model_loader: failed to load model from " + bad + "\n\n");
        // Only the start of the message is compared; what follows the colon is left open.
        EXPECT_EQ(error_of(dir + "/missing.gguf").rfind("failed to open " + dir + "/missing.gguf: ", 0), 0u);
    }
    // error_of clears the log on each call, so this line belongs to the load of the missing file.
    EXPECT_TRUE(cap.log.has("llama_load_model_from_file: failed to load model\n"));
}

TEST_F(LoaderTest, TruncatedFileIsRefusedOnBothPaths) {
    GGUFBuilder b = build_model(model_spec{});
    std::vector<uint8_t> bytes = b.serialize();
    // The bytes are cut from the end of the file, so header and metadata stay whole and only the
    // tensor data are too short. Each cut is tried with and without memory mapping.
    for (size_t cut : {size_t(1), size_t(40)}) {
        std::string path = dir + "/trunc" + std::to_string(cut) + ".gguf";
        std::ofstream(path, std::ios::binary).write((const char *) bytes.data(), (std::streamsize) (bytes.size() - cut));
        for (bool mmap : {true, false}) {
            // The reader refuses a data section shorter than its tensors; the loader's own check
            // ("tensor '%s' data is not within the file bounds") stands behind it.
            const std::string err = error_of(path, mmap);
            EXPECT_TRUE(err.find("data is not within the file bounds") != std::string::npos ||
                        err.find("failed to load model from") != std::string::npos)
                << err;
        }
    }
}

TEST_F(LoaderTest, CreateTensorChecksEveryExtent) {
    GGUFBuilder b;
    b.set_str("general.architecture", "llama");
    b.add_tensor("t2", FT_F32, {8, 6}, std::vector<uint8_t>(8 * 6 * 4));
    b.add_tensor("t1", FT_F32, {8, 4}, std::vector<uint8_t>(8 * 4 * 4));
    // The loader runs without memory mapping and only the metadata of the tensors is used; the
    // data are zeros.
    llama_model_loader ml(write(b, "shapes.gguf"), false, nullptr);
    // The context has room for eight tensor headers and is told not to allocate data, which is why
    // the created tensor has a null data pointer below.
    ggml_init_params p = {ggml_tensor_overhead() * 8, nullptr, true};
    ggml_context * ctx = ggml_init(p);

    ggml_tensor * t = ml.create_tensor(ctx, "t2", {8, 6});
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(ggml_get_name(t), "t2");
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(ml.n_created, 1);
    // With the last argument false an absent tensor gives null and is not counted as created.
    EXPECT_EQ(ml.create_tensor(ctx, "absent", {8}, false), nullptr);
    const std::pair<std::vector<int64_t>, std::string> bad[] = {
        {{8, 7}, "create_tensor: tensor 't2' has wrong shape; expected     8,     7, got     8,     6,     1,     1"},
        // Unlisted extents must be 1: a [8, 4] tensor is no vector of 8.
        {{8}, "create_tensor: tensor 't1' has wrong shape; expected     8, got     8,     4,     1,     1"},
    };
    for (const auto & [ne, msg] : bad) {
        try {
            // The number of extents picks the tensor: two go to t2, one goes to t1. The expected
            // text lists the extents as requested, while the found shape is printed with four.
            ml.create_tensor(ctx, ne.size() == 2 ? "t2" : "t1", ne);
            FAIL() << msg;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), msg);
        }
    }
    try {
        ml.create_tensor(ctx, "absent", {8});
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "create_tensor: tensor 'absent' not found");
    }
    // Neither the refused shapes nor the absent names raised the count left by the one successful
    // call.
    EXPECT_EQ(ml.n_created, 1);
    // t2 was added first and takes 8 * 6 * 4 = 192 bytes, a multiple of 32, so t1 follows it
    // without padding.
    EXPECT_EQ(ml.file_offset("t1") - ml.file_offset("t2"), 8u * 6 * 4);
    EXPECT_THROW(ml.file_offset("nope"), std::runtime_error);
    ggml_free(ctx);
}

TEST_F(LoaderTest, FileTypeStatedOrGuessed) {
    model_spec s;
    s.weight_type = FT_Q8_0;
    GGUFBuilder b = build_model(s);
    {
        llama_model_loader ml(write(b, "stated.gguf"), true, nullptr);
        EXPECT_EQ(ml.ftype, LLAMA_FTYPE_MOSTLY_Q8_0);
    }
    // The same builder is written again without the key, so the two files differ only in whether
    // the file type is stated.
    b.remove_key("general.file_type");
    {
        // Norms are f32, but most tensors of a bigger model are matrices: guess from the counts.
        llama_model_loader ml(write(b, "guessed.gguf"), true, nullptr);
        // Just the flag is tested, not which type was guessed.
        EXPECT_TRUE(ml.ftype & LLAMA_FTYPE_GUESSED);
    }
    GGUFBuilder empty;
    empty.set_str("general.architecture", "llama");
    // With no tensors to count, the result is exactly the f32 code, without the guessed flag.
    llama_model_loader ml(write(empty, "empty.gguf"), true, nullptr);
    EXPECT_EQ(ml.ftype, LLAMA_FTYPE_ALL_F32);
}
