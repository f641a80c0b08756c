// v3 graph files: the exact bytes of the one-leaf export (equal to the current library's for the
// same graph), its import, damaged files refused with a message naming "ggml_v3_graph_import",
// files that cannot be opened, the listing and the Graphviz drawing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ggml.h"
#include "ggml_v3.h"
#include "support/test_paths.h"
#include "v3_autodiff_face.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty vector,
// which fails the size check of the caller.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string & path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncation matters because the damaged variants reuse one path: a shorter variant must not keep
// the tail of the one before it.
void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

// Overwrites a field in place, in the machine's byte order. Copying bytes avoids an unaligned
// store; the caller must keep off + sizeof(T) within the vector, as nothing is checked here.
template <typename T>
void put(std::vector<uint8_t> & b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

// Callers name T explicitly, because the type decides how many bytes the field takes in the file.
template <typename T>
void append(std::vector<uint8_t> & b, T v) {
    const uint8_t * p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// Produces the same %p text that the drawing uses for its node names, so the tests can search for
// a particular tensor.
std::string ptr(const void * p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Frees the context at the end of the scope, and converts to the raw pointer so it can be passed
// straight to the ggml_v3 functions. It should not be copied, since both copies would free the
// same context.
struct Ctx3 {
    ggml_v3_context * c;
    explicit Ctx3(size_t mem = 1 << 20, bool no_alloc = false) : c(ggml_v3_init({mem, nullptr, no_alloc})) {}
    ~Ctx3() { ggml_v3_free(c); }
    operator ggml_v3_context *() const { return c; }
};

// Holds what an import hands out. The destructor frees both contexts even after a refused import,
// when either may still be null. The graph and its tensors are valid only as long as this object.
struct Imported {
    ggml_v3_context * data = nullptr;
    ggml_v3_context * eval = nullptr;
    ggml_v3_cgraph * graph = nullptr;
    std::string messages;
    ~Imported() {
        ggml_v3_free(data);
        ggml_v3_free(eval);
    }
};

// Fills the caller's object instead of returning one, so that the two contexts keep a single
// owner. Stderr is captured around the import alone, which leaves exactly its messages to compare.
void import_quietly(const std::string & path, Imported * out) {
    testing::internal::CaptureStderr();
    out->graph = ggml_v3_graph_import(path.c_str(), &out->data, &out->eval);
    out->messages = testing::internal::GetCapturedStderr();
}

class V3GraphFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = lectern_test::temp_dir();
        ASSERT_FALSE(dir_.empty());
        ctx_ = ggml_v3_init({1 << 20, nullptr, false});
        leaf_ = ggml_v3_new_tensor_1d(ctx_, GGML_V3_TYPE_F32, 4);
        for (int i = 0; i < 4; ++i) ggml_v3_set_f32_1d(leaf_, i, 1.5f * (float)(i + 1));
        // The same tensor is used for both operands, so the graph has one leaf and one node, and
        // both references in the file carry the same index.
        node_ = ggml_v3_add(ctx_, leaf_, leaf_);
        graph_ = ggml_v3_new_graph(ctx_);
        ggml_v3_build_forward_expand(graph_, node_);
    }
    void TearDown() override {
        ggml_v3_free(ctx_);
        // With an error code, a directory that cannot be removed does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const char * name) const { return dir_ + "/" + name; }

    // The file of the one-leaf graph, assembled from the layout.
    std::vector<uint8_t> expected_bytes() const {
        std::vector<uint8_t> b;
        // The header is 24 bytes: magic, version, leaf count and node count of 4 bytes each, then
        // the evaluation size in 8. That size is 16, the four floats of the single node.
        append<uint32_t>(b, 0x67676d6c);
        append<uint32_t>(b, 1);
        append<uint32_t>(b, 1);
        append<uint32_t>(b, 1);
        append<uint64_t>(b, 16);
        // The part common to leafs and nodes takes 200 bytes: type and operation (8), four pairs
        // of extent and stride (64), the name (64) and 64 zero bytes. What follows it differs: a
        // leaf has its data, a node its references.
        auto record = [&](const ggml_v3_tensor * t, uint32_t op, const char * name) {
            append<uint32_t>(b, GGML_V3_TYPE_F32);
            append<uint32_t>(b, op);
            const uint64_t ne[4] = {4, 1, 1, 1};
            const uint64_t nb[4] = {4, 16, 16, 16};
            for (int j = 0; j < 4; ++j) {
                append<uint64_t>(b, ne[j]);
                append<uint64_t>(b, nb[j]);
            }
            // The array starts out zeroed, so the bytes after the name are defined and the
            // comparison can be exact.
            char n[64] = {0};
            std::strcpy(n, name);
            b.insert(b.end(), n, n + 64);
            b.insert(b.end(), 64, 0);
            (void)t;
        };
        // The fixture names neither tensor; these names are given when the graph is built.
        record(leaf_, GGML_V3_OP_NONE, "leaf_0");
        for (int i = 0; i < 4; ++i) append<float>(b, 1.5f * (float)(i + 1));
        record(node_, GGML_V3_OP_ADD, "node_0");
        // References count the leafs first and then the nodes, so 0 is the leaf and 1 would be the
        // node itself. There are ten per node, with -1 for an unused one, 40 bytes in all.
        append<int32_t>(b, 0);
        append<int32_t>(b, 0);
        for (int j = 2; j < 10; ++j) append<int32_t>(b, -1);
        return b;
    }

    // The export prints its listing to stdout and its failures to stderr. The failures are
    // returned, so an empty string means success, and the listing is kept in listing_ for the
    // tests that look at it.
    std::string export_quietly(const ggml_v3_cgraph * g, const std::string & file) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ggml_v3_graph_export(g, file.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        listing_ = testing::internal::GetCapturedStdout();
        return err;
    }

    std::string dir_;
    std::string listing_;
    ggml_v3_context * ctx_ = nullptr;
    ggml_v3_tensor * leaf_ = nullptr;
    ggml_v3_tensor * node_ = nullptr;
    ggml_v3_cgraph * graph_ = nullptr;
};

TEST_F(V3GraphFile, OneLeafExportIsByteExactAndEqualToTheCurrentLibrarys) {
    const std::string file = path("one.ggml");
    EXPECT_EQ(export_quietly(graph_, file), "");
    const std::vector<uint8_t> b = read_file(file);
    // That is 24 + 216 + 240 = 480 bytes. The size is asserted first, so a wrong length stops the
    // test before the contents are compared.
    ASSERT_EQ(b.size(), 24u + (8 + 64 + 64 + 64 + 16) + (8 + 64 + 128 + 40));
    EXPECT_EQ(b, expected_bytes());

    EXPECT_NE(listing_.find("magic            67676d6c\n"), std::string::npos) << listing_;
    EXPECT_NE(listing_.find("eval             16\n"), std::string::npos);
    EXPECT_NE(listing_.find("DST    f32    ADD"), std::string::npos);

    // the same graph in the current library writes the same file
    ggml_context * c = ggml_init({1 << 20, nullptr, false});
    // The values and the shape repeat the fixture's; the leaf's data is part of the file, so a
    // different value would break the equality.
    ggml_tensor * x = ggml_new_tensor_1d(c, GGML_TYPE_F32, 4);
    for (int i = 0; i < 4; ++i) ggml_set_f32_1d(x, i, 1.5f * (float)(i + 1));
    ggml_cgraph * g = ggml_new_graph(c);
    ggml_build_forward_expand(g, ggml_add(c, x, x));
    const std::string cur = path("current.ggml");
    testing::internal::CaptureStdout();
    ggml_graph_export(g, cur.c_str());
    testing::internal::GetCapturedStdout();
    ggml_free(c);
    EXPECT_EQ(read_file(cur), b);
}

TEST_F(V3GraphFile, ImportGivesTheLeafItsFileBytesAndTheNodeFreshData) {
    const std::string file = path("one.ggml");
    export_quietly(graph_, file);
    Imported im;
    import_quietly(file, &im);
    ASSERT_NE(im.graph, nullptr) << im.messages;
    EXPECT_NE(im.messages.find("ggml_v3_graph_import: loaded leaf 0: '          leaf_0',        16 bytes"),
              std::string::npos)
        << im.messages;
    EXPECT_NE(im.messages.find("ggml_v3_graph_import: loaded node 0: '          node_0',        16 bytes"),
              std::string::npos);
    ASSERT_EQ(im.graph->n_leafs, 1);
    ASSERT_EQ(im.graph->n_nodes, 1);
    const ggml_v3_tensor * leaf = im.graph->leafs[0];
    const ggml_v3_tensor * node = im.graph->nodes[0];
    const char * base = static_cast<const char *>(ggml_v3_get_mem_buffer(im.data));
    const char * d = static_cast<const char *>(leaf->data);
    // The leaf is not copied out: its data pointer must lie inside the buffer of the data context,
    // with all 16 bytes within bounds.
    EXPECT_TRUE(d >= base && d + 16 <= base + ggml_v3_get_mem_size(im.data));
    EXPECT_EQ(ggml_v3_get_f32_1d(leaf, 3), 6.0f);
    EXPECT_EQ(node->op, GGML_V3_OP_ADD);
    // Both references were resolved to the one imported leaf, not to two copies of it.
    EXPECT_EQ(node->src[0], leaf);
    EXPECT_EQ(node->src[1], leaf);
    EXPECT_EQ(node->src[2], nullptr);
    ASSERT_NE(node->data, nullptr);
    const char * nd = static_cast<const char *>(node->data);
    const char * ebase = static_cast<const char *>(ggml_v3_get_mem_buffer(im.eval));
    // The node's result has no bytes in the file, so its memory must come from the evaluation
    // context.
    EXPECT_TRUE(nd >= ebase && nd + 16 <= ebase + ggml_v3_get_mem_size(im.eval));
    EXPECT_STREQ(node->name, "node_0");

    // computing the imported graph (its contexts hold no room to spare) doubles the leaf into the node
    adt::v3_compute(im.graph, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ggml_v3_get_f32_1d(node, i), 3.0f * (float)(i + 1)) << i;
}

TEST_F(V3GraphFile, DamagedFilesAreRefusedWithAMessage) {
    const std::vector<uint8_t> good = expected_bytes();
    // The leaf record starts right after the 24-byte header. It takes 200 bytes plus 16 of data,
    // so the node starts at 240 and its references at node0 + 200.
    const size_t leaf0 = 24, node0 = 24 + 216;
    struct Variant {
        std::string what;
        std::vector<uint8_t> bytes;
        std::string message;  // part of what is printed
    };
    std::vector<Variant> table;
    // Each variant starts from a fresh copy of the good file, so it has exactly one fault and the
    // message can be tied to it.
    auto edit = [&](const std::string & what, const std::string & message, auto fn) {
        std::vector<uint8_t> b = good;
        fn(b);
        table.push_back({what, b, message});
    };
    // The cuts fall on and next to the borders: 23 is one byte short of the header, 24 has the
    // header alone, 239 lacks the last byte of the leaf's data, 240 ends before the node and 479
    // lacks the last byte of all.
    for (size_t n : {0, 3, 23, 24, 100, 239, 240, 300, 479}) {
        table.push_back({"truncated to " + std::to_string(n), std::vector<uint8_t>(good.begin(), good.begin() + n), ""});
    }
    edit("other magic", "invalid magic number, got 12345678", [](auto & b) { put<uint32_t>(b, 0, 0x12345678); });
    edit("version 2", "invalid version number", [](auto & b) { put<uint32_t>(b, 4, 2); });
    // The count is far beyond what 480 bytes can hold, so it has to be checked against the file
    // before anything is sized or read by it.
    edit("huge leaf count", "", [](auto & b) { put<uint32_t>(b, 8, 0xffffffffu); });
    edit("two nodes", "", [](auto & b) { put<uint32_t>(b, 12, 2); });
    // One byte more than the 16 that the single node adds up to.
    edit("evaluation size", "invalid evaluation size", [](auto & b) { put<uint64_t>(b, 16, 17); });
    edit("retired leaf type", "invalid type", [&](auto & b) { put<uint32_t>(b, leaf0, 5); });
    edit("leaf type 21", "invalid type", [&](auto & b) { put<uint32_t>(b, leaf0, 21); });
    edit("node operation 72", "invalid type", [&](auto & b) { put<uint32_t>(b, node0 + 4, 72); });
    // Offset 8 in the record is the first extent: 1000 floats need 4000 bytes in a file of 480.
    edit("leaf extent past the file", "past the end", [&](auto & b) { put<uint64_t>(b, leaf0 + 8, 1000); });
    // Index 1 is node 0 itself. A node may refer only to what comes before it, which also rules
    // out cycles.
    edit("node refers to itself", "not before it", [&](auto & b) { put<int32_t>(b, node0 + 200, 1); });
    // Only -1 stands for an absent operand; other negative values are refused.
    edit("negative reference", "not before it", [&](auto & b) { put<int32_t>(b, node0 + 204, -7); });
    edit("no first operand", "no first operand", [&](auto & b) { put<int32_t>(b, node0 + 200, -1); });

    const std::string bad = path("bad.ggml");
    for (const Variant & v : table) {
        write_file(bad, v.bytes);
        Imported im;
        import_quietly(bad, &im);
        EXPECT_EQ(im.graph, nullptr) << v.what;
        // rfind with position 0 tests whether the text starts with the prefix, so even the
        // variants with an empty expected message must be refused by the importer in its own
        // words.
        EXPECT_EQ(im.messages.rfind("ggml_v3_graph_import: ", 0), 0u) << v.what << ": " << im.messages;
        EXPECT_NE(im.messages.find(v.message), std::string::npos) << v.what << ": " << im.messages;
        // Once the file is long enough for a header, the data context exists and is handed out
        // although the import fails. The shorter cuts make no claim about it.
        if (v.bytes.size() >= 24) {
            EXPECT_NE(im.data, nullptr) << v.what;  // handed out for the caller to free
        }
    }

    Imported missing;
    import_quietly(path("absent.ggml"), &missing);
    EXPECT_EQ(missing.graph, nullptr);
    EXPECT_EQ(missing.messages, "ggml_v3_graph_import: failed to open " + path("absent.ggml") + "\n");
}

TEST_F(V3GraphFile, FilesThatCannotBeOpenedAreReportedAndSkipped) {
    // The directory part does not exist, so neither the export nor the drawing can create its
    // file.
    const std::string file = path("no-such-dir/one.ggml");
    EXPECT_EQ(export_quietly(graph_, file), "ggml_v3_graph_export: failed to open " + file + "\n");
    const std::string dot = path("no-such-dir/g.dot");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ggml_v3_graph_dump_dot(graph_, nullptr, dot.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ggml_v3_graph_dump_dot: failed to open " + dot + "\n");
    // The hint with the dot command is printed for a finished drawing only, so a failed one leaves
    // stdout empty.
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(path("no-such-dir")));
}

TEST_F(V3GraphFile, DotColoursNodesAndShowsSmallLeafValues) {
    Ctx3 c;
    // Two elements are few enough to be written into the box, while the five of `big` below are
    // not. The graph is drawn and never computed, so the values matter only as text to search for.
    ggml_v3_tensor * ids = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 2);
    ggml_v3_set_i32_1d(ids, 0, 3);
    ggml_v3_set_i32_1d(ids, 1, 7);
    ggml_v3_tensor * big = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 5);
    ggml_v3_set_f32(big, 1.0f);
    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, 5, 4);
    ggml_v3_set_f32(x, 0.5f);
    // Being a parameter gives x its yellow box, and everything computed from it gets a gradient,
    // hence the green ones.
    ggml_v3_set_param(c, x);
    ggml_v3_tensor * rows = ggml_v3_get_rows(c, x, ids);
    ggml_v3_tensor * f = ggml_v3_add(c, ggml_v3_sum(c, ggml_v3_sqr(c, rows)), ggml_v3_sum(c, big));
    // The last argument asks for a graph with room for gradients.
    ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(c, 64, true);
    ggml_v3_build_forward_expand(gf, f);

    const std::string file = path("g.dot");
    testing::internal::CaptureStdout();
    ggml_v3_graph_dump_dot(gf, nullptr, file.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ggml_v3_graph_dump_dot: dot -Tpng " + file + " -o " + file + ".png && open " + file + ".png\n");
    const std::string dot = read_text(file);
    EXPECT_EQ(dot.rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u);
    EXPECT_NE(dot.find("\"" + ptr(x) + "\" [ style = filled; fillcolor = yellow;"), std::string::npos);
    // every node with a gradient is green when no forward graph is given
    EXPECT_NE(dot.find("\"" + ptr(rows) + "\" [ style = filled; fillcolor = green;"), std::string::npos);
    EXPECT_NE(dot.find("\"" + ptr(f) + "\" [ style = filled; fillcolor = green;"), std::string::npos);
    EXPECT_NE(dot.find(" [2, 1] | (3, 7)\"; ]"), std::string::npos) << dot;
    const size_t big_box = dot.find("\"" + ptr(big) + "\" [");
    ASSERT_NE(big_box, std::string::npos);
    // The search is limited to the line of this one box, because the rest of the file does contain
    // " | (" for the index tensor.
    EXPECT_EQ(dot.substr(big_box, dot.find('\n', big_box) - big_box).find(" | ("), std::string::npos);
    // get_rows takes the matrix as source 0 and the indices as source 1, so this edge carries the
    // label of the second.
    EXPECT_NE(dot.find("\"" + ptr(ids) + "\":x -> \"" + ptr(rows) + "\":x [ arrowhead = vee; style = solid; label = \"src 1\"; ]"),
              std::string::npos);
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");
}

TEST_F(V3GraphFile, ListingOfAGraphNeverComputed) {
    testing::internal::CaptureStdout();
    ggml_v3_graph_print(graph_);
    const std::string out = testing::internal::GetCapturedStdout();
    // The expected text stops before the times, which are not compared; the zero in parentheses is
    // the number of runs.
    EXPECT_EQ(out.rfind("=== GRAPH ===\nn_nodes = 1\n -   0: [     4,     1,     1]              ADD   (  0) cpu =", 0), 0u)
        << out;
    EXPECT_NE(out.find("n_leafs = 1\n -   0: [     4,     1]     NONE           leaf_0\n"), std::string::npos) << out;
    // Each node counts for at least one microsecond in the totals, so ADD shows 0.001 ms although
    // it has never run.
    EXPECT_NE(out.find("perf_total_per_op_us[             ADD] =   0.001 ms\n"), std::string::npos);
    // The closing rule is 40 characters and a newline, hence 41.
    EXPECT_EQ(out.substr(out.size() - 41), "========================================\n");
}

}  // namespace
