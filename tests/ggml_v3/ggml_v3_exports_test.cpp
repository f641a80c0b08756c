// The shared library exports exactly v3's public names: every function and table its public
// headers declare, and nothing of its internals.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// The names the public v3 headers export: on each line that starts with GGML_V3_API, the
// identifier right before the first '(', '[' or ';'.
std::set<std::string> declared(const std::string & header, const std::string & api = "GGML_V3_API ") {
    std::ifstream in(header);
    std::set<std::string> names;
    const std::regex name_before(R"((\w+)\s*[\[(;])");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(api, 0) != 0) continue;
        std::smatch m;
        if (std::regex_search(line, m, name_before)) names.insert(m[1]);
    }
    return names;
}

std::set<std::string> exported_v3_names() {
    std::set<std::string> names;
    FILE * p = popen("nm -D --defined-only " LECTERN_LIB_PATH " 2>/dev/null", "r");
    if (!p) return names;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string name(line);
        name = name.substr(name.find_last_of(' ') + 1);
        name.erase(name.find_last_not_of("\n") + 1);
        // AddressSanitizer adds a marker symbol per exported global; it is not one of ours.
        if (name.rfind("__odr_asan", 0) == 0) continue;
        if (name.find("v3") != std::string::npos) names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(V3Exports, ExactlyThePublicNames) {
    if (system("nm --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nm on this machine";
    std::set<std::string> expected = declared(LECTERN_INCLUDE_DIR "/ggml_v3.h");
    for (const char * header : {LECTERN_INCLUDE_DIR "/ggml_v3-cuda.h", LECTERN_INCLUDE_DIR "/ggml_v3-quants.h",
                                LECTERN_INCLUDE_DIR "/ggml_v3-alloc.h"}) {
        const std::set<std::string> more = declared(header);
        expected.insert(more.begin(), more.end());
    }
    // The legacy llama runtime built on this library exports its own public names.
    const std::set<std::string> runtime = declared(LECTERN_INCLUDE_DIR "/llama_v3.h", "LLAMA_V3_API ");
    expected.insert(runtime.begin(), runtime.end());
    ASSERT_GT(expected.size(), 100u);
    for (const char * name : {"ggml_v3_init", "ggml_v3_table_f32_f16", "g_imatrix_collect_v3", "ggml_v3_cpu_has_gpublas",
                              "ggml_v3_print_backtrace", "ggml_v3_init_cublas", "ggml_v3_cuda_compute_forward",
                              "ggml_v3_quantize_chunk", "ggml_v3_fp16_to_fp32_row", "ggml_v3_vec_dot_iq2_xs_q8_K"})
        EXPECT_EQ(expected.count(name), 1u) << name;
    const std::set<std::string> exported = exported_v3_names();
    for (const std::string & name : expected) EXPECT_EQ(exported.count(name), 1u) << "not exported: " << name;
    for (const std::string & name : exported) EXPECT_EQ(expected.count(name), 1u) << "exported, not public: " << name;
}

}  // namespace
