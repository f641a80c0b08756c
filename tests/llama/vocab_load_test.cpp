// Vocabulary loading from tokenizer metadata.
#include "llama/llama-loader.h"
#include "llama/llama-model.h"
#include "llama/llama-vocab.h"
#include "load_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>

// These tests write small GGUF files, load their tokenizer metadata through the real loader and
// compare the resulting vocabulary with the fixture's token lists. Each test passes load_vocab an
// architecture name and, where needed, an edit that changes the metadata before the file is
// written. The architecture is loaded before the vocabulary, into the same model. Tests then read
// model.vocab for the result and the captured log, stderr or a thrown exception for the
// complaints.
void llm_load_vocab(llama_model_loader & ml, llama_model & model);

using namespace lectern_fixture;
using namespace lectern_test;

namespace {

struct VocabLoad : ::testing::Test {
    std::string dir = temp_dir();
    log_capture cap;
    llama_model model;
    int n = 0;

    // Loads the vocabulary of a fixture file after edit; rethrows the loader's errors.
    void load_vocab(const std::string & arch, void (*edit)(GGUFBuilder &)) {
        // The counter n gives each call its own file, so a test can load several vocabularies in a
        // row. A failed write ends only this helper, since ASSERT_TRUE returns from the function
        // it stands in; the calling test goes on.
        model_spec s;
        s.arch = arch;
        GGUFBuilder b = build_model(s);
        if (edit) edit(b);
        const std::string path = dir + "/v" + std::to_string(n++) + ".gguf";
        ASSERT_TRUE(b.write(path));
        llama_model_loader ml(path, false, nullptr);
        llm_load_arch(ml, model);
        // Lines logged while the file was opened and the architecture read are dropped, so log
        // checks see only what the vocabulary step wrote.
        cap.log.lines.clear();
        llm_load_vocab(ml, model);
    }
};

}  // namespace

TEST_F(VocabLoad, SentencePieceVocabulary) {
    load_vocab("llama", nullptr);
    const tiny_vocab tv = make_tiny_vocab(vocab_kind::spm);
    const auto & v = model.vocab;
    EXPECT_EQ(v.type, LLAMA_VOCAB_TYPE_SPM);
    ASSERT_EQ(v.id_to_token.size(), tv.tokens.size());
    for (size_t i = 0; i < tv.tokens.size(); i++) {
        EXPECT_EQ(v.id_to_token[i].text, tv.tokens[i]);
        EXPECT_EQ(v.id_to_token[i].score, tv.scores[i]);
        EXPECT_EQ((int) v.id_to_token[i].type, tv.types[i]);
    }
    EXPECT_EQ(v.bos_id, 1);
    EXPECT_EQ(v.eos_id, 2);
    EXPECT_EQ(v.unk_id, 0);
    // Ids 0 to 2 are the unknown, begin and end tokens and the byte tokens follow, so the newline
    // is 3 + 10 = 13.
    EXPECT_EQ(v.linefeed_id, 3 + 0x0A);  // the byte token <0x0A>
    // Here -1 means that no choice was loaded; an explicit false gives 0, as SpecialIdsAndFlags
    // shows.
    EXPECT_EQ(v.add_bos, -1);
    EXPECT_EQ(v.add_eos, -1);
    EXPECT_EQ(v.prefix_id, 32007);
    EXPECT_EQ(v.eot_id, 32010);
    EXPECT_TRUE(v.merge_ranks.empty());
}

TEST_F(VocabLoad, BytePairMergesAndNewline) {
    load_vocab("gpt2", [](GGUFBuilder & b) {
        std::vector<std::string> toks = make_tiny_vocab(vocab_kind::bpe).tokens;
        // Each line is cut at the first space after its first byte. "a b c" gives "a" and "b c".
        // "ab" has no space and " x" has one only at the start, so both become the empty pair.
        b.set_arr_str("tokenizer.ggml.merges", {"\xc4\xa0 t", "a b c", "ab", " x"});
    });
    const auto & v = model.vocab;
    EXPECT_EQ(v.type, LLAMA_VOCAB_TYPE_BPE);
    const std::map<std::pair<std::string, std::string>, int> want = {
        {{"\xc4\xa0", "t"}, 0}, {{"a", "b c"}, 1}, {{"", ""}, 2}};
    // Four lines leave three entries: the empty pair comes up at ranks 2 and 3, and the first rank
    // stays.
    ASSERT_EQ(v.merge_ranks.size(), want.size());
    for (const auto & [pair, rank] : want) {
        EXPECT_EQ(v.merge_ranks.at(pair), rank);
    }
    // The newline is the first id that tokenizing U+010A (the byte-level newline) gives.
    EXPECT_EQ(v.linefeed_id, llama_tokenize_text(v, "\xc4\x8a", false, false).at(0));
    EXPECT_EQ(v.bos_id, (int) make_tiny_vocab(vocab_kind::bpe).tokens.size() - 1);
    EXPECT_EQ(v.unk_id, -1);
}

