// The shared library exports exactly v2's public names: every function and variable its public
// header declares, and nothing of its internals.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// On each line of the header that starts with GGML_V2_API, the identifier right before the first
// '(', '[' or ';'.
std::set<std::string> declared() {
    std::ifstream in(LECTERN_INCLUDE_DIR "/ggml_v2.h");
    std::set<std::string> names;
    const std::regex name_before(R"((\w+)\s*[\[(;])");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("GGML_V2_API ", 0) != 0) continue;
        std::smatch m;
        if (std::regex_search(line, m, name_before)) names.insert(m[1]);
    }
    return names;
}

// The library's exported names of this generation: those that start ggml_v2_, and the switch.
std::set<std::string> exported() {
    std::set<std::string> names;
    FILE * p = popen("nm -D --defined-only " LECTERN_LIB_PATH " 2>/dev/null", "r");
    if (!p) return names;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string name(line);
        name = name.substr(name.find_last_of(' ') + 1);
        name.erase(name.find_last_not_of("\n") + 1);
        if (name.rfind("__odr_asan", 0) == 0) continue;
        if (name.rfind("ggml_v2_", 0) == 0 || name.find("QuantsUnshuffled") != std::string::npos ||
            name == "quants_unshuffled")
            names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(V2Exports, ExactlyThePublicNames) {
    if (system("nm --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nm on this machine";
    const std::set<std::string> expected = declared();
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
