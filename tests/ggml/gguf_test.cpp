// GGUF container: round trips through the writer and reader, hand-assembled files of every
// version, editing, and a corpus of damaged files that must be refused cleanly.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "ggml.h"
#include "ggml/gguf_bytes.h"
#include "support/test_paths.h"

namespace {

struct Loaded {
    gguf_context * gguf = nullptr;
    ggml_context * ctx = nullptr;
    std::string err;
    ~Loaded() {
        if (gguf) gguf_free(gguf);
        if (ctx) ggml_free(ctx);
    }
};

// mode 0: no tensor context; 1: tensor context without data; 2: with the data section loaded
void load(Loaded & l, const std::string & path, int mode) {
    gguf_init_params p = {mode == 1, mode ? &l.ctx : nullptr};
    testing::internal::CaptureStderr();
    l.gguf = gguf_init_from_file(path.c_str(), p);
    l.err = testing::internal::GetCapturedStderr();
}

// A small file with metadata of all 13 value types and tensors of several element types.
struct SampleModel {
    ggml_context * ctx = nullptr;
    gguf_context * gguf = nullptr;
    std::vector<ggml_tensor *> tensors;

    SampleModel() {
        ggml_init_params ip = {1 << 20, nullptr, false};
        ctx = ggml_init(ip);
        gguf = gguf_init_empty();
        gguf_set_val_u8(gguf, "k.u8", 200);
        gguf_set_val_i8(gguf, "k.i8", -100);
        gguf_set_val_u16(gguf, "k.u16", 60000);
        gguf_set_val_i16(gguf, "k.i16", -30000);
        gguf_set_val_u32(gguf, "k.u32", 4000000000u);
        gguf_set_val_i32(gguf, "k.i32", -2000000000);
        gguf_set_val_f32(gguf, "k.f32", 3.25f);
        gguf_set_val_bool(gguf, "k.bool", true);
        gguf_set_val_str(gguf, "k.str", "hello GGUF");
        const int32_t ints[] = {1, -2, 3, -4, 5};
        gguf_set_arr_data(gguf, "k.arr_i32", GGUF_TYPE_INT32, ints, 5);
        const char * texts[] = {"alpha", "", "gamma delta"};
        gguf_set_arr_str(gguf, "k.arr_str", texts, 3);
        gguf_set_val_u64(gguf, "k.u64", 0xfedcba9876543210ull);
        gguf_set_val_i64(gguf, "k.i64", -1234567890123ll);
        gguf_set_val_f64(gguf, "k.f64", -2.5e300);
        const double dbl[] = {0.5, -1.5};
        gguf_set_arr_data(gguf, "k.arr_f64", GGUF_TYPE_FLOAT64, dbl, 2);

        add(GGML_TYPE_F32, {7, 3}, "w.f32");
        add(GGML_TYPE_F16, {5}, "w.f16");
        add(GGML_TYPE_Q4_0, {64, 2}, "w.q4_0");
        add(GGML_TYPE_I32, {3, 2, 2}, "w.i32");
        add(GGML_TYPE_Q8_0, {32, 1, 1, 2}, "w.q8_0");
    }
    void add(ggml_type type, std::vector<int64_t> ne, const char * name) {
        ggml_tensor * t = ggml_new_tensor(ctx, type, (int) ne.size(), ne.data());
        ggml_set_name(t, name);
        uint8_t * d = static_cast<uint8_t *>(t->data);
        for (size_t i = 0; i < ggml_nbytes(t); ++i) d[i] = (uint8_t) (i * 37 + tensors.size() * 11 + 1);
        tensors.push_back(t);
        gguf_add_tensor(gguf, t);
    }
    ~SampleModel() {
        gguf_free(gguf);
        ggml_free(ctx);
    }
};

void expect_sample_metadata(const gguf_context * g) {
    ASSERT_EQ(gguf_get_n_kv(g), 15);
    EXPECT_EQ(gguf_get_val_u8(g, gguf_find_key(g, "k.u8")), 200);
    EXPECT_EQ(gguf_get_val_i8(g, gguf_find_key(g, "k.i8")), -100);
    EXPECT_EQ(gguf_get_val_u16(g, gguf_find_key(g, "k.u16")), 60000);
    EXPECT_EQ(gguf_get_val_i16(g, gguf_find_key(g, "k.i16")), -30000);
    EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, "k.u32")), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(g, gguf_find_key(g, "k.i32")), -2000000000);
    EXPECT_EQ(gguf_get_val_f32(g, gguf_find_key(g, "k.f32")), 3.25f);
    EXPECT_EQ(gguf_get_val_bool(g, gguf_find_key(g, "k.bool")), true);
    EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "k.str")), "hello GGUF");
    EXPECT_EQ(gguf_get_val_u64(g, gguf_find_key(g, "k.u64")), 0xfedcba9876543210ull);
    EXPECT_EQ(gguf_get_val_i64(g, gguf_find_key(g, "k.i64")), -1234567890123ll);
    EXPECT_EQ(gguf_get_val_f64(g, gguf_find_key(g, "k.f64")), -2.5e300);
    EXPECT_EQ(*(const uint32_t *) gguf_get_val_data(g, gguf_find_key(g, "k.u32")), 4000000000u);

    int a = gguf_find_key(g, "k.arr_i32");
    EXPECT_EQ(gguf_get_kv_type(g, a), GGUF_TYPE_ARRAY);
    EXPECT_EQ(gguf_get_arr_type(g, a), GGUF_TYPE_INT32);
    ASSERT_EQ(gguf_get_arr_n(g, a), 5);
    const int32_t * ints = (const int32_t *) gguf_get_arr_data(g, a);
    EXPECT_EQ(ints[0], 1);
    EXPECT_EQ(ints[3], -4);
    int s = gguf_find_key(g, "k.arr_str");
    EXPECT_EQ(gguf_get_arr_type(g, s), GGUF_TYPE_STRING);
    ASSERT_EQ(gguf_get_arr_n(g, s), 3);
    EXPECT_STREQ(gguf_get_arr_str(g, s, 0), "alpha");
    EXPECT_STREQ(gguf_get_arr_str(g, s, 1), "");
    EXPECT_STREQ(gguf_get_arr_str(g, s, 2), "gamma delta");
    int d = gguf_find_key(g, "k.arr_f64");
    EXPECT_EQ(((const double *) gguf_get_arr_data(g, d))[1], -1.5);
    EXPECT_EQ(gguf_find_key(g, "k.missing"), -1);
}

