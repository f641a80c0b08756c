// The current library's GGUF container beyond what every generation shares (tests/generations):
// the writer's failures, the getters' assertions, every truncation of a valid file, long names and
// a real model.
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

// Writes GGUF contexts to temporary files and loads them back, whole or damaged. Each load fills a
// fresh Loaded, which owns the contexts that came out and keeps the captured error text; loading
// twice into one would drop the first pair of pointers without freeing them. SampleModel supplies
// the tensors and metadata for the truncation test. Writer failures are provoked with unusable
// paths and with a file-size limit set in a child process.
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
    // The first field is no_alloc, the second says where to put the tensor context. Mode 0 gives
    // {false, null}, mode 1 {true, &ctx} and mode 2 {false, &ctx}.
    gguf_init_params p = {mode == 1, mode ? &l.ctx : nullptr};
    // GoogleTest allows one stderr capture at a time, so load must not be called while a test
    // holds its own.
    testing::internal::CaptureStderr();
    l.gguf = gguf_init_from_file(path.c_str(), p);
    l.err = testing::internal::GetCapturedStderr();
}

// A small file with metadata of all 13 value types and tensors of several element types.
struct SampleModel {
    // Both contexts are freed in the destructor through plain pointers, so a SampleModel must not
    // be copied.
    ggml_context * ctx = nullptr;
    gguf_context * gguf = nullptr;
    // In the order of the gguf tensor infos, so one index serves both: tensors[4] is also tensor 4
    // of gguf.
    std::vector<ggml_tensor *> tensors;

    SampleModel() {
        // no_alloc is false, so tensors get their data from this 1 MiB pool and add() can fill
        // them at once.
        ggml_init_params ip = {1 << 20, nullptr, false};
        ctx = ggml_init(ip);
        gguf = gguf_init_empty();
        // The unsigned values lie above the signed maximum of their width: 200 would read as -56
        // in a signed byte.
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
        // The empty string in the middle covers an element that is a length with no bytes after
        // it.
        const char * texts[] = {"alpha", "", "gamma delta"};
        gguf_set_arr_str(gguf, "k.arr_str", texts, 3);
        gguf_set_val_u64(gguf, "k.u64", 0xfedcba9876543210ull);
        gguf_set_val_i64(gguf, "k.i64", -1234567890123ll);
        gguf_set_val_f64(gguf, "k.f64", -2.5e300);
        const double dbl[] = {0.5, -1.5};
        gguf_set_arr_data(gguf, "k.arr_f64", GGUF_TYPE_FLOAT64, dbl, 2);

        // None of the five sizes (84, 10, 72, 48 and 68 bytes) is a multiple of 32, so padding
        // follows every tensor, the last one included.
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
        // Fills raw bytes whatever the element type. The tensor's own index enters the pattern, as
        // it is not yet in the list: tensor 0 starts 1, 38, 75 and tensor 4 starts at 45.
        for (size_t i = 0; i < ggml_nbytes(t); ++i) d[i] = (uint8_t) (i * 37 + tensors.size() * 11 + 1);
        tensors.push_back(t);
        gguf_add_tensor(gguf, t);
    }
    ~SampleModel() {
        gguf_free(gguf);
        ggml_free(ctx);
    }
};

