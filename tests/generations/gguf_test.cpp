// The GGUF container of every generation from one table: round trips through the writer and the
// reader in all three reading modes, editing, version-1 files (read with a warning, written back as
// version 3), the alignment key, the damaged files every reader must refuse with a message naming
// it, and the fuzz corpus.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "generations/gguf_generations.h"
#include "ggml/gguf_bytes.h"

namespace {

namespace fs = std::filesystem;

// Builds GGUF containers through the library or byte by byte, passes them through each
// generation's writer and reader, and compares the results with known values. SampleModel supplies
// a rich container, while the byte helpers supply old, unusual and damaged files. load runs the
// reader in one of three modes and leaves the container, the tensor context and the captured
// stderr in a Loaded, which frees them at the end of its scope. Other containers are freed by hand
// in the tests. The file names carry the generation's prefix, so the two runs do not overwrite
// each other.
template <typename G>
class Gguf : public testing::Test {};
// Has to come before the first TYPED_TEST of the suite.
TYPED_TEST_SUITE(Gguf, GgufGenerations, GenerationName);

// A tensor-context pointer no reader would hand out: a failed read must overwrite it with null.
template <typename G>
typename G::context * stale() {
    return reinterpret_cast<typename G::context *>(uintptr_t{0x10});
}

template <typename G>
struct Loaded {
    typename G::gguf * gguf = nullptr;
    // Starts as the stale marker, so that a null seen after a failed read proves the reader stored
    // it.
    typename G::context * ctx = stale<G>();
    std::string err;
    ~Loaded() {
        if (gguf) G::gguf_free(gguf);
        // The marker is not a real context and must not reach free. It is still here if load was
        // not called or the reader left the pointer alone.
        if (ctx && ctx != stale<G>()) G::free(ctx);
    }
};

// mode 0: no tensor context; 1: tensors without data; 2: with the data section loaded
template <typename G>
void load(Loaded<G> & l, const std::string & path, int mode) {
    // Without a tensor context the reader gets no address to write to, so the marker is cleared
    // here.
    if (mode == 0) l.ctx = nullptr;
    // The first field asks for tensors without data and is true in mode 1 alone. The second is
    // null in mode 0.
    typename G::init_params p = {mode == 1, mode ? &l.ctx : nullptr};
    testing::internal::CaptureStderr();
    l.gguf = G::gguf_init_from_file(path.c_str(), p);
    // Kept so that failing assertions can print what the reader said.
    l.err = testing::internal::GetCapturedStderr();
}

// Metadata of all 13 value types and tensors of several element types and shapes.
template <typename G>
struct SampleModel {
    // One MiB for the five small tensors and their data. Both handles are initialised before the
    // constructor body uses them.
    typename G::context * ctx = G::init(1 << 20);
    typename G::gguf * gguf = G::gguf_init_empty();
    // In the order they were added, so index i here is also tensor i of the container.
    std::vector<typename G::tensor *> tensors;

