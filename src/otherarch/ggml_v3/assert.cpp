// The v3 fatal assertion: the shared check report under v3's prefix and file name, with
// conditions of shared code rewritten into v3's spelling.
#include "core/check.h"
#include "core/spelling.h"
#include "otherarch/ggml_v3/policy.h"

namespace lectern::v3 {

namespace {

constexpr core::check_site kSite{policy::assert_prefix, policy::assert_file};

}  // namespace

const char * v3_spelling(const char * cond, char * buf, size_t size) { return core::respell(cond, "v3", buf, size); }

void policy::fail(int line, const char * cond) {
    char buf[512];
    core::check_fail(kSite, line, v3_spelling(cond, buf, sizeof buf));
}

}  // namespace lectern::v3

void ggml_v3_assert_fail(int line, const char * cond) { lectern::core::check_fail(lectern::v3::kSite, line, cond); }

void ggml_v3_print_backtrace(void) { lectern::core::print_backtrace(); }
