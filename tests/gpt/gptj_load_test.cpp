// The GPT-J loaders of the three library generations on files written for each era: which loader
// takes which layout, the header's type field, the context length rule, GPU placement and the
// failure table.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "fixtures/gptj_model_writer.h"
#include "otherarch/ggml_v1/quants.h"
#include "otherarch/gpt/gptj.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::gptj_fault;
using lectern_fixture::gptj_fixture;
using lectern_fixture::gptj_spec;
using lectern_fixture::write_gptj_model;

enum class loader { v1_100, v1_101, v2, v3 };

struct LoadRun {
    legacy_load_result result;
    std::string out, err;
    bool ctx_left;  // the record still holds a context
};

gptj_v1_model m1;
gptj_v2_model m2;
gptj_model m3;

template <class M, class F>
void drop(M & m, F free_ctx) {
    if (m.ctx) free_ctx(m.ctx);
    m.ctx = nullptr;
}

void drop_all() {
    drop(m1, ggml_v1_free);
    drop(m2, ggml_v2_free);
    drop(m3, ggml_v3_free);
}

LoadRun run(loader l, const std::string & path, int gpu_layers = 0, int preset_ctx = 16) {
    drop_all();
    gpt_vocab vocab;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LoadRun r{};
    switch (l) {
        case loader::v1_100: r.result = legacy_gptj_model_load(path, m1, vocab, LEGACY_GPTJ_FORMAT_TRANSPOSED); break;
        case loader::v1_101: r.result = legacy_gptj_model_load(path, m1, vocab, LEGACY_GPTJ_FORMAT_V1); break;
        case loader::v2: r.result = gptj_v2_model_load(path, m2, vocab, gpu_layers); break;
        case loader::v3:
            m3.hparams.n_ctx = preset_ctx;
            r.result = gptj_model_load(path, m3, vocab, gpu_layers);
            break;
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    r.ctx_left = (l == loader::v1_100 || l == loader::v1_101) ? m1.ctx != nullptr
                 : l == loader::v2                          ? m2.ctx != nullptr
                                                            : m3.ctx != nullptr;
    return r;
}

gptj_fixture write(gptj_spec s) { return write_gptj_model(s, lectern_test::temp_dir()); }

const char * const kRetry = "\nFound a transposed tensor. This could be an older or newer model. Retrying load...";

}  // namespace

// One weight set written for every era: each loader takes the layouts it reads and asks for a
// retry (after freeing its context) on a transposed fc_in.
TEST(GptjLoad, EachLoaderTakesItsLayoutAndRetriesOnATransposedFcIn) {
    struct Case {
        int era;
        int32_t ftype;
        legacy_load_result v1_100, v1_101, v2, v3;
    } cases[] = {
        {100, 0, LEGACY_LOAD_OK, LEGACY_LOAD_RETRY, LEGACY_LOAD_RETRY, LEGACY_LOAD_RETRY},
        {101, 0, LEGACY_LOAD_RETRY, LEGACY_LOAD_OK, LEGACY_LOAD_OK, LEGACY_LOAD_OK},
        {102, 7, LEGACY_LOAD_RETRY, LEGACY_LOAD_FAIL, LEGACY_LOAD_OK, LEGACY_LOAD_FAIL},
        {103, 1001, LEGACY_LOAD_RETRY, LEGACY_LOAD_FAIL, LEGACY_LOAD_OK, LEGACY_LOAD_OK},
        {104, 2000, LEGACY_LOAD_RETRY, LEGACY_LOAD_FAIL, LEGACY_LOAD_OK, LEGACY_LOAD_OK},
    };
    for (const Case & c : cases) {
        gptj_spec s;
        s.era = c.era;
        s.ftype = c.ftype;
        const gptj_fixture fx = write(s);
        const std::pair<loader, legacy_load_result> expect[] = {
            {loader::v1_100, c.v1_100}, {loader::v1_101, c.v1_101}, {loader::v2, c.v2}, {loader::v3, c.v3}};
        for (const auto & [l, want] : expect) {
            // The first era's loader rejects the later eras' type field before their tensors.
            if (l == loader::v1_100 && c.era > 101) continue;
            const LoadRun r = run(l, fx.path);
            EXPECT_EQ(r.result, want) << c.era << " loader " << int(l) << r.err;
            EXPECT_EQ(r.ctx_left, want == LEGACY_LOAD_OK) << c.era << " loader " << int(l);
            EXPECT_EQ(r.out.find(kRetry) != std::string::npos, want == LEGACY_LOAD_RETRY) << c.era << int(l);
        }
    }
    drop_all();
}

