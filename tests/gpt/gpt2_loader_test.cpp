// The three GPT-2 loaders: what each era's file yields (memory sizes, heads, chat markers, the
// first era's retry), and every malformed file failing with its message and nothing left behind.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/gpt2_model_writer.h"
#include "fixtures/legacy_gpt_writer.h"
#include "ggml_v3-cuda.h"
#include "otherarch/gpt/gpt2.h"
#include "support/test_paths.h"

using namespace lectern_fixture;

namespace {

// Writes small GPT-2 model files to a temporary directory, loads them with the loader of the
// chosen era and checks the printed lines, the filled record and the error text. Each test sets up
// a gpt2_spec, has the fixture writer turn it into a file and passes the path to loaders::load,
// which runs one loader with both output streams captured and returns its result and text. The
// records stay in the loaders object, so tests inspect them after the call, and a second load on
// the same object starts from what the first left behind.
struct loaded {
    // Starts at a value no test expects, so an era the switch in load does not handle shows up as
    // a wrong result.
    int result = -1;
    std::string out, err;
};

// Loads path with the era's loader into the records of this struct.
struct loaders {
    gpt2_v1_model m1;
    gpt2_v2_model m2;
    gpt2_model m3;
    // Shared by all three eras, so a later load sees the entries of an earlier one, whichever
    // loader ran.
    gpt_vocab vocab;

    // Releases all three records although a test may fill only one, so gpt2_release also runs on
    // records that were never loaded or whose load failed.
    ~loaders() {
        gpt2_release(m1);
        gpt2_release(m2);
        gpt2_release(m3);
    }

    // Runs one loader with stdout and stderr captured. GoogleTest allows one capture per stream at
    // a time, so both must be ended before the return; an early exit from the switch would break
    // the next load. gpu_layers has no effect on the first era.
    loaded load(gpt2_era era, const std::string & path, int preset_ctx = 1024, int gpu_layers = 0) {
        loaded r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        switch (era) {
            case gpt2_era::v1:
                // The preset goes in before the call because the record is also the loader's
                // input; afterwards n_ctx holds what the loader stored.
                m1.hparams.n_ctx = preset_ctx;
                // This loader's result is kept as a number because it has a third outcome, 2 for a
                // retry; the two later loaders only report success or failure, mapped to 1 and 0.
                r.result = legacy_gpt2_model_load(path, m1, vocab, 200);
                break;
            case gpt2_era::v2:
                m2.hparams.n_ctx = preset_ctx;
                r.result = gpt2_v2_model_load(path, m2, vocab, 202, gpu_layers) ? 1 : 0;
                break;
            case gpt2_era::v3:
                m3.hparams.n_ctx = preset_ctx;
                r.result = gpt2_model_load(path, m3, vocab, 203, gpu_layers) ? 1 : 0;
                break;
        }
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        return r;
    }
    // Looks for leftovers of a failed load: the library context, the name-to-tensor map and one
    // tensor pointer, which would dangle if only the context were freed.
    bool holds_nothing(gpt2_era era) const {
        switch (era) {
            case gpt2_era::v1: return m1.ctx == nullptr && m1.tensors.empty() && m1.wte == nullptr;
            case gpt2_era::v2: return m2.ctx == nullptr && m2.tensors.empty() && m2.lm_head == nullptr;
            case gpt2_era::v3: return m3.ctx == nullptr && m3.tensors.empty() && m3.lm_head == nullptr;
        }
        // Reached only for a value outside the enumeration; false makes the calling check fail
        // instead of passing unnoticed.
        return false;
    }
};

const char * era_name(gpt2_era e) { return e == gpt2_era::v1 ? "v1" : e == gpt2_era::v2 ? "v2" : "v3"; }

// Widens n half-precision values to float so they can be compared with the fixture's weights. The
// caller must know that data holds at least n of them, since no type or length is checked, and the
// conversion intrinsic needs a CPU with F16C.
std::vector<float> f16_values(const void * data, size_t n) {
    std::vector<float> v(n);
    const auto * h = static_cast<const uint16_t *>(data);
    for (size_t i = 0; i < n; i++) v[i] = _cvtsh_ss(h[i]);
    return v;
}

}  // namespace