    // Sets 15 pairs: 12 single values, each of a different type, and three arrays. Several numbers
    // fit their own type but not its signed or unsigned twin, such as 200 for u8 and 60000 for
    // u16, so a mix-up of the two would show.
    SampleModel() {
        G::gguf_set_val_u8(gguf, "k.u8", 200);
        G::gguf_set_val_i8(gguf, "k.i8", -100);
        G::gguf_set_val_u16(gguf, "k.u16", 60000);
        G::gguf_set_val_i16(gguf, "k.i16", -30000);
        G::gguf_set_val_u32(gguf, "k.u32", 4000000000u);
        G::gguf_set_val_i32(gguf, "k.i32", -2000000000);
        // 3.25 has an exact binary form, so the check can compare with plain equality.
        G::gguf_set_val_f32(gguf, "k.f32", 3.25f);
        G::gguf_set_val_bool(gguf, "k.bool", true);
        G::gguf_set_val_str(gguf, "k.str", "hello GGUF");
        // This array ends with the constructor, while the container is written and read later, so
        // the tests depend on the container keeping the elements itself.
        const int32_t ints[] = {1, -2, 3, -4, 5};
        G::gguf_set_arr_data(gguf, "k.arr_i32", G::INT32, ints, 5);
        // The empty text in the middle covers a zero-length string with another one after it.
        const char * texts[] = {"alpha", "", "gamma delta"};
        G::gguf_set_arr_str(gguf, "k.arr_str", texts, 3);
        G::gguf_set_val_u64(gguf, "k.u64", 0xfedcba9876543210ull);
        G::gguf_set_val_i64(gguf, "k.i64", -1234567890123ll);
        G::gguf_set_val_f64(gguf, "k.f64", -2.5e300);
        const double dbl[] = {0.5, -1.5};
        G::gguf_set_arr_data(gguf, "k.arr_f64", G::FLOAT64, dbl, 2);

        // The five tensors take 84, 10, 72, 48 and 68 bytes. Padded to 32 these are 96, 32, 96, 64
        // and 96, so the offsets are 0, 96, 128, 224 and 288 and the data section is 384 bytes
        // long.
        add(GGML_TYPE_F32, {7, 3}, "w.f32");
        add(GGML_TYPE_F16, {5}, "w.f16");
        add(GGML_TYPE_Q4_0, {64, 2}, "w.q4_0");
        add(GGML_TYPE_I32, {3, 2, 2}, "w.i32");
        add(GGML_TYPE_Q8_0, {32, 1, 1, 2}, "w.q8_0");
    }
    void add(int type, std::vector<int64_t> ne, const char * name) {
        // The name is set first, so the tensor already has it when gguf_add_tensor receives it
        // below.
        auto * t = G::set_name(G::new_nd(ctx, type, ne), name);
        uint8_t * d = static_cast<uint8_t *>(t->data);
        // tensors.size() is still this tensor's own index here. The first tensor therefore starts
        // with byte 1 and the second with 12, and data read from the wrong offset does not match.
        for (size_t i = 0; i < G::nbytes(t); ++i) d[i] = (uint8_t)(i * 37 + tensors.size() * 11 + 1);
        tensors.push_back(t);
        G::gguf_add_tensor(gguf, t);
    }
    ~SampleModel() {
        // The container goes first, while the tensors added to it still exist.
        G::gguf_free(gguf);
        G::free(ctx);
    }
};

// Checks all the pairs SampleModel sets. A failed ASSERT leaves this function alone, and the
// calling test carries on.
template <typename G>
void expect_sample_metadata(const typename G::gguf * g) {
    ASSERT_EQ(G::gguf_get_n_kv(g), 15);
    EXPECT_EQ(G::gguf_get_val_u8(g, G::gguf_find_key(g, "k.u8")), 200);
    EXPECT_EQ(G::gguf_get_val_i8(g, G::gguf_find_key(g, "k.i8")), -100);
    EXPECT_EQ(G::gguf_get_val_u16(g, G::gguf_find_key(g, "k.u16")), 60000);
    EXPECT_EQ(G::gguf_get_val_i16(g, G::gguf_find_key(g, "k.i16")), -30000);
    EXPECT_EQ(G::gguf_get_val_u32(g, G::gguf_find_key(g, "k.u32")), 4000000000u);
    EXPECT_EQ(G::gguf_get_val_i32(g, G::gguf_find_key(g, "k.i32")), -2000000000);
    EXPECT_EQ(G::gguf_get_val_f32(g, G::gguf_find_key(g, "k.f32")), 3.25f);
    EXPECT_EQ(G::gguf_get_val_bool(g, G::gguf_find_key(g, "k.bool")), true);
    EXPECT_STREQ(G::gguf_get_val_str(g, G::gguf_find_key(g, "k.str")), "hello GGUF");
    EXPECT_EQ(G::gguf_get_val_u64(g, G::gguf_find_key(g, "k.u64")), 0xfedcba9876543210ull);
    EXPECT_EQ(G::gguf_get_val_i64(g, G::gguf_find_key(g, "k.i64")), -1234567890123ll);
    EXPECT_EQ(G::gguf_get_val_f64(g, G::gguf_find_key(g, "k.f64")), -2.5e300);
    EXPECT_EQ(*(const uint32_t *)G::gguf_get_val_data(g, G::gguf_find_key(g, "k.u32")), 4000000000u);
    int32_t raw;
    // Copies the four raw bytes out, which works whatever the alignment of the stored value.
    std::memcpy(&raw, G::gguf_get_val_data(g, G::gguf_find_key(g, "k.i32")), 4);
    EXPECT_EQ(raw, -2000000000);

    const int a = G::gguf_find_key(g, "k.arr_i32");
    EXPECT_EQ(G::gguf_get_kv_type(g, a), G::ARRAY);
    EXPECT_EQ(G::gguf_get_arr_type(g, a), G::INT32);
    ASSERT_EQ(G::gguf_get_arr_n(g, a), 5);
    const int32_t * ints = (const int32_t *)G::gguf_get_arr_data(g, a);
    EXPECT_EQ(ints[0], 1);
    EXPECT_EQ(ints[3], -4);
    const int s = G::gguf_find_key(g, "k.arr_str");
    EXPECT_EQ(G::gguf_get_arr_type(g, s), G::STRING);
    ASSERT_EQ(G::gguf_get_arr_n(g, s), 3);
    EXPECT_STREQ(G::gguf_get_arr_str(g, s, 0), "alpha");
    EXPECT_STREQ(G::gguf_get_arr_str(g, s, 1), "");
    EXPECT_STREQ(G::gguf_get_arr_str(g, s, 2), "gamma delta");
    const int d = G::gguf_find_key(g, "k.arr_f64");
    EXPECT_EQ(((const double *)G::gguf_get_arr_data(g, d))[1], -1.5);
    // A missing key is reported as -1, not as an index that could be passed to a getter.
    EXPECT_EQ(G::gguf_find_key(g, "k.missing"), -1);
}

TYPED_TEST(Gguf, TypeNames) {
    using G = TypeParam;
    // Indexed by type id: the three 64-bit types come after the string and the array.
    const char * names[] = {"u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64"};
    // Stops the test before the loop could read past the 13 names.
    ASSERT_EQ(G::type_count, 13);
    for (int t = 0; t < G::type_count; ++t) EXPECT_STREQ(G::gguf_type_name((typename G::vtype)t), names[t]);
}

TYPED_TEST(Gguf, MetaSizesOfAnEmptyContainerAndOfOnePair) {
    using G = TypeParam;
    typename G::gguf * g = G::gguf_init_empty();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(G::gguf_get_version(g), 3);
    EXPECT_EQ(G::gguf_get_alignment(g), 32u);
    // Magic and version take 4 bytes each and the two counts 8 each, which makes the 24.
    EXPECT_EQ(G::gguf_get_meta_size(g), 32u);  // 24 header bytes, padded
    G::gguf_set_val_u8(g, "a", 7);
    // The pair adds 14 bytes: 8 for the key length, 1 for the key, 4 for the type and 1 for the
    // value.
    EXPECT_EQ(G::gguf_get_meta_size(g), 64u);  // 38 bytes, padded
    std::vector<uint8_t> meta(G::gguf_get_meta_size(g));
    G::gguf_get_meta_data(g, meta.data());
    EXPECT_EQ(std::memcmp(meta.data(), "GGUF", 4), 0);
    uint32_t version;
    std::memcpy(&version, meta.data() + 4, 4);
    EXPECT_EQ(version, 3u);
    // Skips the header, key length, key and type, and so lands on the value at byte 37.
    EXPECT_EQ(meta[24 + 8 + 1 + 4], 7);
    G::gguf_free(g);
    // Freeing null has to be accepted as well.
    G::gguf_free(nullptr);
}

TYPED_TEST(Gguf, RoundTripOfEveryValueTypeAndTensors) {
    using G = TypeParam;
    SampleModel<G> m;
    const std::string path = tmp_path(std::string(G::prefix) + "sample.gguf");
    G::write(m.gguf, path, false);

    const size_t meta = G::gguf_get_meta_size(m.gguf);
    EXPECT_EQ(meta % 32, 0u);
    std::vector<uint8_t> meta_bytes(meta);
    G::gguf_get_meta_data(m.gguf, meta_bytes.data());
    const std::vector<uint8_t> file = read_bytes(path);
    // Guards the comparison below, which reads meta bytes from the file's contents.
    ASSERT_GE(file.size(), meta);
    EXPECT_EQ(0, std::memcmp(file.data(), meta_bytes.data(), meta));

    // The same file is read in all three modes. The metadata and tensor records must be equal in
    // each, and only the context and its data differ.
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        Loaded<G> l;
        load(l, path, mode);
        ASSERT_NE(l.gguf, nullptr) << l.err;
        EXPECT_EQ(G::gguf_get_version(l.gguf), 3);
        EXPECT_EQ(G::gguf_get_alignment(l.gguf), 32u);
        EXPECT_EQ(G::gguf_get_data_offset(l.gguf), meta);
        expect_sample_metadata<G>(l.gguf);
        ASSERT_EQ(G::gguf_get_n_tensors(l.gguf), 5);
        // Adds up the padded sizes independently of the library, so the stored offsets are checked
        // against arithmetic and not just against the writer.
        size_t expect_off = 0;
        for (int i = 0; i < 5; ++i) {
            const auto * src = m.tensors[i];
            EXPECT_STREQ(G::gguf_get_tensor_name(l.gguf, i), src->name);
            EXPECT_EQ(G::gguf_find_tensor(l.gguf, src->name), i);
            EXPECT_EQ(G::gguf_get_tensor_type(l.gguf, i), src->type);
            EXPECT_EQ(G::gguf_get_tensor_offset(l.gguf, i), expect_off);
            EXPECT_EQ(G::gguf_get_tensor_offset(l.gguf, i), G::gguf_get_tensor_offset(m.gguf, i));
            // Rounds up to the next multiple of 32: 84 bytes give (84 + 31) / 32 * 32 = 96.
            expect_off += (G::nbytes(src) + 31) / 32 * 32;
        }
        // The last tensor is padded too, so the file ends on a multiple of 32.
        EXPECT_EQ(file.size(), meta + expect_off);
        if (mode == 0) {
            EXPECT_EQ(l.ctx, nullptr);
            EXPECT_EQ(G::gguf_get_data(l.gguf), nullptr);
            // Mode 0 has no tensors to walk, and it also skips the copy check at the end of the
            // loop body.
            continue;
        }
        ASSERT_NE(l.ctx, nullptr);
        EXPECT_EQ(G::gguf_get_data(l.gguf) != nullptr, mode == 2);
        // With the data loaded, the context's first object is the blob holding the data section;
        // the file's tensors follow in file order.
        auto * t = G::first(l.ctx);
        if (mode == 2) {
            ASSERT_NE(t, nullptr);
            // Cast to int because t->type may belong to the v3 enum.
            EXPECT_EQ((int)t->type, (int)GGML_TYPE_I8);
            EXPECT_EQ(t->data, G::gguf_get_data(l.gguf));
            // Steps over the blob so that t and the index i start together at the first tensor of
            // the file.
            t = G::next(l.ctx, t);
        }
        for (int i = 0; i < 5; ++i, t = G::next(l.ctx, t)) {
            const auto * src = m.tensors[i];
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(G::get_tensor(l.ctx, src->name), t);
            EXPECT_STREQ(t->name, src->name);
            EXPECT_EQ(t->type, src->type);
            // Dimensions not given at creation are 1, so shape {5} compares as 5, 1, 1, 1.
            for (int j = 0; j < 4; ++j) EXPECT_EQ(t->ne[j], src->ne[j]);
            if (mode == 1) {
                EXPECT_EQ(t->data, nullptr);
            } else {
                // Tensor offsets count from the start of the data section, not from the start of
                // the file.
                EXPECT_EQ(t->data, (char *)G::gguf_get_data(l.gguf) + G::gguf_get_tensor_offset(l.gguf, i));
                EXPECT_EQ(0, std::memcmp(t->data, src->data, G::nbytes(src))) << i;
            }
        }

        // set_kv copies every pair: the copy's metadata is the original's pairs alone
        typename G::gguf * copy = G::gguf_init_empty();
        G::gguf_set_val_u8(copy, "k.u8", 1);  // replaced by the copy
        // The source here was read from the file. The second copy below takes the pairs from the
        // container that was never written.
        G::gguf_set_kv(copy, l.gguf);
        expect_sample_metadata<G>(copy);
        std::vector<uint8_t> m1(G::gguf_get_meta_size(copy));
        G::gguf_get_meta_data(copy, m1.data());
        typename G::gguf * kv_only = G::gguf_init_empty();
        G::gguf_set_kv(kv_only, m.gguf);
        std::vector<uint8_t> m2(G::gguf_get_meta_size(kv_only));
        G::gguf_get_meta_data(kv_only, m2.data());
        // Byte equality covers the order of the pairs too. The k.u8 set beforehand does not
        // disturb it, because it is replaced in place and is the first pair in the source as well.
        EXPECT_EQ(m1, m2);
        G::gguf_free(kv_only);
        G::gguf_free(copy);
    }
}

