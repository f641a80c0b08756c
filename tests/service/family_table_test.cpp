// The family table: which row holds each format value, the facts the service reads from a row,
// and the announcements and refusals of the families this build recognises but cannot load.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "expose.h"
#include "ggml_v2.h"
#include "service/family_table.h"
#include "service/service.h"
#include "support/test_paths.h"

using namespace lectern::service;

namespace {

// A list kept apart from the table, so the tests can compare the table's ranges with it. A new
// format value has to be added here as well, or the range checks below fail.
const FileFormat named_formats[] = {
    FF_LLAMA_GGML, FF_LLAMA_GGMF, FF_LLAMA_GGJT_1, FF_LLAMA_GGJT_2, FF_LLAMA_GGJT_3, FF_GGUF,
    FF_GPTJ_100,   FF_GPTJ_101,   FF_GPTJ_102,     FF_GPTJ_103,     FF_GPTJ_104,     FF_GPT2_200,
    FF_GPT2_201,   FF_GPT2_202,   FF_GPT2_203,     FF_RWKV_300,     FF_RWKV_301,     FF_NEOX_400,
    FF_NEOX_401,   FF_NEOX_402,   FF_NEOX_403,     FF_NEOX_404,     FF_NEOX_405,     FF_NEOX_406,
    FF_MPT_500,
};

// Takes a plain int so that numbers without an enumerator can be asked about too.
bool is_named(int v) {
    for (FileFormat f : named_formats) {
        if (int(f) == v) return true;
    }
    return false;
}

// The refusal tests need a path that opens but holds no model; the format is forced there, so the
// contents do not choose the family.
std::string garbage_file() {
    const std::string path = lectern_test::temp_dir() + "/not-a-model.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path, std::ios::binary) << "not a model file at all";
    return path;
}

// The returned inputs borrow the characters of path, so the caller's string must outlive the load.
// Fields not set here stay zero.
load_model_inputs forced(const std::string & path, int format) {
    load_model_inputs in = {};
    in.thread_count = 2;
    in.batch_thread_count = 2;
    in.context_size = 256;
    in.model_path = path.c_str();
    in.forced_format = format;
    return in;
}

}  // namespace

// Walks 0 to 700 plus a few far-off values, including both int limits. A named value must be held
// by exactly one row and a value in a gap by none, so overlapping ranges show up as a count of 2.
// The lookups must then return that same row, or null and ModelFamily::unknown.
TEST(FamilyTable, EveryFormatNumberMapsToExactlyOneRow) {
    std::vector<int> values = {INT_MIN, -1, 1000, 65536, INT_MAX};
    for (int v = 0; v <= 700; ++v) values.push_back(v);
    for (int v : values) {
        int rows = 0;
        const FamilyRow * holder = nullptr;
        for (const FamilyRow & row : family_table()) {
            if (row.holds(FileFormat(v))) {
                ++rows;
                holder = &row;
            }
        }
        EXPECT_EQ(rows, is_named(v) ? 1 : 0) << v;
        EXPECT_EQ(family_row(FileFormat(v)), holder) << v;
        EXPECT_EQ(family_of(FileFormat(v)), holder ? holder->family : ModelFamily::unknown) << v;
    }
    // Each family has one row, and every value a row spans is a named format.
    for (const FamilyRow & row : family_table()) {
        int same = 0;
        // The row counts itself too, so 1 means that no other row has its family.
        for (const FamilyRow & other : family_table()) same += other.family == row.family;
        EXPECT_EQ(same, 1) << row.name;
        // This is the reverse of the check above: a range may not stretch over unnamed numbers.
        // Loops from first to last, such as the one in the runtime test, rely on it.
        for (int v = row.first; v <= row.last; ++v) EXPECT_TRUE(is_named(v)) << row.name << " " << v;
    }
}