// Preset 2048 over a file context of 1024: the first and third eras size the memory for 2048
// positions per layer, the second for 1.5 x 1024; the position table keeps 1024 rows and the
// record keeps the file's context.
TEST(Gpt2Loader, EachEraLoadsWithItsMemorySizeAndLines) {
    const std::string dir = lectern_test::temp_dir();
    struct row {
        gpt2_era era;
        int64_t memory_elements;
        const char * ctx_line;
        const char * mem_line;
    };
    // Width and layer count that the default spec must match. They give 32 x 2 x 2048 = 131072
    // memory elements for the first and third eras and 32 x 2 x 1024 x 3 / 2 = 98304 for the
    // second. The printed n_mem is layers times positions, 2 x 2048 = 4096 or 2 x 1024 = 2048, so
    // the second era's line leaves out the factor 1.5.
    const int64_t E = 32, L = 2;
    const row rows[] = {
        {gpt2_era::v1, E * L * 2048, "legacy_gpt2_model_load: n_ctx   = 1024\n", "n_mem = 4096\n"},
        {gpt2_era::v2, E * L * 1024 * 3 / 2, "gpt2_v2_model_load: n_ctx   = 1024\n", "n_mem = 2048\n"},
        {gpt2_era::v3, E * L * 2048, "gpt2_model_load: n_ctx   = 1024 (2048)\n", "n_mem = 4096\n"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(era_name(r.era));
        gpt2_spec spec;
        spec.era = r.era;
        spec.n_ctx = 1024;
        const gpt2_fixture fx = write_gpt2_model(spec, dir);
        loaders l;
        const loaded got = l.load(r.era, fx.path, 2048);
        // Stops the test on a failed load, because the checks below dereference tensor pointers.
        ASSERT_EQ(got.result, 1) << got.err;
        EXPECT_NE(got.out.find(r.ctx_line), std::string::npos) << got.out;
        EXPECT_NE(got.out.find(r.mem_line), std::string::npos) << got.out;
        EXPECT_NE(got.out.find("model size  = "), std::string::npos) << got.out;
        EXPECT_EQ(got.out.find(" done"), std::string::npos) << "no progress line";
        // Checks both directions: the line must appear for the second era and must be absent for
        // the other two.
        EXPECT_EQ(got.out.find("ggml tensor size = 224 bytes") != std::string::npos, r.era == gpt2_era::v2);
        const gpt2_hparams & hp = r.era == gpt2_era::v1 ? l.m1.hparams : r.era == gpt2_era::v2 ? l.m2.hparams : l.m3.hparams;
        EXPECT_EQ(hp.n_ctx, 1024);
        if (r.era == gpt2_era::v1) {
            EXPECT_EQ(ggml_v1_nelements(l.m1.memory_k), r.memory_elements);
            EXPECT_EQ(l.m1.wpe->ne[1], 1024);
            // The first era has the tripled extent, 3 x 32 = 96, in ne[0], while the third era's
            // check below finds it in ne[1]: the weight matrices are transposed between them.
            EXPECT_EQ(l.m1.layers[0].attn_c_attn_w->ne[0], 3 * E);
            EXPECT_EQ(l.m1.layers[0].mlp_c_fc_w->ne[0], 4 * E);
            // 4 + 12 x 2 = 28 named tensors; the second era's map has one more, 29.
            EXPECT_EQ(l.m1.tensors.size(), size_t(4 + 12 * L));
        } else if (r.era == gpt2_era::v2) {
            EXPECT_EQ(ggml_v2_nelements(l.m2.memory_v), r.memory_elements);
            EXPECT_EQ(l.m2.wpe->ne[1], 1024);
            EXPECT_EQ(l.m2.tensors.size(), size_t(5 + 12 * L));
        } else {
            EXPECT_EQ(ggml_v3_nelements(l.m3.memory_k), r.memory_elements);
            EXPECT_EQ(l.m3.wpe->ne[1], 1024);
            EXPECT_EQ(l.m3.layers[1].attn_c_attn_w->ne[1], 3 * E);
        }
        EXPECT_EQ(l.vocab.id_to_token.size(), size_t(spec.n_vocab));
    }
}

// The later files may carry their own head; without one the head is the embedding table.
TEST(Gpt2Loader, HeadIsTheStoredOneOrTheEmbeddingTable) {
    const std::string dir = lectern_test::temp_dir();
    for (gpt2_era era : {gpt2_era::v2, gpt2_era::v3}) {
        // A head stored on either side of the embedding table must win, so the result may not
        // depend on the order of the tensor records.
        for (gpt2_head head : {gpt2_head::none, gpt2_head::before_wte, gpt2_head::after_wte}) {
            SCOPED_TRACE(std::string(era_name(era)) + " head " + std::to_string(int(head)));
            gpt2_spec spec;
            spec.era = era;
            spec.head = head;
            const gpt2_fixture fx = write_gpt2_model(spec, dir, "head.bin");
            loaders l;
            ASSERT_EQ(l.load(era, fx.path).result, 1);
            const void * data = era == gpt2_era::v2 ? l.m2.lm_head->data : l.m3.lm_head->data;
            // Reads the head as half precision, so the spec's default weight type has to stay that
            // type for this comparison to mean anything.
            const std::vector<float> got = f16_values(data, fx.weights.lm_head.size());
            EXPECT_EQ(got, fx.weights.lm_head);
            // Guards against a loader that ignores the stored head: the two tables may be equal
            // only when the file has none, which needs the fixture to write a head that differs
            // from the embedding.
            EXPECT_EQ(got == fx.weights.wte, head == gpt2_head::none);
        }
    }
}

// The third era registers the chat markers its vocabulary has, in the fixed order, once per load.
TEST(Gpt2Loader, ChatMarkersInOrderAndNotDuplicatedOnReload) {
    const std::string dir = lectern_test::temp_dir();
    gpt2_spec spec;
    spec.vocab.assign(size_t(spec.n_vocab), "");
    for (int i = 0; i < spec.n_vocab; i++) spec.vocab[size_t(i)] = legacy_fixture_token(uint32_t(i));
    // The ids run against the expected order, <|end|> at 40 before <|user|> at 41, so a loader
    // that collected markers by id would fail.
    spec.vocab[40] = "<|end|>";
    spec.vocab[41] = "<|user|>";
    const gpt2_fixture fx = write_gpt2_model(spec, dir);
    loaders l;
    // The second pass loads into the same record and vocabulary, so markers appended without
    // clearing the list would appear twice.
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_EQ(l.load(gpt2_era::v3, fx.path).result, 1);
        EXPECT_EQ(l.vocab.special_tokens, (std::vector<std::string>{"<|user|>", "<|end|>"}));
    }
    // The second era registers none.
    spec.era = gpt2_era::v2;
    // The file still contains both marker tokens and the vocabulary still lists them from the
    // passes above, so an empty list shows that this load cleared it.
    ASSERT_EQ(l.load(gpt2_era::v2, write_gpt2_model(spec, dir).path).result, 1);
    EXPECT_TRUE(l.vocab.special_tokens.empty());
}