TEST(gguf_container, type_names) {
    const char * names[] = {"u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64"};
    for (int t = 0; t < GGUF_TYPE_COUNT; ++t) EXPECT_STREQ(gguf_type_name((gguf_type) t), names[t]);
}

TEST(gguf_container, round_trip_all_value_types_and_tensors) {
    SampleModel m;
    const std::string path = tmp_path("sample.gguf");
    ASSERT_TRUE(gguf_write_to_file(m.gguf, path.c_str(), false));

    const size_t meta = gguf_get_meta_size(m.gguf);
    EXPECT_EQ(meta % 32, 0u);
    std::vector<uint8_t> meta_bytes(meta);
    gguf_get_meta_data(m.gguf, meta_bytes.data());
    std::vector<uint8_t> file = read_bytes(path);
    ASSERT_GE(file.size(), meta);
    EXPECT_EQ(0, memcmp(file.data(), meta_bytes.data(), meta));

    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        Loaded l;
        load(l, path, mode);
        ASSERT_NE(l.gguf, nullptr) << l.err;
        EXPECT_EQ(gguf_get_version(l.gguf), 3);
        EXPECT_EQ(gguf_get_alignment(l.gguf), 32u);
        EXPECT_EQ(gguf_get_data_offset(l.gguf), meta);
        expect_sample_metadata(l.gguf);
        ASSERT_EQ(gguf_get_n_tensors(l.gguf), 5);
        size_t expect_off = 0;
        for (int i = 0; i < 5; ++i) {
            const ggml_tensor * src = m.tensors[i];
            EXPECT_STREQ(gguf_get_tensor_name(l.gguf, i), src->name);
            EXPECT_EQ(gguf_find_tensor(l.gguf, src->name), i);
            EXPECT_EQ(gguf_get_tensor_type(l.gguf, i), src->type);
            EXPECT_EQ(gguf_get_tensor_offset(l.gguf, i), expect_off);
            expect_off += GGML_PAD(ggml_nbytes(src), 32);
        }
        EXPECT_EQ(file.size(), meta + expect_off);
        if (mode == 0) {
            EXPECT_EQ(l.ctx, nullptr);
            continue;
        }
        ASSERT_NE(l.ctx, nullptr);
        EXPECT_EQ(gguf_get_data(l.gguf) != nullptr, mode == 2);
        for (int i = 0; i < 5; ++i) {
            const ggml_tensor * src = m.tensors[i];
            ggml_tensor * t = ggml_get_tensor(l.ctx, src->name);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->type, src->type);
            for (int j = 0; j < 4; ++j) EXPECT_EQ(t->ne[j], src->ne[j]);
            if (mode == 1) {
                EXPECT_EQ(t->data, nullptr);
            } else {
                EXPECT_EQ(t->data, (char *) gguf_get_data(l.gguf) + gguf_get_tensor_offset(l.gguf, i));
                EXPECT_EQ(0, memcmp(t->data, src->data, ggml_nbytes(src)));
            }
        }
    }
}

