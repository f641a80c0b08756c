// Byte-pair tokenizers: the word rules of both pre-tokenizers, ranked merges, piece lookup.
#include "vocab_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace vocab_test;

namespace {

// Follows byte-pair tokenizing from the splitting of text into words, through ranked merges, to
// token ids. The newer splitter returns words in the byte-level alphabet, where a space is written
// as Ġ, so expected words are written raw and translated here; the older one returns raw bytes. A
// merge's rank is its place in the list given to add_merges, and a merged text needs a token of
// its own to be emitted whole. The global switch use_old_bpe_tokenizer selects the older path.
std::vector<std::string> byte_level(const std::vector<std::string> & raw) {
    std::vector<std::string> out;
    for (const auto & w : raw) {
        out.push_back(bl(w));
    }
    return out;
}

// Both fields hold raw bytes, and the expected words joined together give the text again, since
// splitting drops nothing.
struct WordCase {
    std::string text;
    std::vector<std::string> words;
};

TEST(BpePretokenize, Gpt2WordRules) {
    // In a run of spaces the last one joins the next word, but a run at the end of the text stays
    // whole. Contractions match in lower case only and whatever follows: "it'sx" gives up "'s",
    // while "it'Sx" keeps "'Sx" together.
    const WordCase cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"Hello, world", {"Hello", ",", " world"}},
        {"it's", {"it", "'s"}},
        {"you're", {"you", "'re"}},
        {"it'sx", {"it", "'s", "x"}},
        {"it'Sx", {"it", "'Sx"}},
        {"it\xe2\x80\x99s", {"it", "\xe2\x80\x99s"}},  // typographic apostrophe: no contraction
        {"we'll've'd", {"we", "'ll", "'ve", "'d"}},
        {"a  b", {"a", " ", " b"}},
        {"123abc", {"123", "abc"}},
        {"a 1", {"a", " 1"}},
        {"3.14", {"3", ".14"}},
        {"abc1", {"abc1"}},
        {"Hello!", {"Hello!"}},
        {"a\n\nb", {"a", "\n", "\nb"}},
        {"x", {"x"}},
        {"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87", {"caf\xc3\xa9", " \xe4\xb8\xad\xe6\x96\x87"}},
        {"a   ", {"a", "   "}},
        {"?!. x", {"?!.", " x"}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(bpe_gpt2_pretokenize(c.text), byte_level(c.words)) << testing::PrintToString(c.text);
    }
    // The text must decode as UTF-8 before its characters can be classed, and the byte FF cannot
    // occur in UTF-8.
    EXPECT_THROW(bpe_gpt2_pretokenize("ab\xff"), std::invalid_argument);
    EXPECT_THROW(bpe_gpt2_pretokenize("\xf5\x80\x80\x80"), std::invalid_argument);  // above U+10FFFF
    // an overlong form comes out in its shortest form
    EXPECT_EQ(bpe_gpt2_pretokenize("\xc1\x81"), byte_level({"A"}));
}

TEST(BpePretokenize, OlderPatternOverBytes) {
    // This splitter classes single bytes, so the two bytes of é form a word of their own between
    // "h" and "llo". Digits part from letters, and only a plain space joins the next word: "\t\tx"
    // gives three words.
    const WordCase cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"Hello, world", {"Hello", ",", " world"}},
        {"it's", {"it", "'s"}},
        {"it'S", {"it", "'", "S"}},
        {"it'Sx", {"it", "'", "Sx"}},
        {"3.14", {"3", ".", "14"}},
        {"abc1", {"abc", "1"}},
        {"Hello!", {"Hello", "!"}},
        {"a  b", {"a", " ", " b"}},
        {"a\n\nb", {"a", "\n", "\n", "b"}},
        {"a ", {"a", " "}},
        {"h\xc3\xa9llo", {"h", "\xc3\xa9", "llo"}},
        {"you're we'll", {"you", "'re", " we", "'ll"}},
        {"\t\tx", {"\t", "\t", "x"}},
        {"\xff\x80", {"\xff\x80"}},  // any bytes
    };
    for (const auto & c : cases) {
        EXPECT_EQ(bpe_gpt2_preprocess_old(c.text), c.words) << testing::PrintToString(c.text);
    }
    // a long run stays one word (no recursion per character)
    const std::string run(200000, 'a');
    EXPECT_EQ(bpe_gpt2_preprocess_old(run), std::vector<std::string>{run});
}