TEST_F(VocabLoad, SpecialIdsAndFlags) {
    load_vocab("llama", [](GGUFBuilder & b) {
        const uint32_t nv = (uint32_t) make_tiny_vocab(vocab_kind::spm).tokens.size();
        // The value nv is one past the last id, so it is refused and the default 1 stays. The next
        // line uses nv - 1, the highest valid id, which must be accepted; together they pin both
        // sides of the bound.
        b.set_u32("tokenizer.ggml.bos_token_id", nv);
        b.set_u32("tokenizer.ggml.eos_token_id", nv - 1);
        b.set_bool("tokenizer.ggml.add_bos_token", false);
    });
    const uint32_t nv = (uint32_t) model.vocab.id_to_token.size();
    EXPECT_EQ(model.vocab.bos_id, 1);
    EXPECT_EQ(model.vocab.eos_id, (int) nv - 1);
    EXPECT_EQ(model.vocab.add_bos, 0);
    EXPECT_EQ(model.vocab.add_eos, -1);
    EXPECT_TRUE(cap.log.has("llm_load_vocab: bad special token: 'tokenizer.ggml.bos_token_id' = " + std::to_string(nv) +
                            "d, using default id 1\n"))
        << cap.log.all();
}

TEST_F(VocabLoad, UnknownTokenizerFallsBackToSentencePiece) {
    load_vocab("llama", [](GGUFBuilder & b) {
        b.set_str("tokenizer.ggml.model", "bert");
        // With the id keys gone, the values checked below can only come from the loader's
        // SentencePiece defaults.
        b.remove_key("tokenizer.ggml.bos_token_id");
        b.remove_key("tokenizer.ggml.eos_token_id");
        b.remove_key("tokenizer.ggml.unknown_token_id");
    });
    EXPECT_TRUE(cap.log.has("llm_load_vocab: unknown tokenizer: 'bert'llm_load_vocab: using default tokenizer: 'llama'"));
    EXPECT_EQ(model.vocab.type, LLAMA_VOCAB_TYPE_SPM);
    EXPECT_EQ(model.vocab.bos_id, 1);
    EXPECT_EQ(model.vocab.eos_id, 2);
    EXPECT_EQ(model.vocab.unk_id, 0);
    EXPECT_EQ(model.vocab.sep_id, -1);
}

TEST_F(VocabLoad, SpecialTokenCacheAndCheck) {
    load_vocab("llama", nullptr);
    // "<s>" cannot be split into two known tokens: it is cut out of text before tokenizing.
    EXPECT_EQ(model.vocab.special_token_cache.count("<s>"), 1u);
    // Byte tokens enter by the same rule, as no two known tokens join to this text.
    EXPECT_EQ(model.vocab.special_token_cache.count("<0x41>"), 1u);
    // "he" splits into "h" + "e"; one-character texts never enter.
    EXPECT_EQ(model.vocab.special_token_cache.count("he"), 0u);
    EXPECT_EQ(model.vocab.special_token_cache.count("a"), 0u);
    // U+2581 takes three bytes but is one character, so the length rule must count characters, not
    // bytes.
    EXPECT_EQ(model.vocab.special_token_cache.count("\xe2\x96\x81"), 0u);
    // "hello" is a normal token that no split produces: the definitions disagree.
    EXPECT_TRUE(cap.log.has("llm_load_vocab: mismatch in special tokens definition ( ")) << cap.log.all();
}