// The header field combines both numbers as version x 1000 + type: 1 x 1000 + 2 = 1002. The loader
// prints the combined value, but the record keeps only the remainder, 1002 % 1000 = 2.
TEST(Gpt2Loader, FtypeSplitsIntoQuantizationVersionAndType) {
    const std::string dir = lectern_test::temp_dir();
    for (gpt2_era era : {gpt2_era::v2, gpt2_era::v3}) {
        SCOPED_TRACE(era_name(era));
        gpt2_spec spec;
        spec.era = era;
        spec.weight_type = 2;  // q4_0
        spec.qntvr = 1;
        loaders l;
        const loaded got = l.load(era, write_gpt2_model(spec, dir).path);
        ASSERT_EQ(got.result, 1) << got.err;
        EXPECT_NE(got.out.find("ftype   = 1002\n"), std::string::npos);
        EXPECT_NE(got.out.find("qntvr   = 1\n"), std::string::npos);
        EXPECT_EQ(era == gpt2_era::v2 ? l.m2.hparams.ftype : l.m3.hparams.ftype, 2);
        EXPECT_EQ(era == gpt2_era::v2 ? int(l.m2.wte->type) : int(l.m3.wte->type), 2);
    }
}

// Without a usable device the layers asked for stay on the CPU, with a warning.
TEST(Gpt2Loader, GpuLayersWithoutADeviceStayOnTheCpu) {
    // With a working device the layers would be offloaded and the expected warning would not come,
    // so the test is skipped there.
    if (ggml_v3_cpu_has_gpublas() && ggml_v3_cublas_loaded()) GTEST_SKIP() << "a device is present";
    gpt2_spec spec;
    loaders l;
    const loaded got = l.load(gpt2_era::v3, write_gpt2_model(spec, lectern_test::temp_dir()).path, 1024, 5);
    ASSERT_EQ(got.result, 1) << got.err;
    EXPECT_NE(got.err.find("warning"), std::string::npos) << got.err;
    EXPECT_EQ(l.m3.layers[0].attn_c_attn_w->backend, GGML_V3_BACKEND_CPU);
}

