// The v3 GGUF container: the sizes of its metadata, a round trip of every value type and of
// tensors in all three reading modes, key and tensor editing, version-1 files (read, written back
// as version 3), the alignment key, the damaged-file table of the current reader (null, a line
// naming "gguf_v3_init_from_file", the caller's context pointer cleared), the fuzz corpus, the
// writer's failures and the getters' assertions.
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

// A v3 context pointer that no reader would hand out: a failed read must overwrite it with null.
ggml_v3_context * const kStale = reinterpret_cast<ggml_v3_context *>(uintptr_t{0x10});

struct Loaded {
    gguf_v3_context * gguf = nullptr;
    ggml_v3_context * ctx = kStale;
    std::string err;
    ~Loaded() {
        if (gguf) gguf_v3_free(gguf);
        if (ctx && ctx != kStale) ggml_v3_free(ctx);
    }
};

// mode 0: no tensor context; 1: tensors without data; 2: with the data section loaded
void load(Loaded & l, const std::string & path, int mode) {
    if (mode == 0) l.ctx = nullptr;
    gguf_v3_init_params p = {mode == 1, mode ? &l.ctx : nullptr};
    testing::internal::CaptureStderr();
    l.gguf = gguf_v3_init_from_file(path.c_str(), p);
    l.err = testing::internal::GetCapturedStderr();
}

TEST(GgufV3, MetaSizesOfAnEmptyContainerAndOfOnePair) {
    gguf_v3_context * g = gguf_v3_init_empty();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(gguf_v3_get_version(g), 3);
    EXPECT_EQ(gguf_v3_get_alignment(g), 32u);
    EXPECT_EQ(gguf_v3_get_meta_size(g), 32u);  // 24 header bytes, padded
    gguf_v3_set_val_u8(g, "a", 7);
    EXPECT_EQ(gguf_v3_get_meta_size(g), 64u);  // 38 bytes, padded
    std::vector<uint8_t> meta(gguf_v3_get_meta_size(g));
    gguf_v3_get_meta_data(g, meta.data());
    EXPECT_EQ(std::memcmp(meta.data(), "GGUF", 4), 0);
    uint32_t version;
    std::memcpy(&version, meta.data() + 4, 4);
    EXPECT_EQ(version, 3u);
    EXPECT_EQ(meta[24 + 8 + 1 + 4], 7);
    gguf_v3_free(g);
    gguf_v3_free(nullptr);
}

TEST(GgufV3, TypeNames) {
    const char * want[] = {"u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64"};
    for (int t = 0; t < GGUF_V3_TYPE_COUNT; ++t) EXPECT_STREQ(gguf_v3_type_name((gguf_v3_type)t), want[t]);
}

TEST(GgufV3, SettingAKeyAgainKeepsOnePairWithTheLaterValue) {
    gguf_v3_context * g = gguf_v3_init_empty();
    gguf_v3_set_val_u32(g, "k", 5);
    gguf_v3_set_val_str(g, "other", "x");
    gguf_v3_set_val_f32(g, "k", 2.5f);
    EXPECT_EQ(gguf_v3_get_n_kv(g), 2);
    EXPECT_EQ(gguf_v3_find_key(g, "k"), 0);
    EXPECT_EQ(gguf_v3_get_kv_type(g, 0), GGUF_V3_TYPE_FLOAT32);
    EXPECT_EQ(gguf_v3_get_val_f32(g, 0), 2.5f);
    EXPECT_EQ(gguf_v3_find_key(g, "absent"), -1);
    gguf_v3_free(g);
}

TEST(GgufV3, TensorOffsetsFollowThePaddedSizes) {
    ggml_v3_context * ctx = ggml_v3_init({1 << 16, nullptr, false});
    ggml_v3_tensor * a = ggml_v3_set_name(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 100), "a");
    ggml_v3_tensor * b = ggml_v3_set_name(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 50), "b");
    gguf_v3_context * g = gguf_v3_init_empty();
    gguf_v3_add_tensor(g, a);
    gguf_v3_add_tensor(g, b);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 0), 0u);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 1), 128u);
    gguf_v3_set_tensor_data(g, "a", a->data, 200);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 1), 224u);
    gguf_v3_set_tensor_type(g, "b", GGML_V3_TYPE_I16);
    EXPECT_EQ(gguf_v3_get_tensor_type(g, 1), GGML_V3_TYPE_I16);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 1), 224u);
    EXPECT_EQ(gguf_v3_find_tensor(g, "b"), 1);
    EXPECT_EQ(gguf_v3_find_tensor(g, "c"), -1);
    gguf_v3_free(g);
    ggml_v3_free(ctx);
}

