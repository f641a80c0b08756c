// The shared library exports exactly v2's public names: every function and variable its public
// header declares, and nothing of its internals.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/exported_names.h"

namespace {

// The library's exported names of this generation: those that start ggml_v2_, and the switch.
std::set<std::string> exported() {
    std::set<std::string> names;
    for (const std::string & name : lectern_test::exported_names()) {
        if (name.rfind("ggml_v2_", 0) == 0 || name.find("QuantsUnshuffled") != std::string::npos ||
            name == "quants_unshuffled")
            names.insert(name);
    }
    return names;
}

TEST(V2Exports, ExactlyThePublicNames) {
    if (system("nm --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nm on this machine";
    std::set<std::string> expected = lectern_test::declared_names(LECTERN_INCLUDE_DIR "/ggml_v2.h", "GGML_V2_API ");
    for (const std::string & name : lectern_test::declared_names(LECTERN_INCLUDE_DIR "/ggml_v2-cuda.h", "GGML_V2_API ")) {
        expected.insert(name);
    }
    // The one offload rule with C++ linkage: exported under its mangled name.
    expected.erase("ggml_v2_cuda_mul_mat_use_f16");
    for (const char * name : {"ggml_v2_init", "ggml_v2_mul_mat", "ggml_v2_soft_max_inplace", "ggml_v2_cpu_has_gpublas",
                              "ggml_v2_map_binary_impl_f32", "ggml_v2_init_cublas_legacy", "quants_unshuffled",
                              "SetQuantsUnshuffled", "GetQuantsUnshuffled", "ggml_v2_fp16_to_fp32_row"}) {
        EXPECT_EQ(expected.count(name), 1u) << name;
    }
    const std::set<std::string> names = exported();
    for (const std::string & name : expected) EXPECT_EQ(names.count(name), 1u) << "not exported: " << name;
    for (const std::string & name : names) EXPECT_EQ(expected.count(name), 1u) << "exported, not declared: " << name;
}

}  // namespace
