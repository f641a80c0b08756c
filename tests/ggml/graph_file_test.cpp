// Graph files: the exact layout of a small export, a round trip whose rebuilt graph computes the
// same result, refusal of damaged files, failed exports that leave nothing behind; the listing
// and the Graphviz drawing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <sys/resource.h>

#include "autodiff_util.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

// Exports small ggml graphs, then checks the bytes at fixed offsets, imports them into new
// contexts, or damages them first and expects a refusal. The layout used throughout is a 24-byte
// header, leaf records of 200 bytes each followed by its data, then node records of 240 bytes. The
// fixture gives a test its directory and removes it afterwards, while Imported owns the contexts
// an import hands out. The remaining tests compare the printed listing and the Graphviz text, and
// make writes fail in a child process.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncation matters because the damage tests reuse one path for variants of different lengths.
void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize) bytes.size());
}

// Copies instead of casting the pointer, because fields need not be aligned: in the small export
// the node record starts at 236, so its first 64-bit extent lies at 244. Nothing checks the range,
// so the caller must know that the bytes are there.
template <typename T>
T get(const std::vector<uint8_t> & b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Overwrites in place and never grows the vector. T sets how many bytes change, so calls name it.
template <typename T>
void put(std::vector<uint8_t> & b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

// Discards only stdout. Stderr stays free for a test to capture around this call when it expects
// an error message.
void export_quietly(const ggml_cgraph * g, const std::string & path) {
    testing::internal::CaptureStdout();
    ggml_graph_export(g, path.c_str());
    testing::internal::GetCapturedStdout();
}

struct Imported {
    ggml_context * data = nullptr;
    ggml_context * eval = nullptr;
    ggml_cgraph * graph = nullptr;
    std::string messages;
    // The contexts are freed whether or not there is a graph, since a refused import can still
    // hand out the data context. The graph gets no free call of its own.
    ~Imported() {
        if (data) ggml_free(data);
        if (eval) ggml_free(eval);
    }
};

// Expects a fresh Imported, as the pointers are overwritten without freeing what they held.
void import_quietly(const std::string & path, Imported * out) {
    testing::internal::CaptureStderr();
    out->graph = ggml_graph_import(path.c_str(), &out->data, &out->eval);
    out->messages = testing::internal::GetCapturedStderr();
}

class GraphFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = lectern_test::temp_dir();
        // With an empty directory name path() would yield files in the root of the file system.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed cleanup cannot raise an
        // exception out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const char * name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(GraphFile, OneLeafOneNodeLayout) {
    adt::Ctx ctx;
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_set_name(x, "x");
    for (int i = 0; i < 3; ++i) ggml_set_f32_1d(x, i, 1.0f + i);
    ggml_tensor * y = ggml_sqr(ctx, x);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);

    const std::string file = path("small.ggml");
    export_quietly(g, file);
    const std::vector<uint8_t> b = read_file(file);
    // Header, leaf record with its three floats, node record: 476 bytes. The assertion also guards
    // the reads below, which do not check the size.
    ASSERT_EQ(b.size(), 24u + (200 + 12) + 240);
    EXPECT_EQ(get<uint32_t>(b, 0), 0x67676d6cu);
    EXPECT_EQ(get<uint32_t>(b, 4), 1u);
    EXPECT_EQ(get<uint32_t>(b, 8), 1u);
    EXPECT_EQ(get<uint32_t>(b, 12), 1u);
    // The memory the node results need; the leaf's data is not counted.
    EXPECT_EQ(get<uint64_t>(b, 16), 16u);  // 12 bytes padded to 16
    EXPECT_EQ(get<uint32_t>(b, 24), (uint32_t) GGML_TYPE_F32);
    // Extents and strides alternate: extent d is at 8 + 16 * d of a record and stride d at 16 + 16
    // * d.
    EXPECT_EQ(get<uint64_t>(b, 24 + 8), 3u);
    EXPECT_EQ(get<uint64_t>(b, 24 + 16), 4u);
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 24 + 72), "x");
    // The leaf's data follows its record directly; this is element 1, set to 1 + 1.
    EXPECT_EQ(get<float>(b, 24 + 200 + 4), 2.0f);
    // The leaf's 12 bytes are not padded, so the node record starts at 236.
    const size_t node = 24 + 212;
    EXPECT_EQ(get<uint32_t>(b, node + 4), (uint32_t) GGML_OP_SQR);
    // Operands are stored as numbers, leafs first and then nodes, so 0 is the only leaf. Unused
    // slots hold -1.
    EXPECT_EQ(get<int32_t>(b, node + 200), 0);
    for (int j = 1; j < GGML_MAX_SRC; ++j) EXPECT_EQ(get<int32_t>(b, node + 200 + 4 * j), -1) << j;
}

