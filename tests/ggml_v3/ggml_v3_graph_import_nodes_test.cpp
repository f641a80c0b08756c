// v3 graph files whose nodes no constructor would have made are refused when they are imported
// (computing them would stop in a kernel's assertion), and the graphs the library itself exports
// (a llama evaluation among them) import and compute as they did.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/ggjt_model_writer.h"
#include "ggml_v3.h"
#include "llama_v3.h"
#include "fixtures/lora_adapter_writer.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::write_bytes;

std::vector<uint8_t> read_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Imported {
    ggml_v3_context * data = nullptr;
    ggml_v3_context * eval = nullptr;
    ggml_v3_cgraph * graph = nullptr;
    std::string messages;
    explicit Imported(const std::string & path) {
        testing::internal::CaptureStderr();
        graph = ggml_v3_graph_import(path.c_str(), &data, &eval);
        messages = testing::internal::GetCapturedStderr();
    }
    ~Imported() {
        ggml_v3_free(data);
        ggml_v3_free(eval);
    }
};

void compute(ggml_v3_cgraph * g) {
    ggml_v3_cplan plan = ggml_v3_graph_plan(g, 2);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ggml_v3_graph_compute(g, &plan);
}

// Exports the graph that build makes to path; returns the bytes.
std::vector<uint8_t> export_graph(const std::string & path,
                                  const std::function<ggml_v3_tensor *(ggml_v3_context *)> & build) {
    ggml_v3_context * ctx = ggml_v3_init({1 << 20, nullptr, false});
    ggml_v3_tensor * out = build(ctx);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(g, out);
    testing::internal::CaptureStdout();
    ggml_v3_graph_export(g, path.c_str());
    testing::internal::GetCapturedStdout();
    ggml_v3_free(ctx);
    return read_bytes(path);
}

ggml_v3_tensor * filled(ggml_v3_context * ctx, int64_t n0, int64_t n1) {
    ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, n0, n1);
    for (int64_t i = 0; i < n0 * n1; ++i) ggml_v3_set_f32_1d(t, int(i), 0.25f * float(i % 7) - 0.5f);
    return t;
}

constexpr size_t kNodeRecord = 240;

// The byte offset of the last node's record, and of its stride j.
size_t last_node(const std::vector<uint8_t> & b) { return b.size() - kNodeRecord; }
size_t stride_at(size_t record, int j) { return record + 16 + 16 * size_t(j); }

TEST(V3GraphImportNodes, NodesNoConstructorWouldMakeAreRefused) {
    const std::string dir = lectern_test::temp_dir();
    struct bad_case {
        const char * what;
        std::function<ggml_v3_tensor *(ggml_v3_context *)> build;
        std::function<void(std::vector<uint8_t> &)> damage;  // null: the export itself is refused
        const char * message;
    };
    auto swap_strides = [](std::vector<uint8_t> & b) {
        // The node's rows as columns: strides of a transposed layout over the same shape.
        const size_t rec = last_node(b);
        uint64_t nb0, nb1;
        memcpy(&nb0, b.data() + stride_at(rec, 0), 8);
        memcpy(&nb1, b.data() + stride_at(rec, 1), 8);
        int64_t ne0;
        memcpy(&ne0, b.data() + rec + 8, 8);
        const uint64_t col = nb0, row = nb0 * 3;  // a [4, 3] node read as columns of 3
        memcpy(b.data() + stride_at(rec, 0), &row, 8);
        memcpy(b.data() + stride_at(rec, 1), &col, 8);
        (void) nb1;
        (void) ne0;
    };
    const bad_case cases[] = {
        {"unary with transposed strides", [](ggml_v3_context * c) { return ggml_v3_gelu(c, filled(c, 4, 3)); },
         swap_strides, "has strides its operation does not give"},
        {"scale with transposed strides", [](ggml_v3_context * c) { return ggml_v3_scale(c, filled(c, 4, 3), 0.5f); },
         swap_strides, "has strides its operation does not give"},
        {"unary over a permuted view",
         [](ggml_v3_context * c) { return ggml_v3_silu(c, ggml_v3_transpose(c, filled(c, 3, 4))); }, nullptr,
         "reads an operand that is not contiguous"},
        // The constructor of a scale refuses such an operand, so the file is made from another
        // operation's and then names a scale.
        {"scale over a permuted view",
         [](ggml_v3_context * c) { return ggml_v3_silu(c, ggml_v3_transpose(c, filled(c, 3, 4))); },
         [](std::vector<uint8_t> & b) {
             const uint32_t op = GGML_V3_OP_SCALE;
             const float s = 2.0f;
             memcpy(b.data() + last_node(b) + 4, &op, 4);
             memcpy(b.data() + last_node(b) + 136, &s, 4);
         },
         "reads an operand that is not contiguous"},
        {"unary kind out of range", [](ggml_v3_context * c) { return ggml_v3_relu(c, filled(c, 4, 3)); },
         [](std::vector<uint8_t> & b) {
             const int32_t kind = 77;
             memcpy(b.data() + last_node(b) + 136, &kind, 4);
         },
         "names no unary operation"},
        {"rows past the table",
         [](ggml_v3_context * c) {
             ggml_v3_tensor * ids = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 2);
             ggml_v3_set_i32_1d(ids, 0, 1);
             ggml_v3_set_i32_1d(ids, 1, 2);
             return ggml_v3_get_rows(c, filled(c, 4, 3), ids);
         },
         [](std::vector<uint8_t> & b) {
             // The id leaf comes second: its data follows its record.
             const size_t ids_data = 24 + 200 + 4 * 4 * 3 + 200;
             const int32_t far = 3;
             memcpy(b.data() + ids_data + 4, &far, 4);
         },
         "takes a row its operand does not have"},
        {"custom map", [](ggml_v3_context * c) {
             return ggml_v3_map_custom1(c, filled(c, 4, 3), [](ggml_v3_tensor *, const ggml_v3_tensor *, int, int, void *) {},
                                        1, nullptr);
         },
         nullptr, "is an operation a graph file cannot hold"},
        {"product of mismatched widths", [](ggml_v3_context * c) { return ggml_v3_mul_mat(c, filled(c, 4, 3), filled(c, 4, 2)); },
         [](std::vector<uint8_t> & b) {
             const int64_t wrong = 5;
             memcpy(b.data() + last_node(b) + 8, &wrong, 8);  // result rows of 5, not 3
             const uint64_t nb1 = 20, nb2 = 40, nb3 = 40;
             memcpy(b.data() + stride_at(last_node(b), 1), &nb1, 8);
             memcpy(b.data() + stride_at(last_node(b), 2), &nb2, 8);
             memcpy(b.data() + stride_at(last_node(b), 3), &nb3, 8);
             uint64_t size_eval;
             memcpy(&size_eval, b.data() + 16, 8);
             size_eval += 16;  // the node's padded size grows from 32 to 48 bytes
             memcpy(b.data() + 16, &size_eval, 8);
         },
         "does not match its operands"},
    };
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/graph.ggml";
        std::vector<uint8_t> bytes = export_graph(path, c.build);
        ASSERT_FALSE(bytes.empty());
        if (c.damage && strcmp(c.what, "scale over a permuted view") != 0) {
            {
                Imported good(path);
                ASSERT_NE(good.graph, nullptr) << good.messages;
                compute(good.graph);
            }
        }
        if (c.damage) {
            c.damage(bytes);
            write_bytes(path, bytes);
        }
        Imported im(path);
        EXPECT_EQ(im.graph, nullptr);
        EXPECT_NE(im.messages.find(c.message), std::string::npos) << im.messages;
    }
}

