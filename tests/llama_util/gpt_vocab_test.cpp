// The legacy vocabulary: word splitting, greedy longest-match tokenizing, special tokens and the
// flat JSON vocabulary reader.
#include "otherarch/llama-util/gpt_vocab.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>

namespace {

std::vector<std::string> split(const std::string & text) {
    std::vector<std::string> words;
    gpt_split_words(text, words);
    return words;
}

gpt_vocab vocab_of(const std::vector<std::string> & texts) {
    gpt_vocab v;
    for (size_t i = 0; i < texts.size(); i++) {
        v.token_to_id[texts[i]] = gpt_vocab::id(i);
        v.id_to_token[gpt_vocab::id(i)] = texts[i];
    }
    return v;
}

std::string write(const std::string & name, const std::string & bytes) {
    const std::string path = lectern_test::temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

using Words = std::vector<std::string>;

}  // namespace

TEST(GptSplitWords, Table) {
    const struct {
        std::string text;
        Words words;
    } cases[] = {
        {"Hello world's end", {"Hello", " world", "'s", " end"}},
        {"a  b", {"a", " ", " b"}},
        {"a\tb", {"a", "\t", "b"}},
        {"x   ", {"x", "   "}},
        {"I'll we're they've 'd 'x", {"I", "'ll", " we", "'re", " they", "'ve", " '", "d", " '", "x"}},
        {"abc123 45!?", {"abc", "123", " 45", "!?"}},
        {" \n\nfoo", {" \n", "\n", "foo"}},
        {"caf\xc3\xa9 ok", {"caf", "\xc3\xa9", " ok"}},  // bytes from 128 are neither letters nor digits
        {"", {}},
    };
    for (const auto & c : cases) EXPECT_EQ(split(c.text), c.words) << "text: " << c.text;
}

// The splitter gives exactly what GPT-2's pattern gives under the standard library's ECMAScript
// engine, on short random texts over the characters that steer it.
TEST(GptSplitWords, AgreesWithThePattern) {
    const std::regex re(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
    const std::string alphabet = std::string("aZst'rvlmd19 \t\n\r!.-\xc3\xa9", 23) + std::string(1, '\0');
    std::mt19937 rng(7);
    for (int n = 0; n < 3000; n++) {
        std::string text;
        const int len = int(rng() % 14);
        for (int k = 0; k < len; k++) text += alphabet[rng() % alphabet.size()];
        Words expected;
        std::string rest = text;
        std::smatch m;
        while (std::regex_search(rest, m, re)) {
            expected.push_back(m.str(0));
            rest = m.suffix();
        }
        ASSERT_EQ(split(text), expected) << "text of " << text.size() << " bytes: " << text;
    }
}

TEST(GptTokenize, GreedyLongestMatch) {
    const gpt_vocab v = vocab_of({"a", "ab", "abc", "c", " ", " a"});
    EXPECT_EQ(gpt_tokenize(v, "abcab"), (std::vector<gpt_vocab::id>{2, 1}));
    // " abc": " a", then no entry holds b, then c.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpt_tokenize(v, "ab abc"), (std::vector<gpt_vocab::id>{1, 5, 3}));
    testing::internal::GetCapturedStderr();
}

TEST(GptTokenize, UncoveredByteIsReportedAndSkipped) {
    const gpt_vocab v = vocab_of({"a", "c"});
    testing::internal::CaptureStderr();
    const auto ids = gpt_tokenize(v, "abc");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, (std::vector<gpt_vocab::id>{0, 1}));
    EXPECT_EQ(err, "gpt_tokenize: unknown token 'b'\n");
}

TEST(GptTokenize, SpecialTokensAreKeptWholeAndMatchedLiterally) {
    gpt_vocab v = vocab_of({"x", "y", "<|endoftext|>", "<", "|", ">", "a.b", "a", ".", "b", "c"});
    v.add_special_token("<|endoftext|>");
    EXPECT_EQ(gpt_tokenize(v, "x<|endoftext|>y"), (std::vector<gpt_vocab::id>{0, 2, 1}));
    EXPECT_EQ(gpt_tokenize(v, "<|endoftext|><|endoftext|>"), (std::vector<gpt_vocab::id>{2, 2}));

    // "a.b" with its full stop is a text, not a pattern: "acb" stays three words' worth of bytes.
    v.add_special_token("a.b");
    v.add_special_token("");  // an empty one matches nothing
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpt_tokenize(v, "acb a.b"), (std::vector<gpt_vocab::id>{7, 10, 9, 6}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpt_tokenize: unknown token ' '\n");
    // Earliest occurrence wins; on the same start the first registered.
    gpt_vocab w = vocab_of({"ab", "abc", "c", "x"});
    w.add_special_token("ab");
    w.add_special_token("abc");
    EXPECT_EQ(gpt_tokenize(w, "xabc"), (std::vector<gpt_vocab::id>{3, 0, 2}));
    EXPECT_EQ(w.special_tokens.size(), 2u);
    w.add_special_token("ab");  // a duplicate is registered again
    EXPECT_EQ(w.special_tokens.size(), 3u);
}

// A long prompt with long runs of one class: the splitter must neither recurse per byte nor
// try every tail of a long word.
TEST(GptTokenize, LongPrompt) {
    gpt_vocab v = vocab_of({"a", "aa", " ", "b", "<s>"});
    v.add_special_token("<s>");
    std::string text(100000, 'a');
    text += std::string(50000, ' ');
    text += "<s>";
    text += std::string(50000, 'b');
    const auto ids = gpt_tokenize(v, text);
    ASSERT_EQ(ids.size(), 50000u + 50000u + 1u + 50000u);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[50000], 2);
    EXPECT_EQ(ids[100000], 4);
    EXPECT_EQ(ids.back(), 3);
}

TEST(JsonParse, Cases) {
    const struct {
        std::string json;
        std::map<std::string, int32_t> expected;
    } cases[] = {
        {"{\"a\": 1, \"\\u0120b\": 2,\n \"c\\u010a\":3}", {{"a", 1}, {" b", 2}, {"c\n", 3}}},
        {"{\"q\\\"x\": \"7\", \"a\": 1, \"a\": 9}", {{"q\"x", 7}, {"a", 9}}},  // escaped quote; later key wins
        {"{\"back\\\\\": -4}", {{"back\\\\", -4}}},
        {"[\"a\", 1]", {}},
        {"", {}},
        {"{\"a\": 1, \"b\": x2, \"c\": 99999999999, \"d\": 4}", {{"a", 1}, {"d", 4}}},  // bad values skipped
        {"{\"a\": 1, \"unterminated", {{"a", 1}}},
        {"{\"a\"", {}},
        {"{\"a\": \"5", {}},
    };
    int n = 0;
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        const auto got = json_parse(write("v" + std::to_string(n++) + ".json", c.json));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected) << "json: " << c.json;
    }
}

TEST(JsonParse, MissingFileGivesEmptyMap) {
    const std::string path = lectern_test::temp_dir() + "/absent.json";
    testing::internal::CaptureStderr();
    const auto got = json_parse(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open " + path + "\n");
    EXPECT_TRUE(got.empty());
}
