/*
 * Checks the prompt-reuse helpers on hand-made token lists, with no model loaded. Most calls go
 * through ContextFastForward, which rewrites its arguments in place: it cuts the reused tokens off
 * the prompt, sets n_past and rolls the window of recent tokens. The remaining tests cover the
 * list searches and PlanContextShift, which reports a stretch to erase as a start and a count.
 */
#include <gtest/gtest.h>

#include "service/context_reuse.h"

using namespace lectern::service;

// Each row runs with smart context and full-prefix mode off. A prompt equal to the five-token
// context gives back its last token, so n_past is 4 and {5} remains. The one-token prompt {7} is
// matched whole instead and leaves nothing.
TEST(ContextReuse, PrefixMatchKeepsAtLeastOneTokenToEvaluate) {
    struct Case {
        TokenList context, prompt, expected_prompt;
        int expected_n_past;
    } cases[] = {
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6, 7}, {6, 7}, 5},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {5}, 4},
        {{1, 2, 3}, {1, 9, 3}, {9, 3}, 1},
        {{}, {1, 2}, {1, 2}, 0},
        {{7}, {7}, {}, 1},
    };
    for (auto & c : cases) {
        TokenList prompt = c.prompt, window(4, 0), smart;
        int n_past = 0;
        ContextFastForward(c.context, prompt, n_past, window, 2048, smart, false, false);
        EXPECT_EQ(n_past, c.expected_n_past);
        EXPECT_EQ(prompt, c.expected_prompt);
        EXPECT_EQ(window.size(), 4u);
        if (n_past > 0) {
            // The window keeps its length of 4 while reused tokens roll through it, so its newest
            // entry is the last reused token, context[n_past - 1].
            EXPECT_EQ(window.back(), c.context[size_t(n_past - 1)]);
        }
    }
}

// With the last argument true, reuse is all or nothing. Context {1, 2, 3} shares two tokens with
// {1, 2, 9, 4} but is not wholly contained, so n_past, prompt and window keep their values; the
// smart buffer is still emptied.
TEST(ContextReuse, FullPrefixModeUndoesPartialMatches) {
    TokenList window = {0, 0, 0}, smart = {1, 2};
    TokenList prompt = {1, 2, 9, 4};
    int n_past = 0;
    ContextFastForward({1, 2, 3}, prompt, n_past, window, 2048, smart, false, true);
    EXPECT_EQ(n_past, 0);
    EXPECT_EQ(prompt, (TokenList{1, 2, 9, 4}));
    EXPECT_EQ(window, (TokenList{0, 0, 0}));
    EXPECT_TRUE(smart.empty());

    prompt = {1, 2, 3};
    ContextFastForward({1, 2, 3}, prompt, n_past, window, 2048, smart, false, true);
    EXPECT_EQ(n_past, 3);
    EXPECT_TRUE(prompt.empty());
    EXPECT_EQ(window, (TokenList{1, 2, 3}));
}

// The 1300-token prompt shares nothing with the context, so its second half, 650 tokens starting
// at value 651, becomes both the buffer and the prompt to evaluate.
TEST(ContextReuse, SmartContextBuffersTheSecondHalfAndFindsItAgain) {
    const int C = 2048;
    TokenList context;
    for (int i = 0; i < 1700; ++i) context.push_back(10000 + i);  // nothing in common with the prompt
    TokenList prompt;
    for (int i = 0; i < 1300; ++i) prompt.push_back(i + 1);
    TokenList window(8, 0), smart;
    int n_past = 0;
    ContextFastForward(context, prompt, n_past, window, C, smart, true, false);
    ASSERT_EQ(smart.size(), 650u);
    EXPECT_EQ(smart.front(), 651);
    EXPECT_EQ(prompt, smart);

    // The next request's prompt contains the buffered run further in: it is found and trimmed to.
    TokenList next;
    for (int i = 0; i < 700; ++i) next.push_back(50000 + i);
    next.insert(next.end(), smart.begin(), smart.end());
    // The call may change its smart argument, so it works on a copy and the original stays
    // available for comparison. The 700 new leading tokens are trimmed away, 649 of the 650
    // buffered ones are reused and one is left to evaluate.
    TokenList smart2 = smart;
    n_past = 0;
    ContextFastForward(smart, next, n_past, window, C, smart2, true, false);
    EXPECT_EQ(smart2, smart);
    EXPECT_EQ(n_past, 649);
    EXPECT_EQ(next.size(), 1u);
}

TEST(ContextReuse, ListHelpers) {
    EXPECT_EQ(LongestCommonSubseq({5, 1, 2, 9, 1, 2}, {1, 2}), (TokenList{1, 2}));
    // Two runs of three tokens tie here; the expected one comes first in the first list.
    EXPECT_EQ(LongestCommonSubseq({1, 2, 3, 7, 8, 9}, {7, 8, 9, 1, 2, 3}), (TokenList{1, 2, 3}));
    EXPECT_TRUE(LongestCommonSubseq({}, {1}).empty());
    EXPECT_TRUE(LongestCommonSubseq({1}, {2}).empty());
    // An empty needle is found at 0 in a non-empty list, but at -1 in an empty one.
    EXPECT_EQ(ArrFindIndexOf({7, 8, 9}, {}), 0);
    EXPECT_EQ(ArrFindIndexOf({}, {}), -1);
    EXPECT_EQ(ArrFindIndexOf({7, 8, 9}, {8, 9}), 1);
    EXPECT_EQ(ArrFindIndexOf({7, 8}, {8, 9}), -1);
    EXPECT_TRUE(ArrStartWith({1}, {}));
    EXPECT_FALSE(ArrStartWith({1}, {1, 2}));
}

TEST(ContextReuse, ShiftPlanFindsTheErasedStretch) {
    const int C = 4096;
    // Context: a 10-token head, 300 tokens that the new prompt dropped, then 500 kept tokens.
    TokenList context, prompt;
    for (int i = 0; i < 10; ++i) context.push_back(i + 1);
    for (int i = 0; i < 300; ++i) context.push_back(1000 + i);
    for (int i = 0; i < 500; ++i) context.push_back(5000 + i);
    prompt.assign(context.begin(), context.begin() + 10);
    prompt.insert(prompt.end(), context.begin() + 310, context.end());
    for (int i = 0; i < 20; ++i) prompt.push_back(9000 + i);
    const ShiftPlan plan = PlanContextShift(context, prompt, 100, C);
    EXPECT_EQ(plan.start, 10);
    EXPECT_EQ(plan.count, 300);

    // Too little new material after the common prefix: no shift.
    TokenList short_prompt(context.begin(), context.begin() + 10);
    // Only 190 tokens follow the 10-token head here, against 520 in the prompt above.
    short_prompt.insert(short_prompt.end(), context.begin() + 310, context.begin() + 500);
    EXPECT_EQ(PlanContextShift(context, short_prompt, 100, C).count, 0);
}