TEST_F(VocabLoad, DuplicateTextsKeepBothEntries) {
    testing::internal::CaptureStderr();
    load_vocab("llama", [](GGUFBuilder & b) {
        std::vector<std::string> t = make_tiny_vocab(vocab_kind::spm).tokens;
        // The last two ids now share one text, which leaves token_to_id one entry shorter than
        // id_to_token. The loader reports the difference on stderr and carries on.
        t[t.size() - 1] = t[t.size() - 2];
        b.set_arr_str("tokenizer.ggml.tokens", t);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: llama:3135: vocab.id_to_token.size() == vocab.token_to_id.size()\n"),
              std::string::npos);
    const int last = (int) model.vocab.id_to_token.size() - 1;
    // The later id replaces the earlier one in the text lookup, while id_to_token keeps both.
    EXPECT_EQ(model.vocab.token_to_id.at(model.vocab.id_to_token[last].text), last);
}

TEST_F(VocabLoad, RefusedVocabularies) {
    // Lambdas without captures convert to the plain function pointer load_vocab takes. A null
    // message means that any standard exception will do.
    const std::pair<void (*)(GGUFBuilder &), const char *> cases[] = {
        {[](GGUFBuilder & b) {
             std::vector<std::string> t = make_tiny_vocab(vocab_kind::spm).tokens;
             // The byte 0xFF can occur nowhere in UTF-8, so the text fails after three good
             // letters.
             t[5] = "bad\xff";
             b.set_arr_str("tokenizer.ggml.tokens", t);
         },
         "invalid string"},
        {[](GGUFBuilder & b) {
             std::vector<std::string> t = make_tiny_vocab(vocab_kind::spm).tokens;
             // 0x80 is a continuation byte and cannot start a character, which gives a different
             // message from the case above.
             t[5] = "\x80x";
             b.set_arr_str("tokenizer.ggml.tokens", t);
         },
         "invalid character"},
        {[](GGUFBuilder & b) { b.remove_key("tokenizer.ggml.model"); }, "key not found in model: tokenizer.ggml.model"},
        {[](GGUFBuilder & b) {
             // No byte token for the newline.
             std::vector<std::string> t = make_tiny_vocab(vocab_kind::spm).tokens;
             t[3 + 0x0A] = "nl";
             b.set_arr_str("tokenizer.ggml.tokens", t);
         },
         nullptr},
    };
    for (const auto & [edit, msg] : cases) {
        try {
            load_vocab("llama", edit);
            // Reached only when nothing was thrown. ADD_FAILURE does not leave the function, so
            // the remaining cases still run.
            ADD_FAILURE() << (msg ? msg : "no newline");
        } catch (const std::exception & e) {
            if (msg) {
                EXPECT_STREQ(e.what(), msg);
            }
        }
    }
}

TEST_F(VocabLoad, BytePairWithoutNewlineIsRefused) {
    try {
        load_vocab("gpt2", [](GGUFBuilder & b) {
            std::vector<std::string> t = make_tiny_vocab(vocab_kind::bpe).tokens;
            // Neither byte of the text has a token: tokenizing it gives nothing.
            t[0xC4] = "\xc4\xa1\xc4\xa1";
            // The slots 0xC4 and 0x8A are the two UTF-8 bytes of U+010A. The replacement texts
            // differ in their last byte, so each keeps its own entry in the text lookup.
            t[0x8A] = "\xc4\xa1\xc4\xa2";
            b.set_arr_str("tokenizer.ggml.tokens", t);
        });
        FAIL();
    } catch (const std::exception & e) {
        // The tokenizer refuses the missing byte itself; an empty result would be refused by the
        // loader ("cannot find newline token in vocab").
        const std::string msg = e.what();
        EXPECT_TRUE(msg == "cannot find newline token in vocab" || msg == "ERROR: byte not found in vocab") << msg;
    }
}

// Sets the process-wide older-tokenizer switch, which the library never clears; the test puts it
// back so the other tests of this program see the usual state.
TEST_F(VocabLoad, TextWithoutCodePointsSwitchesToOlderTokenizer) {
    // The test proves that loading turns the switch on, which means nothing if it is on already.
    ASSERT_FALSE(use_old_bpe_tokenizer);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    load_vocab("llama", [](GGUFBuilder & b) {
        std::vector<std::string> t = make_tiny_vocab(vocab_kind::spm).tokens;
        // An empty text has no code points and sets the switch. It must stand before entry 5,
        // because with the switch still off the broken text there is refused with "invalid
        // string", as in RefusedVocabularies.
        t[0] = "";
        t[5] = "bad\xff";  // no longer decoded once the switch is set
        b.set_arr_str("tokenizer.ggml.tokens", t);
    });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(use_old_bpe_tokenizer);
    EXPECT_EQ(out, "\nFalling Back to older tokenizer...");
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: llama:3120: validcodepoints\n"), std::string::npos);
    // The empty text is still registered under its own id.
    EXPECT_EQ(model.vocab.token_to_id.at(""), 0);
    use_old_bpe_tokenizer = false;
}
