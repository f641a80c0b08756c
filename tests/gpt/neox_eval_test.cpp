// GPT-NeoX passes of both generations against the plain reference over the fixture's own weights:
// every era, both residual forms, both rotary rules, batch against incremental evaluation, and the
// calls a pass must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "fixtures/neox_model_writer.h"
#include "ggml_v2.h"
#include "otherarch/gpt/neox.h"
#include "reference/neox_reference.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::neox_fixture;
using lectern_fixture::neox_fixture_spec;

// The second library reads 403 and 404 files in the unshuffled block layout.
struct LayoutSwitch {
    bool before = GetQuantsUnshuffled();
    explicit LayoutSwitch(int format) { SetQuantsUnshuffled(format == 403 || format == 404); }
    ~LayoutSwitch() { SetQuantsUnshuffled(before); }
};

// One loaded fixture of either generation, evaluated through one interface.
struct Loaded {
    neox_fixture fx;
    int format = 0;
    gpt_neox_v2_model v2;
    gpt_neox_model v3;
    size_t mem_per_token = 0;
    std::unique_ptr<LayoutSwitch> layout;

    ~Loaded() {
        if (v2.ctx) ggml_v2_free(v2.ctx);
        if (v3.ctx) ggml_v3_free(v3.ctx);
    }
    bool eval(int n_past, const std::vector<int> & tokens, std::vector<float> & logits, bool scratch = true,
              int n_threads = 2) {
        if (format >= 405) return gpt_neox_eval(v3, n_threads, n_past, tokens, logits, mem_per_token, scratch);
        return gpt_neox_v2_eval(v2, n_threads, n_past, tokens, logits, mem_per_token);
    }
};

std::unique_ptr<Loaded> load(const neox_fixture_spec & spec, float base = 10000.0f, float scale = 1.0f) {
    auto l = std::make_unique<Loaded>();
    l->format = spec.format;
    l->layout = std::make_unique<LayoutSwitch>(spec.format);
    l->fx = lectern_fixture::write_neox_model(spec, lectern_test::temp_dir(), "eval.bin");
    gpt_vocab vocab;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    legacy_load_result r;
    if (spec.format >= 405) {
        l->v3.hparams.n_ctx = 8;
        l->v3.hparams.rope_freq_base = base;
        l->v3.hparams.rope_freq_scale = scale;
        r = gpt_neox_model_load(l->fx.path, l->v3, vocab, spec.format, 0);
    } else {
        r = gpt_neox_v2_model_load(l->fx.path, l->v2, vocab, spec.format);
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, LEGACY_LOAD_OK) << err;
    return l;
}

lectern_test::NeoxRefModel reference_of(const Loaded & l, double base = 10000.0, double scale = 1.0) {
    lectern_test::NeoxRefModel m;
    m.n_vocab = l.fx.n_vocab;
    m.n_embd = l.fx.n_embd;
    m.n_head = l.fx.n_head;
    m.n_layer = l.fx.n_layer;
    m.n_rot = l.fx.n_rot;
    m.par_res = l.fx.par_res != 0;
    m.rope = l.format >= 405 ? lectern_test::NeoxRope::first_dims : lectern_test::NeoxRope::blockwise;
    m.rope_base = base;
    m.rope_scale = scale;
    m.f16_matmul = l.fx.f16_weights;
    m.w = l.fx.weights;
    return m;
}

double max_diff(const std::vector<float> & a, const std::vector<double> & b) {
    EXPECT_EQ(a.size(), b.size());
    double d = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) d = std::max(d, std::abs(double(a[i]) - b[i]));
    return d;
}

const std::vector<int> kTokens = {5, 17, 3, 40, 2, 66, 11};

}  // namespace

// Every era's pass follows the reference token by token, in its own residual form, weight type and
// rotary rule; a batch gives the last logits its incremental evaluation gives. The tolerance covers
// the libraries' half-precision tables (GELU, exponential) and, for block-quantized weights, the
// 8-bit rounding of the activations they meet.
TEST(NeoxEval, EveryEraFollowsTheReference) {
    struct Case {
        int format;
        int n_rot;  // -1: the head width
        double tol;
    } cases[] = {
        {400, -1, 8e-2}, {401, -1, 5e-3}, {402, -1, 5e-3}, {403, -1, 8e-2}, {404, -1, 5e-3},
        {405, -1, 3e-3}, {406, -1, 5e-3},
        // Narrower rotations: the second generation rotates every 4-value block of the 8-value
        // head, the angles running on; the third only the first 4 values.
        {404, 4, 5e-3}, {405, 4, 3e-3},
        // No rotation at all.
        {404, 0, 5e-3}, {405, 0, 3e-3},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " n_rot " + std::to_string(c.n_rot));
        neox_fixture_spec spec;
        spec.format = c.format;
        spec.n_rot = c.n_rot;
        spec.seed = 1;
        auto l = load(spec);
        const auto ref = lectern_test::neox_ref_forward(reference_of(*l), kTokens);

        std::vector<float> step;
        for (size_t i = 0; i < kTokens.size(); i++) {
            ASSERT_TRUE(l->eval(int(i), {kTokens[i]}, step));
            EXPECT_LT(max_diff(step, ref[i]), c.tol) << "token " << i;
        }
        std::vector<float> batch;
        ASSERT_TRUE(l->eval(0, kTokens, batch));
        EXPECT_LT(max_diff(batch, ref.back()), c.tol);
        ASSERT_EQ(batch.size(), step.size());
        double d = 0;
        for (size_t j = 0; j < batch.size(); j++) d = std::max(d, double(std::abs(batch[j] - step[j])));
        EXPECT_LT(d, 1e-3) << "batch against incremental";
    }
}