TYPED_TEST(Gguf, AnEmptyContainerIsAPaddedHeader) {
    using G = TypeParam;
    typename G::gguf * g = G::gguf_init_empty();
    const std::string path = tmp_path(std::string(G::prefix) + "empty.gguf");
    G::write(g, path, false);
    G::gguf_free(g);
    EXPECT_EQ(read_bytes(path).size(), 32u);  // 24 header bytes padded to 32

    Loaded<G> l;
    // Mode 2 asks for data although the file has none, and that must still succeed.
    load(l, path, 2);
    ASSERT_NE(l.gguf, nullptr) << l.err;
    EXPECT_EQ(G::gguf_get_alignment(l.gguf), 32u);
    // The data section starts where the file ends.
    EXPECT_EQ(G::gguf_get_data_offset(l.gguf), 32u);
    EXPECT_EQ(G::gguf_get_n_tensors(l.gguf), 0);
    ASSERT_NE(l.ctx, nullptr);
    // only the (empty) data blob, no tensor of the file
    for (auto * t = G::first(l.ctx); t; t = G::next(l.ctx, t)) EXPECT_EQ(t->name[0], 0);
}

// The same content in version 1 (32-bit counts, lengths and dimensions) and version 3.
TYPED_TEST(Gguf, VersionOneReadsLikeVersionThreeAndIsWrittenBackAsVersionThree) {
    using G = TypeParam;
    const std::string p1 = tmp_path(std::string(G::prefix) + "v1.gguf");
    const std::string p3 = tmp_path(std::string(G::prefix) + "v3.gguf");
    // Both files come from one builder that differs only in the version passed to it, so the
    // checks below can share their expected values.
    write_bytes(p1, hand_file(1));
    write_bytes(p3, hand_file(3));
    Loaded<G> l1, l3;
    load(l1, p1, 2);
    load(l3, p3, 2);
    ASSERT_NE(l1.gguf, nullptr) << l1.err;
    ASSERT_NE(l3.gguf, nullptr) << l3.err;
    EXPECT_EQ(G::gguf_get_version(l1.gguf), 1);
    // The warning opens with the reader's own name, which differs between the generations.
    const std::string warning = std::string(G::reader) + ": GGUFv1 is deprecated. please update if possible.";
    const size_t pos = l1.err.find(warning);
    ASSERT_NE(pos, std::string::npos) << l1.err;
    // The search resumes behind the first match and looks for the shorter phrase, so a second
    // warning with another opening would be found too.
    EXPECT_EQ(l1.err.find("GGUFv1 is deprecated", pos + warning.size()), std::string::npos);  // once
    EXPECT_EQ(l3.err.find("deprecated"), std::string::npos);

    for (Loaded<G> * l : {&l1, &l3}) {
        const auto * g = l->gguf;
        EXPECT_STREQ(G::gguf_get_val_str(g, G::gguf_find_key(g, "general.name")), "tiny");
        const int ids = G::gguf_find_key(g, "ids");
        ASSERT_EQ(G::gguf_get_arr_n(g, ids), 3);
        EXPECT_EQ(((const int16_t *)G::gguf_get_arr_data(g, ids))[1], -8);
        EXPECT_STREQ(G::gguf_get_arr_str(g, G::gguf_find_key(g, "words"), 0), "ab");
        EXPECT_STREQ(G::gguf_get_arr_str(g, G::gguf_find_key(g, "words"), 1), "xyz");
        EXPECT_EQ(G::gguf_get_n_tensors(g), 2);
        auto * a = G::get_tensor(l->ctx, "a");
        auto * b = G::get_tensor(l->ctx, "b");
        // The pointers are checked before the lines below look inside the tensors.
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->ne[1], 2);
        EXPECT_EQ(((float *)a->data)[5], 5.0f);
        EXPECT_EQ(((int8_t *)b->data)[2], 3);
    }
    // The data section stays aligned to 32 although the version-1 metadata is shorter.
    EXPECT_EQ(G::gguf_get_data_offset(l1.gguf) % 32, 0u);

    // Written back in the current layout, whose header must not claim version 1: the metadata of
    // the version-3 file to the letter (the read infos carry no data to write).
    const std::string out = tmp_path(std::string(G::prefix) + "v1-rewritten.gguf");
    // Writes the metadata alone, with no data section.
    G::write(l1.gguf, out, true);
    const std::vector<uint8_t> bytes = read_bytes(out);
    ASSERT_GE(bytes.size(), 8u);
    uint32_t version;
    std::memcpy(&version, bytes.data() + 4, 4);
    EXPECT_EQ(version, 3u);
    const std::vector<uint8_t> v3 = hand_file(3);
    ASSERT_EQ(bytes.size(), G::gguf_get_meta_size(l1.gguf));
    ASSERT_GT(bytes.size(), G::gguf_get_data_offset(l1.gguf));  // the version-3 fields are wider
    // Keeps the end iterator in the next comparison inside v3.
    ASSERT_LE(bytes.size(), v3.size());
    EXPECT_EQ(bytes, std::vector<uint8_t>(v3.begin(), v3.begin() + bytes.size()));
    Loaded<G> again;
    // Mode 0 suits a file that has metadata but no tensor data.
    load(again, out, 0);
    ASSERT_NE(again.gguf, nullptr) << again.err;
    EXPECT_EQ(again.err.find("deprecated"), std::string::npos);
    // The three pairs are general.name, ids and words.
    EXPECT_EQ(G::gguf_get_n_kv(again.gguf), 3);
    EXPECT_EQ(G::gguf_get_n_tensors(again.gguf), 2);
}