// A graph with views, permutations, a transpose, a reshape and a matrix product over two leafs.
struct Sample {
    // Both pointers refer to memory of the context passed to sample_graph and are valid only as
    // long as it is.
    ggml_cgraph * g;
    ggml_tensor * out;
};

Sample sample_graph(adt::Ctx & ctx) {
    ggml_tensor * a = ctx.random({4, 6});
    ggml_tensor * b = ctx.random({4, 5});
    ggml_set_name(a, "a");
    ggml_set_name(b, "b");
    ggml_tensor * m = ggml_mul_mat(ctx, a, b);                          // [6, 5]
    ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, m));          // [5, 6]
    // Rows keep the stride of the 5-wide source, and the offset skips one row and two floats (20 +
    // 8 = 28 bytes). The view covers columns 2 to 4 of rows 1 to 4.
    ggml_tensor * v = ggml_view_2d(ctx, t, 3, 4, t->nb[1], t->nb[1] + 2 * sizeof(float));
    // The view has gaps between its rows, so it is made contiguous before the reshape; its 3 * 4 =
    // 12 elements become 2 * 3 * 2.
    ggml_tensor * r = ggml_reshape_3d(ctx, ggml_cont(ctx, v), 2, 3, 2);
    // Swaps the first two dimensions, giving [3, 2, 2].
    ggml_tensor * p = ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3));
    ggml_tensor * s = ggml_soft_max(ctx, ggml_scale(ctx, p, 0.5f));
    ggml_set_name(s, "out");
    Sample smp;
    smp.g = ggml_new_graph(ctx);
    ggml_build_forward_expand(smp.g, s);
    smp.out = s;
    return smp;
}

TEST_F(GraphFile, RoundTripRebuildsAGraphThatComputesTheSame) {
    adt::Ctx ctx;
    Sample smp = sample_graph(ctx);
    // Fills the original's results for the comparison at the end. The file holds only the leafs'
    // data, so the imported graph must be computed separately.
    adt::compute(smp.g);
    const std::string file = path("sample.ggml");
    export_quietly(smp.g, file);

    Imported im;
    import_quietly(file, &im);
    ASSERT_NE(im.graph, nullptr) << im.messages;
    ggml_cgraph * g = im.graph;
    // The counts must agree before the loops below index both graphs with the same i.
    ASSERT_EQ(g->n_leafs, smp.g->n_leafs);
    ASSERT_EQ(g->n_nodes, smp.g->n_nodes);
    const char * base = static_cast<const char *>(ggml_get_mem_buffer(im.data));
    for (int i = 0; i < g->n_leafs; ++i) {
        const ggml_tensor * want = smp.g->leafs[i];
        const ggml_tensor * got = g->leafs[i];
        EXPECT_STREQ(got->name, want->name);
        EXPECT_EQ(got->type, want->type);
        for (int d = 0; d < 4; ++d) {
            EXPECT_EQ(got->ne[d], want->ne[d]);
            EXPECT_EQ(got->nb[d], want->nb[d]);
        }
        const char * p = static_cast<const char *>(got->data);
        // A leaf's bytes must lie wholly within the data context's buffer, from its first byte to
        // its last.
        EXPECT_TRUE(p >= base && p + ggml_nbytes(got) <= base + ggml_get_mem_size(im.data)) << "leaf " << i;
        EXPECT_EQ(std::memcmp(got->data, want->data, ggml_nbytes(want)), 0);
    }
    for (int i = 0; i < g->n_nodes; ++i) {
        const ggml_tensor * want = smp.g->nodes[i];
        const ggml_tensor * got = g->nodes[i];
        EXPECT_STREQ(got->name, want->name) << i;
        EXPECT_EQ(got->op, want->op) << i;
        for (int d = 0; d < 4; ++d) {
            EXPECT_EQ(got->ne[d], want->ne[d]) << i;
            EXPECT_EQ(got->nb[d], want->nb[d]) << i;
        }
        // The operation's parameters hold such things as the view's offset and the permutation's
        // axes, without which the shapes could agree and the result still differ.
        EXPECT_EQ(std::memcmp(got->op_params, want->op_params, GGML_MAX_OP_PARAMS), 0) << i;
    }

    adt::compute(g);
    // The graph was expanded from "out" alone, so that tensor is its last node.
    const ggml_tensor * out = g->nodes[g->n_nodes - 1];
    ASSERT_EQ(ggml_nbytes(out), ggml_nbytes(smp.out));
    EXPECT_EQ(std::memcmp(out->data, smp.out->data, ggml_nbytes(out)), 0);
}