// The first era's f16 field: 0 to 3 pick F32, F16, Q4_0 and Q4_1 weights (norms and biases stay
// F32); anything else fails naming the value.
TEST(GptjLoad, FirstEraTypeFieldPicksTheWeightType) {
    const ggml_v1_type want[] = {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1};
    for (int32_t f = 0; f < 4; f++) {
        gptj_spec s;
        s.ftype = f;
        const LoadRun r = run(loader::v1_101, write(s).path);
        ASSERT_EQ(r.result, LEGACY_LOAD_OK) << f << r.err;
        EXPECT_NE(r.out.find("legacy_gptj_model_load: f16     = " + std::to_string(f) + "\n"), std::string::npos);
        EXPECT_EQ(m1.wte_weight->type, want[f]);
        EXPECT_EQ(m1.layers[1].fc_out_weight->type, want[f]);
        EXPECT_EQ(m1.layers[0].fc_in_bias->type, GGML_V1_TYPE_F32);
        EXPECT_EQ(m1.memory_k->type, GGML_V1_TYPE_F16);
    }
    for (int32_t f : {4, -1}) {
        gptj_spec s;
        s.ftype = f;
        const LoadRun r = run(loader::v1_101, write(s).path);
        EXPECT_EQ(r.result, LEGACY_LOAD_FAIL);
        EXPECT_NE(r.err.find("(bad f16 value " + std::to_string(f) + ")"), std::string::npos) << r.err;
        EXPECT_FALSE(r.ctx_left);
    }
}

// The first era's 4-bit rows as the writer lays them out are the library's own: the loaded bytes
// decode with the library's row functions to the values the writer meant.
TEST(GptjLoad, FirstEraFourBitRowsMatchTheLibrarysDecoding) {
    for (int32_t f : {2, 3}) {
        gptj_spec s;
        s.ftype = f;
        const gptj_fixture fx = write(s);
        ASSERT_EQ(run(loader::v1_101, fx.path).result, LEGACY_LOAD_OK);
        const ggml_v1_tensor * w = m1.layers[0].q_proj_weight;
        const int E = s.n_embd;
        std::vector<float> row(static_cast<size_t>(E));
        for (int r = 0; r < E; r++) {
            const char * src = static_cast<const char *>(w->data) + size_t(r) * w->nb[1];
            if (f == 2) lectern::v1::dequantize_row_q4_0(src, row.data(), E);
            else lectern::v1::dequantize_row_q4_1(src, row.data(), E);
            for (int c = 0; c < E; c++) ASSERT_EQ(row[static_cast<size_t>(c)], fx.layers[0].q[size_t(r * E + c)]) << f << r << c;
        }
    }
    // The known row of the values 0 .. 31: scale 31/7, value 0 coded 8 and value 31 coded 15.
    float x[32], back[32];
    for (int i = 0; i < 32; i++) x[i] = float(i);
    const std::vector<uint8_t> row = lectern_fixture::gptj_v1_q4_row(false, x, 32, back);
    ASSERT_EQ(row.size(), 20u);
    float d;
    std::memcpy(&d, row.data(), 4);
    EXPECT_FLOAT_EQ(d, 31.0f / 7.0f);
    EXPECT_EQ(row[4] & 0x0F, 8);
    EXPECT_EQ(row[19] >> 4, 15);
    drop_all();
}

// The later eras split the type field into qntvr and a code, keep the code, and reject codes
// without a weight type.
TEST(GptjLoad, LaterErasSplitTheTypeField) {
    for (loader l : {loader::v2, loader::v3}) {
        gptj_spec s;
        s.era = l == loader::v2 ? 103 : 104;
        s.ftype = 2008;
        const LoadRun r = run(l, write(s).path);
        ASSERT_EQ(r.result, LEGACY_LOAD_OK) << r.err;
        const char * name = l == loader::v2 ? "gptj_v2_model_load" : "gptj_model_load";
        EXPECT_NE(r.out.find(std::string(name) + ": ftype   = 2008\n" + name + ": qntvr   = 2\n"), std::string::npos);
        if (l == loader::v2) {
            EXPECT_EQ(m2.hparams.ftype, 8);
            EXPECT_EQ(m2.wte_weight->type, GGML_V2_TYPE_Q5_0);
        } else {
            EXPECT_EQ(m3.hparams.ftype, 8);
            EXPECT_EQ(m3.layers[0].fc_in_weight->type, GGML_V3_TYPE_Q5_0);
        }
    }
    struct Bad {
        loader l;
        int32_t ftype;
    } bad[] = {{loader::v2, 4}, {loader::v2, 10}, {loader::v3, 5}, {loader::v3, 1017}, {loader::v3, -3}};
    for (const Bad & b : bad) {
        gptj_spec s;
        s.era = b.l == loader::v2 ? 103 : 104;
        s.ftype = b.ftype;
        const LoadRun r = run(b.l, write(s).path);
        EXPECT_EQ(r.result, LEGACY_LOAD_FAIL) << b.ftype;
        EXPECT_NE(r.err.find("(bad ftype value " + std::to_string(b.ftype % 1000) + ")"), std::string::npos) << r.err;
    }
    drop_all();
}