TYPED_TEST(Gguf, AlignmentKeyMovesAndPadsTheDataSection) {
    using G = TypeParam;
    Bytes b;
    // The header arguments are the version, the tensor count and the pair count, and they must
    // agree with what is appended afterwards.
    b.header(3, 2, 1).kv_u32("general.alignment", 64);
    b.info("x", {3}, GGML_TYPE_F32, 0);
    // x has 12 bytes, so y can start at 64 only under the alignment set by the key. With the
    // default of 32 it would start at 32.
    b.info("y", {20}, GGML_TYPE_F32, 64);
    // Taken before the padding is added, so that the expected data offset can be worked out from
    // it.
    const size_t meta_end = b.b.size();
    // The data section holds 64 bytes for x and 128 for y, whose 80 bytes are padded.
    b.pad(64).zeros(192);
    const std::string p = tmp_path(std::string(G::prefix) + "align64.gguf");
    write_bytes(p, b.b);
    Loaded<G> l;
    load(l, p, 2);
    ASSERT_NE(l.gguf, nullptr) << l.err;
    EXPECT_EQ(G::gguf_get_alignment(l.gguf), 64u);
    EXPECT_EQ(G::gguf_get_data_offset(l.gguf), (meta_end + 63) / 64 * 64);
    ASSERT_NE(G::get_tensor(l.ctx, "y"), nullptr);
    EXPECT_EQ((char *)G::get_tensor(l.ctx, "y")->data - (char *)G::gguf_get_data(l.gguf), 64);
}

