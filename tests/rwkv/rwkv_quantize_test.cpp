// The two RWKV quantizers: what they write (version, codes, the records kept as they were), that
// the outputs load and evaluate close to the unquantized model, and their refusals, which never
// cost an existing output file.
#include "fixtures/rwkv_model_writer.h"
#include "otherarch/rwkv/rwkv-impl.h"
#include "reference/rwkv_reference.h"
#include "ggml_v2.h"
#include "rwkv_v2.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace lectern_fixture;
using lectern_reference::rwkv_ref;

namespace {

// The destructor turns printing on regardless of its earlier state, which also suits a test that
// switches it on halfway. The anonymous namespace keeps this type apart from the one of the same
// name in the file tests.
struct quiet {
    quiet() { global_print_errors = false; global_last_error = 0; }
    ~quiet() { global_print_errors = true; }
};

// A file that cannot be opened reads as an empty vector, so comparing the result with expected
// bytes also catches a deleted file.
std::vector<uint8_t> slurp(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the
// bytes are on hand for the next reader when this returns.
void spit(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream(path, std::ios::binary).write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

// Reads a little-endian word. Each byte is widened to uint32_t before its shift, because a byte of
// 0x80 or more moved up by 24 would not fit a signed int. The caller makes sure that four bytes
// remain at the offset.
uint32_t u32_at(const std::vector<uint8_t> & b, size_t off) {
    return (uint32_t) b[off] | (uint32_t) b[off + 1] << 8 | (uint32_t) b[off + 2] << 16 | (uint32_t) b[off + 3] << 24;
}

// One record as stored: code is the file's own type code, not a ggml type, and height is 1 for a
// vector. The data bytes stay encoded, so two records can be compared exactly.
struct parsed_record {
    uint32_t dims, code, width, height;
    std::vector<uint8_t> data;
};

// Walks the records of a file the way both layouts share (sizes from the record's own type).
std::map<std::string, parsed_record> records_of(const std::vector<uint8_t> & b, size_t (*size_of)(uint32_t, uint64_t)) {
    std::map<std::string, parsed_record> out;
    // Records start right after the 24-byte header and follow each other without padding. The walk
    // expects whole records up to the end of the buffer.
    size_t off = 24;
    while (off < b.size()) {
        parsed_record r;
        r.dims = u32_at(b, off);
        const uint32_t key = u32_at(b, off + 4);
        r.code = u32_at(b, off + 8);
        r.width = u32_at(b, off + 12);
        // The fifth word exists in 2-D records only, which is also why the header length below is
        // 20 or 16.
        r.height = r.dims == 2 ? u32_at(b, off + 16) : 1;
        off += r.dims == 2 ? 20 : 16;
        const std::string name((const char *) &b[off], key);
        off += key;
        // The product is taken in 64 bits. A 32 x 4 FP16 record gives 128 elements and so 256
        // bytes.
        const size_t size = size_of(r.code, (uint64_t) r.width * r.height);
        r.data.assign(b.begin() + off, b.begin() + off + size);
        off += size;
        // A repeated name would replace the earlier record, so the size of the map counts distinct
        // names.
        out[name] = r;
    }
    return out;
}

// Whole blocks times bytes per block: 64 elements of Q4_0 are 2 blocks of 18 bytes, 36 in all. The
// element count must be a multiple of the block size, as the division drops a remainder. Codes 4
// to 6 have no type here, so files holding them need v2_size.
size_t v3_size(uint32_t code, uint64_t n) {
    const ggml_v3_type t = (ggml_v3_type) rwkv_type_to_ggml[code];
    return n / ggml_v3_blck_size(t) * ggml_v3_type_size(t);
}

size_t v2_size(uint32_t code, uint64_t n) {
    // The v2 library's type for each file code (4, Q4_1_O, has none).
    static const int types[10] = {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, -1,
                                  GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1,
                                  GGML_V2_TYPE_Q8_0};
    // The code indexes the table directly, so it must be below 10 and must not be 4, whose entry
    // is no type.
    const ggml_v2_type t = (ggml_v2_type) types[code];
    return n / ggml_v2_blck_size(t) * ggml_v2_type_size(t);
}

// Tells which records a quantizer is expected to convert. Vectors keep their type, and so do the
// embedding and the head although they are 2-D.
bool is_matrix(const std::string & name, const parsed_record & r) {
    return r.dims == 2 && name != "emb.weight" && name != "head.weight";
}

// Tokens fed one after another, each from the state the last one left, so errors made early can
// carry into later steps.
const uint32_t chain[] = {3, 17, 0, 42, 9};

}  // namespace

TEST(RwkvQuantize, FP16ToEachTypeKeepsTheRestAndEvaluatesClose) {
    quiet q;
    rwkv_spec spec;
    spec.data_type = 1;
    spec.n_layer = 2;
    const rwkv_fixture fx = write_rwkv_model(spec, lectern_test::temp_dir(), "rwkv_q_in_f16.bin");
    const std::vector<uint8_t> in = slurp(fx.path);
    const auto in_records = records_of(in, v3_size);
    // The reference is built from the fixture, not from a quantized file, and serves all rows;
    // each row takes its own fresh state from it.
    const rwkv_ref ref(fx);
    const struct {
        const char * name;
        uint32_t code;
        // Allowed error relative to the largest logit, looser for types with fewer bits. For Q8_0
        // and a largest logit of 4 the limit is 0.05 x (1 + 4) = 0.25.
        double tol;
    } rows[] = {{"Q4_0", 2, 0.3}, {"Q4_1", 3, 0.3}, {"Q5_0", 7, 0.15}, {"Q5_1", 8, 0.15}, {"Q8_0", 9, 0.05}};
    for (const auto & row : rows) {
        const std::string out_path = lectern_test::temp_dir() + "/rwkv_q_out_" + row.name + ".bin";
        ASSERT_TRUE(rwkv_quantize_model_file(fx.path.c_str(), out_path.c_str(), row.name)) << row.name;
        EXPECT_EQ(global_last_error, 0u);
        const std::vector<uint8_t> out = slurp(out_path);
        ASSERT_GE(out.size(), 24u);
        // Quantized types need version 101, since the loader refuses them under version 100.
        EXPECT_EQ(u32_at(out, 4), 101u) << row.name;
        EXPECT_EQ(u32_at(out, 20), row.code) << row.name;
        const auto out_records = records_of(out, v3_size);
        // Equal counts, together with the lookup of each input name below, show that no record was
        // lost, added or renamed.
        ASSERT_EQ(out_records.size(), in_records.size());
        for (const auto & kv : in_records) {
            const parsed_record & o = out_records.at(kv.first);
            EXPECT_EQ(o.width, kv.second.width);
            EXPECT_EQ(o.height, kv.second.height);
            if (is_matrix(kv.first, kv.second)) {
                // Converted data is not compared byte by byte; the evaluation below judges it.
                EXPECT_EQ(o.code, row.code) << kv.first;
            } else {
                EXPECT_EQ(o.code, kv.second.code) << kv.first;
                EXPECT_EQ(o.data, kv.second.data) << kv.first;
            }
        }

        rwkv_context * ctx = rwkv_init_from_file(out_path.c_str(), 2);
        ASSERT_NE(ctx, nullptr) << row.name;
        std::vector<double> ref_state = ref.fresh_state();
        std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
        for (size_t t = 0; t < sizeof(chain) / sizeof(chain[0]); t++) {
            const std::vector<double> want = ref.step(ref_state, chain[t]);
            // The first token passes a null input state, which starts from the beginning. Later
            // tokens use one buffer for both input and output state, so the model advances in
            // place, in step with ref_state.
            ASSERT_TRUE(rwkv_eval(ctx, 2, chain[t], t ? state.data() : nullptr, state.data(), logits.data()));
            double scale = 0, err = 0;
            for (size_t i = 0; i < want.size(); i++) {
                scale = std::max(scale, std::fabs(want[i]));
                err = std::max(err, std::fabs(logits[i] - want[i]));
            }
            // The added 1 keeps the limit above zero when the logits themselves are close to zero.
            EXPECT_LE(err, row.tol * (1.0 + scale)) << row.name << " token " << t;
        }
        rwkv_free(ctx);
    }
}

// Each row puts a small known file at the output path, asks for a conversion that must fail, and
// then expects those same bytes. That holds for bad arguments as well as for faults in the input
// model.
TEST(RwkvQuantize, RefusalsLeaveAnExistingOutputAsItWas) {
    quiet q;
    const std::string dir = lectern_test::temp_dir();
    rwkv_spec f16;
    f16.data_type = 1;
    const std::string good = write_rwkv_model(f16, dir, "rwkv_q_good.bin").path;
    rwkv_spec q40;
    q40.data_type = 2;
    const std::string quantized = write_rwkv_model(q40, dir, "rwkv_q_q40.bin").path;
    rwkv_spec cut = f16;
    cut.fault = rwkv_fault::truncated;
    const std::string truncated = write_rwkv_model(cut, dir, "rwkv_q_cut.bin").path;

    rwkv_spec narrow = f16;
    narrow.n_embed = 48;  // rows of one and a half blocks
    const std::string split_blocks = write_rwkv_model(narrow, dir, "rwkv_q_narrow.bin").path;

    const std::vector<uint8_t> previous = {'o', 'l', 'd'};
    const struct {
        // Refers to the path strings above, which outlive the table.
        const std::string & in;
        const char * type;
        uint32_t v3_flags;  // 0: only that the call fails
        // False for Q4_2, which the v2 quantizer supports: the call would succeed and replace the
        // output.
        bool v2_refuses;
    } rows[] = {
        {good, "FP16", RWKV_ERROR_ARGS | RWKV_ERROR_DATA_TYPE, true},
        {good, "Q4_2", RWKV_ERROR_ARGS | RWKV_ERROR_DATA_TYPE, false},
        {good, "nonsense", RWKV_ERROR_ARGS | RWKV_ERROR_DATA_TYPE, true},
        {quantized, "Q8_0", 0, true},
        {truncated, "Q8_0", 0, true},
        {split_blocks, "Q8_0", RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_SHAPE, true},
    };
    const std::string out = dir + "/rwkv_q_existing.bin";
    for (const auto & row : rows) {
        // Written again for each row so that one row's damage to the file can't show up in the
        // next.
        spit(out, previous);
        global_last_error = 0;
        EXPECT_FALSE(rwkv_quantize_model_file(row.in.c_str(), out.c_str(), row.type)) << row.type;
        if (row.v3_flags) {
            EXPECT_EQ(global_last_error, row.v3_flags) << row.type;
        } else {
            // For these inputs the test fixes no particular word, but a failure still has to leave
            // one.
            EXPECT_NE(global_last_error, 0u) << row.type;
        }
        EXPECT_EQ(slurp(out), previous) << row.type;

        if (row.v2_refuses) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            // The v2 quantizer is judged by its return value and by having printed something. Its
            // messages are expected even though global_print_errors is off at this point.
            EXPECT_FALSE(rwkv_v2_quantize_model_file(row.in.c_str(), out.c_str(), row.type)) << row.type;
            testing::internal::GetCapturedStdout();
            EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
            EXPECT_EQ(slurp(out), previous) << row.type;
        }
    }
    // The v3 refusal names the type it was given.
    global_print_errors = true;
    // The message can be captured only with printing switched back on, since the quiet object had
    // turned it off.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_quantize_model_file(good.c_str(), out.c_str(), "FP16"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unsupported output data type (FP16)"), std::string::npos);
}

TEST(RwkvQuantize, AModelWithoutMatricesKeepsItsSize) {
    rwkv_spec spec;
    spec.data_type = 1;
    // Only the first 24 bytes of this model are used, so the header words agree with the FP16
    // records added below.
    const std::vector<uint8_t> base = serialize_rwkv(spec);
    // The fixture's header over two vectors and the embedding only.
    std::vector<uint8_t> file(base.begin(), base.begin() + 24);
    // Appends a word in little-endian order, the reverse of u32_at.
    auto put = [&](uint32_t v) { for (int i = 0; i < 4; i++) file.push_back((uint8_t) (v >> (8 * i))); };
    // Writes one FP16 record: dimension count, name length, type code 1, width, height for 2-D
    // only, then name and data. Vectors pass a height of 1, so w * h is still their element count.
    auto record = [&](const std::string & name, uint32_t dims, uint32_t w, uint32_t h) {
        put(dims); put((uint32_t) name.size()); put(1); put(w);
        if (dims == 2) put(h);
        file.insert(file.end(), name.begin(), name.end());
        for (uint64_t i = 0; i < (uint64_t) w * h; i++) { file.push_back(0x00); file.push_back(0x3c); }  // 1.0
    };
    // The embedding is 2-D but exempt from conversion, so with the two vectors nothing is left to
    // quantize. It takes 20 + 10 + 256 = 286 bytes.
    record("emb.weight", 2, 32, 4);
    record("blocks.0.ln0.weight", 1, 32, 1);
    record("blocks.0.ln0.bias", 1, 32, 1);
    const std::string dir = lectern_test::temp_dir();
    spit(dir + "/rwkv_q_vectors.bin", file);
    const std::string out = dir + "/rwkv_q_vectors_out.bin";

    global_print_errors = true;
    // Both streams are captured because the v3 quantizer prints its ratio to stderr and its
    // histogram to stdout.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rwkv_quantize_model_file((dir + "/rwkv_q_vectors.bin").c_str(), out.c_str(), "Q5_1"));
    const std::string out_text = testing::internal::GetCapturedStdout();
    const std::string err_text = testing::internal::GetCapturedStderr();
    EXPECT_NE(err_text.find("compression ratio =     1.00"), std::string::npos) << err_text;
    EXPECT_NE(out_text.find("nan"), std::string::npos) << out_text;  // a histogram over no values
    std::vector<uint8_t> written = slurp(out);
    // The sizes must match before the comparison below, which reads as many bytes from written as
    // file holds.
    ASSERT_EQ(written.size(), file.size());
    // The header is left out of the comparison because its type word, at least, changes with the
    // requested output type.
    EXPECT_TRUE(std::equal(file.begin() + 24, file.end(), written.begin() + 24));

    testing::internal::CaptureStdout();
    // Writes over the v3 result at the same path. This quantizer prints its ratio to stdout, so
    // one capture is enough.
    ASSERT_TRUE(rwkv_v2_quantize_model_file((dir + "/rwkv_q_vectors.bin").c_str(), out.c_str(), "Q5_1"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("compression ratio =     1.00"), std::string::npos);
    written = slurp(out);
    ASSERT_EQ(written.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin() + 24, file.end(), written.begin() + 24));
}

// Unlike the v3 quantizer, which moves its output to version 101, this one keeps 100 even for a
// quantized type. Code 5 is Q4_2, which the v2 library can still size, load and evaluate.
TEST(RwkvV2Quantize, Q4_2KeepsVersion100AndLoadsInTheV2RuntimeOnly) {
    quiet q;
    rwkv_spec spec;
    spec.data_type = 1;
    const rwkv_fixture fx = write_rwkv_model(spec, lectern_test::temp_dir(), "rwkv_v2q_in.bin");
    const std::string out = lectern_test::temp_dir() + "/rwkv_v2q_out.bin";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rwkv_v2_quantize_model_file(fx.path.c_str(), out.c_str(), "Q4_2"));
    testing::internal::GetCapturedStdout();
    const std::vector<uint8_t> bytes = slurp(out);
    EXPECT_EQ(u32_at(bytes, 4), 100u);
    EXPECT_EQ(u32_at(bytes, 20), 5u);
    // Both files are walked with v2_size, because the v3 table has no type for code 5 and could
    // not find where such a record ends.
    const auto in_records = records_of(slurp(fx.path), v2_size);
    const auto out_records = records_of(bytes, v2_size);
    ASSERT_EQ(out_records.size(), in_records.size());
    for (const auto & kv : in_records) {
        const parsed_record & o = out_records.at(kv.first);
        if (is_matrix(kv.first, kv.second)) {
            EXPECT_EQ(o.code, 5u) << kv.first;
        } else {
            EXPECT_EQ(o.data, kv.second.data) << kv.first;
        }
    }