// The two residual forms give different results on the same weights; the one the file names is
// the one that matches the reference (a pass that ignored par_res would match both or neither).
TEST(NeoxEval, ResidualFormsDiffer) {
    for (int format : {402, 406}) {
        neox_fixture_spec spec;
        spec.format = format;
        auto l = load(spec);
        auto ref = reference_of(*l);
        std::vector<float> got;
        ASSERT_TRUE(l->eval(0, kTokens, got));
        const double own = max_diff(got, lectern_test::neox_ref_forward(ref, kTokens).back());
        ref.par_res = !ref.par_res;
        const double other = max_diff(got, lectern_test::neox_ref_forward(ref, kTokens).back());
        EXPECT_LT(own, 5e-3) << format;
        EXPECT_GT(other, 0.1) << format;
    }
}

// With the rotation over the whole head the two generations compute the same model; the third's
// frequency settings change only its own pass, as the reference does.
TEST(NeoxEval, GenerationsAgreeAndFrequencySettingsApply) {
    neox_fixture_spec a;
    a.format = 404;
    neox_fixture_spec b = a;
    b.format = 406;
    auto v2 = load(a);
    auto v3 = load(b);
    std::vector<float> la, lb;
    ASSERT_TRUE(v2->eval(0, kTokens, la));
    ASSERT_TRUE(v3->eval(0, kTokens, lb));
    double d = 0;
    for (size_t j = 0; j < la.size(); j++) d = std::max(d, double(std::abs(la[j] - lb[j])));
    EXPECT_LT(d, 5e-3);

    auto scaled = load(b, 20000.0f, 0.5f);
    std::vector<float> ls;
    ASSERT_TRUE(scaled->eval(0, kTokens, ls));
    EXPECT_LT(max_diff(ls, lectern_test::neox_ref_forward(reference_of(*scaled, 20000.0, 0.5), kTokens).back()), 5e-3);
    EXPECT_GT(max_diff(ls, lectern_test::neox_ref_forward(reference_of(*scaled), kTokens).back()), 1e-2);
}

// Scratch buffers change where intermediates live, not what is computed.
TEST(NeoxEval, ScratchBuffersGiveTheSameLogits) {
    neox_fixture_spec spec;
    spec.format = 405;
    auto l = load(spec);
    std::vector<float> with, without;
    ASSERT_TRUE(l->eval(0, kTokens, without, false));
    ASSERT_TRUE(l->eval(0, kTokens, with, true));
    EXPECT_EQ(with, without);
}

// A pass with no tokens or with positions past the key/value memory computes nothing.
TEST(NeoxEval, RefusesCallsOutsideTheMemory) {
    for (int format : {404, 405}) {
        SCOPED_TRACE(format);
        neox_fixture_spec spec;
        spec.format = format;
        auto l = load(spec);  // 32 positions in both generations
        std::vector<float> logits = {7.0f};
        EXPECT_FALSE(l->eval(0, {}, logits));
        EXPECT_FALSE(l->eval(30, {1, 2, 3}, logits));
        EXPECT_FALSE(l->eval(-1, {1}, logits));
        EXPECT_EQ(logits, std::vector<float>{7.0f});
        EXPECT_TRUE(l->eval(29, {1, 2, 3}, logits));
        EXPECT_EQ(logits.size(), 96u);
    }
}

// A second-generation pass over a record that lacks a tensor ends with false instead of
// computing from a partial graph.
TEST(NeoxEval, MissingTensorEndsThePass) {
    neox_fixture_spec spec;
    spec.format = 404;
    auto l = load(spec);
    l->v2.layers[1].attention_dense_bias = nullptr;
    std::vector<float> logits;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(l->eval(0, kTokens, logits));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logits.empty());
}

// The logits do not depend on how many threads compute them.
TEST(NeoxEval, ThreadCountDoesNotChangeTheLogits) {
    for (int format : {403, 405}) {
        SCOPED_TRACE(format);
        neox_fixture_spec spec;
        spec.format = format;
        auto l = load(spec);
        std::vector<float> one, four;
        ASSERT_TRUE(l->eval(0, kTokens, one, true, 1));
        ASSERT_TRUE(l->eval(0, kTokens, four, true, 4));
        EXPECT_EQ(one, four);
    }
}