TEST_F(GraphFile, WrongVersionIsRefusedWithTheDataContextHandedOut) {
    adt::Ctx ctx;
    Sample smp = sample_graph(ctx);
    const std::string file = path("v2.ggml");
    export_quietly(smp.g, file);
    std::vector<uint8_t> b = read_file(file);
    // Changes the version at offset 4 from 1 to 2 and leaves the rest of the file intact.
    put<uint32_t>(b, 4, 2);
    write_file(file, b);

    Imported im;
    import_quietly(file, &im);
    EXPECT_EQ(im.graph, nullptr);
    // The data context already exists when the version is refused, so the caller has to free it
    // even though there is no graph.
    EXPECT_NE(im.data, nullptr);
    EXPECT_NE(im.messages.find("ggml_graph_import: invalid version number"), std::string::npos);
}

// Every damaged variant must be refused (or, for harmless damage, read) without any access
// outside the file's bytes; run this under the asan preset.
TEST_F(GraphFile, DamagedFilesAreRefused) {
    adt::Ctx ctx;
    Sample smp = sample_graph(ctx);
    const std::string file = path("good.ggml");
    export_quietly(smp.g, file);
    const std::vector<uint8_t> good = read_file(file);
    const uint32_t n_leafs = get<uint32_t>(good, 8);
    const uint32_t n_nodes = get<uint32_t>(good, 12);
    // Counted back from the end, because nodes have a fixed size while leafs vary with their data.
    const size_t nodes_at = good.size() - (size_t) n_nodes * 240;
    const size_t leaf0 = 24;

    struct Variant {
        std::string what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Variant> refused;
    // Applies each change to a new copy of the good file, so a variant carries only its own damage
    // and none from the one before.
    auto edit = [&](const std::string & what, auto fn) {
        std::vector<uint8_t> b = good;
        fn(b);
        refused.push_back({what, b});
    };
    // A step of 11 shares no factor with the 4 and 8 byte fields, so the cuts fall at varying
    // places within them: 0 is an empty file, 22 cuts the header and 33 the first leaf record.
    for (size_t n = 0; n < good.size(); n += 11) {
        refused.push_back({"truncated to " + std::to_string(n), std::vector<uint8_t>(good.begin(), good.begin() + n)});
    }
    // The file must end exactly with its last node; extra bytes are refused as well as missing
    // ones.
    edit("trailing byte", [](std::vector<uint8_t> & b) { b.push_back(0); });
    edit("bad magic", [](std::vector<uint8_t> & b) { put<uint32_t>(b, 0, 0x12345678); });
    edit("huge leaf count", [](std::vector<uint8_t> & b) { put<uint32_t>(b, 8, 0xffffffffu); });
    edit("huge node count", [](std::vector<uint8_t> & b) { put<uint32_t>(b, 12, 0x7fffffffu); });
    // Asks for 240 bytes more than the file holds.
    edit("one node too many", [&](std::vector<uint8_t> & b) { put<uint32_t>(b, 12, n_nodes + 1); });
    // The header's size has to match what the nodes need exactly, so one byte too many is already
    // damage.
    edit("eval size off by one", [](std::vector<uint8_t> & b) { put<uint64_t>(b, 16, get<uint64_t>(b, 16) + 1); });
    // The largest 64-bit value: adding anything to it wraps to a small size.
    edit("huge eval size", [](std::vector<uint8_t> & b) { put<uint64_t>(b, 16, ~0ull); });
    edit("retired leaf type", [&](std::vector<uint8_t> & b) { put<uint32_t>(b, leaf0, 4); });
    edit("leaf type past the table", [&](std::vector<uint8_t> & b) { put<uint32_t>(b, leaf0, 99); });
    edit("leaf operation past the table", [&](std::vector<uint8_t> & b) { put<uint32_t>(b, leaf0 + 4, 72); });
    edit("negative leaf extent", [&](std::vector<uint8_t> & b) { put<int64_t>(b, leaf0 + 8, -4); });
    // Offset 8 + 16 is extent 1, the number of rows. The leaf would then need more data than the
    // file contains.
    edit("leaf extent past the file", [&](std::vector<uint8_t> & b) { put<uint64_t>(b, leaf0 + 8 + 16, 1000); });
    edit("leaf stride past the file", [&](std::vector<uint8_t> & b) { put<uint64_t>(b, leaf0 + 16 + 16, 1u << 30); });
    // Extents 1 and 2 become 2^40 each. Their product 2^80 is 0 in 64-bit arithmetic, so an
    // unchecked multiplication would find a tiny leaf.
    edit("leaf extents overflow", [&](std::vector<uint8_t> & b) {
        put<uint64_t>(b, leaf0 + 8 + 16, 1ull << 40);
        put<uint64_t>(b, leaf0 + 8 + 32, 1ull << 40);
    });
    // The field at 16 is stride 0, the distance between neighbouring elements.
    edit("leaf row stride of zero", [&](std::vector<uint8_t> & b) { put<uint64_t>(b, leaf0 + 16, 0); });
    for (uint32_t i = 0; i < n_nodes; ++i) {
        const size_t at = nodes_at + (size_t) i * 240;
        const std::string tag = "node " + std::to_string(i) + ": ";
        edit(tag + "type past the table", [&](std::vector<uint8_t> & b) { put<uint32_t>(b, at, 21); });
        edit(tag + "operation past the table", [&](std::vector<uint8_t> & b) { put<uint32_t>(b, at + 4, 1000); });
        // n_leafs + i is the node's own number. An operand has to come before the node that uses
        // it, so this is the lowest node reference that is invalid.
        edit(tag + "reference to itself", [&](std::vector<uint8_t> & b) { put<int32_t>(b, at + 200, (int32_t) (n_leafs + i)); });
        edit(tag + "reference past the graph", [&](std::vector<uint8_t> & b) { put<int32_t>(b, at + 200, 1 << 30); });
        // Offset 204 is the second operand. -1 is the only negative value with a meaning, so -7 is
        // not read as an empty slot.
        edit(tag + "negative reference", [&](std::vector<uint8_t> & b) { put<int32_t>(b, at + 204, -7); });
        // An empty slot is valid in itself, but every operation in this graph needs a first
        // operand.
        edit(tag + "no first operand", [&](std::vector<uint8_t> & b) { put<int32_t>(b, at + 200, -1); });
        // Raises stride 1. Every node here has at least two rows, so its last row moves far away
        // from its first.
        edit(tag + "stride past its memory", [&](std::vector<uint8_t> & b) {
            put<uint64_t>(b, at + 16 + 16, get<uint64_t>(b, at + 16 + 16) * 64 + 4096);
        });
        edit(tag + "larger extent", [&](std::vector<uint8_t> & b) {
            put<uint64_t>(b, at + 8, get<uint64_t>(b, at + 8) * 1024);
        });
        // Only a view keeps a byte offset at 136, the start of the parameters; for other
        // operations the same bytes mean something else.
        if (get<uint32_t>(good, at + 4) == GGML_OP_VIEW) {
            edit(tag + "view offset past its operand", [&](std::vector<uint8_t> & b) {
                put<uint64_t>(b, at + 136, 1ull << 20);
            });
            // This is 2^64 - 4, so adding the four bytes of a single float already wraps to 0.
            edit(tag + "view offset wraps", [&](std::vector<uint8_t> & b) { put<uint64_t>(b, at + 136, ~0ull - 3); });
        }
    }

    const std::string bad = path("bad.ggml");
    for (const Variant & v : refused) {
        write_file(bad, v.bytes);
        Imported im;
        import_quietly(bad, &im);
        // Refusal means a null graph together with a message, so the reason is never silent.
        EXPECT_EQ(im.graph, nullptr) << v.what;
        EXPECT_FALSE(im.messages.empty()) << v.what;
    }

    // random damage: either refused or read, never outside the file
    std::mt19937 rng(99);
    // The generator's fixed seed repeats the same 300 files in each run. The loop expects no
    // particular outcome, because a changed byte of leaf data or of a name can leave the file
    // readable.
    for (int k = 0; k < 300; ++k) {
        std::vector<uint8_t> b = good;
        // Cycles through 1, 2, 3 and 4 changes.
        const int flips = 1 + k % 4;
        for (int f = 0; f < flips; ++f) {
            // XOR with a value from 1 to 255 never leaves the byte as it was.
            b[std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng)] ^=
                (uint8_t) std::uniform_int_distribution<int>(1, 255)(rng);
        }
        write_file(bad, b);
        Imported im;
        import_quietly(bad, &im);
    }
}

