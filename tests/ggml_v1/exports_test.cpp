// The shared library exports exactly v1's public names: every function its public header
// declares, and nothing of its internals.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/exported_names.h"

namespace {

// Compares the declared and the exported names in both directions, so a missing export and a stray
// one each fail with the name printed.
TEST(V1Exports, ExactlyThePublicNames) {
    if (system("nm --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nm on this machine";
    const std::set<std::string> expected = lectern_test::declared_names(LECTERN_INCLUDE_DIR "/ggml_v1.h", "GGML_V1_API ");
    // These names pin down the header parse. If both sets came back empty, the two loops at the
    // end would pass without checking anything.
    for (const char * name : {"ggml_v1_init", "ggml_v1_mul_mat", "ggml_v1_scale_impl", "ggml_v1_gelu_inplace",
                              "ggml_v1_compute_forward", "ggml_v1_cpu_has_vsx", "ggml_v1_get_data_f32"}) {
        EXPECT_EQ(expected.count(name), 1u) << name;
    }
    std::set<std::string> names;
    for (const std::string & name : lectern_test::exported_names()) {
        // rfind from position 0 is a prefix test, so exported symbols that do not begin with
        // ggml_v1_ stay out of the comparison.
        if (name.rfind("ggml_v1_", 0) == 0) names.insert(name);
    }
    for (const std::string & name : expected) EXPECT_EQ(names.count(name), 1u) << "not exported: " << name;
    for (const std::string & name : names) EXPECT_EQ(expected.count(name), 1u) << "exported, not declared: " << name;
}

}  // namespace
