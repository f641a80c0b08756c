// The steps the runtime adapters share: the warm-up batch, evaluation split at the context's
// batch size, and the LoRA merge's messages and outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/adapter_steps.h"
#include "service/service.h"

using namespace lectern::service;

// The ids count up from 1, stop at the batch size and are held at the last valid id. A vocabulary
// of 3 has 2 as its last id, giving 1, 2, 2, 2; a vocabulary of 1 leaves just 0.
TEST(AdapterSteps, WarmUpFitsTheBatchAndTheVocabulary) {
    struct Case {
        int n_batch, n_vocab;
        std::vector<int> tokens;
    } cases[] = {
        {512, 32000, {1, 2, 3, 4}}, {4, 32000, {1, 2, 3, 4}}, {2, 32000, {1, 2}}, {1, 32000, {1}},
        {0, 32000, {1}},  // a batch size below 1 still warms up with one token
        {512, 3, {1, 2, 2, 2}}, {512, 1, {0, 0, 0, 0}},
    };
    for (const Case & c : cases) {
        std::vector<int> seen;
        EXPECT_TRUE(warm_up(c.n_batch, c.n_vocab, [&](const std::vector<int> & t) {
            seen = t;
            return true;
        }));
        EXPECT_EQ(seen, c.tokens) << c.n_batch << " " << c.n_vocab;
    }
    // A failing evaluation is passed on as false and reported on stdout.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(warm_up(8, 100, [](const std::vector<int> &) { return false; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nLLAMA EVAL returned nonzero!\n");
}

TEST(AdapterSteps, EvaluationIsSplitAtTheBatchSizeAndStopsAtAFailure) {
    const std::vector<int> batch = {10, 11, 12, 13, 14, 15, 16};
    struct Part {
        std::vector<int> tokens;
        int at;
    };
    std::vector<Part> parts;
    int n_past = 5;
    // Seven tokens in parts of three make 3, 3 and 1. Starting at n_past 5 they are placed at 5, 8
    // and 11, and n_past ends at 12. The callback copies the tokens, as it is handed just a
    // pointer and a length.
    EXPECT_TRUE(evaluate_in_parts(batch, 3, n_past, [&](const int * t, int n, int at) {
        parts.push_back({std::vector<int>(t, t + n), at});
        return true;
    }));
    EXPECT_EQ(n_past, 12);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].tokens, (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(parts[1].at, 8);
    EXPECT_EQ(parts[2].tokens, (std::vector<int>{16}));
    EXPECT_EQ(parts[2].at, 11);

    // Only the parts that evaluated count: the second fails, so n_past moves past the first alone.
    int calls = 0;
    n_past = 0;
    // The callback succeeds once and then fails. A count of 2 shows that the third part was not
    // tried.
    EXPECT_FALSE(evaluate_in_parts(batch, 3, n_past, [&](const int *, int, int) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(n_past, 3);

    n_past = 0;
    // This callback would fail if it were called, so success on an empty batch shows that it was
    // not.
    EXPECT_TRUE(evaluate_in_parts({}, 3, n_past, [](const int *, int, int) { return false; }));
    EXPECT_EQ(n_past, 0);
}

TEST(AdapterSteps, LoraMergeOnlyWhenConfigured) {
    // The adapter settings are globals, so they are saved here and put back at the end to keep
    // other tests unaffected.
    const std::string saved_file = lora_filename, saved_base = lora_base;
    load_model_inputs in = {};
    in.map_model_file = true;

    lora_filename.clear();
    lora_base = "base.bin";
    int calls = 0;
    // A base model alone does not ask for a merge. The callback would return 1, which counts as
    // failure, so the true result agrees with the call count of 0.
    EXPECT_TRUE(apply_configured_lora([&](const char *, const char *) { return ++calls, 1; }));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(maps_model_file(in));

    lora_filename = "adapter.bin";
    lora_base.clear();
    // Starting from a non-null text makes the null check below meaningful: it passes just when the
    // callback ran and an empty base name reached it as a null pointer.
    const char * base_seen = "unset";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(apply_configured_lora([&](const char * a, const char * b) {
        EXPECT_STREQ(a, "adapter.bin");
        base_seen = b;
        return 0;
    }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nAttempting to apply LORA adapter: adapter.bin\n");
    EXPECT_EQ(base_seen, nullptr);
    EXPECT_FALSE(maps_model_file(in));  // merging rewrites the weights

    lora_base = "base.bin";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Any outcome but 0 from the callback is a failed merge; here 1 turns into false and an error
    // on stderr, after both names were announced on stdout.
    EXPECT_FALSE(apply_configured_lora([&](const char *, const char * b) {
        EXPECT_STREQ(b, "base.bin");
        return 1;
    }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nAttempting to apply LORA adapter: adapter.bin\nUsing LORA base model: base.bin\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpttype_load_model: error: failed to apply lora adapter\n");

    lora_filename = saved_file;
    lora_base = saved_base;
}

TEST(AdapterSteps, TensorSplitOnlyWhenAnyFractionIsSet) {
    load_model_inputs in = {};
    EXPECT_EQ(tensor_split_of(in), nullptr);
    // One fraction far from the start is enough, so leading zeros must not end the search. The
    // result points into the request itself and is valid only as long as that is.
    in.tensor_split_fractions[15] = 0.5f;
    EXPECT_EQ(tensor_split_of(in), in.tensor_split_fractions);
}
