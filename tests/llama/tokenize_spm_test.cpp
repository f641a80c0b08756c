// SentencePiece-style tokenizer and the tokenizer entry (BOS, capacity, special tokens).
#include "vocab_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vocab_test;

namespace {

const std::string M = "\xe2\x96\x81";  // the space marker

struct SpmVocab : testing::Test {
    llama_vocab v;
    llama_token unk, bos, eos, marker, x, y, z;

    void SetUp() override {
        v.type = LLAMA_VOCAB_TYPE_SPM;
        unk = add_token(v, "<unk>", 0.0f, LLAMA_TOKEN_TYPE_UNKNOWN);
        bos = add_token(v, "<s>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
        eos = add_token(v, "</s>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
        add_byte_tokens(v);
        marker = add_token(v, M, -1.0f);
        x = add_token(v, "x", -2.0f);
        y = add_token(v, "y", -2.0f);
        z = add_token(v, "z", -2.0f);
    }
    std::vector<llama_token> tok(const std::string & text, bool add_bos = false, bool special = false) {
        return llama_tokenize_text(v, text, add_bos, special);
    }
    llama_token id(const std::string & text) { return v.token_to_id.at(text); }
};

TEST_F(SpmVocab, CharactersWithoutPairsStaySingle) {
    EXPECT_EQ(tok("xyz"), ids({marker, x, y, z}));
    EXPECT_EQ(tok("x y"), ids({marker, x, marker, y}));
}

TEST_F(SpmVocab, HighestScoreMergesFirst) {
    add_token(v, "xy", -1.0f);
    const llama_token yz = add_token(v, "yz", -0.5f);
    EXPECT_EQ(tok("xyz"), ids({marker, x, yz}));
}

TEST_F(SpmVocab, EqualScoresMergeLeftmostAndStaleCandidatesAreDropped) {
    const llama_token xy = add_token(v, "xy", -1.0f);
    add_token(v, "yz", -1.0f);
    EXPECT_EQ(tok("xyz"), ids({marker, xy, z}));
    EXPECT_EQ(tok("xyzxyz"), ids({marker, xy, z, xy, z}));
}

TEST_F(SpmVocab, MergesChainUpToAWholeWord) {
    add_token(v, "xy", -1.0f);
    add_token(v, M + "xy", -0.5f);
    const llama_token word = add_token(v, M + "xyz", -0.2f);
    EXPECT_EQ(tok("xyz"), ids({word}));
    EXPECT_EQ(tok("xyz xyz"), ids({word, word}));
}

TEST_F(SpmVocab, TokenWithAMarkerInsideKeepsLongTextsWhole) {
    const llama_token x_marker = add_token(v, "x" + M, -0.1f);
    const size_t saved = llama_spm_split_min_bytes;
    llama_spm_split_min_bytes = 0;  // every text counts as long
    const auto got = tok("x x");
    llama_spm_split_min_bytes = saved;
    EXPECT_EQ(got, ids({marker, x_marker, x}));
}

TEST_F(SpmVocab, ByteFallbackForCharactersWithoutToken) {
    // U+00E9 (C3 A9) is no token: its two bytes become byte tokens, in order
    EXPECT_EQ(tok("x\xc3\xa9"), ids({marker, x, id("<0xC3>"), id("<0xA9>")}));
    // a lone lead byte at the end is a one-byte symbol
    EXPECT_EQ(tok("x\xc3"), ids({marker, x, id("<0xC3>")}));
    // a stray continuation byte is a symbol of its own
    EXPECT_EQ(tok("\x80x"), ids({marker, id("<0x80>"), x}));
    // a newline has only its byte token
    EXPECT_EQ(tok("x\ny"), ids({marker, x, id("<0x0A>"), y}));
}

TEST_F(SpmVocab, ByteToToken) {
    EXPECT_EQ(llama_vocab_byte_to_token(v, 0xFF), id("<0xFF>"));
    EXPECT_EQ(llama_vocab_byte_to_token(v, 0x0A), id("<0x0A>"));
    llama_vocab odd;
    odd.type = static_cast<enum llama_vocab_type>(7);
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_vocab_byte_to_token(odd, 'a'), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("GGML_ASSERT_CONTINUE: llama:"), std::string::npos);
}

TEST_F(SpmVocab, MissingByteTokenFailsTheCallButNotTheCInterface) {
    llama_vocab bare;
    bare.type = LLAMA_VOCAB_TYPE_SPM;
    add_token(bare, M);
    add_token(bare, "x");
    EXPECT_THROW(llama_tokenize_text(bare, "x\xc3\xa9", false, false), std::out_of_range);

    llama_token out[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_tokenize_internal(bare, "x\xc3\xa9", 3, out, 8, true, false), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("llama_tokenize"), std::string::npos);
    EXPECT_EQ(out[0], -7);
}

// ---- entry: BOS, capacity, special tokens ----

TEST_F(SpmVocab, EmptyTextGivesOnlyTheOptionalBos) {
    EXPECT_EQ(tok("", true), ids({bos}));
    EXPECT_EQ(tok("", false), ids({}));
    v.bos_id = -1;
    EXPECT_EQ(tok("", true), ids({}));
    EXPECT_EQ(tok("x", true), ids({marker, x}));
}

TEST_F(SpmVocab, CapacityConvention) {
    llama_token out[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
    // BOS + marker + x + y
    EXPECT_EQ(llama_tokenize_internal(v, "xy", 2, out, 3, true, false), -4);
    for (llama_token t : out) {
        EXPECT_EQ(t, -7);
    }
    EXPECT_EQ(llama_tokenize_internal(v, "xy", 2, out, 4, true, false), 4);
    EXPECT_EQ(std::vector<llama_token>(out, out + 5), ids({bos, marker, x, y, -7}));
    // the length is used as passed: the text needs no terminator and may hold NUL bytes
    EXPECT_EQ(llama_tokenize_internal(v, "xyz", 1, out, 8, false, false), 2);
    EXPECT_EQ(llama_tokenize_internal(v, "x\0y", 3, out, 8, false, false), 4);
    EXPECT_EQ(out[2], id("<0x00>"));
    // no text: nothing but the optional BOS; a negative length is refused
    EXPECT_EQ(llama_tokenize_internal(v, nullptr, 0, out, 8, true, false), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_tokenize_internal(v, "x", -1, out, 8, true, false), 0);
    testing::internal::GetCapturedStderr();
}

TEST_F(SpmVocab, SpecialTokensAreCutOutWherePresent) {
    const llama_token sep = add_token(v, "<sep>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
    v.special_token_cache = {{"<s>", bos}, {"</s>", eos}, {"<sep>", sep}};

    // the marker goes in front of the first fragment only, and only when it is text
    EXPECT_EQ(tok("<s>x", false, true), ids({bos, x}));
    EXPECT_EQ(tok("<s>", true, true), ids({bos, bos}));
    EXPECT_EQ(tok("<s><s>", false, true), ids({bos, bos}));
    EXPECT_EQ(tok("x<sep>y<sep>z", false, true), ids({marker, x, sep, y, sep, z}));
    EXPECT_EQ(tok("xy<sep>", false, true), ids({marker, x, y, sep}));
    EXPECT_EQ(tok("x </s> y", false, true), ids({marker, x, marker, eos, marker, y}));
    // found inside words, and "</s>" is not read as "<s>"
    EXPECT_EQ(tok("xx</s>yy", false, true), ids({marker, x, x, eos, y, y}));

    // without special parsing the text is ordinary text
    const auto plain = tok("<s>x", false, false);
    EXPECT_EQ(plain.front(), marker);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), bos), 0);
    EXPECT_EQ(plain.back(), x);
}

TEST_F(SpmVocab, LongerSpecialTextWinsOverOneItContains) {
    const llama_token im = add_token(v, "<|im", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
    const llama_token im_start = add_token(v, "<|im_start|>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
    v.special_token_cache = {{"<|im", im}, {"<|im_start|>", im_start}};
    EXPECT_EQ(tok("<|im_start|>x<|imy", false, true), ids({im_start, x, im, y}));
}

TEST_F(SpmVocab, UnknownVocabularyTypeGivesOnlyBos) {
    v.type = static_cast<enum llama_vocab_type>(5);
    EXPECT_EQ(tok("xyz", true), ids({bos}));
    EXPECT_EQ(tok("xyz", false), ids({}));
}

}  // namespace