struct BpeVocab : testing::Test {
    llama_vocab v;
    void SetUp() override {
        v.type = LLAMA_VOCAB_TYPE_BPE;
        // With a token for every byte, a word that no merge applies to can still be written out
        // byte by byte.
        for (int b = 0; b < 256; ++b) {
            add_token(v, byte_to_unicode_text(static_cast<uint8_t>(b)));
        }
    }
    llama_token id(const std::string & text) { return v.token_to_id.at(text); }
    std::vector<llama_token> tok(const std::string & text, bool special = false) {
        return llama_tokenize_text(v, text, false, special);
    }
    // Runs even when a failed assertion ends the test early, so the older tokenizer cannot leak
    // into later tests.
    void TearDown() override { use_old_bpe_tokenizer = false; }
};

TEST_F(BpeVocab, MergesApplyByRank) {
    add_merges(v, {"b c", "a b", "Ġ a"});
    const llama_token bc = add_token(v, "bc");
    add_token(v, "ab");
    const llama_token sa = add_token(v, "Ġa");
    // "b c" (rank 0) wins over "a b"; the queued "a b" is then stale and skipped
    EXPECT_EQ(tok("abc"), ids({id("a"), bc}));
    // In " abc" the pair "b c" goes first with rank 0, which leaves "a" free for "Ġ a" with rank
    // 2.
    EXPECT_EQ(tok("x abc"), ids({id("x"), sa, bc}));
    // no space is put in front of the text
    EXPECT_EQ(tok("a"), ids({id("a")}));
}

TEST_F(BpeVocab, EqualRanksMergeLeftmostFirst) {
    add_merges(v, {"a a"});
    const llama_token aa = add_token(v, "aa");
    EXPECT_EQ(tok("aaa"), ids({aa, id("a")}));
    // Three pairs share rank 0. Merging the first makes the middle one stale, and the last then
    // merges; "aa" with "aa" has no rank, so it ends there.
    EXPECT_EQ(tok("aaaa"), ids({aa, aa}));
}

TEST_F(BpeVocab, MergedPieceThatIsNoTokenFallsBackToItsBytes) {
    add_merges(v, {"a b"});  // a merge whose result the vocabulary lacks
    EXPECT_EQ(tok("ab"), ids({id("a"), id("b")}));
    llama_vocab bare;
    bare.type = LLAMA_VOCAB_TYPE_BPE;
    add_token(bare, "a");
    try {
        llama_tokenize_text(bare, "a\xc3\xa9", false, false);
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "ERROR: byte not found in vocab");
    }
    llama_token out[4];
    testing::internal::CaptureStderr();
    // The buffer version turns the exception into a message on standard error and a result of 0,
    // so nothing is thrown at its caller.
    EXPECT_EQ(llama_tokenize_internal(bare, "a\xc3\xa9", 3, out, 4, false, false), 0);
    EXPECT_EQ(llama_tokenize_internal(bare, "a\xff", 2, out, 4, false, false), 0);  // invalid UTF-8
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("byte not found in vocab"), std::string::npos);
    EXPECT_NE(log.find("invalid string"), std::string::npos);
}

