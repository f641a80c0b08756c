// The command-line program, run as a subprocess.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixtures/gguf_model_writer.h"
#include "support/cli_text.h"
#include "support/test_paths.h"

namespace {

struct Result {
    int status;
    std::string out;
};

Result run(const std::string & args, bool with_stderr = true) {
    const std::string cmd = std::string(LECTERN_CLI_PATH) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null");
    FILE * p = popen(cmd.c_str(), "r");
    Result r{-1, ""};
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace

TEST(Cli, HelpVersionAndUnknownOptions) {
    Result help = run("-h");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: "), std::string::npos);
    Result version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("version: 999 (QUILLMOTH)"), std::string::npos);
    Result bad = run("--no-such-option");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("error: unknown argument: --no-such-option"), std::string::npos);
    EXPECT_NE(bad.out.find("usage: "), std::string::npos);
    Result refused = run("-m x.gguf --interactive");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("not available"), std::string::npos);
}

TEST(Cli, SameSeedSameText) {
    const std::string dir = lectern_test::temp_dir();
    ASSERT_EQ(run("--make-demo-model " + dir + "/demo.gguf").status, 0);
    const std::string args = "-m " + dir + "/demo.gguf -p hello -n 12 -s 42 -t 2 --no-display-prompt";
    Result a = run(args, false), b = run(args, false);
    EXPECT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(lectern_test::without_statistics(a.out), lectern_test::without_statistics(b.out));
    EXPECT_NE(a.out.find("ContextLimit:"), std::string::npos);
    EXPECT_EQ(run("-m " + dir + "/missing.gguf -n 4").status, 1);
}

// The program's standard output is the prompt and the whole generated text, then the library's
// statistics line: over a long generation the streaming thread lags the request's end, and the
// statistics must still come after every token of the text.
TEST(Cli, StatisticsFollowTheWholeText) {
    LECTERN_BUNDLED_MODEL(model, "stories260K.gguf");
    for (int round = 0; round < 3; ++round) {
        Result r = run("-m " + model + " -p \"Once upon a time\" -n 400 -t 2 --temp 0", false);
        ASSERT_EQ(r.status, 0) << r.out;
        // What the library prints while it loads comes first, then the prompt.
        const size_t start = r.out.find("Once upon a time");
        const size_t stats = r.out.find("\nContextLimit:");
        ASSERT_NE(stats, std::string::npos) << r.out;
        ASSERT_LT(start, stats) << r.out;
        EXPECT_EQ(r.out.find("ContextLimit:", stats + 2), std::string::npos) << r.out;
        // After the statistics line only the program's closing newline.
        const size_t end = r.out.find("T/s)", stats);
        ASSERT_NE(end, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(end + 4), "\n") << r.out;
        // A long text in English, all of it before the statistics.
        const std::string text = r.out.substr(start, stats - start);
        EXPECT_GT(text.size(), 800u) << text;
        EXPECT_NE(text.find(" the "), std::string::npos) << text;
    }
}
