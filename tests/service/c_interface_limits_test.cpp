// The C interface under a hostile caller: settings past what the machine can give, calls from
// several threads at once, and pointers kept across later calls. Every call answers with its
// failure value; none throws, aborts or hands out memory another call frees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "expose.h"
#include "fixtures/gguf_model_writer.h"
#include "support/test_paths.h"
#include "c_interface_inputs.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define LECTERN_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define LECTERN_UNDER_SANITIZER 1
#endif
#endif

namespace {

using lectern_test::fixture_model;
using lectern_test::greedy;
using lectern_test::load_inputs;


struct Captured {
    bool ok = false;
    std::string out, err;
};

Captured load_captured(const load_model_inputs & in) {
    Captured c;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    c.ok = load_model(in);
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

std::string run(const generation_inputs & g, int expected_status = 1) {
    generation_outputs out;
    testing::internal::CaptureStdout();
    generate(g, &out);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.status, expected_status);
    return out.text;
}

}  // namespace

TEST(CInterfaceLimits, ContextTooLargeToAllocateFailsTheLoad) {
#if defined(LECTERN_UNDER_SANITIZER)
    GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out instead of throwing";
#endif
    const std::string path = fixture_model(31);
    const Captured c = load_captured(load_inputs(path, INT_MAX));
    EXPECT_FALSE(c.ok);
    // The process stays usable: a sound load afterwards works.
    EXPECT_TRUE(load_captured(load_inputs(path)).ok);
    EXPECT_FALSE(run(greedy("after", 4)).empty());
}

TEST(CInterfaceLimits, RepetitionWindowIsCappedAtTheContext) {
    ASSERT_TRUE(load_captured(load_inputs(fixture_model(32))).ok);
    generation_inputs g = greedy("repeat repeat repeat", 24);
    g.repetition_penalty = 1.5f;
    g.presence_penalty = 0.25f;
    g.repetition_range = 256;  // the whole context
    const std::string whole = run(g);
    ASSERT_FALSE(whole.empty());
    // Past the context the window cannot see more: every such range penalises the same tokens.
    for (int range : {300, 1000000000, INT_MAX}) {
        g.repetition_range = range;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run(g), whole) << range;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << range;
    }
}

TEST(CInterfaceLimits, ThreadCountsPastTheLimitAreRefusedAtLoad) {
    const std::string path = fixture_model(33);
    for (int field = 0; field < 2; ++field) {
        load_model_inputs in = load_inputs(path);
        (field == 0 ? in.thread_count : in.batch_thread_count) = 100000;
        const Captured c = load_captured(in);
        EXPECT_FALSE(c.ok) << field;
        EXPECT_NE(c.err.find("thread count 100000 exceeds the limit of 512"), std::string::npos) << c.err;
        // Nothing is loaded, so a request is answered without touching a model.
        EXPECT_EQ(run(greedy("x", 4), 0), "");
    }
    load_model_inputs in = load_inputs(path);
    in.thread_count = 512;
    in.batch_thread_count = 1;
    EXPECT_TRUE(load_captured(in).ok);
}

TEST(CInterfaceLimits, SecondGenerateWhileOneRunsIsRefused) {
    ASSERT_TRUE(load_captured(load_inputs(fixture_model(34), 512)).ok);
    generation_inputs g = greedy("long request", 400);
    g.context_size = 512;
    g.stream = true;

    generation_outputs first;
    std::atomic<bool> done{false};
    testing::internal::CaptureStdout();
    std::thread runner([&]() {
        generate(g, &first);
        done.store(true);
    });
    while (get_stream_count() < 2 && !done.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_FALSE(done.load()) << "the first request ended before the second could be tried";

    testing::internal::CaptureStderr();
    generation_outputs second;
    second.status = 7;
    std::strcpy(second.text, "untouched?");
    const generation_outputs ret = generate(greedy("intruder", 4), &second);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(ret.status, 0);
    EXPECT_STREQ(second.text, "");
    EXPECT_NE(err.find("a generation is already running"), std::string::npos) << err;
    EXPECT_FALSE(has_finished());  // the refusal leaves the running request's state alone

    abort_generate();
    runner.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(std::string(get_pending_output()), std::string(first.text));
    // Once it has ended, the next request runs.
    EXPECT_FALSE(run(greedy("next", 4)).empty());
}

TEST(CInterfaceLimits, PolledPointersOutliveLaterCalls) {
    ASSERT_TRUE(load_captured(load_inputs(fixture_model(35))).ok);
    generation_inputs g = greedy("first request", 6);
    g.stream = true;
    run(g);
    ASSERT_GT(get_stream_count(), 0);

    // A token text stays valid on its thread across the next request, which empties the stream.
    const char * token = new_token(0);
    ASSERT_NE(token, nullptr);
    const std::string token_copy = token;
    const char * pending = get_pending_output();
    const std::string pending_copy = pending;

    generation_inputs g2 = greedy("a different and rather longer second request", 12);
    g2.stream = true;
    run(g2);
    EXPECT_EQ(std::string(token), token_copy);
    EXPECT_EQ(std::string(pending), pending_copy);

    // Another thread's poll does not overwrite what this thread holds.
    std::thread other([]() {
        EXPECT_NE(get_pending_output(), nullptr);
        EXPECT_NE(new_token(1), nullptr);
    });
    other.join();
    EXPECT_EQ(std::string(pending), pending_copy);
    EXPECT_EQ(std::string(token), token_copy);
}