TYPED_TEST(Gguf, FirstOfTwoEqualKeysIsFound) {
    using G = TypeParam;
    Bytes b;
    // The file is built by hand because setting a key twice through the library replaces the pair
    // and would leave no duplicate.
    b.header(3, 0, 2).kv_u32("dup", 1).kv_u32("dup", 2);
    const std::string p = tmp_path(std::string(G::prefix) + "dupkey.gguf");
    write_bytes(p, b.b);
    Loaded<G> l;
    load(l, p, 0);
    ASSERT_NE(l.gguf, nullptr) << l.err;
    EXPECT_EQ(G::gguf_find_key(l.gguf, "dup"), 0);
    // Index 0 still holds the first value, so the later pair did not overwrite it on reading.
    EXPECT_EQ(G::gguf_get_val_u32(l.gguf, 0), 1u);
}

TYPED_TEST(Gguf, SettingAKeyAgainReplacesTypeAndValueInPlace) {
    using G = TypeParam;
    typename G::gguf * g = G::gguf_init_empty();
    G::gguf_set_val_u32(g, "a", 1);
    G::gguf_set_val_str(g, "b", "text");
    G::gguf_set_val_f32(g, "c", 1.0f);
    G::gguf_set_val_str(g, "a", "now a string");
    // The argument points into the value being replaced, so the setter has to take the new text
    // before it releases the old one.
    G::gguf_set_val_str(g, "b", G::gguf_get_val_str(g, 1));  // a value set from itself
    const int32_t v[] = {4, 5};
    // Turns a single float into an array. With the u32 that became a string, this covers changes
    // between kinds of value that are stored differently.
    G::gguf_set_arr_data(g, "c", G::INT32, v, 2);
    // Still three pairs after six set calls: no call on a known key appended one.
    EXPECT_EQ(G::gguf_get_n_kv(g), 3);
    EXPECT_STREQ(G::gguf_get_key(g, 0), "a");
    EXPECT_EQ(G::gguf_find_key(g, "a"), 0);
    EXPECT_EQ(G::gguf_get_kv_type(g, 0), G::STRING);
    EXPECT_STREQ(G::gguf_get_val_str(g, 0), "now a string");
    EXPECT_STREQ(G::gguf_get_val_str(g, 1), "text");
    EXPECT_EQ(G::gguf_get_arr_n(g, 2), 2);
    // Goes back from a string to a plain number, the opposite direction to the change above.
    G::gguf_set_val_f32(g, "a", 2.5f);
    EXPECT_EQ(G::gguf_get_kv_type(g, 0), G::FLOAT32);
    EXPECT_EQ(G::gguf_get_val_f32(g, 0), 2.5f);
    EXPECT_EQ(G::gguf_find_key(g, "absent"), -1);
    G::gguf_free(g);
}

