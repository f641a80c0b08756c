// The older GPT runtimes' loading frame: magic, hyper-parameter checks, the vocabulary and the
// tensor loop with its ordered checks, on small files written here.
#include "otherarch/gpt/load_frame.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

// Builds file contents in memory. Each call appends and returns the object, so a whole file is one
// chained expression; integers go in as the host's own four bytes.
struct Bytes {
    std::string b;
    Bytes & u32(uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); return *this; }
    Bytes & i32(int32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); return *this; }
    Bytes & raw(const std::string & s) { b += s; return *this; }
    // A length in four bytes, then the characters without a terminator; an empty text is just the
    // length 0.
    Bytes & text(const std::string & s) { return u32(uint32_t(s.size())).raw(s); }
    // A tensor record of F32 data (ttype 0) filled with the value v.
    Bytes & record(const std::string & name, std::vector<int32_t> ne, int32_t ttype = 0, float v = 1.0f,
                   size_t n_data = size_t(-1)) {
        // The header order is dimension count, name length, type, then the extents, the name and
        // the data. The type is written as given and doesn't change the data, which is always
        // four-byte floats.
        i32(int32_t(ne.size())).i32(int32_t(name.size())).i32(ttype);
        int64_t n = 1;
        for (int32_t e : ne) { i32(e); n *= e; }
        raw(name);
        // Without an explicit count the data matches the extents. Passing one makes a record whose
        // data is shorter: {4} with 3 floats leaves 12 of 16 bytes, and {4} of the two-byte type 1
        // needs just 2 floats for its 8 bytes.
        if (n_data == size_t(-1)) n_data = size_t(n);
        for (size_t i = 0; i < n_data; i++) b.append(reinterpret_cast<const char *>(&v), 4);
        return *this;
    }
};

