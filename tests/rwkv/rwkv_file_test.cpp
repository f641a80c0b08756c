// RWKV model files: type tables, header and record checks with their error words, and the
// loader's refusals of damaged or inconsistent files.
#include "fixtures/rwkv_model_writer.h"
#include "otherarch/rwkv/rwkv-impl.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace lectern_fixture;

namespace {

// Turns error printing off for the scope and clears the error word, so a test starts from 0. The
// destructor switches printing on whatever it was before and leaves the error word alone, so a
// test that has no quiet object must set both itself.
struct quiet {
    quiet() { global_print_errors = false; global_last_error = 0; }
    ~quiet() { global_print_errors = true; }
};

// Unlinking right after fdopen removes the name while the open stream keeps the file alive, so
// fclose in the caller is all the cleanup needed. The rewind puts the first read at byte 0. An
// empty vector gives an empty file that can still be written and read back.
FILE * memfile(const std::vector<uint8_t> & bytes) {
    char path[] = "/tmp/rwkv-file-XXXXXX";
    const int fd = mkstemp(path);
    FILE * f = fdopen(fd, "w+b");
    unlink(path);
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

// Builds the 24-byte header as six words in native byte order. Only magic, version and type vary;
// the three words between version and type stay at 4, 32 and 1, so a refusal comes from the
// argument a row changed.
std::vector<uint8_t> header_bytes(uint32_t magic, uint32_t version, uint32_t type) {
    const uint32_t h[6] = {magic, version, 4, 32, 1, type};
    std::vector<uint8_t> out(24);
    memcpy(out.data(), h, 24);
    return out;
}

}  // namespace

// In the forward table 21 marks a code that has no ggml type, and code 10 stands for anything
// unknown.
TEST(RwkvTypes, TablesTranslateCodesBothWays) {
    const struct {
        uint32_t code;
        const char * name;
        uint32_t ggml;
    } rows[] = {
        {0, "FP32", GGML_V3_TYPE_F32},   {1, "FP16", GGML_V3_TYPE_F16},   {2, "Q4_0", GGML_V3_TYPE_Q4_0},
        {3, "Q4_1", GGML_V3_TYPE_Q4_1},  {4, "Q4_1_O", 21},               {5, "Q4_2", 21},
        {6, "Q4_3", 21},                 {7, "Q5_0", GGML_V3_TYPE_Q5_0},  {8, "Q5_1", GGML_V3_TYPE_Q5_1},
        {9, "Q8_0", GGML_V3_TYPE_Q8_0},  {10, "unknown", 21},
    };
    for (const auto & r : rows) {
        EXPECT_STREQ(rwkv_type_to_string[r.code], r.name);
        EXPECT_EQ(rwkv_type_to_ggml[r.code], r.ggml) << r.name;
        // Row 10 is left out here because its name is a placeholder; looking it up is checked on
        // its own below.
        if (r.code < 10) {
            EXPECT_EQ(rwkv_type_from_string(r.name), r.code);
        }
        // Several codes share 21, so that entry cannot lead back to one code. The loop below
        // expects it to give 10.
        if (r.ggml != 21) {
            EXPECT_EQ(rwkv_type_from_ggml[r.ggml], r.code);
        }
    }
    // The two tables are not mirror images: codes 5 and 6 translate to 21, yet ggml types 4 and 5
    // still translate to codes 5 and 6.
    EXPECT_EQ(rwkv_type_from_ggml[4], 5u);
    EXPECT_EQ(rwkv_type_from_ggml[5], 6u);
    for (int t = 9; t < 22; t++) EXPECT_EQ(rwkv_type_from_ggml[t], 10u) << t;
    // The lookup is case sensitive, so a lower-case name counts as unknown.
    EXPECT_EQ(rwkv_type_from_string("q4_0"), 10u);
    EXPECT_EQ(rwkv_type_from_string("unknown"), 10u);
}

// Flag 6 answers a wrong magic, 7 a version outside 100 to 101, and 8 a type the version does not
// allow. Type 2 shows the dependence: it passes with version 101 and fails with version 100, which
// takes just types 0 and 1 here.
TEST(RwkvFile, HeaderChecksAndTheirFlags) {
    quiet q;
    const struct {
        uint32_t magic, version, type;
        bool ok;
        uint32_t flags;
    } rows[] = {
        {0x67676d66, 100, 0, true, 0},  {0x67676d66, 100, 1, true, 0},  {0x67676d66, 101, 0, true, 0},
        {0x67676d66, 101, 2, true, 0},  {0x67676d66, 101, 9, true, 0},  {0x67676d66, 100, 2, false, 8},
        {0x67676d66, 100, 9, false, 8}, {0x67676d66, 101, 5, false, 8}, {0x67676d66, 101, 4, false, 8},
        {0x67676d66, 101, 10, false, 8}, {0x67676d66, 99, 0, false, 7}, {0x67676d66, 102, 0, false, 7},
        {0x12345678, 100, 0, false, 6},
    };
    for (const auto & r : rows) {
        FILE * f = memfile(header_bytes(r.magic, r.version, r.type));
        rwkv_file_header h;
        // Cleared for each row so the word read afterwards belongs to this call; an accepted
        // header must leave it at 0.
        global_last_error = 0;
        EXPECT_EQ(rwkv_fread_file_header(f, h, true), r.ok) << r.version << " " << r.type;
        EXPECT_EQ(global_last_error, r.flags) << r.version << " " << r.type;
        fclose(f);
    }
    // Shorter than a header.
    std::vector<uint8_t> short_header = header_bytes(0x67676d66, 100, 0);
    // Twenty bytes hold five of the six words, so the read runs out at the type and reports 4
    // rather than a bad value.
    short_header.resize(20);
    FILE * f = memfile(short_header);
    rwkv_file_header h;
    global_last_error = 0;
    EXPECT_FALSE(rwkv_fread_file_header(f, h, true));
    EXPECT_EQ(global_last_error, 4u);
    fclose(f);
}

TEST(RwkvFile, RecordsRoundTripAndSkip) {
    quiet q;
    FILE * f = memfile({});
    const float one[4] = {1, 2, 3, 4};
    const float two[6] = {5, 6, 7, 8, 9, 10};
    // The header words are dimension count, name length, type code, width and height. The name
    // length must match the string that follows, 3 for both records.
    rwkv_tensor a{{1, 3, 0, 4, 1}, "vec", (uint8_t *) one};
    rwkv_tensor b{{2, 3, 0, 3, 2}, "mat", (uint8_t *) two};
    ASSERT_TRUE(rwkv_fwrite_tensor(f, a));
    // A 1-D record stores no height, so its header takes 16 bytes; 3 bytes of name and four floats
    // bring the total to 35.
    EXPECT_EQ(ftell(f), 16 + 3 + 16);
    ASSERT_TRUE(rwkv_fwrite_tensor(f, b));
    rewind(f);

    rwkv_tensor r;
    // A null buffer makes the reader step over the data instead of loading it, leaving the stream
    // ready for the next record.
    ASSERT_TRUE(rwkv_fread_tensor(f, r, nullptr));
    // The height is not in the file for a 1-D record; the reader has to fill in 1 so that size
    // computations work for both shapes.
    EXPECT_EQ(r.header.height, 1u);
    EXPECT_EQ(r.name, "vec");
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(ftell(f), 35);  // exactly at the second record
    std::vector<float> buffer(6);
    ASSERT_TRUE(rwkv_fread_tensor(f, r, buffer.data()));
    EXPECT_EQ(r.header.height, 2u);
    // 3 x 2 floats of 4 bytes each.
    EXPECT_EQ(r.header.size(), 24u);
    EXPECT_EQ(buffer, std::vector<float>(two, two + 6));
    fclose(f);
}

// Flag 10 is for a dimension count other than 1 or 2, flag 8 for a type code that cannot be used.
// All five words are present in each row, so none of these failures can be a short read.
TEST(RwkvFile, RecordHeaderChecks) {
    quiet q;
    const struct {
        uint32_t dims, type;
        uint32_t flags;
    } rows[] = {{0, 0, 10}, {3, 0, 10}, {1, 10, 8}, {1, 5, 8}, {2, 4, 8}};
    for (const auto & r : rows) {
        const uint32_t words[5] = {r.dims, 3, r.type, 4, 1};
        std::vector<uint8_t> bytes(20);
        memcpy(bytes.data(), words, 20);
        FILE * f = memfile(bytes);
        rwkv_tensor_header h;
        global_last_error = 0;
        EXPECT_FALSE(rwkv_fread_tensor_header(f, h));
        EXPECT_EQ(global_last_error, r.flags) << r.dims << " " << r.type;
        fclose(f);
    }
    // A 2-D header cut off before its height.
    const uint32_t words[4] = {2, 3, 0, 4};
    // Sixteen bytes would be a complete 1-D header, but the count of 2 asks for a fifth word,
    // hence the short-read flag 4.
    std::vector<uint8_t> bytes(16);
    memcpy(bytes.data(), words, 16);
    FILE * f = memfile(bytes);
    rwkv_tensor_header h;
    global_last_error = 0;
    EXPECT_FALSE(rwkv_fread_tensor_header(f, h));
    EXPECT_EQ(global_last_error, 4u);
    fclose(f);
}

TEST(RwkvFile, LengthsBeyondTheFileFailWithoutAllocating) {
    quiet q;
    // A name length and a data size far beyond the bytes that follow are refused as short reads.
    const uint32_t words[5] = {2, 0xfffffff0u, 0, 0x7ffffff0u, 0x7ffffff0u};
    // The header claims a name of almost 4 GiB while three bytes follow it.
    std::vector<uint8_t> bytes(20);
    memcpy(bytes.data(), words, 20);
    bytes.insert(bytes.end(), {'a', 'b', 'c'});
    FILE * f = memfile(bytes);
    rwkv_tensor r;
    global_last_error = 0;
    EXPECT_FALSE(rwkv_fread_tensor(f, r, nullptr));
    EXPECT_EQ(global_last_error, 4u);
    // The name must not have been resized to the claimed length before the refusal.
    EXPECT_TRUE(r.name.empty());
    // The same bytes go through the skipping reader, which has to notice that the skip would end
    // beyond the file.
    rewind(f);
    rwkv_tensor_header h;
    EXPECT_FALSE(rwkv_fread_tensor_header_and_skip(f, h));
    fclose(f);

    // Extents whose product does not fit an element count give a size no file can hold.
    EXPECT_EQ(rwkv_future_tensor::size(GGML_V3_TYPE_F32, 0xffffffffu, 0xffffffffu), SIZE_MAX);
    // An ordinary size for contrast: a row of 64 is two blocks of 32, each block takes 18 bytes,
    // and three rows make 108.
    EXPECT_EQ(rwkv_future_tensor::size(GGML_V3_TYPE_Q4_0, 64, 3), 2u * 3 * 18);
}

namespace {

// One damaged model and the exact error word its load must give. The fault picks the damage,
// data_type is the file's type code, and what labels a failed row.
struct load_case {
    const char * what;
    rwkv_fault fault;
    uint32_t data_type;
    uint32_t flags;
};

// Returns 0 when the model loads and the error word when it is refused. A refusal that left no
// error word becomes 0xffffffff, so it can't be mistaken for a successful load.
uint32_t load_flags(const rwkv_spec & spec) {
    const std::string dir = lectern_test::temp_dir();
    const rwkv_fixture fx = write_rwkv_model(spec, dir);
    rwkv_context * ctx = rwkv_init_from_file(fx.path.c_str(), 1);
    const uint32_t word = rwkv_get_last_error(nullptr);
    if (ctx) rwkv_free(ctx);
    return ctx ? 0 : (word ? word : 0xffffffffu);
}

}  // namespace

TEST(RwkvLoad, DamagedFilesAreRefusedWithTheirFlags) {
    quiet q;
    // The upper bits tell the stage, 0x200 for the file and 0x400 for the model parameters, and
    // the low bits the reason. So 0x204 is a short read in the file, and 0x40a is 0x400 with
    // reason 10.
    const load_case rows[] = {
        {"bad magic", rwkv_fault::bad_magic, 0, 0x200 | 6},
        {"bad version", rwkv_fault::bad_version, 0, 0x200 | 7},
        {"quantized version 100", rwkv_fault::old_quantized, 2, 0x200 | 8},
        {"removed header type", rwkv_fault::removed_type, 0, 0x200 | 8},
        {"removed record type", rwkv_fault::removed_record_type, 0, 0x400 | 8},
        {"huge key length", rwkv_fault::huge_key_length, 0, 0x400},
        {"huge height", rwkv_fault::huge_height, 0, 0x204},
        {"truncated", rwkv_fault::truncated, 0, 0x204},
        {"empty name", rwkv_fault::zero_key_length, 0, 0x400},
        {"missing head", rwkv_fault::missing_head, 0, 0x40e},
        {"only ffn key", rwkv_fault::only_ffn_key, 0, 0x40e},
        {"emb one row", rwkv_fault::emb_one_row, 0, 0x40a},
        {"wrong block shape", rwkv_fault::wrong_block_shape, 0, 0x40b},
        {"wrong ffn value", rwkv_fault::wrong_ffn_value, 1, 0x40b},
        {"no blocks in the header", rwkv_fault::no_layers_header, 0, 0x40b},
        {"more blocks than the file holds", rwkv_fault::huge_layers_header, 0, 0x40b},
    };
    for (const auto & r : rows) {
        rwkv_spec spec;
        spec.fault = r.fault;
        spec.data_type = r.data_type;
        EXPECT_EQ(load_flags(spec), r.flags) << r.what;
    }
}

TEST(RwkvLoad, GoodFilesOfEveryTypeLoad) {
    quiet q;
    // Codes 4, 5 and 6 are skipped because they have no ggml type to load into.
    for (uint32_t code : {0u, 1u, 2u, 3u, 7u, 8u, 9u}) {
        rwkv_spec spec;
        spec.data_type = code;
        const rwkv_fixture fx = write_rwkv_model(spec, lectern_test::temp_dir());
        rwkv_context * ctx = rwkv_init_from_file(fx.path.c_str(), 2);
        ASSERT_NE(ctx, nullptr) << rwkv_type_to_string[code];
        EXPECT_EQ(rwkv_get_last_error(nullptr), 0u);
        EXPECT_EQ(rwkv_get_n_vocab(ctx), spec.n_vocab);
        EXPECT_EQ(rwkv_get_n_embed(ctx), spec.n_embed);
        EXPECT_EQ(rwkv_get_n_layer(ctx), spec.n_layer);
        rwkv_free(ctx);
    }
}

// This test checks the printed text, so it uses no quiet object and sets the two globals by hand.
TEST(RwkvLoad, MissingFileAndPrintedChain) {
    global_last_error = 0;
    global_print_errors = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_init_from_file("/nonexistent/model.bin", 1), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x202u);
    EXPECT_NE(err.find("Failed to open file /nonexistent/model.bin\n"), std::string::npos) << err;
    // The innermost message, then one location line per level.
    size_t lines = 0;
    // Counts source locations by their ".cpp:" part. The model path ends in .bin, so the message
    // itself adds nothing to the count.
    for (size_t p = err.find(".cpp:"); p != std::string::npos; p = err.find(".cpp:", p + 1)) lines++;
    EXPECT_EQ(lines, 2u) << err;
}