// Compares the row, and the load settings derived from it, with facts written out by hand. Formats
// of one family share a row yet can differ in unshuffled and bulk: FF_GPTJ_100 has neither,
// FF_GPTJ_103 has both and FF_GPTJ_104 has bulk only. That is why those two are asked with the
// format as an argument.
TEST(FamilyTable, FamilyFactsComeFromTheFormatsRow) {
    struct Case {
        FileFormat format;
        ModelFamily family;
        int token_batch, prompt_batch;
        bool unlimited_context, v3_device, unshuffled, bulk;
        int bulk_cap;
        ReuseRule reuse;
    } cases[] = {
        {FF_LLAMA_GGML, ModelFamily::llama_v2, 8, 8, false, true, false, true, 0, ReuseRule::prefix},
        {FF_LLAMA_GGJT_2, ModelFamily::llama_v2, 8, 8, false, true, true, true, 0, ReuseRule::prefix},
        {FF_LLAMA_GGJT_3, ModelFamily::llama_v3, 8, 8, false, true, false, true, 0, ReuseRule::prefix},
        {FF_GGUF, ModelFamily::gguf, 32, 16, true, false, false, true, 0, ReuseRule::shift},
        {FF_GPTJ_100, ModelFamily::gptj, 8, 8, false, true, false, false, 256, ReuseRule::prefix},
        {FF_GPTJ_103, ModelFamily::gptj, 8, 8, false, true, true, true, 256, ReuseRule::prefix},
        {FF_GPTJ_104, ModelFamily::gptj, 8, 8, false, true, false, true, 256, ReuseRule::prefix},
        {FF_GPT2_200, ModelFamily::gpt2, 8, 8, false, true, false, false, 256, ReuseRule::prefix},
        {FF_GPT2_202, ModelFamily::gpt2, 8, 8, false, true, true, true, 256, ReuseRule::prefix},
        {FF_RWKV_301, ModelFamily::rwkv, 1, 8, false, true, false, false, 256, ReuseRule::whole_context},
        {FF_NEOX_403, ModelFamily::neox, 8, 8, false, true, true, true, 256, ReuseRule::prefix},
        {FF_NEOX_405, ModelFamily::neox, 8, 8, false, true, false, true, 256, ReuseRule::prefix},
        {FF_MPT_500, ModelFamily::mpt, 8, 8, false, true, false, true, 256, ReuseRule::prefix},
    };
    for (const Case & c : cases) {
        const FamilyRow * row = family_row(c.format);
        // The row is dereferenced below, so a missing one has to end the test here.
        ASSERT_NE(row, nullptr) << c.format;
        EXPECT_EQ(row->family, c.family) << c.format;
        const LoadSettings s = load_settings_of(c.format);
        EXPECT_EQ(s.token_batch_size, c.token_batch) << c.format;
        EXPECT_EQ(s.default_prompt_batch_size, c.prompt_batch) << c.format;
        EXPECT_EQ(s.unlimited_context, c.unlimited_context) << c.format;
        // This setting has no column in the cases, because GGUF is the one format expected to have
        // it.
        EXPECT_EQ(s.rope_from_training_length, c.format == FF_GGUF) << c.format;
        EXPECT_EQ(s.v3_device, c.v3_device) << c.format;
        EXPECT_EQ(s.unshuffled.has(c.format), c.unshuffled) << c.format;
        EXPECT_EQ(row->batch.allows_bulk(c.format), c.bulk) << c.format;
        EXPECT_EQ(row->batch.bulk_cap, c.bulk_cap) << c.format;
        EXPECT_EQ(row->reuse, c.reuse) << c.format;
    }
    const std::pair<FileFormat, Tokenizer> tokenizers[] = {
        {FF_LLAMA_GGML, Tokenizer::llama_v2},         {FF_LLAMA_GGJT_2, Tokenizer::llama_v2},
        {FF_LLAMA_GGJT_3, Tokenizer::llama_v3},       {FF_GGUF, Tokenizer::gguf},
        {FF_GPTJ_104, Tokenizer::legacy_vocabulary},  {FF_GPT2_201, Tokenizer::legacy_vocabulary},
        {FF_RWKV_300, Tokenizer::legacy_vocabulary},  {FF_NEOX_400, Tokenizer::legacy_vocabulary},
        {FF_MPT_500, Tokenizer::legacy_vocabulary},
    };
    for (const auto & t : tokenizers) EXPECT_EQ(family_row(t.first)->tokenizer, t.second) << t.first;
    // A value no family has loads with the older families' settings.
    const LoadSettings unknown = load_settings_of(FileFormat(7));
    // The number 7 has no row, so these values must come from a default: a token batch of 8 and a
    // limited context, unlike GGUF with 32 and an unlimited one.
    EXPECT_EQ(unknown.token_batch_size, 8);
    EXPECT_FALSE(unknown.unlimited_context);
    EXPECT_TRUE(unknown.v3_device);
}

