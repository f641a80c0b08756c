// Generation through the C interface, driven the way the front end drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "expose.h"
#include "fixtures/gguf_model_writer.h"
#include "support/test_paths.h"
#include "c_interface_inputs.h"

namespace {

using lectern_test::fixture_model;
using lectern_test::greedy;
using lectern_test::load_inputs;


// Runs one request that is expected to succeed and returns its text as a string of its own, so a
// later request cannot change it. Capturing standard output keeps the generated text out of the
// test log.
std::string run(const generation_inputs & g) {
    generation_outputs out;
    testing::internal::CaptureStdout();
    generate(g, &out);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.status, 1);
    return out.text;
}

// The captured output is thrown away, so the returned flag is all a caller learns about a failed
// load.
bool load_quietly(const load_model_inputs & in) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = load_model(in);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return ok;
}

}  // namespace

// Generates 8 tokens, then asks for 8 more with prompt and answer joined. The same request after a
// reload evaluates everything anew, and greedy choice makes the two texts comparable: a difference
// would mean that the reused cache had changed the result.
TEST(Generate, ReuseOfTheEvaluatedPrefixEqualsAFreshRun) {
    const std::string path = fixture_model();
    ASSERT_TRUE(load_quietly(load_inputs(path)));
    const std::string first = run(greedy("hello world", 8));
    // The follow-up extends the first request's text: its prefix is reused from the cache.
    const std::string extended = std::string("hello world") + first;
    const std::string continued = run(greedy(extended.c_str(), 8));

    ASSERT_TRUE(load_quietly(load_inputs(path)));  // a fresh load drops every cached token
    const std::string fresh = run(greedy(extended.c_str(), 8));
    EXPECT_EQ(continued, fresh);
    // Reason 0 is what a request reports when it ends at its length limit, here 8 tokens.
    EXPECT_EQ(get_last_stop_reason(), 0);
    EXPECT_EQ(get_last_token_count(), 8);
}

TEST(Generate, SeedsMakeSampledRequestsRepeatable) {
    ASSERT_TRUE(load_quietly(load_inputs(fixture_model(22))));
    generation_inputs g = greedy("abc", 16);
    // Replaces the greedy setting, so the equality below depends on the seed and not on a fixed
    // choice of the likeliest token.
    g.temperature = 1.0f;
    g.seed = 99;
    const std::string a = run(g);
    const std::string b = run(g);
    EXPECT_EQ(a, b);
    EXPECT_EQ(get_last_seed(), 99);
    g.seed = 0;  // a clock-based seed lies in 0 .. 999999
    run(g);
    EXPECT_GE(get_last_seed(), 0);
    EXPECT_LT(get_last_seed(), 1000000);
}

// The first, unrestricted run supplies a reference text. Greedy requests repeat, so a stop string
// taken from that text is certain to turn up again.
TEST(Generate, StopStringsAndLengthLimitsGiveTheirStopReasons) {
    ASSERT_TRUE(load_quietly(load_inputs(fixture_model(23))));
    const std::string text = run(greedy("xyz", 12));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(get_last_stop_reason(), 0);

    // The text's first byte always appears in it: a stop string made of it ends the request.
    const std::string stop(1, text[0]);
    generation_inputs g = greedy("xyz", 12);
    // The first slot is left empty on purpose: the string in the second one must still take
    // effect. The request borrows the characters of stop, which therefore has to outlive the run.
    g.stop_strings[0] = "";
    g.stop_strings[1] = stop.c_str();
    const std::string stopped = run(g);
    EXPECT_EQ(get_last_stop_reason(), 2);
    EXPECT_NE(stopped.find(stop), std::string::npos);
    EXPECT_LE(stopped.size(), text.size());
    EXPECT_LT(get_last_token_count(), 12);

    // A limit of zero tokens is a valid request: run still expects status 1, and the text is
    // empty.
    g = greedy("xyz", 0);
    EXPECT_EQ(run(g), "");
}

