// The steps of a generation request that stand alone: prompt assembly, the prompt batch rule
// of a family's row, the logits a draw starts from, and the settings fix-ups.
#include <gtest/gtest.h>

#include <vector>

#include "service/family_table.h"
#include "service/request_steps.h"

using namespace lectern::service;

namespace {

// Lies far below the id bases 1000 and 5000 used below, so a start token can't pass for a prompt
// or memory id.
constexpr int BOS = 1;

// A tokenized text: the start token (when the family has one) followed by n ids from base.
std::vector<int> text(int n, int base, bool with_start = true) {
    std::vector<int> t;
    if (with_start) t.push_back(BOS);
    for (int i = 0; i < n; ++i) t.push_back(base + i);
    return t;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Needs n no larger than v.size(); otherwise the first iterator would fall before the beginning,
// which is undefined.
std::vector<int> last(const std::vector<int> & v, size_t n) { return std::vector<int>(v.end() - long(n), v.end()); }

}  // namespace

// The cases share C = 2048 and N = 512, which leaves 1536 positions for memory and prompt
// together. The cut cases fill that room exactly: 1 + 1535, 100 + 1436, 1 + 1531 + 4, and 1536
// without a start token. Where there is a start token, it is expected once, at the very front,
// even when both texts bring one.
TEST(RequestSteps, PromptAndMemoryAreFittedToTheContext) {
    const std::vector<int> start = {BOS};
    struct Case {
        const char * what;
        std::vector<int> prompt, memory, start;
        int n_ctx, n_new;
        std::vector<int> expected;
    };
    // Prompt ids run from 1000 to 3999 at most and memory ids start at 5000, so a token taken from
    // the wrong text fails the comparison.
    const std::vector<int> long_prompt = text(2999, 1000);  // 3000 tokens
    const std::vector<int> prompt_2000 = text(1999, 1000);
    const std::vector<int> memory_100 = text(99, 5000);
    const std::vector<int> memory_2000 = text(1999, 5000);
    const std::vector<int> prompt_100 = text(99, 1000);
    const std::vector<int> no_start_prompt = text(3000, 1000, false);
    const std::vector<Case> cases = {
        {"fits as it is", text(10, 1000), {}, start, 2048, 512, text(10, 1000)},
        {"too long: the last C - N tokens, the first one the start token again", long_prompt, {}, start, 2048, 512,
         concat({BOS}, last(long_prompt, 1535))},
        {"memory in front: the prompt loses its start token and gives way", prompt_2000, memory_100, start, 2048, 512,
         concat(memory_100, last(prompt_2000, 1436))},
        {"a memory too long for the room is cut too, the prompt keeps four tokens", prompt_100, memory_2000, start,
         2048, 512, concat(concat({BOS}, last(memory_2000, 1531)), last(prompt_100, 4))},
        {"short memory and prompt", text(5, 1000), text(3, 5000), start, 2048, 512,
         concat(text(3, 5000), text(5, 1000, false))},
        {"a family without a start token keeps the cut as it falls", no_start_prompt, {}, {}, 2048, 512,
         last(no_start_prompt, 1536)},
    };
    for (const Case & c : cases) {
        ASSERT_TRUE(leaves_room(c.n_new, c.n_ctx, !c.memory.empty())) << c.what;
        const std::vector<int> got = assemble_prompt(c.prompt, c.memory, c.start, c.n_ctx, c.n_new);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_LE(int(got.size()) + c.n_new, c.n_ctx) << c.what;
    }
    // Generating as many tokens as the context holds leaves no place for a prompt. With memory the
    // bar is higher: 64 - 59 = 5 free positions pass, 64 - 60 = 4 do not.
    EXPECT_FALSE(leaves_room(64, 64, false));
    EXPECT_TRUE(leaves_room(59, 64, true));
    EXPECT_FALSE(leaves_room(60, 64, true));
}

// The format is passed beside the rule because one row serves several formats: the row found
// through FF_GPTJ_102 is also asked about 100, 101 and 104, with different answers.
TEST(RequestSteps, PromptBatchRuleFollowsTheFamilyTable) {
    const PromptBatchRule & gguf = family_row(FF_GGUF)->batch;
    const PromptBatchRule & gptj = family_row(FF_GPTJ_102)->batch;
    const PromptBatchRule & rwkv = family_row(FF_RWKV_301)->batch;
    struct Case {
        const char * what;
        const PromptBatchRule & rule;
        FileFormat format;
        size_t prompt_len;
        bool blas, gpublas;
        PromptBatching expected;
    } cases[] = {
        {"31 tokens stay in token batches", gguf, FF_GGUF, 31, true, false, {false, 0, 0}},
        {"32 tokens go in bulk, uncapped for GGUF", gguf, FF_GGUF, 32, true, false, {true, 512, 1}},
        {"a GPU backend keeps the batch thread count", gguf, FF_GGUF, 600, true, true, {true, 512, 6}},
        {"no BLAS backend, no bulk", gguf, FF_GGUF, 600, false, false, {false, 0, 0}},
        {"GPT-J of the second library is capped", gptj, FF_GPTJ_102, 600, true, false, {true, 256, 1}},
        {"GPT-J of the first library never goes in bulk", gptj, FF_GPTJ_101, 600, true, true, {false, 0, 0}},
        {"RWKV never goes in bulk", rwkv, FF_RWKV_301, 600, true, true, {false, 0, 0}},
        {"the oldest GPT-J layout never goes in bulk", gptj, FF_GPTJ_100, 600, true, true, {false, 0, 0}},
        {"GPT-2 of the first library never goes in bulk", family_row(FF_GPT2_200)->batch, FF_GPT2_200, 600, true,
         true, {false, 0, 0}},
        {"GPT-2 of the third library is capped", family_row(FF_GPT2_203)->batch, FF_GPT2_203, 600, true, true,
         {true, 256, 6}},
        {"GPT-NeoX is capped", family_row(FF_NEOX_400)->batch, FF_NEOX_400, 600, true, false, {true, 256, 1}},
        {"MPT is capped", family_row(FF_MPT_500)->batch, FF_MPT_500, 600, true, false, {true, 256, 1}},
        {"no BLAS backend, no bulk for the GPT families", gptj, FF_GPTJ_104, 600, false, true, {false, 0, 0}},
    };
    for (const Case & c : cases) {
        // A batch of 512 and 6 threads are requested throughout the table. Capped families come
        // back with 256. One thread is expected with BLAS alone and all 6 with a GPU backend; the
        // GPU flag without the BLAS flag gives no bulk.
        const PromptBatching b = choose_prompt_batching(c.rule, c.format, c.prompt_len, 512, 6, c.blas, c.gpublas);
        EXPECT_EQ(b.bulk, c.expected.bulk) << c.what;
        // Without bulk, the expected batch size and thread count are filler zeros, so only the
        // flag is compared.
        if (!c.expected.bulk) continue;
        EXPECT_EQ(b.n_batch, c.expected.n_batch) << c.what;
        EXPECT_EQ(b.n_threads, c.expected.n_threads) << c.what;
    }
    // The cap is an upper limit, not a fixed size: 128 lies under 256 and is kept.
    EXPECT_EQ(choose_prompt_batching(gptj, FF_GPTJ_104, 600, 128, 6, true, false).n_batch, 128);
}

TEST(RequestSteps, BannedAndEndOfSequenceTokensGoBelowEveryOther) {
    const float logits[] = {-3.0f, 1.0f, 2.0f, 0.5f};
    // The lowest logit is -3, and both the banned id 3 and the end-of-sequence id 1 land at -11,
    // eight below it; ids 0 and 2 keep their values.
    EXPECT_EQ(sampling_logits(logits, 4, 1, false, {3}), (std::vector<float>{-3.0f, -11.0f, 2.0f, -11.0f}));
    EXPECT_EQ(sampling_logits(logits, 4, 1, true, {}), (std::vector<float>{-3.0f, 1.0f, 2.0f, 0.5f}));
    // With no negative logit the floor is 0; an end-of-sequence id outside the vocabulary is left alone.
    const float positive[] = {1.0f, 2.0f, 3.0f};
    EXPECT_EQ(sampling_logits(positive, 3, 7, false, {0}), (std::vector<float>{0.0f, 2.0f, 3.0f}));
}

TEST(RequestSteps, SettingsFixUpsAndSamplerOrder) {
    gpt_params p;
    p.req_repetition_range = 0;
    p.req_top_k = 0;
    // The conversion wraps to the largest 32-bit value, which asks for a new seed. Only its upper
    // bound is checked, since the test can't know the value.
    p.seed = uint32_t(-1);
    fix_up_settings(p, 512);
    EXPECT_EQ(p.req_repetition_range, 1);
    EXPECT_EQ(p.req_top_k, 512);
    EXPECT_LT(p.seed, 1000000u);
    p.seed = 99;
    p.req_top_k = 40;
    fix_up_settings(p, 512);
    EXPECT_EQ(p.seed, 99u);
    EXPECT_EQ(p.req_top_k, 40);

    // Zeroed inputs carry a sampler count of 0, which yields the full default order and not an
    // empty one.
    generation_inputs in = {};
    EXPECT_EQ(sampler_order_of(in), (std::vector<samplers>{SAMPLER_REP_PEN, SAMPLER_TOP_K, SAMPLER_TOP_A, SAMPLER_TFS,
                                                           SAMPLER_TYPICAL, SAMPLER_TOP_P, SAMPLER_TEMPERATURE}));
    in.sampler_count = 9;  // more than the order holds: its seven entries
    // Writes 6 down to 0. The last entry tells this order from the default, which also starts with
    // SAMPLER_REP_PEN but ends with SAMPLER_TEMPERATURE.
    for (int i = 0; i < 7; ++i) in.sampler_order[i] = 6 - i;
    const std::vector<samplers> order = sampler_order_of(in);
    // Stops the test on a wrong size, because front() and back() of an empty vector are undefined.
    ASSERT_EQ(order.size(), 7u);
    EXPECT_EQ(order.front(), SAMPLER_REP_PEN);
    EXPECT_EQ(order.back(), SAMPLER_TOP_K);

    // An id that names no sampler is reported and left out; the others keep their order.
    in.sampler_count = 4;
    // One id above the range and one below it sit among two valid ones, so the result shows that
    // bad ids are dropped without ending the list early.
    const int32_t ids[] = {2, 99, -1, 5};
    for (int i = 0; i < 4; ++i) in.sampler_order[i] = ids[i];
    testing::internal::CaptureStdout();
    const std::vector<samplers> kept = sampler_order_of(in);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kept, (std::vector<samplers>{SAMPLER_TOP_P, SAMPLER_TEMPERATURE}));
    EXPECT_NE(said.find("Unknown Sampler : 99"), std::string::npos) << said;
    EXPECT_NE(said.find("Unknown Sampler : -1"), std::string::npos) << said;
}