// Every value type and tensors of several element types through the writer and back through the
// reader in all three modes, then copied pair by pair into a fresh container.
TEST(GgufV3, RoundTripOfEveryValueTypeAndTensors) {
    ggml_v3_context * ctx = ggml_v3_init({1 << 20, nullptr, false});
    gguf_v3_context * g = gguf_v3_init_empty();
    gguf_v3_set_val_u8(g, "u8", 200);
    gguf_v3_set_val_i8(g, "i8", -100);
    gguf_v3_set_val_u16(g, "u16", 60000);
    gguf_v3_set_val_i16(g, "i16", -30000);
    gguf_v3_set_val_u32(g, "u32", 4000000000u);
    gguf_v3_set_val_i32(g, "i32", -2000000000);
    gguf_v3_set_val_f32(g, "f32", 3.25f);
    gguf_v3_set_val_bool(g, "bool", true);
    gguf_v3_set_val_str(g, "str", "hello");
    const int32_t ints[3] = {1, -2, 3};
    gguf_v3_set_arr_data(g, "ints", GGUF_V3_TYPE_INT32, ints, 3);
    const char * words[2] = {"ab", "xyz"};
    gguf_v3_set_arr_str(g, "words", words, 2);
    gguf_v3_set_val_u64(g, "u64", 0xfedcba9876543210ull);
    gguf_v3_set_val_i64(g, "i64", -1234567890123ll);
    gguf_v3_set_val_f64(g, "f64", -0.125);

    std::vector<ggml_v3_tensor *> ts;
    const ggml_v3_type types[] = {GGML_V3_TYPE_F32, GGML_V3_TYPE_F16, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q8_0,
                                  GGML_V3_TYPE_I32};
    for (int i = 0; i < 5; ++i) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, types[i], 64, 3);
        ggml_v3_format_name(t, "t%d", i);
        uint8_t * d = static_cast<uint8_t *>(t->data);
        for (size_t k = 0; k < ggml_v3_nbytes(t); ++k) d[k] = (uint8_t)(k * 7 + i);
        gguf_v3_add_tensor(g, t);
        ts.push_back(t);
    }
    const std::string path = tmp_path("v3-round-trip.gguf");
    gguf_v3_write_to_file(g, path.c_str(), false);
    const size_t meta = gguf_v3_get_meta_size(g);

    for (int mode = 0; mode < 3; ++mode) {
        Loaded l;
        load(l, path, mode);
        ASSERT_NE(l.gguf, nullptr) << mode << ": " << l.err;
        gguf_v3_context * r = l.gguf;
        EXPECT_EQ(gguf_v3_get_version(r), 3);
        EXPECT_EQ(gguf_v3_get_data_offset(r), meta);
        ASSERT_EQ(gguf_v3_get_n_kv(r), 14);
        EXPECT_EQ(gguf_v3_get_val_u8(r, gguf_v3_find_key(r, "u8")), 200);
        EXPECT_EQ(gguf_v3_get_val_i8(r, gguf_v3_find_key(r, "i8")), -100);
        EXPECT_EQ(gguf_v3_get_val_u16(r, gguf_v3_find_key(r, "u16")), 60000);
        EXPECT_EQ(gguf_v3_get_val_i16(r, gguf_v3_find_key(r, "i16")), -30000);
        EXPECT_EQ(gguf_v3_get_val_u32(r, gguf_v3_find_key(r, "u32")), 4000000000u);
        EXPECT_EQ(gguf_v3_get_val_i32(r, gguf_v3_find_key(r, "i32")), -2000000000);
        EXPECT_EQ(gguf_v3_get_val_f32(r, gguf_v3_find_key(r, "f32")), 3.25f);
        EXPECT_TRUE(gguf_v3_get_val_bool(r, gguf_v3_find_key(r, "bool")));
        EXPECT_STREQ(gguf_v3_get_val_str(r, gguf_v3_find_key(r, "str")), "hello");
        EXPECT_EQ(gguf_v3_get_val_u64(r, gguf_v3_find_key(r, "u64")), 0xfedcba9876543210ull);
        EXPECT_EQ(gguf_v3_get_val_i64(r, gguf_v3_find_key(r, "i64")), -1234567890123ll);
        EXPECT_EQ(gguf_v3_get_val_f64(r, gguf_v3_find_key(r, "f64")), -0.125);
        const int ki = gguf_v3_find_key(r, "ints");
        EXPECT_EQ(gguf_v3_get_arr_type(r, ki), GGUF_V3_TYPE_INT32);
        ASSERT_EQ(gguf_v3_get_arr_n(r, ki), 3);
        EXPECT_EQ(std::memcmp(gguf_v3_get_arr_data(r, ki), ints, sizeof ints), 0);
        const int kw = gguf_v3_find_key(r, "words");
        EXPECT_EQ(gguf_v3_get_arr_type(r, kw), GGUF_V3_TYPE_STRING);
        EXPECT_STREQ(gguf_v3_get_arr_str(r, kw, 1), "xyz");
        int32_t raw;
        std::memcpy(&raw, gguf_v3_get_val_data(r, gguf_v3_find_key(r, "i32")), 4);
        EXPECT_EQ(raw, -2000000000);

        ASSERT_EQ(gguf_v3_get_n_tensors(r), 5);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(gguf_v3_get_tensor_type(r, i), types[i]);
            EXPECT_EQ(gguf_v3_get_tensor_offset(r, i), gguf_v3_get_tensor_offset(g, i));
        }
        if (mode == 0) {
            EXPECT_EQ(l.ctx, nullptr);
            EXPECT_EQ(gguf_v3_get_data(r), nullptr);
            continue;
        }
        ASSERT_NE(l.ctx, nullptr);
        ggml_v3_tensor * t = ggml_v3_get_first_tensor(l.ctx);
        if (mode == 2) {
            ASSERT_EQ(t->type, GGML_V3_TYPE_I8);  // the blob holding the data section
            EXPECT_EQ(t->data, gguf_v3_get_data(r));
            t = ggml_v3_get_next_tensor(l.ctx, t);
        }
        for (int i = 0; i < 5; ++i, t = ggml_v3_get_next_tensor(l.ctx, t)) {
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(t->name, ts[i]->name);
            EXPECT_EQ(t->type, ts[i]->type);
            EXPECT_EQ(t->ne[0], 64);
            EXPECT_EQ(t->ne[1], 3);
            if (mode == 1) {
                EXPECT_EQ(t->data, nullptr);
            } else {
                EXPECT_EQ(t->data, static_cast<char *>(gguf_v3_get_data(r)) + gguf_v3_get_tensor_offset(r, i));
                EXPECT_EQ(std::memcmp(t->data, ts[i]->data, ggml_v3_nbytes(t)), 0) << i;
            }
        }

        gguf_v3_context * copy = gguf_v3_init_empty();
        gguf_v3_set_kv(copy, r);
        std::vector<uint8_t> m1(gguf_v3_get_meta_size(copy));
        gguf_v3_get_meta_data(copy, m1.data());
        gguf_v3_context * kv_only = gguf_v3_init_empty();
        gguf_v3_set_kv(kv_only, g);
        std::vector<uint8_t> m2(gguf_v3_get_meta_size(kv_only));
        gguf_v3_get_meta_data(kv_only, m2.data());
        EXPECT_EQ(m1, m2);
        gguf_v3_free(kv_only);
        gguf_v3_free(copy);
    }

    // the writer's bytes are the current library's for the same content
    gguf_context * cur = gguf_init_from_file(path.c_str(), {false, nullptr});
    ASSERT_NE(cur, nullptr);
    // only the metadata: the current reader holds no tensor data without a context
    std::vector<uint8_t> cur_meta(gguf_get_meta_size(cur));
    gguf_get_meta_data(cur, cur_meta.data());
    std::vector<uint8_t> v3_meta(meta);
    gguf_v3_get_meta_data(g, v3_meta.data());
    EXPECT_EQ(cur_meta, v3_meta);
    gguf_free(cur);

    gguf_v3_free(g);
    ggml_v3_free(ctx);
}

