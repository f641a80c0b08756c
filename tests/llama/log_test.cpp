/*
 * Checks that formatted log messages reach a registered callback complete and at the right level,
 * and that strings of any length are formatted without loss. The fixture registers a callback that
 * stores each message in its own record, and removes it after the test because the registration
 * would otherwise outlast that record. One test drops the callback itself to see the text go to
 * stderr.
 */
#include "llama/llama-log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};

void capture(enum llama_log_level level, const char * text, void * ud) {
    static_cast<Captured *>(ud)->lines.emplace_back((int) level, text);
}

struct LogTest : ::testing::Test {
    Captured cap;
    void SetUp() override { llama_log_set(capture, &cap); }
    void TearDown() override { llama_log_set(nullptr, nullptr); }
};
}  // namespace

TEST_F(LogTest, MessagesArriveWholeAtTheirLevel) {
    // 127 characters fit the stack buffer; 128 and more take the allocated path.
    for (size_t len : {1u, 127u, 128u, 5000u}) {
        cap.lines.clear();
        std::string msg(len, 'x');
        // The newline is the last character, so a message that lost its end would not compare
        // equal.
        msg.back() = '\n';
        llama_log_info("%s", msg.c_str());
        ASSERT_EQ(cap.lines.size(), 1u);
        EXPECT_EQ(cap.lines[0].first, LLAMA_LOG_LEVEL_INFO);
        EXPECT_EQ(cap.lines[0].second, msg) << len;
    }
    cap.lines.clear();
    llama_log_error("%s: %d\n", "a", 7);
    llama_log_warn(".");
    ASSERT_EQ(cap.lines.size(), 2u);
    // The levels are compared as plain numbers, 2 for errors and 3 for warnings, which pins their
    // values.
    EXPECT_EQ(cap.lines[0], std::make_pair(2, std::string("a: 7\n")));
    EXPECT_EQ(cap.lines[1], std::make_pair(3, std::string(".")));
}

TEST_F(LogTest, NullCallbackRestoresStderrAndKeepsUserData) {
    // The user data still point to the record, yet with a null callback nothing is added to it.
    llama_log_set(nullptr, &cap);
    testing::internal::CaptureStderr();
    llama_log_info("to stderr %d\n", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 5\n");
    EXPECT_TRUE(cap.lines.empty());
}

TEST(FormatToString, FormatsAnyLength) {
    EXPECT_EQ(llama_format_to_string("%s-%d", "blk", 3), "blk-3");
    EXPECT_EQ(llama_format_to_string("%s", ""), "");
    std::string big(100000, 'q');
    EXPECT_EQ(llama_format_to_string("%s!", big.c_str()), big + "!");
}