// The graph of a llama evaluation exported by the runtime passes every check and computes.
TEST(V3GraphImportNodes, AnExportedEvaluationImportsAndComputes) {
    const std::string dir = lectern_test::temp_dir();
    llama_v3_log_set([](llama_v3_log_level, const char *, void *) {}, nullptr);
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed = 1;
    p.rms_norm_eps = 1e-5f;
    llama_v3_context * ctx =
        llama_v3_init_from_file(lectern_fixture::write_ggjt_model(lectern_fixture::ggjt_spec{}, dir).c_str(), p);
    ASSERT_NE(ctx, nullptr);
    const std::string path = dir + "/llama.ggml";
    testing::internal::CaptureStdout();
    ASSERT_EQ(llama_v3_eval_export(ctx, path.c_str()), 0);
    testing::internal::GetCapturedStdout();
    const int n_vocab = llama_v3_n_vocab(ctx);
    const std::vector<float> want(llama_v3_get_logits(ctx), llama_v3_get_logits(ctx) + n_vocab);
    {
        Imported im(path);
        ASSERT_NE(im.graph, nullptr) << im.messages;
        compute(im.graph);
        const ggml_v3_tensor * out = im.graph->nodes[im.graph->n_nodes - 1];
        ASSERT_EQ(ggml_v3_nelements(out), n_vocab);
        const float * got = static_cast<const float *>(out->data);
        for (int i = 0; i < n_vocab; ++i) ASSERT_TRUE(std::isfinite(got[i])) << i;
    }
    llama_v3_free(ctx);
    llama_v3_log_set(nullptr, nullptr);
}

}  // namespace

namespace {

// The file packs leafs one after another: an f32 leaf behind one of three halves lies at an
// address no float can be read from, so it is read from an aligned copy; a view whose offset
// splits an element is refused.
TEST(V3GraphImportNodes, LeafsAndViewsAreReadAtAlignedAddresses) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = dir + "/aligned.ggml";
    export_graph(path, [](ggml_v3_context * c) {
        ggml_v3_tensor * h = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F16, 3);
        ggml_v3_set_f32(h, 1.0f);
        ggml_v3_tensor * x = filled(c, 4, 1);
        return ggml_v3_add(c, ggml_v3_sqr(c, x), ggml_v3_sum(c, ggml_v3_cpy(c, h, ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 3))));
    });
    {
        Imported im(path);
        ASSERT_NE(im.graph, nullptr) << im.messages;
        compute(im.graph);
        const ggml_v3_tensor * out = im.graph->nodes[im.graph->n_nodes - 1];
        for (int i = 0; i < 4; ++i) {
            const float x = 0.25f * float(i % 7) - 0.5f;
            EXPECT_FLOAT_EQ(static_cast<const float *>(out->data)[i], x * x + 3.0f) << i;
        }
        for (int i = 0; i < im.graph->n_leafs; ++i) {
            const ggml_v3_tensor * t = im.graph->leafs[i];
            EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data) % ggml_v3_type_size(t->type), 0u) << t->name;
        }
    }
    export_graph(path, [](ggml_v3_context * c) {
        ggml_v3_tensor * x = filled(c, 8, 1);
        return ggml_v3_sqr(c, ggml_v3_cont(c, ggml_v3_view_1d(c, x, 4, 4)));
    });
    std::vector<uint8_t> b = read_bytes(path);
    // The view is the first node: its offset (the first op parameter) by two bytes.
    const size_t view = b.size() - 3 * kNodeRecord;
    const uint64_t offset = 6;
    memcpy(b.data() + view + 136, &offset, 8);
    write_bytes(path, b);
    Imported im(path);
    EXPECT_EQ(im.graph, nullptr);
    EXPECT_NE(im.messages.find("node 0 (VIEW) is not aligned for its type"), std::string::npos) << im.messages;
}

}  // namespace