TYPED_TEST(Gguf, TensorOffsetsFollowThePaddedSizes) {
    using G = TypeParam;
    GenCtx<G> ctx(1 << 16);
    typename G::gguf * g = G::gguf_init_empty();
    // One-byte elements make these counts byte sizes. Padded to 32 they become 32, 64 and 64,
    // which puts the tensors at 0, 32 and 96.
    const int64_t sizes[] = {10, 40, 33};
    const char * names[] = {"t0", "t1", "t2"};
    for (int i = 0; i < 3; ++i) G::gguf_add_tensor(g, G::set_name(G::new_nd(ctx, GGML_TYPE_I8, {sizes[i]}), names[i]));
    EXPECT_EQ(G::gguf_get_tensor_offset(g, 0), 0u);
    EXPECT_EQ(G::gguf_get_tensor_offset(g, 1), 32u);
    EXPECT_EQ(G::gguf_get_tensor_offset(g, 2), 96u);
    std::vector<uint8_t> data(70, 9);
    // The new size of 70 pads to 96 instead of 32, so both later tensors move up by 64 while t0
    // stays at 0.
    G::gguf_set_tensor_data(g, "t0", data.data(), data.size());
    EXPECT_EQ(G::gguf_get_tensor_offset(g, 0), 0u);
    EXPECT_EQ(G::gguf_get_tensor_offset(g, 1), 96u);
    EXPECT_EQ(G::gguf_get_tensor_offset(g, 2), 160u);
    // a new type keeps the offsets (the data size is what was given)
    G::gguf_set_tensor_type(g, "t2", (decltype(G::gguf_get_tensor_type(g, 0)))GGML_TYPE_I16);
    EXPECT_EQ((int)G::gguf_get_tensor_type(g, 2), (int)GGML_TYPE_I16);
    // Had the size been worked out again from the type, t2 would take 66 bytes, but its own offset
    // depends on the tensors before it.
    EXPECT_EQ(G::gguf_get_tensor_offset(g, 2), 160u);
    EXPECT_EQ(G::gguf_find_tensor(g, "t1"), 1);
    // An unknown tensor name gives -1, as an unknown key does.
    EXPECT_EQ(G::gguf_find_tensor(g, "none"), -1);
    G::gguf_free(g);
}