TEST(Generate, BiasTowardsEndOfSequenceStopsWithReasonOne) {
    ASSERT_TRUE(load_quietly(load_inputs(fixture_model(24))));
    generation_inputs g = greedy("go", 10);
    g.allow_eos = true;
    g.token_biases[0].token_id = 2;  // the fixture vocabulary's end-of-sequence id
    // Large enough to outweigh the model's own scores, so the first token chosen is the end of
    // sequence. That token is counted, which is why the count below is 1 and not 0.
    g.token_biases[0].bias = 1000.0f;
    run(g);
    EXPECT_EQ(get_last_stop_reason(), 1);
    EXPECT_EQ(get_last_token_count(), 1);
}

// generate blocks this thread while a second one polls the stream the way a front end would. After
// five tokens the poller asks for an abort, far below the limit of 400, so a count under 400 shows
// that the abort took effect.
TEST(Generate, PollingThreadsSeeTheStreamAndCanAbort) {
    ASSERT_TRUE(load_quietly(load_inputs(fixture_model(25), 512)));
    generation_inputs g = greedy("stream me", 400);
    g.context_size = 512;
    g.stream = true;

    std::atomic<bool> stop_polling{false};
    std::atomic<int> seen{0};
    std::thread poller([&]() {
        while (!stop_polling.load()) {
            const int n = get_stream_count();
            // Starts at the first token not yet looked at, so each index below the reported count
            // is fetched once and must already be readable.
            for (int i = seen.load(); i < n; ++i) {
                ASSERT_NE(new_token(i), nullptr);
            }
            seen.store(n);
            (void)get_pending_output();
            (void)has_finished();
            (void)get_last_token_count();
            // The count stays at 5 or more from then on, so the abort is requested again on every
            // later pass.
            if (n >= 5) abort_generate();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    generation_outputs out;
    testing::internal::CaptureStdout();
    generate(g, &out);
    testing::internal::GetCapturedStdout();
    // The flag has to be set before the join, as the poller's loop has no other regular way out.
    stop_polling.store(true);
    poller.join();
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(has_finished());
    // An abort reports the same reason as reaching the length limit; the token count is what tells
    // them apart.
    EXPECT_EQ(get_last_stop_reason(), 0);
    EXPECT_LT(get_last_token_count(), 400);
    // The pass under way when the abort arrives still streams its token; the count stops at the abort.
    EXPECT_GE(get_stream_count(), get_last_token_count());
    // The stream may be ahead by that one token but no more.
    EXPECT_LE(get_stream_count(), get_last_token_count() + 1);
    EXPECT_EQ(std::string(get_pending_output()), std::string(out.text));
}

// Sampling at temperature 1 would normally wander over the whole vocabulary. The grammar admits
// one or more letters a or b, so any other byte in the text means a token slipped past it.
TEST(Generate, GrammarConstrainsTheOutput) {
    ASSERT_TRUE(load_quietly(load_inputs(fixture_model(26))));
    generation_inputs g = greedy("answer:", 6);
    g.temperature = 1.0f;
    g.grammar_text = "root ::= [ab]+";
    const std::string text = run(g);
    ASSERT_FALSE(text.empty());
    for (char c : text) EXPECT_TRUE(c == 'a' || c == 'b') << text;
}

// Asking for 64 tokens in a context of 64 leaves no place for the prompt. The request is made
// directly because run expects status 1, and has_finished must still turn true, or a polling front
// end would wait forever.
TEST(Generate, RequestsThatLeaveNoRoomAreRefused) {
    ASSERT_TRUE(load_quietly(load_inputs(fixture_model(27), 64)));
    generation_inputs g = greedy("hi", 64);
    g.context_size = 64;
    generation_outputs out;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    generate(g, &out);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(has_finished());
}

TEST(Generate, RealModelContinuesInEnglish) {
    LECTERN_BUNDLED_MODEL(path, "stories260K.gguf");
    ASSERT_TRUE(load_quietly(load_inputs(path)));
    const std::string text = run(greedy("Once upon a time", 24));
    EXPECT_NE(text.find("there was"), std::string::npos) << text;
}
