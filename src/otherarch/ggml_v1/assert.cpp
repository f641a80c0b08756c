/*
 * Reports a failed condition on standard error and aborts; policy::fail has the condition
 * respelled into a local buffer first, then ends through the same assert_fail.
 */
#include "otherarch/ggml_v1/assert.h"

#include <cstdio>
#include <cstdlib>

#include "core/spelling.h"
#include "otherarch/ggml_v1/policy.h"

namespace lectern::v1 {

namespace {

constexpr const char * kAssertFile = "otherarch/ggml_v1";

}  // namespace

void assert_fail(int line, const char * cond) {
    fprintf(stderr, "GGML_V1_ASSERT: %s:%d: %s\n", kAssertFile, line, cond);
    abort();
}

void policy::fail(int line, const char * cond) {
    char buf[512];
    assert_fail(line, core::respell(cond, "v1", buf, sizeof buf));
}

}  // namespace lectern::v1