TYPED_TEST(Gguf, DamagedFilesGiveNullAMessageAndAClearedContextPointer) {
    using G = TypeParam;
    const std::string p = tmp_path(std::string(G::prefix) + "bad.gguf");
    for (const BadFile & f : bad_files()) {
        write_bytes(p, f.bytes);
        // first_mode is the lowest mode in which this file has to be refused. The modes below it
        // are not tried.
        for (int mode = f.first_mode; mode < 3; ++mode) {
            // A new Loaded for each mode puts the stale marker back, so an earlier null cannot
            // hide a pointer left unset.
            Loaded<G> l;
            load(l, p, mode);
            // EXPECT, not ASSERT, so that one wrongly accepted file does not hide the results of
            // the others.
            EXPECT_EQ(l.gguf, nullptr) << f.what << " mode " << mode;
            EXPECT_EQ(l.ctx, nullptr) << f.what << " mode " << mode;
            EXPECT_NE(l.err.find(std::string(G::reader) + ": "), std::string::npos) << f.what << ": " << l.err;
            // The general check above wants the reader's name, while this one wants the text
            // specific to the damage.
            EXPECT_NE(l.err.find(f.message), std::string::npos) << f.what << " mode " << mode << ": " << l.err;
        }
    }
}

TYPED_TEST(Gguf, AMissingFileGivesNullQuietly) {
    using G = TypeParam;
    Loaded<G> l;
    load(l, "/nonexistent-dir/none.gguf", 2);
    EXPECT_EQ(l.gguf, nullptr);
    EXPECT_EQ(l.ctx, nullptr);
    // Unlike a damaged file, one that cannot be opened leaves stderr empty.
    EXPECT_EQ(l.err, "");
}