TEST(GgufV3, VersionOneIsReadWithAWarningAndWrittenBackAsVersionThree) {
    const std::string v1 = tmp_path("v3-v1.gguf");
    write_bytes(v1, hand_file(1));
    Loaded l;
    load(l, v1, 2);
    ASSERT_NE(l.gguf, nullptr) << l.err;
    EXPECT_NE(l.err.find("gguf_v3_init_from_file: GGUFv1 is deprecated. please update if possible."),
              std::string::npos);
    EXPECT_EQ(gguf_v3_get_version(l.gguf), 1);
    EXPECT_STREQ(gguf_v3_get_val_str(l.gguf, gguf_v3_find_key(l.gguf, "general.name")), "tiny");
    EXPECT_STREQ(gguf_v3_get_arr_str(l.gguf, gguf_v3_find_key(l.gguf, "words"), 0), "ab");
    EXPECT_EQ(gguf_v3_get_n_tensors(l.gguf), 2);

    // 64-bit fields must never go out under version 1 (the read infos carry no data to write)
    const std::string out = tmp_path("v3-v1-rewritten.gguf");
    gguf_v3_write_to_file(l.gguf, out.c_str(), true);
    const std::vector<uint8_t> b = read_bytes(out);
    ASSERT_GE(b.size(), 8u);
    uint32_t version;
    std::memcpy(&version, b.data() + 4, 4);
    EXPECT_EQ(version, 3u);
    const std::vector<uint8_t> v3 = hand_file(3);
    ASSERT_EQ(b.size(), gguf_v3_get_meta_size(l.gguf));
    ASSERT_GT(b.size(), gguf_v3_get_data_offset(l.gguf));  // the version-3 fields are wider
    ASSERT_LE(b.size(), v3.size());
    EXPECT_EQ(b, std::vector<uint8_t>(v3.begin(), v3.begin() + b.size()));
    Loaded back;
    load(back, out, 0);
    ASSERT_NE(back.gguf, nullptr) << back.err;
    EXPECT_EQ(back.err.find("deprecated"), std::string::npos);
}