// The third era keeps the caller's context length unless the file's is larger, and sizes the
// memory by the result; the earlier eras take the file's.
TEST(GptjLoad, ThirdEraContextIsTheLargerOfFileAndPreset) {
    gptj_spec s;
    s.era = 104;
    s.n_ctx = 32;
    const gptj_fixture fx = write(s);
    struct Case {
        int preset, want;
    } cases[] = {{64, 64}, {16, 32}, {32, 32}};
    for (const Case & c : cases) {
        const LoadRun r = run(loader::v3, fx.path, 0, c.preset);
        ASSERT_EQ(r.result, LEGACY_LOAD_OK);
        EXPECT_NE(r.out.find("gptj_model_load: n_ctx   = 32 (" + std::to_string(c.preset) + ")\n"), std::string::npos);
        EXPECT_EQ(m3.hparams.n_ctx, c.want);
        EXPECT_EQ(ggml_v3_nelements(m3.memory_k), int64_t(c.want) * s.n_layer * s.n_embd);
    }
    m2.hparams.n_ctx = 64;
    ASSERT_EQ(run(loader::v2, fx.path).result, LEGACY_LOAD_OK);
    EXPECT_EQ(m2.hparams.n_ctx, 32);
    drop_all();
}

namespace {
std::vector<const ggml_v3_tensor *> uploaded;
bool fake_loaded() { return true; }
void fake_upload(void *, ggml_v3_tensor * t) { uploaded.push_back(t); }
}  // namespace

