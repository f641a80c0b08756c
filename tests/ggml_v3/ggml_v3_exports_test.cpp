// The shared library exports exactly v3's public names: every function and table its public
// headers declare, and nothing of its internals.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/exported_names.h"

namespace {

// The second argument is the macro that marks a public declaration. The default fits the ggml_v3
// headers; the llama_v3 header has its own.
std::set<std::string> declared(const std::string & header, const std::string & api = "GGML_V3_API ") {
    return lectern_test::declared_names(header, api);
}

// The library also exports the current generation's names, so the comparison is limited to names
// with "v3" anywhere in them, such as g_imatrix_collect_v3. A public name without it would be
// reported as not exported.
std::set<std::string> exported_v3_names() {
    std::set<std::string> names;
    for (const std::string & name : lectern_test::exported_names()) {
        if (name.find("v3") != std::string::npos) names.insert(name);
    }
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
    // The size and the sample names test the header reading itself, so a header that yielded
    // nothing is noticed before the sets are compared.
    ASSERT_GT(expected.size(), 100u);
    for (const char * name : {"ggml_v3_init", "ggml_v3_table_f32_f16", "g_imatrix_collect_v3", "ggml_v3_cpu_has_gpublas",
                              "ggml_v3_print_backtrace", "ggml_v3_init_cublas", "ggml_v3_cuda_compute_forward",
                              "ggml_v3_quantize_chunk", "ggml_v3_fp16_to_fp32_row", "ggml_v3_vec_dot_iq2_xs_q8_K"})
        EXPECT_EQ(expected.count(name), 1u) << name;
    const std::set<std::string> exported = exported_v3_names();
    // Both directions are needed: this loop finds declarations without an export, the next one
    // internals that leaked out. Each name is reported separately.
    for (const std::string & name : expected) EXPECT_EQ(exported.count(name), 1u) << "not exported: " << name;
    for (const std::string & name : exported) EXPECT_EQ(expected.count(name), 1u) << "exported, not public: " << name;
}

}  // namespace
