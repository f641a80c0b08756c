// Token ids back to text, the capacity convention, and the vocabulary accessors.
#include "vocab_test_util.h"

#include <gtest/gtest.h>

using namespace vocab_test;

namespace {

// These tests turn token ids back into text for a SentencePiece and a byte-pair vocabulary that
// SetUp builds by hand. The conversion returns the number of bytes written, zero when a token has
// no text to give, or the negated size needed when the buffer is too small. The helper piece reads
// the text with ample room, and needed asks for the size with no room at all. GoogleTest builds a
// new fixture for each test, so added tokens stay local, but the older-tokenizer switch is
// process-wide and TearDown has to reset it.
struct TokenText : testing::Test {
    llama_vocab spm, bpe;
    llama_token s_unk, s_bos, s_nl, s_hello, s_user, s_unused, s_short;
    llama_token b_nl, b_the, b_user, b_ctrl, b_bad, b_long;

    void SetUp() override {
        spm.type = LLAMA_VOCAB_TYPE_SPM;
        s_unk = add_token(spm, "<unk>", 0.0f, LLAMA_TOKEN_TYPE_UNKNOWN);
        s_bos = add_token(spm, "<s>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
        s_nl = add_token(spm, "<0x0A>", 0.0f, LLAMA_TOKEN_TYPE_BYTE);
        s_hello = add_token(spm, "\xe2\x96\x81Hello", -3.5f);
        s_user = add_token(spm, "\xe2\x96\x81<tool>", 0.0f, LLAMA_TOKEN_TYPE_USER_DEFINED);
        s_unused = add_token(spm, "<unused>", 0.0f, LLAMA_TOKEN_TYPE_UNUSED);
        // Typed as a byte token but cut off before the hex digits, which start at offset 3 in a
        // text such as "<0x0A>".
        s_short = add_token(spm, "<0", 0.0f, LLAMA_TOKEN_TYPE_BYTE);

        bpe.type = LLAMA_VOCAB_TYPE_BPE;
        b_nl = add_token(bpe, "\xc4\x8a");
        b_the = add_token(bpe, "\xc4\xa0the");
        b_user = add_token(bpe, "<|user|> \xc4\xa0", 0.0f, LLAMA_TOKEN_TYPE_USER_DEFINED);
        b_ctrl = add_token(bpe, "<|endoftext|>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
        // This is U+0144, one past U+0143, the last code point of GPT-2's byte map.
        b_bad = add_token(bpe, "a\xc5\x84");  // a character outside the byte map
        b_long = add_token(bpe, "\xc4\xa0international");
    }
    void TearDown() override { use_old_bpe_tokenizer = false; }

    // An empty string stands for both zero and negative results, so tests that must tell them
    // apart pass result.
    static std::string piece(const llama_vocab & v, llama_token t, int32_t * result = nullptr) {
        char buf[64];
        const int32_t n = llama_token_to_piece_internal(v, t, buf, sizeof(buf));
        if (result) {
            *result = n;
        }
        return n > 0 ? std::string(buf, n) : std::string();
    }
    static int32_t needed(const llama_vocab & v, llama_token t) {
        // The call is told the capacity is 0, so the marker must survive; a changed byte means the
        // size was not checked before writing.
        char buf[1] = {'#'};
        const int32_t n = llama_token_to_piece_internal(v, t, buf, 0);
        EXPECT_EQ(buf[0], '#') << "written into a too-short buffer";
        return n;
    }
};

TEST_F(TokenText, SentencePiecePieces) {
    EXPECT_EQ(piece(spm, s_hello), " Hello");
    EXPECT_EQ(piece(spm, s_user), "\xe2\x96\x81<tool>");  // as stored
    EXPECT_EQ(piece(spm, s_nl), "\n");
    EXPECT_EQ(piece(spm, s_unk), "\xe2\x96\x85");
    int32_t r = 99;
    // The last two ids lie just outside the valid range, at -1 and at the vocabulary size.
    for (llama_token t : {s_bos, s_unused, llama_token(-1), llama_token(spm.id_to_token.size())}) {
        piece(spm, t, &r);
        EXPECT_EQ(r, 0) << t;
    }
    EXPECT_EQ(needed(spm, s_nl), -1);
    EXPECT_EQ(needed(spm, s_unk), -3);
    // The stored text has 8 bytes, but its 3-byte U+2581 becomes one space: 1 + 5 = 6.
    EXPECT_EQ(needed(spm, s_hello), -6);
    // A control token has no text, so even a zero capacity gives 0 and not a negative size.
    EXPECT_EQ(needed(spm, s_bos), 0);
}

TEST_F(TokenText, BytePairPieces) {
    EXPECT_EQ(piece(bpe, b_nl), "\n");
    EXPECT_EQ(piece(bpe, b_the), " the");
    EXPECT_EQ(piece(bpe, b_user), "<|user|> \xc4\xa0");
    int32_t r = 99;
    piece(bpe, b_ctrl, &r);
    EXPECT_EQ(r, 0);
    // The stored form takes 5 bytes; the 2-byte U+0120 becomes one space, which leaves 4.
    EXPECT_EQ(needed(bpe, b_the), -4);
}

TEST_F(TokenText, BrokenTokenTextsGiveZeroAndAreLogged) {
    int32_t r = 99;
    testing::internal::CaptureStderr();
    piece(bpe, b_bad, &r);
    // The "a" before the unmapped character is not delivered either: the count is 0, not 1.
    EXPECT_EQ(r, 0);
    r = 99;
    piece(spm, s_short, &r);
    EXPECT_EQ(r, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("llama_token_to_piece"), std::string::npos);
}

TEST_F(TokenText, UnknownVocabularyTypeWarns) {
    // Works on a copy and uses an ordinary token, so the vocabulary type alone decides the
    // outcome.
    llama_vocab odd = spm;
    odd.type = static_cast<enum llama_vocab_type>(9);
    int32_t r = 99;
    testing::internal::CaptureStderr();
    piece(odd, s_hello, &r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "llama_token_to_piece: Unknown Tokenization Error 3\n");
    EXPECT_EQ(r, 0);
}

TEST_F(TokenText, OlderFormDeliversBytePairTextsAsStored) {
    use_old_bpe_tokenizer = true;
    int32_t r = 99;
    EXPECT_EQ(piece(bpe, b_the), "\xc4\xa0the");
    piece(bpe, b_user, &r);
    EXPECT_EQ(r, 0);
    // SentencePiece texts still lose their markers; user-defined tokens give nothing here
    EXPECT_EQ(piece(spm, s_hello), " Hello");
    piece(spm, s_user, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(piece(spm, s_nl), "\n");
    char buf[4];
    // The older form keeps the same size convention: three bytes do not fit in two, so the result
    // is -3.
    EXPECT_EQ(llama_token_to_piece_old_internal(spm, s_unk, buf, 2), -3);
    EXPECT_EQ(llama_token_to_piece_old_internal(bpe, -1, buf, 4), 0);
}

TEST_F(TokenText, PieceStringGrowsItsBufferOnce) {
    EXPECT_EQ(llama_token_to_piece_string(bpe, b_long), " international");  // 14 bytes
    // The literal is split because a to f are hex digits and would otherwise be read as part of
    // the \xa0 escape.
    add_token(bpe, "\xc4\xa0" "abcdefg");                                     // exactly 8 bytes
    EXPECT_EQ(llama_token_to_piece_string(bpe, static_cast<llama_token>(bpe.id_to_token.size() - 1)), " abcdefg");
    EXPECT_EQ(llama_token_to_piece_string(bpe, b_ctrl), "");
}

TEST_F(TokenText, AccessorsAnswerOutsideTheVocabulary) {
    EXPECT_STREQ(llama_vocab_get_text(spm, s_hello), "\xe2\x96\x81Hello");
    EXPECT_FLOAT_EQ(llama_vocab_get_score(spm, s_hello), -3.5f);
    EXPECT_EQ(llama_vocab_get_type(spm, s_unk), LLAMA_TOKEN_TYPE_UNKNOWN);
    // The id 1 << 30 lies far past the end, beside the two ids that just miss the range; all get
    // the neutral answers below.
    for (llama_token t : {llama_token(-1), llama_token(spm.id_to_token.size()), llama_token(1 << 30)}) {
        EXPECT_STREQ(llama_vocab_get_text(spm, t), "");
        EXPECT_EQ(llama_vocab_get_score(spm, t), 0.0f);
        EXPECT_EQ(llama_vocab_get_type(spm, t), LLAMA_TOKEN_TYPE_UNDEFINED);
    }
}

}  // namespace