TEST_F(BpeVocab, SpecialTokensGetTheirIds) {
    const llama_token eot = add_token(v, "<|endoftext|>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
    v.special_token_cache = {{"<|endoftext|>", eot}};
    EXPECT_EQ(tok("a<|endoftext|>b", true), ids({id("a"), eot, id("b")}));
    // Without special handling the marker is plain text, and as there are no merges its 13
    // characters become 13 tokens.
    EXPECT_EQ(tok("<|endoftext|>", false).size(), 13u);
}

TEST_F(BpeVocab, OlderTokenizerLooksUpRawTexts) {
    use_old_bpe_tokenizer = true;
    llama_vocab o;
    o.type = LLAMA_VOCAB_TYPE_BPE;
    const llama_token a = add_token(o, "a");
    const llama_token x = add_token(o, "x");
    const llama_token sx = add_token(o, " x");  // stored raw
    const llama_token b41 = add_token(o, "<0xC3>", 0.0f, LLAMA_TOKEN_TYPE_BYTE);
    add_merges(o, {"Ġ x"});
    // the space/letter merge is found through the byte-level pair, the piece by its raw text
    EXPECT_EQ(llama_tokenize_text(o, "a x", false, false), ids({a, sx}));
    EXPECT_EQ(llama_tokenize_text(o, "x", false, false), ids({x}));
    // bytes without a token of their own: byte token, else dropped with a message
    testing::internal::CaptureStderr();
    // C3 has no text token but is found as <0xC3>; A9 has neither and is left out, so the text
    // cannot be rebuilt from this result.
    EXPECT_EQ(llama_tokenize_text(o, "a\xc3\xa9x", false, false), ids({a, b41, x}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: byte not found in vocab: '\xa9'\n");
    // invalid UTF-8 is accepted
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_tokenize_text(o, "\xff", false, false), ids({}));
    testing::internal::GetCapturedStderr();
}

TEST_F(BpeVocab, ThreadsShareOneVocabularyAndTheFirstUseOfTheTables) {
    add_merges(v, {"Ġ w", "o r", "Ġw or"});
    add_token(v, "Ġw");
    add_token(v, "or");
    // The third merge builds on the results of the first two, so " world" becomes "Ġwor", "l",
    // "d".
    add_token(v, "Ġwor");
    // the class and byte tables are built on first use, here by several threads at once
    const std::string text = "Hello world, caf\xc3\xa9 \xe4\xb8\xad 3.14 it's";
    std::vector<std::vector<llama_token>> results(8);
    std::vector<std::thread> threads;
    for (auto & r : results) {
        // The results vector has its full size before the first thread starts, so each thread
        // writes to its own element and the references stay valid.
        threads.emplace_back([&] { r = llama_tokenize_text(v, text, false, false); });
    }
    for (auto & t : threads) {
        t.join();
    }
    for (const auto & r : results) {
        EXPECT_EQ(r, results[0]);
    }
    EXPECT_EQ(detokenize(v, results[0]), text);
}

TEST(VocabRecord, NewRecordValuesAndMergeLookup) {
    llama_vocab v;
    EXPECT_EQ(v.type, LLAMA_VOCAB_TYPE_SPM);
    EXPECT_EQ(v.bos_id, 1);
    EXPECT_EQ(v.eos_id, 2);
    EXPECT_EQ(v.unk_id, 0);
    EXPECT_EQ(v.sep_id, -1);
    EXPECT_EQ(v.pad_id, -1);
    EXPECT_EQ(v.add_bos, -1);
    EXPECT_EQ(v.add_eos, -1);
    EXPECT_EQ(v.linefeed_id, 13);
    EXPECT_EQ(v.prefix_id, 32007);
    EXPECT_EQ(v.middle_id, 32009);
    EXPECT_EQ(v.suffix_id, 32008);
    EXPECT_EQ(v.eot_id, 32010);
    EXPECT_FALSE(use_old_bpe_tokenizer);

    // A line is split at its first space, so "a b c" is stored as "a" and "b c". "ab" has none and
    // is stored as two empty strings, yet it still takes rank 3.
    add_merges(v, {"Ġ t", "Ċ Ċ", "a b c", "ab"});
    EXPECT_EQ(v.find_bpe_rank(" ", "t"), 0);
    // Text that is already in the byte-level form passes through unchanged, so the raw space and Ġ
    // find the same rank.
    EXPECT_EQ(v.find_bpe_rank("\xc4\xa0", "t"), 0);
    EXPECT_EQ(v.find_bpe_rank("\n", "\n"), 1);
    // the lookup translates the space, so a stored pair holding a plain space is never met
    EXPECT_EQ(v.find_bpe_rank("a", "b c"), -1);
    EXPECT_EQ(v.merge_ranks.at({"a", "b c"}), 2);
    EXPECT_EQ(v.find_bpe_rank("", ""), 3);
    // The order within a pair counts: only the space followed by "t" is stored.
    EXPECT_EQ(v.find_bpe_rank("t", " "), -1);
}

}  // namespace