// For GPT-J and GPT-2 the id is 50256 if the vocabulary reaches that far, and 0 otherwise. The
// GPT-2 cases sit on the boundary: 50257 entries make 50256 the last valid id, while 50256 entries
// end at 50255. The llama formats give 2, and NeoX, RWKV and MPT give 0 even though their
// vocabularies here are larger than 50256.
TEST(FamilyTable, EndOfSequenceRules) {
    struct Case {
        FileFormat format;
        int n_vocab, eos;
    } cases[] = {
        {FF_LLAMA_GGML, 32000, 2}, {FF_LLAMA_GGJT_3, 32000, 2}, {FF_GPTJ_102, 50400, 50256},
        {FF_GPTJ_102, 50000, 0},   {FF_GPT2_200, 50257, 50256}, {FF_GPT2_203, 50256, 0},
        {FF_NEOX_405, 50432, 0},   {FF_RWKV_300, 65536, 0},     {FF_MPT_500, 50432, 0},
    };
    for (const Case & c : cases) {
        // The rule is turned into a plain function from vocabulary size to token id; a null result
        // would crash the call below, hence the assertion.
        int (*eos)(int) = eos_function(family_row(c.format)->eos);
        ASSERT_NE(eos, nullptr) << c.format;
        EXPECT_EQ(eos(c.n_vocab), c.eos) << c.format << " " << c.n_vocab;
    }
    // The GGUF file names its own id: the runtime's record supplies it.
    EXPECT_EQ(eos_function(family_row(FF_GGUF)->eos), nullptr);
}

// A format has a runtime exactly when its row carries one, so the test adapts to which families
// are built. Every entry point checked here must then be filled in, since callers reach the model
// through these pointers.
TEST(FamilyTable, BuiltRuntimesAreBoundWithTheirRowsRules) {
    for (const FamilyRow & row : family_table()) {
        for (int v = row.first; v <= row.last; ++v) {
            const std::optional<ModelRuntime> rt = runtime_for(FileFormat(v));
            ASSERT_EQ(rt.has_value(), row.runtime != nullptr) << row.name;
            if (!rt) continue;
            EXPECT_NE(rt->load, nullptr) << row.name;
            EXPECT_NE(rt->tokenize, nullptr) << row.name;
            EXPECT_NE(rt->token_text, nullptr) << row.name;
            EXPECT_NE(rt->eos, nullptr) << row.name;
            EXPECT_NE(rt->evaluate, nullptr) << row.name;
            EXPECT_NE(rt->logits, nullptr) << row.name;
            EXPECT_NE(rt->prepare_prompt, nullptr) << row.name;
            // Only rows that reuse by shifting are required to supply this function; for the
            // others a null is accepted.
            if (row.reuse == ReuseRule::shift) {
                EXPECT_NE(rt->shift_context, nullptr) << row.name;
            }
            // Rows with the model rule have no shared function to compare with, because
            // eos_function returns null for them. The others must be bound to the very function
            // their rule names.
            if (row.eos != EndOfSequence::model) {
                EXPECT_EQ(rt->eos, eos_function(row.eos)) << row.name;
            }
        }
    }
    EXPECT_FALSE(runtime_for(FF_UNKNOWN).has_value());
    // Dereferences the optional without a check, so this line counts on the GGJT_3 runtime being
    // built.
    EXPECT_EQ(runtime_for(FF_LLAMA_GGJT_3)->eos(32000), 2);
}

