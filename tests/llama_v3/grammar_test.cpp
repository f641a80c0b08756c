// The legacy runtime's grammar filter on the texts of a small model's vocabulary: character sets,
// completion and the end-of-sequence token, UTF-8 split over tokens, refused rule arrays, and
// generation that stays inside the grammar's language.
#include "fixtures/ggjt_model_writer.h"
#include "support/test_paths.h"

#include "llama_v3.h"
#include "otherarch/llama_v3/llama_v3-grammar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

using namespace lectern_fixture;

namespace {

using rule = std::vector<llama_v3_grammar_element>;

llama_v3_grammar_element E(llama_v3_gretype t, uint32_t v = 0) { return {t, v}; }
llama_v3_grammar_element C(uint32_t c) { return {LLAMA_V3_GRETYPE_CHAR, c}; }
llama_v3_grammar_element R(uint32_t r) { return {LLAMA_V3_GRETYPE_RULE_REF, r}; }
const llama_v3_grammar_element ALT = {LLAMA_V3_GRETYPE_ALT, 0};
const llama_v3_grammar_element END = {LLAMA_V3_GRETYPE_END, 0};

llama_v3_grammar * make_grammar(const std::vector<rule> & rules, size_t start = 0) {
    std::vector<const llama_v3_grammar_element *> ptrs;
    for (const auto & r : rules) ptrs.push_back(r.data());
    return llama_v3_grammar_init(ptrs.data(), ptrs.size(), start);
}

std::string g_log;
void capture(llama_v3_log_level, const char * text, void *) { g_log += text; }

// A byte token's id in the plain-text vocabulary of the fixture.
int32_t byte_tok(unsigned b) { return 3 + (int32_t) b; }

class V3Grammar : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(lectern_test::temp_dir());
        ggjt_spec s;
        s.plain_text_vocab = true;
        path_ = new std::string(write_ggjt_model(s, *dir_));
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete path_;
    }
    void SetUp() override {
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 64;
        p.seed = 1;
        ctx_ = llama_v3_init_from_file(path_->c_str(), p);
        ASSERT_NE(ctx_, nullptr);
        n_vocab_ = llama_v3_n_vocab(ctx_);
    }
    void TearDown() override { llama_v3_free(ctx_); }

    // The id of the first token with this text.
    int32_t id_of(const std::string & text) {
        for (int i = 0; i < n_vocab_; ++i) {
            if (text == llama_v3_token_to_str(ctx_, i)) return i;
        }
        ADD_FAILURE() << "no token " << text;
        return 0;
    }

    // Which ids the grammar leaves selectable, over a list of the whole vocabulary.
    std::vector<bool> allowed(const llama_v3_grammar * g) {
        std::vector<llama_v3_token_data> d;
        for (int i = 0; i < n_vocab_; ++i) d.push_back({i, 0.0f, 0.0f});
        llama_v3_token_data_array a = {d.data(), d.size(), false};
        llama_v3_sample_grammar(ctx_, &a, g);
        std::vector<bool> ok(n_vocab_);
        for (int i = 0; i < n_vocab_; ++i) {
            EXPECT_TRUE(d[i].logit == 0.0f || d[i].logit == -INFINITY) << i;
            ok[i] = d[i].logit == 0.0f;
        }
        return ok;
    }
    // The texts of the selectable ids, for readable failures.
    std::vector<std::string> allowed_texts(const llama_v3_grammar * g) {
        std::vector<std::string> out;
        const std::vector<bool> ok = allowed(g);
        for (int i = 0; i < n_vocab_; ++i) {
            if (ok[i]) out.push_back(i == llama_v3_token_eos() ? "<eos>" : llama_v3_token_to_str(ctx_, i));
        }
        return out;
    }

    static std::string * dir_;
    static std::string * path_;
    llama_v3_context * ctx_ = nullptr;
    int n_vocab_ = 0;
};
std::string * V3Grammar::dir_ = nullptr;
std::string * V3Grammar::path_ = nullptr;

}  // namespace