TEST_F(GraphFile, ExportOfAGraphWithAStrayOperandWritesNothing) {
    adt::Ctx ctx;
    Sample smp = sample_graph(ctx);
    ggml_tensor * stray = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // Slot 2 of this node was empty, so the added tensor is the only thing the export cannot
    // number.
    smp.g->nodes[1]->src[2] = stray;  // in neither list of the graph

    const std::string file = path("stray.ggml");
    // This capture is on stderr and the one inside export_quietly on stdout, so they can nest.
    testing::internal::CaptureStderr();
    export_quietly(smp.g, file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ggml_graph_export: failed to find tensor, arg = 2, node = 1"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(file));

    // an existing file at the path survives a failed export
    write_file(file, {1, 2, 3});
    testing::internal::CaptureStderr();
    export_quietly(smp.g, file);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(file), (std::vector<uint8_t>{1, 2, 3}));
    // Makes the graph exportable again, so that the next failure can only come from the missing
    // directory.
    smp.g->nodes[1]->src[2] = nullptr;

    testing::internal::CaptureStderr();
    export_quietly(smp.g, (dir_ + "/missing/dir/x.ggml").c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to open"), std::string::npos);
    // Covers all the failed exports above: none may leave a temporary file beside its target.
    for (const auto & e : fs::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

// The drawing identifies its boxes by tensor address, so the tests need the same %p form to find
// them.
std::string ptr(const void * p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string read_text(const std::string & path) {
    const std::vector<uint8_t> b = read_file(path);
    return std::string(b.begin(), b.end());
}

TEST_F(GraphFile, DotShowsSmallLeafValuesAndFoldsGradientNodes) {
    adt::Ctx ctx;
    ggml_tensor * small = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    // Two elements are few enough for their values to be shown; the five of `big` are not.
    ggml_set_f32_1d(small, 0, 1.5f);
    ggml_set_f32_1d(small, 1, -2.0f);
    ggml_tensor * big = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
    ggml_set_f32(big, 1.0f);
    ggml_tensor * x = ctx.param({2});
    ggml_tensor * f = ggml_add(ctx, ggml_sum(ctx, ggml_sqr(ctx, ggml_mul(ctx, x, small))), ggml_sum(ctx, big));

    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 256, true);
    ggml_build_forward_expand(gf, f);
    // The copy is taken before the backward pass is added, so gb gains the gradient nodes while gf
    // stays the forward graph. The drawing needs both.
    ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, false);

    const std::string file = path("g.dot");
    testing::internal::CaptureStdout();
    ggml_graph_dump_dot(gb, gf, file.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ggml_graph_dump_dot: dot -Tpng " + file + " -o " + file + ".png && open " + file + ".png"),
              std::string::npos);

    const std::string dot = read_text(file);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(dot.rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u);
    EXPECT_NE(dot.find(" | (1.5e+00, -2.0e+00)\"; ]"), std::string::npos);
    // The address followed by " [" marks the line that defines the box, as opposed to edges that
    // mention the same tensor.
    const size_t big_box = dot.find("\"" + ptr(big) + "\" [");
    ASSERT_NE(big_box, std::string::npos);
    // Cut at the line's end, since the values shown for another leaf further on would otherwise
    // match.
    EXPECT_EQ(dot.substr(big_box, dot.find('\n', big_box) - big_box).find(" | ("), std::string::npos);

    // x's gradient has no box; the edges into it end dashed on x's "g" port
    EXPECT_EQ(dot.find("\"" + ptr(x->grad) + "\" ["), std::string::npos);
    EXPECT_NE(dot.find("-> \"" + ptr(x) + "\":g [ arrowhead = empty; style = dashed;"), std::string::npos);
    EXPECT_NE(dot.find("\"" + ptr(x) + "\" [ style = filled; fillcolor = yellow;"), std::string::npos);
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");
}

TEST_F(GraphFile, ListingOfAGraphNeverComputed) {
    adt::Ctx ctx;
    Sample smp = sample_graph(ctx);
    testing::internal::CaptureStdout();
    ggml_graph_print(smp.g);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("=== GRAPH ===\nn_nodes = " + std::to_string(smp.g->n_nodes) + "\n", 0), 0u);
    EXPECT_NE(out.find("(  0) cpu ="), std::string::npos);
    // With no runs recorded, the average time per run is 0 / 0.
    EXPECT_NE(out.find("nan"), std::string::npos);
    EXPECT_NE(out.find("n_leafs = 2\n"), std::string::npos);
    // The graph has one matrix product, and a node without a measured time counts as one
    // microsecond.
    EXPECT_NE(out.find("perf_total_per_op_us[         MUL_MAT] =   0.001 ms"), std::string::npos);
    // 40 equals signs and the newline make 41 characters.
    EXPECT_EQ(out.substr(out.size() - 41), "========================================\n");
}

}  // namespace