// Runs each fault against the eras listed in its row and checks the result, the message and that
// the record is empty, including after a retry, where the caller is to load the same file again
// with another loader.
TEST(Gpt2Loader, FaultsFailWithTheirMessageAndLeaveNothingAllocated) {
    const std::string dir = lectern_test::temp_dir();
    struct row {
        gpt2_fault fault;
        std::vector<gpt2_era> eras;
        int result;
        const char * message;  // on stderr, or stdout for the retry
    };
    const std::vector<gpt2_era> all = {gpt2_era::v1, gpt2_era::v2, gpt2_era::v3};
    const std::vector<gpt2_era> later = {gpt2_era::v2, gpt2_era::v3};
    // Sizes in the first-era rows follow from the width of 32: 32 elements take 128 bytes at four
    // each and 64 at two, and a 32 x 32 matrix takes 2048 or 4096. In the wpe row "got" is the
    // record's own tensor, width 32 by 16 positions, and "expected" is the file's swapped shape.
    const row rows[] = {
        {gpt2_fault::n_dims_0, all, 0, "tensor record with 0 dimensions"},
        {gpt2_fault::n_dims_3, all, 0, "tensor record with 3 dimensions"},
        {gpt2_fault::huge_name, all, 0, "bad name length"},
        {gpt2_fault::unknown_ttype, later, 0, "tensor 'model/ln_f/g' has unknown type 99"},
        // The first era knows only four or two bytes per element.
        {gpt2_fault::unknown_ttype, {gpt2_era::v1}, 0,
         "tensor 'model/ln_f/g' has wrong size in model file: got 128, expected 64"},
        {gpt2_fault::truncated_last, all, 0, "tensor 'model/h1/mlp/c_proj/b' is truncated"},
        {gpt2_fault::missing_tensor, all, 0, "tensor 'model/h1/mlp/c_proj/b' is missing"},
        {gpt2_fault::unknown_name, all, 0, "unknown tensor 'model/h0/attn/bogus' in model file"},
        {gpt2_fault::wrong_shape, all, 0,
         "tensor 'model/wpe' has wrong shape in model file: got [32, 16], expected [16, 32]"},
        {gpt2_fault::n_head_0, all, 0, "bad hyper-parameters: no attention heads"},
        {gpt2_fault::width_not_multiple, all, 0, "bad hyper-parameters: width not a multiple of the heads"},
        {gpt2_fault::no_layers, all, 0, "bad hyper-parameters: no layers"},
        {gpt2_fault::later_orientation, {gpt2_era::v1}, 2,
         "\nFound a transposed tensor. This could be an older or newer model. Retrying load..."},
        {gpt2_fault::f32_matrix, {gpt2_era::v1}, 0,
         "tensor 'model/h0/attn/c_proj/w' has wrong size in model file: got 2048, expected 4096"},
    };
    for (const row & r : rows) {
        for (gpt2_era era : r.eras) {
            SCOPED_TRACE(std::string(era_name(era)) + " fault " + std::to_string(int(r.fault)));
            gpt2_spec spec;
            spec.era = era;
            spec.n_ctx = 16;  // a non-square position table, so swapped extents show
            spec.fault = r.fault;
            // A fresh object for each case, so nothing from an earlier fault can satisfy or spoil
            // the emptiness check.
            loaders l;
            const loaded got = l.load(era, write_gpt2_model(spec, dir, "fault.bin").path);
            EXPECT_EQ(got.result, r.result);
            // The retry notice goes to stdout; the failures with result 0 report on stderr.
            const std::string & text = r.result == 2 ? got.out : got.err;
            EXPECT_NE(text.find(r.message), std::string::npos) << text;
            EXPECT_TRUE(l.holds_nothing(era));
        }
    }
}

TEST(Gpt2Loader, MissingFileAndBadMagicFail) {
    loaders l;
    const std::string dir = lectern_test::temp_dir();
    for (gpt2_era era : {gpt2_era::v1, gpt2_era::v2, gpt2_era::v3}) {
        SCOPED_TRACE(era_name(era));
        const loaded none = l.load(era, dir + "/absent.bin");
        EXPECT_EQ(none.result, 0);
        EXPECT_NE(none.err.find("failed to open '" + dir + "/absent.bin'"), std::string::npos) << none.err;
        {
            // The file holds nothing but the four magic bytes, so the loader has to reject it
            // before reading further. The inner scope ends with fclose, which flushes the bytes
            // before the loader opens the file.
            FILE * f = fopen((dir + "/bad.bin").c_str(), "wb");
            const uint32_t magic = 0x67676d66;
            fwrite(&magic, 4, 1, f);
            fclose(f);
        }
        const loaded bad = l.load(era, dir + "/bad.bin");
        EXPECT_EQ(bad.result, 0);
        EXPECT_NE(bad.err.find("(bad magic)"), std::string::npos) << bad.err;
        EXPECT_TRUE(l.holds_nothing(era));
    }
}