    rwkv_v2_context * v2 = rwkv_v2_init_from_file(out.c_str(), 2);
    ASSERT_NE(v2, nullptr);
    std::vector<float> state(rwkv_v2_get_state_buffer_element_count(v2)), logits(rwkv_v2_get_logits_buffer_element_count(v2));
    EXPECT_TRUE(rwkv_v2_eval(v2, 5, nullptr, state.data(), logits.data()));
    // A weaker check than for the v3 outputs: the logits need only be finite and are not held
    // against the reference.
    for (float l : logits) EXPECT_TRUE(std::isfinite(l));
    rwkv_v2_free(v2);
    // The v3 loader refuses the file on its header, as version 100 goes with types 0 and 1 there
    // and type 5 is not accepted under 101 either.
    EXPECT_EQ(rwkv_init_from_file(out.c_str(), 1), nullptr);
}

// Each row damages a fresh copy of a good FP32 model in one place, then expects a refusal, a
// message naming the cause, and no file at the output path.
TEST(RwkvV2Quantize, DamagedRecordsFailInsteadOfWritingAShortFile) {
    rwkv_spec spec;
    spec.data_type = 0;
    const std::vector<uint8_t> base = serialize_rwkv(spec);
    const std::string dir = lectern_test::temp_dir();
    struct damage {
        const char * what;
        size_t offset;  // 0: cut the file instead
        uint32_t value;
        // New length of the file, used only when offset is 0.
        size_t cut;
        const char * message;
    };
    // Offset 24 is the first record's dimension count and offset 28 its name length. The length is
    // printed as a signed number, so 0xffffffff appears as -1. Cutting at 24 + 6 ends the file in
    // the middle of that length, and cutting 3 bytes from the end leaves the last float
    // incomplete.
    const damage rows[] = {
        {"three dimensions", 24, 3, 0, "Unsupported dimension count 3"},
        {"empty name", 28, 0, 0, "Invalid key length 0"},
        {"name beyond the file", 28, 0x7fffffff, 0, "Invalid key length"},
        {"negative name length", 28, 0xffffffff, 0, "Invalid key length -1"},
        {"cut inside a record header", 0, 0, 24 + 6, "Failed to read"},
        {"cut inside the last data", 0, 0, base.size() - 3, "Failed to read parameter data"},
    };
    const std::string out = dir + "/rwkv_v2q_damaged_out.bin";
    for (const damage & d : rows) {
        std::vector<uint8_t> file = base;
        if (d.offset) {
            // Overwrites one word in place, low byte first, leaving the file's length unchanged.
            for (int i = 0; i < 4; i++) file[d.offset + i] = (uint8_t) (d.value >> (8 * i));
        } else {
            file.resize(d.cut);
        }
        spit(dir + "/rwkv_v2q_damaged.bin", file);
        // Removes an output an earlier row may have left, so the existence check at the end speaks
        // for this row alone.
        remove(out.c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_v2_quantize_model_file((dir + "/rwkv_v2q_damaged.bin").c_str(), out.c_str(), "Q8_0")) << d.what;
        testing::internal::GetCapturedStdout();
        EXPECT_NE(testing::internal::GetCapturedStderr().find(d.message), std::string::npos) << d.what;
        EXPECT_FALSE(std::ifstream(out).good()) << d.what << ": no partial output";
    }
}