TEST_F(V3Grammar, CharacterSetsSelectTheFirstCharacter) {
    struct set_case {
        const char * name;
        rule root;
        std::vector<std::string> texts;  // every selectable text, in id order
    };
    const set_case cases[] = {
        {"range", {C('a'), E(LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 'c'), END}, {"a", "b", "c", "a", "b", "c"}},
        {"members", {C('h'), E(LLAMA_V3_GRETYPE_CHAR_ALT, 'o'), E(LLAMA_V3_GRETYPE_CHAR_ALT, 't'), END},
         {"h", "o", "t", "h", "o", "t"}},
        {"a range among members", {C('e'), E(LLAMA_V3_GRETYPE_CHAR_ALT, 'k'), E(LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 'm'), END},
         {"e", "k", "l", "m", "e", "l"}},
    };
    for (const auto & c : cases) {
        llama_v3_grammar * g = make_grammar({c.root});
        ASSERT_NE(g, nullptr) << c.name;
        EXPECT_EQ(allowed_texts(g), c.texts) << c.name;
        llama_v3_grammar_free(g);
    }
    {   // [a-z] accepts k and not K; [^a-z] the opposite
        llama_v3_grammar * pos = make_grammar({{C('a'), E(LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 'z'), END}});
        llama_v3_grammar * neg = make_grammar({{E(LLAMA_V3_GRETYPE_CHAR_NOT, 'a'), E(LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 'z'), END}});
        const std::vector<bool> p = allowed(pos), n = allowed(neg);
        EXPECT_TRUE(p[byte_tok('k')] && !p[byte_tok('K')]);
        EXPECT_TRUE(!n[byte_tok('k')] && n[byte_tok('K')]);
        // Multi-character pieces are tested as a whole: "hello" fits [a-z]+ only for its first letter.
        EXPECT_FALSE(p[id_of("hello")]);
        // The empty text (byte 0) and the end-of-sequence token of an unfinished parse never fit.
        EXPECT_FALSE(n[byte_tok(0)]);
        EXPECT_FALSE(p[llama_v3_token_eos()] || n[llama_v3_token_eos()]);
        llama_v3_grammar_free(pos);
        llama_v3_grammar_free(neg);
    }
}

TEST_F(V3Grammar, CompletionAllowsEndOfSequenceAndEmptyAlternativesAreSkipped) {
    // root ::= opt "lo" ; opt ::= "he" | (empty)
    llama_v3_grammar * g = make_grammar({{R(1), C('l'), C('o'), END}, {C('h'), C('e'), ALT, END}});
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(allowed_texts(g), (std::vector<std::string>{"h", "l", "h", "l", "he", "lo"}));
    llama_v3_grammar_accept_token(ctx_, g, id_of("he"));
    EXPECT_EQ(allowed_texts(g), (std::vector<std::string>{"l", "l", "lo"}));
    llama_v3_grammar_accept_token(ctx_, g, id_of("lo"));  // the parse is complete
    EXPECT_EQ(allowed_texts(g), (std::vector<std::string>{"<eos>"}));

    // A token the grammar cannot take is reported and changes nothing; end of sequence is taken.
    g_log.clear();
    llama_v3_log_set(capture, nullptr);
    llama_v3_grammar_accept_token(ctx_, g, byte_tok('x'));
    llama_v3_log_set(nullptr, nullptr);
    EXPECT_NE(g_log.find("llama_v3_grammar_accept_token"), std::string::npos) << g_log;
    EXPECT_EQ(allowed_texts(g), (std::vector<std::string>{"<eos>"}));
    llama_v3_grammar_accept_token(ctx_, g, llama_v3_token_eos());
    EXPECT_EQ(allowed_texts(g), (std::vector<std::string>{"<eos>"}));
    llama_v3_grammar_free(g);
}

TEST_F(V3Grammar, CharactersSplitOverTokensStaySelectable) {
    // root ::= [U+2500-U+25FF] "a"
    llama_v3_grammar * g = make_grammar({{C(0x2500), E(LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 0x25FF), C('a'), END}});
    ASSERT_NE(g, nullptr);
    std::vector<bool> ok = allowed(g);
    EXPECT_TRUE(ok[byte_tok(0xE2)]);   // E2 starts U+2000..U+2FFF: may still complete inside the range
    EXPECT_FALSE(ok[byte_tok(0xE3)]);  // U+3000..: cannot
    EXPECT_FALSE(ok[byte_tok(0xC3)]);  // a two-byte lead gives at most U+07FF
    EXPECT_FALSE(ok[byte_tok(0x96)]);  // a continuation byte with nothing to continue
    llama_v3_grammar_accept_token(ctx_, g, byte_tok(0xE2));
    ok = allowed(g);
    EXPECT_TRUE(ok[byte_tok(0x96)]);   // E2 96 .. is U+2580..U+25BF
    EXPECT_FALSE(ok[byte_tok(0x80)]);  // E2 80 .. is U+2000..U+203F
    EXPECT_FALSE(ok[byte_tok('a')]);
    llama_v3_grammar_accept_token(ctx_, g, byte_tok(0x96));
    llama_v3_grammar_accept_token(ctx_, g, byte_tok(0x81));  // U+2581 complete
    EXPECT_EQ(allowed_texts(g), (std::vector<std::string>{"a", "a"}));
    llama_v3_grammar_free(g);
}