TEST(gguf_container, write_failures_are_reported) {
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "x", "y");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gguf_write_to_file(g, "/nonexistent-dir/x.gguf", false));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to open file for writing"), std::string::npos);
    // Writes to this device fail for lack of space although opening it succeeds. Where it cannot
    // be opened, this half of the test is skipped.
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
    // In this style the child runs the test binary afresh instead of going on from a bare fork, so
    // threads in the parent do not matter.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    gguf_context * g = gguf_init_empty();
    gguf_set_val_u32(g, "a", 1);
    // Key 0 exists but holds a 32-bit value, so the type check fires and not the range check. The
    // expected text is a regular expression, hence the escaped brackets.
    EXPECT_DEATH(gguf_get_val_u8(g, 0), "ctx->kv\\[key_id\\].type == GGUF_TYPE_UINT8");
    // The context has one key, so 1 is the first index past the end.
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
    // This is also where the data section starts. The last tensor sits at offset 288 and takes 68
    // bytes, so last_end is meta + 356 while the padded file ends at meta + 384.
    const size_t meta = gguf_get_meta_size(m.gguf);
    // end of the last tensor's bytes: shorter files cannot hold every tensor
    const size_t last_end = meta + gguf_get_tensor_offset(m.gguf, 4) + ggml_nbytes(m.tensors[4]);
    const std::string p = tmp_path("trunc.gguf");
    // Metadata alone is complete once the tensor infos end (the padding after them may be
    // missing); a tensor context needs every tensor's bytes; the loaded data section needs every
    // byte including the last padding. The file is written once and cut shorter step by step.
    write_bytes(p, bytes);
    // ok[n][mode] tells whether the first n bytes were accepted. The full length is not among the
    // entries.
    std::vector<std::array<bool, 3>> ok(bytes.size());
    // The decrement sits in the test because n is unsigned: the body sees size - 1 down to 0 and
    // the loop ends without wrapping.
    for (size_t n = bytes.size(); n-- > 0;) {
        ASSERT_EQ(truncate(p.c_str(), (off_t) n), 0);
        for (int mode = 0; mode < 3; ++mode) {
            Loaded l;
            load(l, p, mode);
            ok[n][mode] = l.gguf != nullptr;
            if (!l.gguf) {
                EXPECT_EQ(l.ctx, nullptr);
                // An empty file may be refused without a message.
                if (n > 0) {
                    EXPECT_FALSE(l.err.empty()) << "length " << n;
                }
            }
        }
    }
    // The shortest length accepted without a tensor context. The loop below then proves that all
    // longer ones are accepted too.
    size_t info_end = 0;
    while (info_end < bytes.size() && !ok[info_end][0]) ++info_end;
    EXPECT_LE(info_end, meta);
    // Padding to 32 adds at most 31 bytes, so the infos end less than 32 bytes before the data
    // section.
    EXPECT_GT(info_end, meta - 32);
    for (size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_EQ(ok[n][0], n >= info_end) << "length " << n;
        EXPECT_EQ(ok[n][1], n >= last_end) << "length " << n;
        // Even one missing byte of the final padding makes loading the data fail.
        EXPECT_FALSE(ok[n][2]) << "length " << n;
    }
}

TEST(gguf_reader, long_names_are_fine_without_a_tensor_context) {
    Bytes b;
    // 100 characters would not fit a ggml tensor's name, but mode 0 creates no tensor and the name
    // must come back whole.
    b.header(3, 1, 0).info(std::string(100, 'n'), {4}, 0, 0).pad(32).zeros(32);
    const std::string p = tmp_path("longname.gguf");
    write_bytes(p, b.b);
    Loaded l;
    load(l, p, 0);
    ASSERT_NE(l.gguf, nullptr) << l.err;
    EXPECT_EQ(strlen(gguf_get_tensor_name(l.gguf, 0)), 100u);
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
        // Only here is the tensor context inspected: 64 values per row and 512 rows, one for each
        // token counted above.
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
    // Well over the 4096-byte limit set below, so the write has to fail after it has begun.
    gguf_set_val_str(big, "long", std::string(20000, 'z').c_str());
    auto child = [&] {
        // By default this signal ends the process. Ignored, it lets the write return an error that
        // the library can report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        const bool a = gguf_write_to_file(big, path.c_str(), false);
        const bool b = gguf_write_to_file(big, fresh.c_str(), false);
        // Status 3 needs both writes to fail; one that claims success gives 4.
        exit(!a && !b ? 3 : 4);
    };
    // The limit and the ignored signal stay in the child, so the parent can go on writing files.
    EXPECT_EXIT(child(), testing::ExitedWithCode(3), "failed to write file");
    EXPECT_EQ(read_bytes(path), before);
    // An empty result does not tell a missing file from an empty one; the directory listing below
    // does, and it also catches a leftover temporary file under any name.
    EXPECT_TRUE(read_bytes(fresh).empty());
    for (const auto & e : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string(), "kept.gguf");
    }
    gguf_free(big);
    gguf_free(small);
}