// Node shapes and strides of a damaged file may describe more memory than any machine has, with
// a matching evaluation size in the header: refused with a message and a null graph.
TEST_F(GraphFile, NodesNeedingMoreMemoryThanThereIsAreRefused) {
    adt::Ctx ctx;
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_set_f32(x, 1.0f);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_sqr(ctx, x));
    const std::string file = path("small.ggml");
    export_quietly(g, file);
    const std::vector<uint8_t> good = read_file(file);
    const size_t node = 24 + 212;
    // Rounds up to a multiple of 16, as the export does for node memory: 12 becomes 16 and 16
    // stays 16.
    auto pad16 = [](uint64_t n) { return (n + 15) & ~uint64_t(15); };
    struct Case {
        const char * what;
        uint64_t ne1, nb1;
    } cases[] = {
        {"many rows", 7250000000000000ull, 12},
        {"a wide row stride", 2, 87000000000000000ull},
        {"rows past the address space", 1ull << 45, 12},
    };
    for (const Case & c : cases) {
        std::vector<uint8_t> b = good;
        // Extent 1 and stride 1 of the only node, which otherwise keeps its row of three floats.
        put<uint64_t>(b, node + 8 + 16, c.ne1);
        put<uint64_t>(b, node + 16 + 16, c.nb1);
        // The last row starts (ne1 - 1) strides in and takes 12 bytes. For the wide stride that is
        // 87000000000000012, padded to 87000000000000016. With the header in agreement, a size
        // mismatch cannot be the reason for the refusal, and the memory itself has to be.
        put<uint64_t>(b, 16, pad16(12 + (c.ne1 - 1) * c.nb1));
        const std::string bad = path("huge.ggml");
        write_file(bad, b);
        Imported im;
        import_quietly(bad, &im);
        EXPECT_EQ(im.graph, nullptr) << c.what;
        EXPECT_NE(im.messages.find("ggml_graph_import: "), std::string::npos) << c.what << ": " << im.messages;
        // The file's own bytes were read before the nodes proved too large, so the data context is
        // still handed out.
        EXPECT_NE(im.data, nullptr) << c.what;
    }
}

// The Graphviz writer replaces its file only once the drawing is complete.
TEST_F(GraphFile, FailedDrawingKeepsTheFileThatWasThere) {
    adt::Ctx ctx;
    Sample smp = sample_graph(ctx);
    const std::string file = path("g.dot"), fresh = path("fresh.dot");
    write_file(file, {'o', 'l', 'd'});
    auto child = [&] {
        signal(SIGXFSZ, SIG_IGN);
        // 256 bytes let each write begin but not finish. The hard limit is lowered too, so this is
        // done only in the child.
        rlimit lim = {256, 256};
        setrlimit(RLIMIT_FSIZE, &lim);
        // The first call targets an existing file, the next two a path where nothing exists. An
        // overwrite and a new file must both leave the directory as it was.
        ggml_graph_dump_dot(smp.g, nullptr, file.c_str());
        ggml_graph_dump_dot(smp.g, nullptr, fresh.c_str());
        ggml_graph_export(smp.g, fresh.c_str());
        // The status says only that the child survived all three failures. What they did is
        // checked through its error text and the directory.
        exit(3);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(3), "failed to write");
    EXPECT_EQ(read_file(file), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_FALSE(fs::exists(fresh));
    for (const auto & e : fs::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().filename().string(), "g.dot");
    }
}
