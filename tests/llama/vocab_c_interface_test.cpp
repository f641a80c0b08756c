// The C entry points of tokenizing and token text over a model record.
#include "llama/llama-model.h"
#include "vocab_test_util.h"

#include <gtest/gtest.h>

using namespace vocab_test;

namespace {

// A small vocabulary inside a model record. It has no byte tokens on purpose: the error test needs
// a character that cannot fall back to them.
struct CInterface : testing::Test {
    llama_model model;
    llama_token marker, x, user;
    void SetUp() override {
        llama_vocab & v = model.vocab;
        // The order of the first three matters, because the tests use their ids as the literals 0,
        // 1 and 2.
        add_token(v, "<unk>", 0.0f, LLAMA_TOKEN_TYPE_UNKNOWN);
        add_token(v, "<s>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
        add_token(v, "</s>", 0.0f, LLAMA_TOKEN_TYPE_CONTROL);
        marker = add_token(v, "\xe2\x96\x81", -1.0f);
        x = add_token(v, "x", -2.0f);
        user = add_token(v, "<tool>", 0.0f, LLAMA_TOKEN_TYPE_USER_DEFINED);
        v.special_token_cache = {{"<s>", 1}, {"<tool>", user}};
    }
};

TEST_F(CInterface, TokenizeAndPieces) {
    llama_token out[8];
    // One 1 is the requested BOS, the other the parsed "<s>". No marker precedes x, as the text
    // does not start with it.
    EXPECT_EQ(llama_tokenize(&model, "<s>x<tool>", 10, out, 8, true, true), 4);
    EXPECT_EQ(std::vector<llama_token>(out, out + 4), ids({1, 1, x, user}));
    // BOS, marker, x, marker, x need five places and only three are offered, so the needed count
    // comes back negated.
    EXPECT_EQ(llama_tokenize(&model, "x x", 3, out, 3, true, false), -5);

    char buf[16];
    EXPECT_EQ(llama_token_to_piece(&model, marker, buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], ' ');
    // Same convention in bytes: "<tool>" takes 6.
    EXPECT_EQ(llama_token_to_piece(&model, user, buf, 3), -6);
    EXPECT_EQ(llama_token_to_piece(&model, 0, buf, sizeof(buf)), 3);
    EXPECT_EQ(llama_token_to_piece(&model, 1, buf, sizeof(buf)), 0);
    // The old variant gives no text for a user-defined token, where the current one gives all of
    // it.
    EXPECT_EQ(llama_token_to_piece_old(&model, user, buf, sizeof(buf)), 0);
    EXPECT_EQ(llama_token_to_piece_string(&model, user), "<tool>");
}

TEST_F(CInterface, ErrorsBecomeZeroAndALogLine) {
    // a character with no token and no byte token to fall back on
    std::string seen;
    // A lambda without captures can serve as a C callback, so the string travels through the user
    // data pointer.
    llama_log_set([](enum llama_log_level level, const char * text, void * ud) {
        if (level == LLAMA_LOG_LEVEL_ERROR) {
            *static_cast<std::string *>(ud) += text;
        }
    }, &seen);
    llama_token out[8] = {};
    EXPECT_EQ(llama_tokenize(&model, "\xc3\xa9", 2, out, 8, false, false), 0);
    model.vocab.id_to_token[x].type = LLAMA_TOKEN_TYPE_BYTE;  // a byte token whose text is no byte
    char buf[4];
    EXPECT_EQ(llama_token_to_piece(&model, x, buf, sizeof(buf)), 0);
    // The callback must be removed before the string it writes to goes out of scope.
    llama_log_set(nullptr, nullptr);
    EXPECT_NE(seen.find("llama_tokenize"), std::string::npos) << seen;
    EXPECT_NE(seen.find("llama_token_to_piece"), std::string::npos) << seen;
}

TEST_F(CInterface, Accessors) {
    model.vocab.add_bos = 1;
    EXPECT_STREQ(llama_token_get_text(&model, x), "x");
    EXPECT_FLOAT_EQ(llama_token_get_score(&model, x), -2.0f);
    EXPECT_EQ(llama_token_get_type(&model, user), LLAMA_TOKEN_TYPE_USER_DEFINED);
    // Ids outside the vocabulary, too high or negative, give neutral values instead of an error.
    EXPECT_STREQ(llama_token_get_text(&model, 99), "");
    EXPECT_EQ(llama_token_get_score(&model, -5), 0.0f);
    EXPECT_EQ(llama_token_get_type(&model, 99), LLAMA_TOKEN_TYPE_UNDEFINED);
    // The fixture sets none of these ids, so they are the record's defaults. Most lie beyond its
    // six tokens, so the accessors do not check them against the vocabulary. Note that middle is
    // numbered after suffix.
    EXPECT_EQ(llama_token_bos(&model), 1);
    EXPECT_EQ(llama_token_eos(&model), 2);
    EXPECT_EQ(llama_token_nl(&model), 13);
    EXPECT_EQ(llama_add_bos_token(&model), 1);
    EXPECT_EQ(llama_add_eos_token(&model), -1);
    EXPECT_EQ(llama_token_prefix(&model), 32007);
    EXPECT_EQ(llama_token_middle(&model), 32009);
    EXPECT_EQ(llama_token_suffix(&model), 32008);
    EXPECT_EQ(llama_token_eot(&model), 32010);
}

}  // namespace