TEST_F(V3Grammar, RefusedRuleArraysReturnNull) {
    const std::vector<std::vector<rule>> refused = {
        {{R(0), C('a'), ALT, C('b'), END}},                                       // root ::= root "a" | "b"
        {{R(1), END}, {R(2), C('a'), END}, {ALT, R(0), END}},                     // through an empty alternative
        {{R(5), END}},                                                             // a rule that does not exist
        {{E(LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 'z'), END}},                          // a range without its start
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        g_log.clear();
        llama_v3_log_set(capture, nullptr);
        llama_v3_grammar * g = make_grammar(refused[i]);
        llama_v3_log_set(nullptr, nullptr);
        EXPECT_EQ(g, nullptr) << i;
        EXPECT_NE(g_log.find("llama_v3_grammar_init: invalid grammar"), std::string::npos) << i << ": " << g_log;
        llama_v3_grammar_free(g);
    }
}

TEST_F(V3Grammar, TheGrammarKeepsItsOwnCopyOfTheRules) {
    std::vector<rule> rules = {{C('h'), R(1), END}, {C('e'), ALT, C('o'), END}};
    llama_v3_grammar * g = make_grammar(rules);
    ASSERT_NE(g, nullptr);
    for (auto & r : rules) {  // the caller reuses and frees its arrays
        std::fill(r.begin(), r.end(), C('x'));
        rule().swap(r);
    }
    EXPECT_EQ(allowed_texts(g), (std::vector<std::string>{"h", "h", "he"}));
    llama_v3_grammar_accept_token(ctx_, g, byte_tok('h'));
    EXPECT_EQ(allowed_texts(g), (std::vector<std::string>{"e", "o", "e", "o"}));
    llama_v3_grammar_free(g);
}

TEST_F(V3Grammar, GenerationStaysInTheLanguage) {
    // root ::= "he" ls "o" tail ; ls ::= "l" | "l" ls ; tail ::= (empty) | " " [abc] tail
    const std::vector<rule> rules = {
        {C('h'), C('e'), R(1), C('o'), R(2), END},
        {C('l'), ALT, C('l'), R(1), END},
        {ALT, C(' '), C('a'), E(LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 'c'), R(2), END},
    };
    const std::regex prefix("(|h|hel*|hel+o( [abc])*( )?)");
    const std::regex full("hel+o( [abc])*");
    int n_finished = 0;
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 64;
        p.seed = seed;
        llama_v3_context * ctx = llama_v3_init_from_file(path_->c_str(), p);
        ASSERT_NE(ctx, nullptr);
        llama_v3_grammar * g = make_grammar(rules);
        ASSERT_NE(g, nullptr);
        std::string text;
        llama_v3_token tok = llama_v3_token_bos();
        bool finished = false;
        for (int n_past = 0; n_past < 40 && !finished; ++n_past) {
            ASSERT_EQ(llama_v3_eval(ctx, &tok, 1, n_past, 1), 0);
            const float * logits = llama_v3_get_logits(ctx);
            std::vector<llama_v3_token_data> d;
            for (int i = 0; i < n_vocab_; ++i) d.push_back({i, logits[i], 0.0f});
            llama_v3_token_data_array a = {d.data(), d.size(), false};
            llama_v3_sample_grammar(ctx, &a, g);
            llama_v3_sample_temperature(ctx, &a, 0.5f);
            tok = llama_v3_sample_token(ctx, &a);
            if (tok == llama_v3_token_eos()) {
                finished = true;
                break;
            }
            llama_v3_grammar_accept_token(ctx, g, tok);
            text += llama_v3_token_to_str(ctx, tok);
            ASSERT_TRUE(std::regex_match(text, prefix)) << "seed " << seed << ": \"" << text << "\"";
        }
        if (finished) {
            ++n_finished;
            EXPECT_TRUE(std::regex_match(text, full)) << "seed " << seed << ": \"" << text << "\"";
        }
        llama_v3_grammar_free(g);
        llama_v3_free(ctx);
    }
    EXPECT_GT(n_finished, 0);
}

TEST(V3GrammarDecode, Utf8KnownValues) {
    auto r = decode_utf8("a", llama_v3_partial_utf8{0, 0});
    EXPECT_EQ(r.first, (std::vector<uint32_t>{97, 0}));
    EXPECT_EQ(r.second.value, 97u);
    EXPECT_EQ(r.second.n_remain, 0);
    r = decode_utf8("\xE2", llama_v3_partial_utf8{0, 0});
    EXPECT_EQ(r.first, (std::vector<uint32_t>{0}));
    EXPECT_EQ(r.second.value, 2u);
    EXPECT_EQ(r.second.n_remain, 2);
    r = decode_utf8("\x96\x81z", r.second);  // the rest of U+2581, then z
    EXPECT_EQ(r.first, (std::vector<uint32_t>{0x2581, 'z', 0}));
    r = decode_utf8("\x96", llama_v3_partial_utf8{0, 0});  // a continuation byte in lead position
    EXPECT_EQ(r.first, (std::vector<uint32_t>{0}));
    EXPECT_EQ(r.second.n_remain, -1);
}
