// The tokenizers over the real Llama 2 and GPT-2 vocabularies beside the project.
#include "real_vocab_util.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

using namespace vocab_test;

namespace {

const std::vector<std::string> & varied_texts() {
    static const std::vector<std::string> texts = {
        "Hello world",
        "The quick brown fox jumps over the lazy dog.",
        "  leading spaces, and  double   spaces ",
        "tabs\tand\nnewlines\n\nand\r\nwindows line ends\n",
        "digits 0123456789, 3.14159 and 1,000,000",
        "punctuation: (a) [b]; {c}! \xc2\xbfqu\xc3\xa9? \xc2\xabquote\xc2\xbb \xe2\x80\x94 dash\xe2\x80\xa6",
        "it's you're we'll they've I'd I'M",
        "accents: caf\xc3\xa9 na\xc3\xafve \xc3\x85ngstr\xc3\xb6m e\xcc\x81",
        "CJK: \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",
        "emoji: \xf0\x9f\x98\x80\xf0\x9f\x8e\x89\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xe2\x9d\xa4\xef\xb8\x8f",
        "scripts: \xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac \xd0\xa0\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9 \xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa \xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9",
        "controls \x01\x7f and a private-use \xee\x80\x80 and \xf0\x90\x8d\x88",
        "code: for (int i = 0; i < n; ++i) { x[i] += y[i] * 2; }",
        " ",
        "\n",
    };
    return texts;
}

struct Llama2Vocab : testing::Test {
    static llama_vocab * v;
    static void SetUpTestSuite() {
        const std::string path = lectern_test::shared_file("vocab/llama2-tokenizer.model");
        if (!path.empty()) {
            v = new llama_vocab();
            load_spm_model(path, *v);
        }
    }
    static void TearDownTestSuite() {
        delete v;
        v = nullptr;
    }
    void SetUp() override {
        LECTERN_REQUIRE_SHARED(path, "vocab/llama2-tokenizer.model");
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->id_to_token.size(), 32000u);
    }
    llama_token id(const std::string & text) const { return v->token_to_id.at(text); }
    std::vector<llama_token> tok(const std::string & text, bool bos = false, bool special = false) const {
        return llama_tokenize_text(*v, text, bos, special);
    }
};
llama_vocab * Llama2Vocab::v = nullptr;

const std::string M = "\xe2\x96\x81";

TEST_F(Llama2Vocab, KnownTokenizations) {
    EXPECT_EQ(v->linefeed_id, 13);
    EXPECT_EQ(tok("Hello world", true), ids({1, 15043, 3186}));
    EXPECT_EQ(id(M + "Hello"), 15043);
    // pinned: the highest-scoring pair merges first, so "fox" splits as "▁fo" + "x"
    EXPECT_EQ(tok("The quick brown fox jumps over the lazy dog."),
              ids({450, 4996, 17354, 1701, 29916, 432, 17204, 975, 278, 17366, 11203, 29889}));
    // runs of spaces: the added space and the text's two spaces make "▁▁" + "▁leading"
    EXPECT_EQ(tok("  leading"), ids({id(M + M), id(M + "leading")}));
    // a newline is only a byte token; the word after it gets no marker
    ASSERT_EQ(v->token_to_id.count("\n"), 0u);
    EXPECT_EQ(tok("a\nb"), ids({id(M + "a"), 13, id("b")}));
    // a special text at the start: no marker in front of the text after it
    EXPECT_EQ(tok("<s>Hello", false, true), ids({1, id("Hello")}));
    EXPECT_EQ(tok("Hi</s>", false, true), ids({id(M + "Hi"), 2}));
    // without special parsing "<s>" is text
    EXPECT_NE(tok("<s>", false, false), ids({1}));
}

TEST_F(Llama2Vocab, CharacterWithoutTokenFallsBackToBytes) {
    // a private-use character is no piece of this vocabulary
    const std::string pua = "\xee\x80\x80";
    ASSERT_EQ(v->token_to_id.count(pua), 0u);
    ASSERT_EQ(v->token_to_id.count(M + pua), 0u);
    EXPECT_EQ(tok(pua), ids({id(M), id("<0xEE>"), id("<0x80>"), id("<0x80>")}));
}

