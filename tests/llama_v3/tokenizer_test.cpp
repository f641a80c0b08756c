// The legacy llama tokenizer on small hand-made vocabularies: merge order and ties, byte fallback,
// character splitting, and the buffer contract of the C functions.
#include "otherarch/llama_v3/llama_v3-impl.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::string g_log;
void capture(llama_v3_log_level, const char * text, void *) { g_log += text; }

// A model record holding only a vocabulary: ids in the order given.
llama_v3_model * model_of(const std::vector<std::pair<std::string, float>> & pieces) {
    llama_v3_model * m = new llama_v3_model;
    for (const auto & p : pieces) {
        m->vocab.token_to_id[p.first] = (llama_v3_token) m->vocab.id_to_token.size();
        m->vocab.id_to_token.push_back({p.first, p.second});
    }
    m->hparams.n_vocab = (uint32_t) m->vocab.id_to_token.size();
    return m;
}

std::vector<llama_v3_token> tokenize(const llama_v3_model * m, const std::string & text) {
    std::vector<llama_v3_token> out;
    llama_v3_tokenize_text(m->vocab, text, out);
    return out;
}

struct merge_case {
    const char * what;
    std::vector<std::pair<std::string, float>> vocab;
    std::string text;
    std::vector<llama_v3_token> expected;
};

TEST(V3Tokenizer, MergesByScoreLeftFirstOnTiesWithByteFallback) {
    const merge_case cases[] = {
        {"pairs not in the vocabulary: one id per character", {{"a", 0}, {"b", 0}, {"c", 0}}, "abca", {0, 1, 2, 0}},
        {"the higher score merges first", {{"a", 0}, {"b", 0}, {"c", 0}, {"ab", 1}, {"bc", 2}}, "abc", {0, 4}},
        {"equal scores: the left merge wins and blocks the right",
         {{"x", 0}, {"y", 0}, {"z", 0}, {"xy", 1}, {"yz", 1}},
         "xyz",
         {3, 2}},
        {"merges build on merges", {{"a", 0}, {"b", 0}, {"ab", 1}, {"abab", 3}}, "abab", {3}},
        {"a piece without a token falls back to its bytes' tokens", {{"\xC3", 0}, {"\xA9", 0}, {"e", 0}}, "e\xC3\xA9",
         {2, 0, 1}},
        // A four-byte lead with two bytes left is one two-byte symbol: the vocabulary's two-byte
        // piece matches it whole.
        {"a cut-off character is one symbol of the bytes left", {{"a", 0}, {"\xF0\x9F", 0}}, "a\xF0\x9F", {0, 1}},
        {"a stray continuation byte is a symbol of its own", {{"\x80", 0}, {"a", 0}, {"\x80" "a", 5}}, "\x80" "a",
         {2}},
    };
    for (const merge_case & c : cases) {
        llama_v3_model * m = model_of(c.vocab);
        EXPECT_EQ(tokenize(m, c.text), c.expected) << c.what;
        delete m;
    }
}

// A byte with neither a piece nor a one-byte token is dropped with a warning; the rest of the text
// still comes out, and nothing escapes the C function.
TEST(V3Tokenizer, ByteWithoutTokenIsDroppedWithAWarning) {
    llama_v3_model * m = model_of({{"a", 0}, {"b", 0}});
    llama_v3_log_set(capture, nullptr);
    g_log.clear();
    llama_v3_token out[8];
    EXPECT_EQ(llama_v3_tokenize_with_model(m, "a\xC3\xA9" "b", out, 8, false), 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_NE(g_log.find("byte 0xc3 has no token"), std::string::npos) << g_log;
    EXPECT_NE(g_log.find("byte 0xa9 has no token"), std::string::npos) << g_log;
    llama_v3_log_set(nullptr, nullptr);
    delete m;
}

TEST(V3Tokenizer, BufferContractAndVocabularyAccess) {
    llama_v3_model * m = model_of({{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {"h", -1}, {"i", -2}, {"hi", 3}});
    llama_v3_log_set(capture, nullptr);
    llama_v3_token out[4] = {-7, -7, -7, -7};
    // Empty text: no ids, not even the beginning-of-sequence one.
    EXPECT_EQ(llama_v3_tokenize_with_model(m, "", out, 4, true), 0);
    // "hih" gives three ids: BOS, hi, h.
    g_log.clear();
    EXPECT_EQ(llama_v3_tokenize_with_model(m, "hih", out, 2, true), -3);
    EXPECT_EQ(out[0], -7) << "a short buffer is left untouched";
    EXPECT_NE(g_log.find("llama_v3_tokenize_with_model: too many tokens\n"), std::string::npos);
    EXPECT_EQ(llama_v3_tokenize_with_model(m, "hih", out, 3, true), 3);
    EXPECT_EQ(std::vector<llama_v3_token>(out, out + 3), (std::vector<llama_v3_token>{1, 5, 3}));

    EXPECT_EQ(llama_v3_token_to_str_with_model(m, 5), std::string("hi"));
    EXPECT_EQ(llama_v3_token_to_str_with_model(m, 6), nullptr);
    EXPECT_EQ(llama_v3_token_to_str_with_model(m, -1), nullptr);
    const char * texts[10] = {};
    float scores[10] = {};
    EXPECT_EQ(llama_v3_get_vocab_from_model(m, texts, scores, 10), 6);
    EXPECT_EQ(texts[4], std::string("i"));
    EXPECT_EQ(scores[5], 3.0f);
    EXPECT_EQ(texts[6], nullptr);
    EXPECT_EQ(llama_v3_get_vocab_from_model(m, texts, scores, 2), 2);
    EXPECT_EQ(llama_v3_get_vocab_from_model(m, texts, scores, 0), 0);
    EXPECT_EQ(llama_v3_get_vocab_from_model(m, texts, scores, -3), -3);
    EXPECT_EQ(llama_v3_token_bos(), 1);
    EXPECT_EQ(llama_v3_token_eos(), 2);
    EXPECT_EQ(llama_v3_token_nl(), 13);
    llama_v3_log_set(nullptr, nullptr);
    delete m;
}

}  // namespace