TEST(gguf_container, empty_file) {
    gguf_context * g = gguf_init_empty();
    const std::string path = tmp_path("empty.gguf");
    ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    EXPECT_EQ(read_bytes(path).size(), 32u);  // 24 header bytes padded to 32

    Loaded l;
    load(l, path, 2);
    ASSERT_NE(l.gguf, nullptr) << l.err;
    EXPECT_EQ(gguf_get_alignment(l.gguf), 32u);
    EXPECT_EQ(gguf_get_data_offset(l.gguf), 32u);
    EXPECT_EQ(gguf_get_n_tensors(l.gguf), 0);
    ASSERT_NE(l.ctx, nullptr);
    // only the (empty) data blob, no tensor of the file
    for (ggml_tensor * t = ggml_get_first_tensor(l.ctx); t; t = ggml_get_next_tensor(l.ctx, t)) {
        EXPECT_EQ(t->name[0], 0);
    }
}

// The same content in version 1 (32-bit counts, lengths and dimensions) and version 3.
TEST(gguf_container, version_1_reads_like_version_3) {
    const std::string p1 = tmp_path("v1.gguf"), p3 = tmp_path("v3.gguf");
    write_bytes(p1, hand_file(1));
    write_bytes(p3, hand_file(3));
    Loaded l1, l3;
    load(l1, p1, 2);
    load(l3, p3, 2);
    ASSERT_NE(l1.gguf, nullptr) << l1.err;
    ASSERT_NE(l3.gguf, nullptr) << l3.err;
    EXPECT_EQ(gguf_get_version(l1.gguf), 1);
    size_t pos = l1.err.find("GGUFv1 is deprecated");
    ASSERT_NE(pos, std::string::npos);
    EXPECT_EQ(l1.err.find("GGUFv1 is deprecated", pos + 1), std::string::npos);
    EXPECT_EQ(l3.err.find("deprecated"), std::string::npos);

    for (Loaded * l : {&l1, &l3}) {
        const gguf_context * g = l->gguf;
        EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "general.name")), "tiny");
        int ids = gguf_find_key(g, "ids");
        ASSERT_EQ(gguf_get_arr_n(g, ids), 3);
        EXPECT_EQ(((const int16_t *) gguf_get_arr_data(g, ids))[1], -8);
        EXPECT_STREQ(gguf_get_arr_str(g, gguf_find_key(g, "words"), 1), "xyz");
        ggml_tensor * a = ggml_get_tensor(l->ctx, "a");
        ggml_tensor * b = ggml_get_tensor(l->ctx, "b");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->ne[1], 2);
        EXPECT_EQ(((float *) a->data)[5], 5.0f);
        EXPECT_EQ(((int8_t *) b->data)[2], 3);
    }
    EXPECT_EQ(gguf_get_data_offset(l1.gguf) % 32, 0u);

    // written back in the current layout, whose header must not claim version 1
    const std::string out = tmp_path("v1-rewritten.gguf");
    ASSERT_TRUE(gguf_write_to_file(l1.gguf, out.c_str(), true));
    std::vector<uint8_t> bytes = read_bytes(out);
    uint32_t version;
    memcpy(&version, bytes.data() + 4, 4);
    EXPECT_EQ(version, 3u);
    Loaded again;
    load(again, out, 0);
    ASSERT_NE(again.gguf, nullptr) << again.err;
    EXPECT_EQ(gguf_get_n_kv(again.gguf), 3);
    EXPECT_EQ(gguf_get_n_tensors(again.gguf), 2);
}