// Placement of the first layers' six matrices, observed through a stand-in device; without loaded
// CUDA code nothing is placed and the load goes on.
TEST(GptjLoad, ThirdEraPlacesTheFirstLayersMatricesOnTheGpu) {
    gptj_spec s;
    s.era = 104;
    s.n_layer = 3;
    const gptj_fixture fx = write(s);

    LoadRun r = run(loader::v3, fx.path, 0);
    ASSERT_EQ(r.result, LEGACY_LOAD_OK);
    EXPECT_EQ(r.err.find("[CUDA]"), std::string::npos);

    const legacy_v3_gpu_calls real = legacy_v3_gpu;
    if (!real.loaded()) {
        r = run(loader::v3, fx.path, 2);
        ASSERT_EQ(r.result, LEGACY_LOAD_OK);
        EXPECT_EQ(r.err.find("[CUDA]"), std::string::npos);
        EXPECT_NE(r.err.find("warning: no usable GPU"), std::string::npos) << r.err;
        EXPECT_EQ(m3.layers[0].q_proj_weight->backend, GGML_V3_BACKEND_CPU);
    }

    legacy_v3_gpu = {fake_loaded, fake_upload};
    for (int asked : {2, 40}) {
        uploaded.clear();
        r = run(loader::v3, fx.path, asked);
        ASSERT_EQ(r.result, LEGACY_LOAD_OK);
        const int placed = std::min(asked, s.n_layer);
        EXPECT_NE(r.err.find("gptj_model_load: [CUDA] offloading " + std::to_string(placed) + " layers to GPU\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(uploaded.size(), size_t(6 * placed));
        for (int il = 0; il < s.n_layer; il++) {
            const auto & l = m3.layers[size_t(il)];
            const int want = il < placed ? GGML_V3_BACKEND_GPU : GGML_V3_BACKEND_CPU;
            for (ggml_v3_tensor * t : {l.q_proj_weight, l.k_proj_weight, l.v_proj_weight, l.out_proj_weight,
                                       l.fc_in_weight, l.fc_out_weight}) {
                EXPECT_EQ(t->backend, want) << il;
            }
            EXPECT_EQ(l.fc_in_bias->backend, GGML_V3_BACKEND_CPU);
        }
        EXPECT_EQ(m3.wte_weight->backend, GGML_V3_BACKEND_CPU);
    }
    legacy_v3_gpu = real;
    drop_all();
}

// Every fault fails the load (0) with its message and leaves no context behind, on each
// generation's loader.
TEST(GptjLoad, FaultsFailWithTheirMessageAndLeaveNothingAllocated) {
    struct Case {
        gptj_fault fault;
        const char * message;  // part of stderr
    } cases[] = {
        {gptj_fault::n_dims_0, "tensor record with 0 dimensions"},
        {gptj_fault::n_dims_3, "tensor record with 3 dimensions"},
        {gptj_fault::huge_name, "bad name length"},
        {gptj_fault::truncated_last, "is truncated in model file"},
        {gptj_fault::missing_tensor, "tensor 'transformer.h.1.mlp.fc_out.bias' is missing from model file"},
        {gptj_fault::unknown_name, "unknown tensor 'transformer.h.0.attn.bias' in model file"},
        {gptj_fault::wrong_shape,
         "tensor 'transformer.ln_f.weight' has wrong shape in model file: got [64, 1], expected [32, 2]"},
        {gptj_fault::swapped_fc_out,
         "tensor 'transformer.h.0.mlp.fc_out.weight' has wrong shape in model file: got [256, 64], expected [64, 256]"},
        {gptj_fault::bad_vocab_count, "(bad vocab size 97 != 96)"},
        {gptj_fault::n_head_0, "bad hyper-parameters"},
        {gptj_fault::width_not_multiple, "bad hyper-parameters"},
        {gptj_fault::no_layers, "bad hyper-parameters"},
    };
    for (loader l : {loader::v1_101, loader::v2, loader::v3}) {
        for (const Case & c : cases) {
            gptj_spec s;
            s.era = l == loader::v1_101 ? 101 : l == loader::v2 ? 103 : 104;
            s.fault = c.fault;
            const LoadRun r = run(l, write(s).path);
            EXPECT_EQ(r.result, LEGACY_LOAD_FAIL) << int(c.fault) << " loader " << int(l);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << int(c.fault) << " loader " << int(l) << ": " << r.err;
            EXPECT_FALSE(r.ctx_left) << int(c.fault);
        }
        gptj_spec s;
        s.era = l == loader::v1_101 ? 101 : 104;
        s.fault = gptj_fault::unknown_ttype;
        const LoadRun r = run(l, write(s).path);
        EXPECT_EQ(r.result, LEGACY_LOAD_FAIL);
        EXPECT_NE(r.err.find(l == loader::v1_101 ? "unknown ftype 99 in model file" : "unknown type 99"),
                  std::string::npos)
            << r.err;
    }
    // An odd rotary width would stop the later libraries' rotation; the first turns a last odd
    // element with its neighbour.
    for (loader l : {loader::v1_101, loader::v2, loader::v3}) {
        gptj_spec s;
        s.era = l == loader::v1_101 ? 101 : l == loader::v2 ? 103 : 104;
        s.n_rot = 7;
        const LoadRun r = run(l, write(s).path);
        EXPECT_EQ(r.result, l == loader::v1_101 ? LEGACY_LOAD_OK : LEGACY_LOAD_FAIL) << int(l);
        if (l != loader::v1_101) EXPECT_NE(r.err.find("odd rotary width"), std::string::npos) << r.err;
    }
    // A record type of another size than the tensor's (Q4_1 over f16 weights): the byte-size check.
    for (loader l : {loader::v1_101, loader::v2, loader::v3}) {
        gptj_spec s;
        s.era = l == loader::v1_101 ? 101 : l == loader::v2 ? 103 : 104;
        s.ftype = l == loader::v1_101 ? 1 : 1001;
        s.fault = gptj_fault::q4_1_record;
        const LoadRun r = run(l, write(s).path);
        EXPECT_EQ(r.result, LEGACY_LOAD_FAIL);
        EXPECT_NE(r.err.find("tensor 'transformer.wte.weight' has wrong size in model file: got 12288, expected"),
                  std::string::npos)
            << r.err;
    }
    // Swapped fc_in extents are a layout question, not a fault: a retry.
    gptj_spec s;
    s.fault = gptj_fault::swapped_fc_in;
    EXPECT_EQ(run(loader::v1_101, write(s).path).result, LEGACY_LOAD_RETRY);
    EXPECT_EQ(run(loader::v1_100, write(s).path).result, LEGACY_LOAD_OK);
    const LoadRun missing = run(loader::v2, lectern_test::temp_dir() + "/no_such_gptj.bin");
    EXPECT_EQ(missing.result, LEGACY_LOAD_FAIL);
    EXPECT_NE(missing.err.find("gptj_v2_model_load: failed to open"), std::string::npos);
    drop_all();
}
