// Start-up runs once per process, so a test that needs a machine of its own runs in a child process
// (a death-test child, re-executed from the start): it configures the emulated devices, starts the
// backend and prints what it observed; the parent compares the child's standard error.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "cuda-emu/runtime.h"

namespace cuda_emu_test {

// Children are fresh processes, not forks of a process whose start-up already ran. The flag is
// set when the tests start, not during static initialisation: before the test library has
// constructed its flags, an assignment would be lost (and leak) when they are.
struct ThreadsafeDeathTests : ::testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
inline ::testing::Environment * const kThreadsafeDeathTests =
    ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

inline lectern_emu_device device(const char * name, int major, int minor, size_t gib, bool vmm) {
    return lectern_emu_make_device(name, major, minor, gib, vmm);
}

// text with every regular-expression character escaped, and "@" standing for a line number.
inline std::string pattern(const std::string & text) {
    std::string out;
    for (char c : text) {
        if (c == '@') {
            out += "[0-9]+";
        } else if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace cuda_emu_test

// Runs the statements (in parentheses: a statement expression, so commas may stand in them) in a
// child and requires it to exit 0 with exactly `expected` on stderr.
#define EXPECT_CHILD_PRINTS(statements, expected)                        \
    EXPECT_EXIT(                                                         \
        {                                                                \
            statements;                                                  \
            fflush(stderr);                                              \
            _exit(0);                                                    \
        },                                                               \
        ::testing::ExitedWithCode(0), ::testing::StrEq(expected))