TEST(gguf_container, alignment_key_moves_data_section) {
    Bytes b;
    b.header(3, 2, 1).kv_u32("general.alignment", 64);
    b.info("x", {3}, GGML_TYPE_F32, 0);
    b.info("y", {20}, GGML_TYPE_F32, 64);
    b.pad(64).zeros(192);
    const std::string p = tmp_path("align64.gguf");
    write_bytes(p, b.b);
    Loaded l;
    load(l, p, 2);
    ASSERT_NE(l.gguf, nullptr) << l.err;
    EXPECT_EQ(gguf_get_alignment(l.gguf), 64u);
    EXPECT_EQ(gguf_get_data_offset(l.gguf) % 64, 0u);
    EXPECT_GT(gguf_get_data_offset(l.gguf), 0u);
    ASSERT_NE(ggml_get_tensor(l.ctx, "y"), nullptr);
    EXPECT_EQ((char *) ggml_get_tensor(l.ctx, "y")->data - (char *) gguf_get_data(l.gguf), 64);
}

TEST(gguf_container, first_of_two_equal_keys_is_found) {
    Bytes b;
    b.header(3, 0, 2).kv_u32("dup", 1).kv_u32("dup", 2);
    const std::string p = tmp_path("dupkey.gguf");
    write_bytes(p, b.b);
    Loaded l;
    load(l, p, 0);
    ASSERT_NE(l.gguf, nullptr) << l.err;
    EXPECT_EQ(gguf_find_key(l.gguf, "dup"), 0);
    EXPECT_EQ(gguf_get_val_u32(l.gguf, 0), 1u);
}

TEST(gguf_container, setting_a_key_again_replaces_type_and_value_in_place) {
    gguf_context * g = gguf_init_empty();
    gguf_set_val_u32(g, "a", 1);
    gguf_set_val_str(g, "b", "text");
    gguf_set_val_f32(g, "c", 1.0f);
    gguf_set_val_str(g, "a", "now a string");
    gguf_set_val_str(g, "b", gguf_get_val_str(g, 1));  // a value set from itself
    const int32_t v[] = {4, 5};
    gguf_set_arr_data(g, "c", GGUF_TYPE_INT32, v, 2);
    EXPECT_EQ(gguf_get_n_kv(g), 3);
    EXPECT_STREQ(gguf_get_key(g, 0), "a");
    EXPECT_EQ(gguf_get_kv_type(g, 0), GGUF_TYPE_STRING);
    EXPECT_STREQ(gguf_get_val_str(g, 0), "now a string");
    EXPECT_STREQ(gguf_get_val_str(g, 1), "text");
    EXPECT_EQ(gguf_get_arr_n(g, 2), 2);
    gguf_free(g);
}

TEST(gguf_container, set_kv_copies_every_pair) {
    SampleModel m;
    gguf_context * g = gguf_init_empty();
    gguf_set_val_u8(g, "k.u8", 1);  // replaced by the copy
    gguf_set_kv(g, m.gguf);
    expect_sample_metadata(g);
    gguf_free(g);
}

TEST(gguf_container, tensor_offsets_follow_sizes) {
    ggml_init_params ip = {1 << 16, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    gguf_context * g = gguf_init_empty();
    const int64_t sizes[] = {10, 40, 33};
    const char * names[] = {"t0", "t1", "t2"};
    for (int i = 0; i < 3; ++i) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, sizes[i]);
        ggml_set_name(t, names[i]);
        gguf_add_tensor(g, t);
    }
    EXPECT_EQ(gguf_get_tensor_offset(g, 0), 0u);
    EXPECT_EQ(gguf_get_tensor_offset(g, 1), 32u);
    EXPECT_EQ(gguf_get_tensor_offset(g, 2), 96u);
    std::vector<uint8_t> data(70, 9);
    gguf_set_tensor_data(g, "t0", data.data(), data.size());
    EXPECT_EQ(gguf_get_tensor_offset(g, 0), 0u);
    EXPECT_EQ(gguf_get_tensor_offset(g, 1), 96u);
    EXPECT_EQ(gguf_get_tensor_offset(g, 2), 160u);
    gguf_set_tensor_type(g, "t2", GGML_TYPE_I8);
    EXPECT_EQ(gguf_get_tensor_offset(g, 2), 160u);
    gguf_free(g);
    ggml_free(ctx);
}

