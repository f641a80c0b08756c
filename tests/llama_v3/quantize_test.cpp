// The legacy llama model quantizer: each target's per-tensor types, logits of the rewritten file
// close to the f32 model's, results independent of the thread count, and the refusals.
#include "fixtures/ggjt_model_writer.h"
#include "support/test_paths.h"
#include "v3_test_support.h"

#include "otherarch/llama_v3/llama_v3-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace lectern_fixture;

namespace {

// k-quant rows hold 256 values and the head is a multiple of 256 both ways, so every rule applies.
ggjt_spec wide_spec(uint32_t weight_type = FT_F32) {
    ggjt_spec s;
    s.model.n_embd = s.n_mult = 256;
    s.model.n_vocab = 512;
    s.model.seed = 3;
    s.model.weight_type = weight_type;
    return s;
}

llama_v3_context_params ctx_params() {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 64;
    p.seed = 1;
    p.rms_norm_eps = 1e-5f;
    p.logits_all = true;
    return p;
}

std::map<std::string, ggml_v3_type> types_of(const std::string & path) {
    std::map<std::string, ggml_v3_type> out;
    llama_v3_model * m = llama_v3_load_model_from_file(path.c_str(), ctx_params());
    EXPECT_NE(m, nullptr) << path;
    if (!m) return out;
    for (auto & kv : m->tensors_by_name) out[kv.first] = kv.second->type;
    llama_v3_free_model(m);
    return out;
}

std::vector<float> logits_of(const std::string & path) {
    llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), ctx_params());
    EXPECT_NE(ctx, nullptr) << path;
    if (!ctx) return {};
    const std::vector<llama_v3_token> toks = {1, 5, 9, 40, 77, 3};
    EXPECT_EQ(llama_v3_eval(ctx, toks.data(), int(toks.size()), 0, 2), 0);
    const float * l = llama_v3_get_logits(ctx);
    std::vector<float> out(l, l + toks.size() * size_t(llama_v3_n_vocab(ctx)));
    llama_v3_free(ctx);
    return out;
}

int quantize(const std::string & in, const std::string & out, int ftype, int nthread = 2, bool requantize = false,
             bool output = true) {
    llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
    p.ftype = llama_v3_ftype(ftype);
    p.nthread = nthread;
    p.allow_requantize = requantize;
    p.quantize_output_tensor = output;
    return llama_v3_model_quantize(in.c_str(), out.c_str(), &p);
}

// The type a tensor must have after quantizing a two-layer model to the target.
struct target_case {
    int ftype;
    ggml_v3_type base;
    ggml_v3_type wv0, wv1, wo;  // w2 follows the wv rule
    double tolerance;           // of the logits' RMS error, relative to the f32 logits' RMS
    bool hist;                  // whether bucket counts are logged
};

TEST(V3Quantize, TargetsGiveTheirTypesAndLogitsNearF32) {
    const std::string dir = lectern_test::temp_dir();
    const std::string f32 = write_ggjt_model(wide_spec(), dir);
    const std::vector<float> ref = logits_of(f32);
    ASSERT_FALSE(ref.empty());
    // The weights' own RMS error is about 0.4% for Q8_0, 6% for Q4_0 and Q4_K and 23% for Q2_K
    // (uniform values); this random two-layer model magnifies it 4 to 8 times in its logits
    // (measured: 0.03, 0.24, 0.38 and 0.86). The bounds leave a margin of about a half, and the
    // errors must order as the formats' precision does.
    const target_case cases[] = {
        {2, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_0, 0.35, true},
        {7, GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q8_0, 0.05, true},
        {10, GGML_V3_TYPE_Q2_K, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_Q4_K, 1.20, false},
        {15, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_Q6_K, GGML_V3_TYPE_Q4_K, 0.50, false},
    };
    std::map<int, double> rel_err;
    for (const target_case & c : cases) {
        SCOPED_TRACE(c.ftype);
        const std::string out = dir + "/q" + std::to_string(c.ftype) + ".bin";
        {
            log_capture log;
            ASSERT_EQ(quantize(f32, out, c.ftype), 0) << g_log;
            EXPECT_NE(g_log.find("rivur.edi: saving model to " + out), std::string::npos);
            EXPECT_NE(g_log.find("llama_v3_model_quantize_internal: quant size  ="), std::string::npos);
            EXPECT_EQ(g_log.find("llama_v3_model_quantize_internal: hist: ") != std::string::npos, c.hist) << g_log;
        }
        const std::vector<uint8_t> bytes = read_file(out);
        ASSERT_GE(bytes.size(), 36u);
        uint32_t head[9];
        memcpy(head, bytes.data(), sizeof(head));
        EXPECT_EQ(head[0], 0x67676a74u);
        EXPECT_EQ(head[1], 3u);
        EXPECT_EQ(head[8], uint32_t(c.ftype));  // the target, whatever types the tensors got

        for (const auto & kv : types_of(out)) {
            const std::string & n = kv.first;
            ggml_v3_type want = c.base;
            if (n.find("norm") != std::string::npos) want = GGML_V3_TYPE_F32;
            else if (n == "output.weight") want = GGML_V3_TYPE_Q6_K;
            else if (n.find("attention.wv") != std::string::npos || n.find("feed_forward.w2") != std::string::npos)
                want = n.find("layers.0.") == 0 ? c.wv0 : c.wv1;
            else if (n.find("attention.wo") != std::string::npos) want = c.wo;
            EXPECT_EQ(kv.second, want) << n;
        }

        const std::vector<float> got = logits_of(out);
        ASSERT_EQ(got.size(), ref.size());
        double err = 0, norm = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            err += (double(got[i]) - ref[i]) * (double(got[i]) - ref[i]);
            norm += double(ref[i]) * ref[i];
        }
        const double rel = std::sqrt(err / norm);
        EXPECT_LT(rel, c.tolerance);
        EXPECT_GT(rel, 0.0);
        rel_err[c.ftype] = rel;
    }
    EXPECT_LT(rel_err[7], rel_err[2]);
    EXPECT_LT(rel_err[7], rel_err[15]);
    EXPECT_LT(rel_err[15], rel_err[10]);
    EXPECT_LT(rel_err[2], rel_err[10]);
}