// The counter gives each call its own path, so a file still open from an earlier call isn't
// overwritten.
std::string write(const std::string & bytes) {
    static int n = 0;
    const std::string path = lectern_test::temp_dir() + "/m" + std::to_string(n++) + ".bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller opens the path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Two registered F32 tensors: "fc_in.weight" of extents {4, 2} and "norm" of {4}.
struct Model {
    std::vector<float> w = std::vector<float>(8, 0.0f), n = std::vector<float>(4, 0.0f);
    // The slots point into w and n, so the Model has to outlive them and its vectors must not be
    // resized while a loop runs. Each call returns fresh slots that no record has filled yet.
    std::vector<legacy_tensor_slot> slots() {
        legacy_tensor_slot a;
        a.name = "transformer.h.0.mlp.fc_in.weight";
        a.ne0 = 4; a.ne1 = 2; a.nelements = 8; a.nbytes = 32; a.data = w.data();
        legacy_tensor_slot b;
        b.name = "norm";
        b.ne0 = 4; b.nelements = 4; b.nbytes = 16; b.data = n.data();
        return {a, b};
    }
};

const char * const kFc = "transformer.h.0.mlp.fc_in.weight";

struct LoopRun {
    legacy_load_result result;
    std::string out, err;
    legacy_loop_totals totals;
};

// Writes the records to a file and runs the tensor loop over it from the first byte, without
// magic, hyper-parameters or vocabulary in front. The options come by value because a missing type
// size function is filled in here.
LoopRun run_loop(const std::string & records, legacy_loop_options options, Model & m) {
    const std::string path = write(records);
    legacy_model_file f;
    // EXPECT rather than ASSERT, since an ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(f.open(path));
    // Bytes per element: 4 for type 0, 2 for type 1. Zero stands for a type that isn't known,
    // which is how the failure table gets its unknown type messages.
    if (!options.ttype_size) options.ttype_size = [](int32_t t) -> size_t { return t == 0 ? 4 : t == 1 ? 2 : 0; };
    auto slots = m.slots();
    LoopRun r;
    // Capturing starts after the open, so both texts hold just what the loop prints.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.result = legacy_read_tensors(f, slots, options, r.totals);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

}  // namespace

TEST(LegacyFrame, FtypeSplitsIntoQntvrAndCode) {
    // The thousands give qntvr and the rest the code: 2009 is 2 * 1000 + 9, and 1000 alone leaves
    // code 0.
    const struct { int32_t ftype, qntvr, code; } cases[] = {{0, 0, 0}, {2, 0, 2}, {1007, 1, 7}, {2009, 2, 9}, {1000, 1, 0}};
    for (const auto & c : cases) {
        const legacy_ftype f = legacy_split_ftype(c.ftype);
        EXPECT_EQ(f.qntvr, c.qntvr) << c.ftype;
        EXPECT_EQ(f.code, c.code) << c.ftype;
    }
}

TEST(LegacyFrame, OpenAndMagic) {
    legacy_model_file f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(legacy_open_model(f, "gptj_model_load", "/nonexistent/x.bin"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gptj_model_load: failed to open '/nonexistent/x.bin'\n");

    // A wrong first byte and a file of two bytes, too short for a magic, have to give the same
    // message.
    for (const std::string & bytes : {Bytes().u32(0x67676d66).b, std::string("lm")}) {
        const std::string path = write(bytes);
        legacy_model_file g;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(legacy_open_model(g, "gptj_model_load", path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "gptj_model_load: invalid model file '" + path + "' (bad magic)\n");
    }
    legacy_model_file h;
    // Read as a little-endian integer these four bytes are 0x67676d6c; the rejected value above
    // differs from it in the lowest byte alone.
    EXPECT_TRUE(legacy_open_model(h, "x", write(Bytes().raw("lmgg").b)));
}

TEST(LegacyFrame, HyperParameterChecks) {
    // Each failing row changes one value of the first, so its message can come from one check
    // only. Width 8 over 2 heads gives a head width of 4: a rotary width of 4 still passes and 5
    // doesn't, while width 9 leaves a remainder. Zero heads must be caught before anything divides
    // by them.
    const struct { legacy_hparam_shape hp; const char * why; } cases[] = {
        {{8, 16, 8, 2, 1, 4}, nullptr},
        {{8, 16, 8, 2, 1, -1}, nullptr},  // a family without a rotary width
        {{0, 16, 8, 2, 1, 4}, "no vocabulary"},
        {{8, 0, 8, 2, 1, 4}, "no context"},
        {{8, 16, 0, 2, 1, 4}, "no width"},
        {{8, 16, 8, 0, 1, 4}, "no attention heads"},
        {{8, 16, 9, 2, 1, 4}, "width not a multiple of the heads"},
        {{8, 16, 8, 2, 0, 4}, "no layers"},
        {{8, 16, 8, 2, 1, 5}, "rotary width above the head width"},
    };
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        const bool ok = legacy_check_hparams(c.hp, "gptj_model_load", "f.bin");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.why == nullptr);
        if (c.why) {
            EXPECT_EQ(err, std::string("gptj_model_load: invalid model file 'f.bin' (bad hyper-parameters: ") + c.why + ")\n");
        }
    }
}

TEST(LegacyFrame, VocabularyIsReadFreshAndBounded) {
    gpt_vocab v;
    // Leftovers in both maps and the special tokens, which a read has to drop rather than merge
    // with the new entries.
    v.token_to_id["stale"] = 9;
    v.id_to_token[9] = "stale";
    v.add_special_token("<|im_start|>");
    {
        legacy_model_file f;
        // Ids follow the order in the file: "a" is 0, the empty text 1, the second "a" 2. The text
        // map ends with two entries while the id map keeps all three.
        ASSERT_TRUE(f.open(write(Bytes().i32(3).text("a").text("").text("a").b)));
        EXPECT_TRUE(legacy_read_vocab(f, "l", "p", 3, true, v));
        EXPECT_EQ(v.token_to_id, (std::map<std::string, int32_t>{{"a", 2}, {"", 1}}));  // a text read twice keeps the later id
        EXPECT_EQ(v.id_to_token.size(), 3u);
        EXPECT_TRUE(v.special_tokens.empty());
    }
    // With a count, a 2 where 3 is expected is refused before the entries are looked at. Without
    // one, entries are numbered from 0, so two texts of three fail at entry 2. A length of
    // 0xfffffff0 with two bytes behind it has to be reported as truncation, and a count cut to two
    // bytes names no entry.
    const struct { std::string bytes; bool with_count; const char * err; } cases[] = {
        {Bytes().i32(2).text("a").b, true, "l: invalid model file 'p' (bad vocab size 2 != 3)\n"},
        {Bytes().text("a").text("b").b, false, "l: invalid model file 'p' (truncated vocabulary at entry 2)\n"},
        {Bytes().text("a").u32(0xfffffff0u).raw("xy").b, false, "l: invalid model file 'p' (truncated vocabulary at entry 1)\n"},
        {Bytes().i32(3).b.substr(0, 2), true, "l: invalid model file 'p' (truncated vocabulary)\n"},
    };
    for (const auto & c : cases) {
        legacy_model_file f;
        ASSERT_TRUE(f.open(write(c.bytes)));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(legacy_read_vocab(f, "l", "p", 3, c.with_count, v));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

TEST(LegacyFrame, TensorLoopLoadsAndOverwrites) {
    Model m;
    legacy_loop_options o;
    o.loader = "gptj_model_load";
    // The third name is given with its length, 9, because a plain literal would end at the zero
    // byte and "junk" would never reach the file.
    const LoopRun r = run_loop(Bytes().record("norm", {4}, 0, 2.0f).record(kFc, {4, 2}, 0, 3.0f)
                                   .record(std::string("norm\0junk", 9), {4}, 0, 5.0f).b, o, m);
    EXPECT_EQ(r.result, LEGACY_LOAD_OK) << r.err;
    EXPECT_EQ(r.out, "gptj_model_load:  done\n");
    // Totals count records, not distinct tensors: "norm" is read twice, adding 16 bytes each time.
    EXPECT_EQ(r.totals.tensors, 3);
    EXPECT_EQ(r.totals.bytes, 16u + 32u + 16u);
    EXPECT_EQ(m.n[0], 5.0f);  // the later record, looked up by the part before the zero byte
    EXPECT_EQ(m.w[7], 3.0f);
}

TEST(LegacyFrame, ProgressDotEveryEightTensors) {
    // Seven tensors stay below the first dot; sixteen give one at 8 and one at 16.
    for (int n : {7, 16}) {
        Model m;
        Bytes b;
        // Both registered tensors must appear for the loop to succeed, so one record fills the
        // weight and repeats of "norm" make up the number.
        b.record(kFc, {4, 2});
        for (int i = 1; i < n; i++) b.record("norm", {4});
        legacy_loop_options o;
        o.loader = "l";
        const LoopRun r = run_loop(b.b, o, m);
        EXPECT_EQ(r.result, LEGACY_LOAD_OK);
        EXPECT_EQ(r.out, n == 16 ? "l: .. done\n" : "l:  done\n");
    }
}

// The frame's failure table: each damaged record gives its exact message and result.
TEST(LegacyFrame, TensorLoopFailureTable) {
    const std::string fc = kFc;
    // The checks run in order, so a row has to pass the earlier ones to reach its own. {2, 4} has
    // the 8 elements of the {4, 2} slot and fails on shape alone, where {5} against 4 already
    // fails on the count. The byte size row passes count and shape, then sets the slot's 16 bytes
    // against 4 elements of 2 bytes, 8.
    const struct {
        const char * what;
        std::string records;
        // Loop options for the row: whether a transposed shape asks for a retry, whether extents
        // are printed five wide, and which wording an unknown type gets.
        bool retry, padded, v1;
        legacy_load_result expected;
        // What follows the "l: " prefix on standard output. It is empty when a record stops the
        // loop, but " done" when a tensor is never read, because that shows only after the last
        // record. The retry notice goes here and leaves standard error empty.
        std::string err, out_tail;
    } cases[] = {
        {"unknown name", Bytes().record("wte", {4}).b, true, false, false, LEGACY_LOAD_FAIL,
         "l: unknown tensor 'wte' in model file\n", ""},
        {"element count", Bytes().record("norm", {5}).b, true, false, false, LEGACY_LOAD_FAIL,
         "l: tensor 'norm' has wrong size in model file\n", ""},
        {"transposed, retried", Bytes().record(fc, {2, 4}).b, true, false, false, LEGACY_LOAD_RETRY, "",
         "\nFound a transposed tensor. This could be an older or newer model. Retrying load..."},
        {"transposed without retry", Bytes().record(fc, {2, 4}).b, false, false, false, LEGACY_LOAD_FAIL,
         "l: tensor '" + fc + "' has wrong shape in model file: got [4, 2], expected [2, 4]\n", ""},
        {"padded shape", Bytes().record(fc, {2, 4}).b, false, true, false, LEGACY_LOAD_FAIL,
         "l: tensor '" + fc + "' has wrong shape in model file: got [    4,     2], expected [    2,     4]\n", ""},
        {"v1 record type", Bytes().record("norm", {4}, 7).b, true, false, true, LEGACY_LOAD_FAIL,
         "l: unknown ftype 7 in model file\n", ""},
        {"record type", Bytes().record("norm", {4}, -1).b, true, false, false, LEGACY_LOAD_FAIL,
         "l: tensor 'norm' has unknown type -1 in model file\n", ""},
        {"byte size", Bytes().record("norm", {4}, 1, 1.0f, 2).b, true, false, false, LEGACY_LOAD_FAIL,
         "l: tensor 'norm' has wrong size in model file: got 16, expected 8\n", ""},
        {"short data", Bytes().record("norm", {4}, 0, 1.0f, 3).b, true, false, false, LEGACY_LOAD_FAIL,
         "l: tensor 'norm' is truncated in model file\n", ""},
        {"never read", Bytes().record("norm", {4}).b, true, false, false, LEGACY_LOAD_FAIL,
         "l: tensor '" + fc + "' is missing from model file\n", " done\n"},
        {"three dims", Bytes().i32(3).i32(4).i32(0).i32(1).i32(1).i32(1).raw("norm").b, true, false, false,
         LEGACY_LOAD_FAIL, "l: tensor record with 3 dimensions in model file\n", ""},
        {"no dims", Bytes().i32(0).i32(4).i32(0).raw("norm").b, true, false, false, LEGACY_LOAD_FAIL,
         "l: tensor record with 0 dimensions in model file\n", ""},
        {"negative name", Bytes().i32(1).i32(-4).i32(0).i32(4).b, true, false, false, LEGACY_LOAD_FAIL,
         "l: tensor record with a bad name length -4 in model file\n", ""},
        {"name past the end", Bytes().i32(1).i32(1 << 30).i32(0).i32(4).raw("norm").b, true, false, false,
         LEGACY_LOAD_FAIL, "l: tensor record with a bad name length 1073741824 in model file\n", ""},
        {"partial header", Bytes().i32(1).i32(4).b, true, false, false, LEGACY_LOAD_FAIL,
         "l: truncated tensor record in model file\n", ""},
    };
    for (const auto & c : cases) {
        Model m;
        legacy_loop_options o;
        o.loader = "l";
        o.transposed_retry = c.retry;
        o.padded_shape = c.padded;
        o.v1_ttype_message = c.v1;
        const LoopRun r = run_loop(c.records, o, m);
        EXPECT_EQ(r.result, c.expected) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "l: " + c.out_tail) << c.what;
    }
}

TEST(LegacyFrame, SizeMismatchCanAskForRetry) {
    Model m;
    legacy_loop_options o;
    o.loader = "gpt_neox_model_load";
    // The same record gives LEGACY_LOAD_FAIL in the table above, where this option keeps its
    // default.
    o.size_mismatch_result = LEGACY_LOAD_RETRY;
    EXPECT_EQ(run_loop(Bytes().record("norm", {4}, 1, 1.0f, 2).b, o, m).result, LEGACY_LOAD_RETRY);
}

TEST(LegacyFrame, EmptyTensorSectionWithPrefilledSlots) {
    // A file that ends right after the vocabulary reads no tensor; every registered tensor is then
    // missing unless its loader filled it from another one.
    Model m;
    legacy_model_file f;
    ASSERT_TRUE(f.open(write("")));
    // The loop is called directly because run_loop makes its own slots and offers no way to mark
    // them filled beforehand.
    auto slots = m.slots();
    for (auto & s : slots) s.filled = true;
    legacy_loop_options o;
    o.loader = "l";
    legacy_loop_totals t;
    testing::internal::CaptureStdout();
    EXPECT_EQ(legacy_read_tensors(f, slots, o, t), LEGACY_LOAD_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "l:  done\n");
    EXPECT_EQ(t.tensors, 0);
}

TEST(LegacyFrame, ContextEstimateKeepsEachGenerationsPrecision) {
    for (bool single : {true, false}) {
        legacy_ctx_estimate e;
        e.single_precision = single;
        // A float near 2^30 moves in steps of 128, so the extra element rounds away and the
        // product is exactly 2^32. Double precision keeps it: 4 bytes more.
        e.add((int64_t(1) << 30) + 1, 4.0);  // single precision loses the last element
        EXPECT_EQ(e.total, single ? uint64_t(1) << 32 : (uint64_t(1) << 32) + 4);
        // Three elements make 1.6875 bytes, of which the whole-number total gains 1, going from 4
        // to 5 above 2^32. In single precision the step at 2^32 is 512, so the addition vanishes.
        e.add(3, 0.5625);  // a fraction of a byte per element, as block types have
        EXPECT_EQ(e.total, single ? uint64_t(1) << 32 : (uint64_t(1) << 32) + 5);
        // The objects add whole multiples of 512, so the remainder still shows what the tensor
        // bytes left: 0 in single precision, 5 in double.
        e.add_objects(5 + 10 * 2, 512);
        EXPECT_EQ(e.total % 512, single ? 0u : 5u);
    }
}