TEST(gguf_container, write_failures_are_reported) {
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "x", "y");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gguf_write_to_file(g, "/nonexistent-dir/x.gguf", false));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to open file for writing"), std::string::npos);
    if (FILE * f = fopen("/dev/full", "wb")) {
        fclose(f);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gguf_write_to_file(g, "/dev/full", false));
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("failed to write"), std::string::npos);
    }
    gguf_free(g);
}

TEST(gguf_container_death, programming_errors_assert) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    gguf_context * g = gguf_init_empty();
    gguf_set_val_u32(g, "a", 1);
    EXPECT_DEATH(gguf_get_val_u8(g, 0), "ctx->kv\\[key_id\\].type == GGUF_TYPE_UINT8");
    EXPECT_DEATH(gguf_get_key(g, 1), "key_id >= 0 && key_id < gguf_get_n_kv\\(ctx\\)");
    EXPECT_DEATH(gguf_set_tensor_type(g, "none", GGML_TYPE_F32), "tensor not found");
    const int dummy[1] = {0};
    EXPECT_DEATH(gguf_set_arr_data(g, "arr", GGUF_TYPE_STRING, dummy, 1), "scalar");
    gguf_free(g);
}

// ---- damaged and hostile files ----

TEST(gguf_reader, every_truncation_of_a_valid_file_is_refused) {
    SampleModel m;
    const std::string full = tmp_path("trunc-src.gguf");
    ASSERT_TRUE(gguf_write_to_file(m.gguf, full.c_str(), false));
    const std::vector<uint8_t> bytes = read_bytes(full);
    const size_t meta = gguf_get_meta_size(m.gguf);
    // end of the last tensor's bytes: shorter files cannot hold every tensor
    const size_t last_end = meta + gguf_get_tensor_offset(m.gguf, 4) + ggml_nbytes(m.tensors[4]);
    const std::string p = tmp_path("trunc.gguf");
    // Metadata alone is complete once the tensor infos end (the padding after them may be
    // missing); a tensor context needs every tensor's bytes; the loaded data section needs every
    // byte including the last padding. The file is written once and cut shorter step by step.
    write_bytes(p, bytes);
    std::vector<std::array<bool, 3>> ok(bytes.size());
    for (size_t n = bytes.size(); n-- > 0;) {
        ASSERT_EQ(truncate(p.c_str(), (off_t) n), 0);
        for (int mode = 0; mode < 3; ++mode) {
            Loaded l;
            load(l, p, mode);
            ok[n][mode] = l.gguf != nullptr;
            if (!l.gguf) {
                EXPECT_EQ(l.ctx, nullptr);
                if (n > 0) {
                    EXPECT_FALSE(l.err.empty()) << "length " << n;
                }
            }
        }
    }
    size_t info_end = 0;
    while (info_end < bytes.size() && !ok[info_end][0]) ++info_end;
    EXPECT_LE(info_end, meta);
    EXPECT_GT(info_end, meta - 32);
    for (size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_EQ(ok[n][0], n >= info_end) << "length " << n;
        EXPECT_EQ(ok[n][1], n >= last_end) << "length " << n;
        EXPECT_FALSE(ok[n][2]) << "length " << n;
    }
}

TEST(gguf_reader, hostile_files_are_refused_with_a_message) {
    const std::string p = tmp_path("bad.gguf");
    for (const BadFile & f : bad_files()) {
        write_bytes(p, f.bytes);
        for (int mode = f.first_mode; mode < 3; ++mode) {
            Loaded l;
            load(l, p, mode);
            EXPECT_EQ(l.gguf, nullptr) << f.what << " mode " << mode;
            EXPECT_EQ(l.ctx, nullptr) << f.what;
            EXPECT_NE(l.err.find(f.message), std::string::npos) << f.what << " mode " << mode << ": " << l.err;
        }
    }
}