// The quantized head only comes with a quantized target; an unquantized target keeps its type,
// and so does the head when its quantization is turned off.
TEST(V3Quantize, HeadTypeFollowsTheTargetAndTheOutputFlag) {
    const std::string dir = lectern_test::temp_dir();
    const std::string f16 = write_ggjt_model(wide_spec(FT_F16), dir);
    struct head_case {
        int ftype;
        bool quantize_output;
        ggml_v3_type head, wq;
    } cases[] = {
        {0, true, GGML_V3_TYPE_F32, GGML_V3_TYPE_F32},
        {1, true, GGML_V3_TYPE_F16, GGML_V3_TYPE_F16},
        {2, false, GGML_V3_TYPE_F16, GGML_V3_TYPE_Q4_0},
        {7, true, GGML_V3_TYPE_Q6_K, GGML_V3_TYPE_Q8_0},
    };
    for (const head_case & c : cases) {
        const std::string out = dir + "/h" + std::to_string(c.ftype) + ".bin";
        log_capture log;
        ASSERT_EQ(quantize(f16, out, c.ftype, 2, false, c.quantize_output), 0) << g_log;
        const auto types = types_of(out);
        EXPECT_EQ(types.at("output.weight"), c.head) << c.ftype;
        EXPECT_EQ(types.at("layers.0.attention.wq.weight"), c.wq) << c.ftype;
        EXPECT_EQ(types.at("norm.weight"), GGML_V3_TYPE_F32) << c.ftype;
    }
}

// Chunks are taken by whichever thread is free: the bytes must not depend on how many there are.
TEST(V3Quantize, OutputBytesDoNotDependOnTheThreadCount) {
    const std::string dir = lectern_test::temp_dir();
    const std::string f16 = write_ggjt_model(wide_spec(FT_F16), dir);
    for (int ftype : {2, 15}) {
        const std::string one = dir + "/t1.bin", many = dir + "/t8.bin";
        log_capture log;
        ASSERT_EQ(quantize(f16, one, ftype, 1), 0);
        ASSERT_EQ(quantize(f16, many, ftype, 8), 0);
        EXPECT_EQ(read_file(one), read_file(many)) << ftype;
    }
}

TEST(V3Quantize, InputsAndTargetsThatCannotBeQuantized) {
    const std::string dir = lectern_test::temp_dir();
    const std::string narrow = write_ggjt_model(ggjt_spec{}, dir);  // 32 wide: no k-quant rows
    const std::string q8 = write_ggjt_model(wide_spec(FT_Q8_0), dir);
    const std::string out = dir + "/out.bin";
    struct fail_case {
        const char * what;
        const std::string * input;
        int ftype;
        const char * message;
    } cases[] = {
        {"target 4", &narrow, 4, "llama_v3_model_quantize: failed to quantize: invalid output file type 4\n"},
        {"target 99", &narrow, 99, "invalid output file type 99"},
        {"k-quant of 32-wide rows", &narrow, 10, "Unsupported tensor size encountered"},
        {"quantized input", &q8, 2, "requantizing from type q8_0 is disabled"},
        {"missing input", &out, 2, "failed to quantize: failed to open"},
    };
    for (const fail_case & c : cases) {
        log_capture log;
        EXPECT_EQ(quantize(*c.input, dir + "/x.bin", c.ftype), 1) << c.what;
        EXPECT_NE(g_log.find(c.message), std::string::npos) << c.what << ": " << g_log;
    }
    {
        log_capture log;
        quantize(narrow, out, 10);
        EXPECT_NE(g_log.find("Tensor sizes 32 x 32 are not divisible by 256, required for k-quants."), std::string::npos);
    }

    // Allowed, the quantized input is converted to floats first.
    log_capture log;
    ASSERT_EQ(quantize(q8, out, 2, 4, true), 0) << g_log;
    EXPECT_EQ(types_of(out).at("layers.1.feed_forward.w1.weight"), GGML_V3_TYPE_Q4_0);
}

// An unversioned input has no scores: they are written as zeros, with a warning, and the output
// gives the logits of the same model quantized from a GGJT v3 file.
TEST(V3Quantize, OlderContainersAreRewrittenAsGgjtV3) {
    const std::string dir = lectern_test::temp_dir();
    ggjt_spec s = wide_spec();
    const std::string v3 = write_ggjt_model(s, dir);
    s.container = ggjt_container::ggml;
    const std::string old = write_ggjt_model(s, dir);
    const std::string from_v3 = dir + "/a.bin", from_old = dir + "/b.bin";
    log_capture log;
    ASSERT_EQ(quantize(v3, from_v3, 7), 0);
    EXPECT_EQ(g_log.find("doesn't have scores"), std::string::npos);
    ASSERT_EQ(quantize(old, from_old, 7), 0);
    EXPECT_NE(g_log.find("WARNING: input is an old file that doesn't have scores; will add dummy scores"),
              std::string::npos);
    EXPECT_EQ(logits_of(from_old), logits_of(from_v3));
}

}  // namespace
