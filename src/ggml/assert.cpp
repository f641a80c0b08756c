// The fatal-assertion path of the tensor library: the shared check report with this library's
// prefix.
#include "core/check.h"
#include "ggml.h"
#include "ggml/checks.h"

extern "C" void ggml_print_backtrace(void) { lectern::core::print_backtrace(); }

extern "C" void ggml_assert_fail(const char * file, int line, const char * cond) {
    lectern::core::check_fail({lectern::ggml_checks::kPrefix, file}, line, cond);
}
