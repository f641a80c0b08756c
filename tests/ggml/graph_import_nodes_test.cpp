// Graph files whose nodes no constructor would have made are refused when they are imported, as
// computing them would stop in a kernel's assertion; the library's own exports still import.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ggml.h"
#include "fixtures/lora_adapter_writer.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::write_bytes;

std::vector<uint8_t> read_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool imports(const std::string & path, std::string * messages) {
    ggml_context * data = nullptr;
    ggml_context * eval = nullptr;
    testing::internal::CaptureStderr();
    ggml_cgraph * g = ggml_graph_import(path.c_str(), &data, &eval);
    *messages = testing::internal::GetCapturedStderr();
    if (g) {
        ggml_cplan plan = ggml_graph_plan(g, 2);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        ggml_graph_compute(g, &plan);
    }
    ggml_free(data);
    ggml_free(eval);
    return g != nullptr;
}

TEST(GraphImportNodes, StridesAndOperationsNoConstructorGivesAreRefused) {
    const std::string path = lectern_test::temp_dir() + "/graph.ggml";
    ggml_context * ctx = ggml_init({1 << 20, nullptr, false});
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_set_f32(x, 0.5f);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_gelu(ctx, x));
    testing::internal::CaptureStdout();
    ggml_graph_export(g, path.c_str());
    testing::internal::GetCapturedStdout();
    std::string messages;
    ASSERT_TRUE(imports(path, &messages)) << messages;

    // The node's rows read as columns: strides of a transposed layout over the same shape.
    std::vector<uint8_t> b = read_bytes(path);
    const size_t node = b.size() - 240;
    const uint64_t nb0 = 12, nb1 = 4;
    memcpy(b.data() + node + 16, &nb0, 8);
    memcpy(b.data() + node + 32, &nb1, 8);
    write_bytes(path, b);
    EXPECT_FALSE(imports(path, &messages));
    EXPECT_NE(messages.find("node 0 (UNARY) has strides its operation does not give"), std::string::npos) << messages;

    // A custom map would call through a pointer the file supplies.
    b = read_bytes(path);
    const uint32_t op = GGML_OP_MAP_CUSTOM1;
    memcpy(b.data() + node + 4, &op, 4);
    const uint64_t packed0 = 4, packed1 = 16;
    memcpy(b.data() + node + 16, &packed0, 8);
    memcpy(b.data() + node + 32, &packed1, 8);
    write_bytes(path, b);
    EXPECT_FALSE(imports(path, &messages));
    EXPECT_NE(messages.find("is an operation a graph file cannot hold"), std::string::npos) << messages;
    ggml_free(ctx);
}

}  // namespace