// Inputs found by the fuzz target (and its seeds) must read or be refused without a crash.
TEST(gguf_reader, fuzz_corpus_replays_cleanly) {
    const std::string file = __FILE__;
    const std::string dir = file.substr(0, file.rfind('/')) + "/../fuzz/corpus";
    int replayed = 0;
    for (const char * name : {"crash-size-overflow-1", "crash-size-overflow-2", "seed-sample.gguf", "seed-v1.gguf"}) {
        const std::string path = dir + "/" + name;
        if (read_bytes(path).empty()) continue;
        for (int mode = 0; mode < 3; ++mode) {
            Loaded l;
            load(l, path, mode);
            if (std::string(name).rfind("seed-", 0) == 0) {
                EXPECT_NE(l.gguf, nullptr) << name << ": " << l.err;
            }
        }
        ++replayed;
    }
    if (replayed == 0) GTEST_SKIP() << "no fuzz corpus beside the sources";
}

TEST(gguf_reader, long_names_are_fine_without_a_tensor_context) {
    Bytes b;
    b.header(3, 1, 0).info(std::string(100, 'n'), {4}, 0, 0).pad(32).zeros(32);
    const std::string p = tmp_path("longname.gguf");
    write_bytes(p, b.b);
    Loaded l;
    load(l, p, 0);
    ASSERT_NE(l.gguf, nullptr) << l.err;
    EXPECT_EQ(strlen(gguf_get_tensor_name(l.gguf, 0)), 100u);
}

TEST(gguf_reader, missing_file_gives_null_quietly) {
    Loaded l;
    load(l, "/nonexistent-dir/none.gguf", 1);
    EXPECT_EQ(l.gguf, nullptr);
    EXPECT_TRUE(l.err.empty());
}

TEST(gguf_reader, real_model_reads_in_every_mode) {
    LECTERN_BUNDLED_MODEL(path, "stories260K.gguf");
    for (int mode = 0; mode < 3; ++mode) {
        Loaded l;
        load(l, path, mode);
        ASSERT_NE(l.gguf, nullptr) << l.err;
        EXPECT_EQ(gguf_get_version(l.gguf), 3);
        const int arch = gguf_find_key(l.gguf, "general.architecture");
        ASSERT_GE(arch, 0);
        EXPECT_STREQ(gguf_get_val_str(l.gguf, arch), "llama");
        const int tokens = gguf_find_key(l.gguf, "tokenizer.ggml.tokens");
        ASSERT_GE(tokens, 0);
        EXPECT_EQ(gguf_get_arr_n(l.gguf, tokens), 512);
        EXPECT_STREQ(gguf_get_arr_str(l.gguf, tokens, 1), "<s>");
        const int emb = gguf_find_tensor(l.gguf, "token_embd.weight");
        ASSERT_GE(emb, 0);
        if (mode == 2) {
            ggml_tensor * t = ggml_get_tensor(l.ctx, "token_embd.weight");
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->ne[0], 64);
            EXPECT_EQ(t->ne[1], 512);
        }
    }
}

}  // namespace

// A write that fails part way (a file-size limit) keeps the file that was at the path and leaves
// no partial file where there was none.
TEST(gguf_container, failed_write_keeps_the_file_that_was_there) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = dir + "/kept.gguf", fresh = dir + "/fresh.gguf";
    gguf_context * small = gguf_init_empty();
    gguf_set_val_str(small, "x", "y");
    ASSERT_TRUE(gguf_write_to_file(small, path.c_str(), false));
    const std::vector<uint8_t> before = read_bytes(path);
    gguf_context * big = gguf_init_empty();
    gguf_set_val_str(big, "long", std::string(20000, 'z').c_str());
    auto child = [&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        const bool a = gguf_write_to_file(big, path.c_str(), false);
        const bool b = gguf_write_to_file(big, fresh.c_str(), false);
        exit(!a && !b ? 3 : 4);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(3), "failed to write file");
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_TRUE(read_bytes(fresh).empty());
    for (const auto & e : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string(), "kept.gguf");
    }
    gguf_free(big);
    gguf_free(small);
}