TEST_F(Llama2Vocab, RoundTripsVariedText) {
    for (const auto & text : varied_texts()) {
        const auto tokens = tok(text);
        // the tokenizer reads the text as if a word began before it
        EXPECT_EQ(detokenize(*v, tokens), " " + text) << text;
    }
}

TEST_F(Llama2Vocab, LongTextsMergeWordByWordToTheSameIds) {
    std::string text;
    while (text.size() < 40000) {
        for (const auto & t : varied_texts()) {
            text += t + "  ";
        }
    }
    const size_t saved = llama_spm_split_min_bytes;
    llama_spm_split_min_bytes = SIZE_MAX;
    const auto whole = tok(text);
    llama_spm_split_min_bytes = 0;
    const auto by_word = tok(text);
    llama_spm_split_min_bytes = saved;
    EXPECT_EQ(by_word, whole);
    EXPECT_EQ(detokenize(*v, whole), " " + text);
}

struct Gpt2Vocab : testing::Test {
    static llama_vocab * v;
    static void SetUpTestSuite() {
        const std::string enc = lectern_test::shared_file("vocab/gpt2-encoder.json");
        const std::string bpe = lectern_test::shared_file("vocab/gpt2-vocab.bpe");
        if (!enc.empty() && !bpe.empty()) {
            v = new llama_vocab();
            load_gpt2(enc, bpe, *v);
        }
    }
    static void TearDownTestSuite() {
        delete v;
        v = nullptr;
    }
    void SetUp() override {
        LECTERN_REQUIRE_SHARED(enc, "vocab/gpt2-encoder.json");
        LECTERN_REQUIRE_SHARED(bpe, "vocab/gpt2-vocab.bpe");
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->id_to_token.size(), 50257u);
    }
    llama_token id(const std::string & text) const { return v->token_to_id.at(text); }
    std::vector<llama_token> tok(const std::string & text, bool special = false) const {
        return llama_tokenize_text(*v, text, false, special);
    }
};
llama_vocab * Gpt2Vocab::v = nullptr;

TEST_F(Gpt2Vocab, KnownTokenizations) {
    EXPECT_EQ(v->merge_ranks.size(), 50000u);
    EXPECT_EQ(v->find_bpe_rank(" ", "t"), 0);  // the first merge, "Ġ t"
    EXPECT_EQ(tok("Hello world"), ids({15496, 995}));
    EXPECT_EQ(tok("Hello, world!"), ids({15496, 11, 995, 0}));
    EXPECT_EQ(tok("The quick brown fox jumps over the lazy dog."),
              ids({464, 2068, 7586, 21831, 18045, 625, 262, 16931, 3290, 13}));
    EXPECT_EQ(tok(" the"), ids({id("\xc4\xa0the")}));
    EXPECT_EQ(tok("it's"), ids({id("it"), id("'s")}));
    // a run of spaces leaves its last space to the next word
    EXPECT_EQ(tok("a  b"), ids({id("a"), id("\xc4\xa0"), id("\xc4\xa0" "b")}));
    EXPECT_EQ(tok("\n"), ids({v->linefeed_id}));
    EXPECT_EQ(v->linefeed_id, 198);
    EXPECT_EQ(tok("a<|endoftext|>b", true), ids({id("a"), 50256, id("b")}));
    EXPECT_NE(tok("<|endoftext|>", false), ids({50256}));
    EXPECT_EQ(v->special_token_cache.count("<|endoftext|>"), 1u);
}

TEST_F(Gpt2Vocab, RoundTripsVariedText) {
    for (const auto & text : varied_texts()) {
        EXPECT_EQ(detokenize(*v, tok(text)), text) << text;
    }
}

TEST_F(Gpt2Vocab, EveryMergedTokenComesBackAsItsBytes) {
    // a token is what its own bytes tokenize to, for the common words of the vocabulary
    int checked = 0;
    for (llama_token t : {262, 290, 286, 257, 284, 11, 13, 198, 1169, 15496, 995}) {
        const std::string piece = llama_token_to_piece_string(*v, t);
        EXPECT_EQ(tok(piece), ids({t})) << t << " '" << piece << "'";
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