// The fuzz target's corpus (its seeds and the inputs that once failed) reads or is refused
// without a fault, and the tensors of what reads lie inside their data.
TYPED_TEST(Gguf, FuzzCorpusReplaysCleanly) {
    using G = TypeParam;
    const std::string file = __FILE__;
    // The corpus is found relative to this source file, so the working directory of the test run
    // does not matter.
    const std::string dir = file.substr(0, file.rfind('/')) + "/../fuzz/corpus";
    std::error_code ec;
    int replayed = 0;
    // With the error code passed in, a missing directory gives an empty loop and no exception. The
    // skip at the end then reports it.
    for (const auto & e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        for (int mode = 0; mode < 3; ++mode) {
            Loaded<G> l;
            load(l, e.path().string(), mode);
            // A name that starts with seed- marks an input that must load in every mode. Other
            // inputs may load or be refused.
            if (name.rfind("seed-", 0) == 0) {
                EXPECT_NE(l.gguf, nullptr) << name << " mode " << mode << ": " << l.err;
            }
            if (l.gguf && l.ctx) {
                for (auto * t = G::first(l.ctx); t; t = G::next(l.ctx, t)) {
                    // Touches the last byte of each tensor, where data reaching past its buffer
                    // would show as a fault. The volatile read keeps the compiler from dropping
                    // it. Tensors without data, as in mode 1, and those of zero bytes have no last
                    // byte to read.
                    if (t->data && G::nbytes(t)) (void)*(volatile uint8_t *)((char *)t->data + G::nbytes(t) - 1);
                }
            }
        }
        // Counts files, not reads: each one is loaded three times.
        ++replayed;
    }
    if (replayed == 0) GTEST_SKIP() << "no fuzz corpus beside the sources";
}

}  // namespace
