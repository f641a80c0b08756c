// The merge tokenizer and the legacy longest-piece search over small hand-made vocabularies, the
// caller-buffer convention and the token texts.
#include "fixtures/llama_v2_model_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace lectern_fixture;

namespace {

struct free_context {
    void operator()(llama_v2_context * c) const { llama_v2_free(c); }
};
using context_ptr = std::unique_ptr<llama_v2_context, free_context>;

// A vocabulary-only context whose vocabulary is replaced by the given pieces (id = position);
// ids 0 to 2 are the special pieces.
context_ptr vocab_context(const std::vector<std::pair<std::string, float>> & pieces) {
    llama_v2_fixture_spec spec;
    const std::string path = write_llama_v2_model(spec, lectern_test::temp_dir(), "v.bin");
    auto params = llama_v2_context_default_params();
    params.vocab_only = true;
    params.progress_callback = [](float, void *) {};
    testing::internal::CaptureStderr();
    context_ptr ctx(llama_v2_init_from_file(path.c_str(), params));
    testing::internal::GetCapturedStderr();
    if (!ctx) return ctx;
    llama_v2_vocab & vocab = ctx->vocab;
    vocab.token_to_id.clear();
    vocab.id_to_token.clear();
    std::vector<std::pair<std::string, float>> all = {{"<unk>", 0.0f}, {"<s>", 0.0f}, {"</s>", 0.0f}};
    all.insert(all.end(), pieces.begin(), pieces.end());
    for (size_t i = 0; i < all.size(); ++i) {
        vocab.id_to_token.push_back({all[i].first, all[i].second});
        vocab.token_to_id[all[i].first] = int32_t(i);
    }
    return ctx;
}

std::vector<int32_t> tokenize(llama_v2_context * ctx, const std::string & text, bool bos) {
    std::vector<int32_t> out(text.size() + 1);
    const int n = llama_v2_tokenize(ctx, text.c_str(), out.data(), int(out.size()), bos);
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

}  // namespace

TEST(LlamaV2Tokenizer, MergeTable) {
    struct Case {
        const char * name;
        std::vector<std::pair<std::string, float>> pieces;  // ids from 3 on
        std::string text;
        bool bos;
        std::vector<int32_t> want;
    };
    const std::vector<Case> cases = {
        // "ab" and "bc" score alike: the pair with the smaller left index merges first.
        {"equal scores go left", {{"a", 0}, {"b", 0}, {"c", 0}, {"ab", 1}, {"bc", 1}}, "abc", false, {6, 5}},
        {"higher score wins", {{"a", 0}, {"b", 0}, {"c", 0}, {"ab", 1}, {"bc", 2}}, "abc", false, {3, 7}},
        // A merge makes a new pair possible; the stale (b, c) candidate is skipped.
        {"chained merges", {{"a", 0}, {"b", 0}, {"c", 0}, {"ab", 3}, {"bc", 2}, {"abc", 1}}, "abc", true, {1, 8}},
        // No pieces: every byte becomes byte + 3, a lone 0xFF included.
        {"byte fallback", {}, "\xff", false, {258}},
        // A two-byte character is one symbol; absent from the vocabulary it falls back per byte.
        {"utf-8 symbol", {{"x", 0}}, "x\xc3\xa9", false, {3, 0xC3 + 3, 0xA9 + 3}},
        {"utf-8 piece", {{"\xc3\xa9", 0}}, "\xc3\xa9\xc3\xa9", false, {3, 3}},
        // A lead byte announcing more bytes than remain is cut to the text's end.
        {"cut lead byte", {{"a", 0}}, "a\xe2\x82", false, {3, 0xE2 + 3, 0x82 + 3}},
    };
    for (const Case & c : cases) {
        context_ptr ctx = vocab_context(c.pieces);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(tokenize(ctx.get(), c.text, c.bos), c.want) << c.name;
        EXPECT_EQ(llama_v2_tokenize(ctx.get(), c.text, c.bos), c.want) << c.name << " (vector form)";
    }
}

TEST(LlamaV2Tokenizer, CallerBuffer) {
    context_ptr ctx = vocab_context({{"a", 0}, {"b", 0}});
    ASSERT_TRUE(ctx);
    // Three ids with BOS: a buffer of two is refused with -3 and left as it was.
    std::vector<int32_t> buf(2, -7);
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_tokenize(ctx.get(), "ab", buf.data(), 2, true), -3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("llama_v2_tokenize: too many tokens"), std::string::npos);
    EXPECT_EQ(buf, std::vector<int32_t>(2, -7));
    testing::internal::CaptureStderr();
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), "ab", buf.data(), 2, true), -3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("legacy_llama_v2_tokenize: too many tokens"),
              std::string::npos);
    EXPECT_EQ(buf, std::vector<int32_t>(2, -7));

    // The empty text has no ids, not even BOS, for the merge tokenizer; the legacy search gives [1].
    EXPECT_EQ(llama_v2_tokenize(ctx.get(), "", buf.data(), 2, true), 0);
    EXPECT_EQ(buf, std::vector<int32_t>(2, -7));
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), "", buf.data(), 2, true), 1);
    EXPECT_EQ(buf[0], 1);
}

TEST(LlamaV2Tokenizer, LegacySearch) {
    context_ptr ctx = vocab_context({{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"ab", 0}, {"cd", 0}, {"abc", 0}});
    ASSERT_TRUE(ctx);
    const llama_v2_vocab & vocab = ctx->vocab;
    // "abc" + "d" (9 + 1) beats "ab" + "cd" (4 + 4) and the single letters.
    EXPECT_EQ(legacy_llama_v2_tokenize(vocab, "abcd", true), (std::vector<int32_t>{1, 9, 6}));
    EXPECT_EQ(legacy_llama_v2_tokenize(vocab, "abcd", false), (std::vector<int32_t>{9, 6}));

    // "x" has no piece: the walk from the end stops there with what it collected.
    testing::internal::CaptureStdout();
    EXPECT_EQ(legacy_llama_v2_tokenize(vocab, "xab", true), (std::vector<int32_t>{1, 7}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to tokenize string!\n");

    // More than the vector form's 8096 ids: refused, and the list is empty.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(legacy_llama_v2_tokenize(ctx.get(), std::string(8100, 'a'), false).empty());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx.get(), std::string(8095, 'a'), true).size(), 8096u);
}

TEST(LlamaV2Tokenizer, TokenText) {
    context_ptr ctx = vocab_context({{"a", 0}});
    ASSERT_TRUE(ctx);
    EXPECT_STREQ(llama_v2_token_to_str(ctx.get(), 3), "a");
    EXPECT_STREQ(llama_v2_token_to_str(ctx.get(), 1), "<s>");
    EXPECT_EQ(llama_v2_token_to_str(ctx.get(), 4), nullptr);
    EXPECT_EQ(llama_v2_token_to_str(ctx.get(), -1), nullptr);
    EXPECT_EQ(llama_v2_token_bos(), 1);
    EXPECT_EQ(llama_v2_token_eos(), 2);
    EXPECT_EQ(llama_v2_token_nl(), 13);
}