TEST(GgufV3, AlignmentKeyMovesAndPadsTheDataSection) {
    Bytes b;
    b.header(3, 2, 1).kv_u32("general.alignment", 64);
    b.info("a", {4}, GGML_TYPE_F32, 0).info("b", {4}, GGML_TYPE_F32, 64);
    const size_t meta_end = b.b.size();
    b.pad(64).zeros(128);
    const std::string p = tmp_path("v3-align64.gguf");
    write_bytes(p, b.b);
    Loaded l;
    load(l, p, 2);
    ASSERT_NE(l.gguf, nullptr) << l.err;
    EXPECT_EQ(gguf_v3_get_alignment(l.gguf), 64u);
    EXPECT_EQ(gguf_v3_get_data_offset(l.gguf), (meta_end + 63) / 64 * 64);
}

TEST(GgufV3, DamagedFilesGiveNullAMessageAndAClearedContextPointer) {
    const std::string p = tmp_path("v3-bad.gguf");
    for (const BadFile & f : bad_files()) {
        write_bytes(p, f.bytes);
        for (int mode = f.first_mode; mode < 3; ++mode) {
            Loaded l;
            load(l, p, mode);
            EXPECT_EQ(l.gguf, nullptr) << f.what << " mode " << mode;
            EXPECT_EQ(l.ctx, nullptr) << f.what << " mode " << mode;
            EXPECT_NE(l.err.find("gguf_v3_init_from_file: "), std::string::npos) << f.what << ": " << l.err;
            EXPECT_NE(l.err.find(f.message), std::string::npos) << f.what << " mode " << mode << ": " << l.err;
        }
    }
    Loaded missing;
    load(missing, tmp_path("no-such-file.gguf"), 2);
    EXPECT_EQ(missing.gguf, nullptr);
    EXPECT_EQ(missing.ctx, nullptr);
    EXPECT_EQ(missing.err, "");
}

// The fuzz target's corpus (seeds and the inputs that once failed) through the v3 reader.
TEST(GgufV3, FuzzCorpusReplaysCleanly) {
    const std::string file = __FILE__;
    const std::string dir = file.substr(0, file.rfind('/')) + "/../fuzz/corpus";
    std::error_code ec;
    int replayed = 0;
    for (const auto & e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        for (int mode = 0; mode < 3; ++mode) {
            Loaded l;
            load(l, e.path().string(), mode);
            if (name.rfind("seed-", 0) == 0) {
                EXPECT_NE(l.gguf, nullptr) << name << " mode " << mode << ": " << l.err;
            }
            if (l.gguf && l.ctx) {
                for (ggml_v3_tensor * t = ggml_v3_get_first_tensor(l.ctx); t; t = ggml_v3_get_next_tensor(l.ctx, t)) {
                    if (t->data && ggml_v3_nbytes(t)) (void)*(volatile uint8_t *)((char *)t->data + ggml_v3_nbytes(t) - 1);
                }
            }
        }
        ++replayed;
    }
    if (replayed == 0) GTEST_SKIP() << "no fuzz corpus beside the sources";
}

TEST(GgufV3, AFileThatCannotBeCreatedIsReportedAndNothingIsWritten) {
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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gguf_v3_context * g = gguf_v3_init_empty();
    gguf_v3_set_val_str(g, "s", "x");
    const std::string site = "GGML_V3_ASSERT: otherarch/ggml_v3.c:[0-9]+: ";
    EXPECT_DEATH(gguf_v3_get_val_u8(g, 0), site + "ctx->kv\\[key_id\\].type == GGUF_V3_TYPE_UINT8");
    EXPECT_DEATH(gguf_v3_get_key(g, 1), site + "key_id >= 0 && key_id < gguf_v3_get_n_kv\\(ctx\\)");
    EXPECT_DEATH(gguf_v3_get_val_data(g, 0), site + "ctx->kv\\[key_id\\].type != GGUF_V3_TYPE_STRING");
    EXPECT_DEATH(gguf_v3_set_tensor_data(g, "none", nullptr, 0), "false && \"tensor not found\"");
    gguf_v3_free(g);
}

}  // namespace