// The comparison covers order and repeats. The given format comes first, followed by the family's
// fallbacks, even where one repeats an earlier attempt: FF_GPTJ_101 is tried, then 102, then 101
// again. Two formats take a different route: FF_GPTJ_100 tries 103 before the usual pair, and
// FF_NEOX_401 goes through 402 where the other NeoX cases use 404.
TEST(FamilyTable, RetryChainsOfTheLoadRequest) {
    struct Case {
        FileFormat first;
        std::vector<FileFormat> attempts;
    } cases[] = {
        {FF_GPTJ_100, {FF_GPTJ_100, FF_GPTJ_103, FF_GPTJ_102, FF_GPTJ_101}},
        {FF_GPTJ_101, {FF_GPTJ_101, FF_GPTJ_102, FF_GPTJ_101}},
        {FF_GPTJ_102, {FF_GPTJ_102, FF_GPTJ_102, FF_GPTJ_101}},
        {FF_GPTJ_104, {FF_GPTJ_104, FF_GPTJ_102, FF_GPTJ_101}},
        {FF_GPT2_200, {FF_GPT2_200, FF_GPT2_202, FF_GPT2_201}},
        {FF_GPT2_203, {FF_GPT2_203, FF_GPT2_202, FF_GPT2_201}},
        {FF_NEOX_401, {FF_NEOX_401, FF_NEOX_402, FF_NEOX_400}},
        {FF_NEOX_404, {FF_NEOX_404, FF_NEOX_404, FF_NEOX_400}},
        {FF_NEOX_405, {FF_NEOX_405, FF_NEOX_404, FF_NEOX_400}},
        {FF_MPT_500, {FF_MPT_500}},
        {FF_RWKV_300, {FF_RWKV_300}},
        {FF_GGUF, {FF_GGUF}},
        {FF_LLAMA_GGJT_3, {FF_LLAMA_GGJT_3}},
        {FileFormat(7), {FileFormat(7)}},
    };
    for (const Case & c : cases) EXPECT_EQ(load_attempts(c.first), c.attempts) << c.first;
    // Retries stay inside the family.
    for (FileFormat f : named_formats) {
        // Both lookups return pointers into the one table, so equal pointers mean the same row.
        for (FileFormat a : load_attempts(f)) EXPECT_EQ(family_row(a), family_row(f)) << f << " " << a;
    }
}

// Families this build recognises but cannot load are announced as ever and refused by name,
// leaving the second library's layout switch off.
TEST(FamilyTable, UnbuiltFamiliesAreAnnouncedAndRefusedByName) {
    const std::string path = garbage_file();
    // Entries must stay in ascending order of last, because the search below stops at the first
    // one that is not smaller than the format.
    struct Family {
        int last;               // the family's highest format value
        const char * announced;  // printf format of the announcement
        const char * name;
    } families[] = {
        {FF_LLAMA_GGJT_2, "\n---\nUnidentified Model Encountered: (ver %d)\n---\n", "older llama (GGML/GGMF/GGJT)"},
        {FF_GPTJ_104, "\n---\nIdentified as GPT-J model: (ver %d)\nAttempting to Load...\n---\n", "GPT-J"},
        {FF_GPT2_203, "\n---\nIdentified as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n", "GPT-2"},
        {FF_RWKV_301, "\n---\nIdentified as RWKV model: (ver %d)\nAttempting to Load...\n---\n", "RWKV"},
        {FF_NEOX_406, "\n---\nIdentified as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n", "GPT-NeoX"},
        {FF_MPT_500, "\n---\nIdentified as MPT model: (ver %d)\nAttempting to Load...\n---\n", "MPT"},
    };
    for (FileFormat f : named_formats) {
        // Families with a runtime would go on to a real load attempt, so only the others are
        // tried. Llama v3 and GGUF have no entry in the list above and depend on being skipped
        // here.
        if (family_row(f)->runtime) continue;
        const Family * fam = families;
        while (int(f) > fam->last) ++fam;
        char announced[256], refused[256];
        // The announcement carries the forced format number, so each text is filled in per format
        // and not only per family.
        snprintf(announced, sizeof announced, fam->announced, int(f));
        snprintf(refused, sizeof refused,
                 "gpttype_load_model: error: %s model files (format %d) cannot be loaded by this build\n", fam->name,
                 int(f));
        // Switched on beforehand, so that finding it off after the refusal shows that the load
        // request itself cleared it.
        SetQuantsUnshuffled(true);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load_model(forced(path, f)));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(announced), std::string::npos) << f << out;
        // The error stream must hold the refusal and nothing more, whereas standard output is only
        // searched, as other text may surround the announcement.
        EXPECT_EQ(err, refused) << f;
        EXPECT_FALSE(GetQuantsUnshuffled()) << f;
    }
    // A value no family has.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The number 42 takes a different path from the unbuilt families: both messages go to standard
    // output, and the error stream stays empty.
    EXPECT_FALSE(load_model(forced(path, 42)));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(out.find("\n---\nUnidentified Model Encountered: (ver 42)\n---\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nUnknown Model, cannot load.\n"), std::string::npos) << out;
}
