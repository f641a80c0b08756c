// The forward pass against the plain-loop reference, batches against single steps, the
// counters and the refused calls.
#include "fixtures/llama_v2_model_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "reference/llama_reference.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

using namespace lectern_fixture;

// The row functions of the block layout the library's switch selects now.
extern "C" ggml_v2_quantize_fns ggml_v2_active_quantize_fns(enum ggml_v2_type type);

namespace {

struct free_context {
    void operator()(llama_v2_context * c) const { llama_v2_free(c); }
};
using context_ptr = std::unique_ptr<llama_v2_context, free_context>;

context_ptr open_model(const llama_v2_fixture_spec & spec, bool logits_all, bool embedding = false,
                       bool f16_kv = true) {
    const std::string path = write_llama_v2_model(spec, lectern_test::temp_dir(), "m.bin");
    auto params = llama_v2_context_default_params();
    params.n_ctx = 16;
    params.logits_all = logits_all;
    params.embedding = embedding;
    params.f16_kv = f16_kv;
    params.progress_callback = [](float, void *) {};
    testing::internal::CaptureStderr();
    context_ptr ctx(llama_v2_init_from_file(path.c_str(), params));
    testing::internal::GetCapturedStderr();
    return ctx;
}

// The weights of a loaded tensor widened to double (rows of ne0 values are [out][in]), with the
// rounding the library applies to the activations that meet them.
lectern_test::Matrix widen(const ggml_v2_tensor * t) {
    const int64_t n = ggml_v2_nelements(t);
    std::vector<float> f(n);
    if (t->type == GGML_V2_TYPE_F32) {
        std::memcpy(f.data(), t->data, n * 4);
    } else if (t->type == GGML_V2_TYPE_F16) {
        for (int64_t i = 0; i < n; i++) f[i] = ggml_v2_fp16_to_fp32(((const ggml_v2_fp16_t *) t->data)[i]);
    } else {
        ggml_v2_active_quantize_fns(t->type).dequantize_row(t->data, f.data(), (int) n);
    }
    lectern_test::Matrix m(f.begin(), f.end());
    m.act = t->type == GGML_V2_TYPE_F16 ? lectern_test::ActRounding::f16
          : t->type == GGML_V2_TYPE_F32 ? lectern_test::ActRounding::none
                                        : lectern_test::ActRounding::q8_0;
    return m;
}

// The reference model of a loaded context's weights.
lectern_test::RefModel reference_of(const llama_v2_fixture_spec & spec, const llama_v2_context & ctx) {
    lectern_test::RefModel m;
    m.n_vocab = (int) spec.n_vocab;
    m.n_embd = (int) spec.n_embd;
    m.n_head = m.n_head_kv = (int) spec.n_head;
    m.n_layer = (int) spec.n_layer;
    m.n_rot = m.n_embd / m.n_head;
    m.rms_eps = 1e-6;
    m.arch.rope_dims = m.n_rot;  // the whole head turns
    m.layers.resize(spec.n_layer);
    for (const auto & nt : ctx.model.tensors_by_name) {
        const auto x = widen(nt.second);
        const lectern_test::Vec v(x.begin(), x.end());
        const std::string & name = nt.first;
        struct { const std::string & name; } t{name};
        if (t.name == "tok_embeddings.weight") m.tok_embd = x;
        else if (t.name == "norm.weight") m.output_norm = v;
        else if (t.name == "output.weight") m.output = x;
        else {
            const size_t dot = t.name.find('.', 7);
            auto & l = m.layers.at(std::stoul(t.name.substr(7, dot - 7)));
            const std::string s = t.name.substr(dot + 1);
            if (s == "attention_norm.weight") l.attn_norm = v;
            else if (s == "attention.wq.weight") l.wq = x;
            else if (s == "attention.wk.weight") l.wk = x;
            else if (s == "attention.wv.weight") l.wv = x;
            else if (s == "attention.wo.weight") l.wo = x;
            else if (s == "ffn_norm.weight") l.ffn_norm = v;
            else if (s == "feed_forward.w1.weight") l.gate = x;
            else if (s == "feed_forward.w2.weight") l.down = x;
            else if (s == "feed_forward.w3.weight") l.up = x;
        }
    }
    m.n_ff = (int) (m.layers[0].gate.size() / spec.n_embd);
    return m;
}

double max_abs_diff(const float * a, const float * b, size_t n) {
    double d = 0;
    for (size_t i = 0; i < n; i++) d = std::max(d, (double) std::fabs(a[i] - b[i]));
    return d;
}

const std::vector<llama_v2_token> prompt = {1, 5, 9, 3, 7};

}  // namespace

TEST(LlamaV2Eval, MatchesTheReferenceForwardPass) {
    // The reference mirrors the library's roundings (half-precision SiLU and exp tables, f16 or
    // 8-bit activations against f16 or quantized weights) but not the half-precision cache.
    struct row {
        llama_v2_era era;
        uint32_t type;
        bool f16_kv;
        double tol;
    };
    const row rows[] = {{llama_v2_era::ggjt1, GGML_V2_TYPE_F32, false, 2e-3},
                        {llama_v2_era::ggjt1, GGML_V2_TYPE_F32, true, 2e-2},
                        {llama_v2_era::ggmf, GGML_V2_TYPE_F16, false, 2e-3},
                        // The reference rounds the 8-bit activations with a half-precision block
                        // scale; the v2 blocks keep theirs in f32, which moves the logits of this
                        // random model by up to a few hundredths.
                        {llama_v2_era::ggjt2, GGML_V2_TYPE_Q8_0, false, 0.25},
                        {llama_v2_era::ggjt2, GGML_V2_TYPE_Q4_0, false, 0.25},
                        {llama_v2_era::ggjt1, GGML_V2_TYPE_Q4_0, false, 0.25}};
    const bool saved = GetQuantsUnshuffled();
    for (const auto & r : rows) {
        SCOPED_TRACE("era " + std::to_string((int) r.era) + " type " + std::to_string(r.type) +
                     (r.f16_kv ? " f16 cache" : " f32 cache"));
        SetQuantsUnshuffled(r.era >= llama_v2_era::ggjt2);
        llama_v2_fixture_spec spec;
        spec.era = r.era;
        spec.weight_type = r.type;
        auto ctx = open_model(spec, /*logits_all=*/true, false, r.f16_kv);
        ASSERT_TRUE(ctx);
        const auto ref = lectern_test::ref_forward(reference_of(spec, *ctx), std::vector<int>(prompt.begin(), prompt.end()));
        for (int n : {1, 5}) {
            ASSERT_EQ(llama_v2_eval(ctx.get(), prompt.data(), n, 0, 4), 0);
            ASSERT_EQ(ctx->logits.size(), n * spec.n_vocab);
            double worst = 0;
            for (int t = 0; t < n; t++) {
                for (uint32_t v = 0; v < spec.n_vocab; v++) {
                    worst = std::max(worst, std::fabs(ctx->logits[t * spec.n_vocab + v] - ref[t][v]));
                }
            }
            EXPECT_LT(worst, r.tol) << n << " tokens";
        }
    }
    SetQuantsUnshuffled(saved);
}

TEST(LlamaV2Eval, OneBatchEqualsSingleSteps) {
    llama_v2_fixture_spec spec;
    spec.era = llama_v2_era::ggjt1;
    auto batch = open_model(spec, /*logits_all=*/true);
    ASSERT_EQ(llama_v2_eval(batch.get(), prompt.data(), (int) prompt.size(), 0, 4), 0);
    auto steps = open_model(spec, false);
    for (size_t t = 0; t < prompt.size(); t++) {
        ASSERT_EQ(llama_v2_eval(steps.get(), &prompt[t], 1, (int) t, 1), 0);
    }
    EXPECT_LT(max_abs_diff(steps->logits.data(), batch->logits.data() + 4 * spec.n_vocab, spec.n_vocab), 1e-4);
    // The cached keys of the prompt positions agree as well (f16 elements).
    const size_t n_keys = prompt.size() * spec.n_embd;
    for (size_t i = 0; i < n_keys; i++) {
        const float a = ggml_v2_fp16_to_fp32(((const ggml_v2_fp16_t *) batch->model.kv_self.k->data)[i]);
        const float b = ggml_v2_fp16_to_fp32(((const ggml_v2_fp16_t *) steps->model.kv_self.k->data)[i]);
        ASSERT_NEAR(a, b, 2e-3) << i;
    }
    // The thread count does not change a single bit of the result.
    auto one_thread = open_model(spec, true);
    ASSERT_EQ(llama_v2_eval(one_thread.get(), prompt.data(), (int) prompt.size(), 0, 1), 0);
    EXPECT_EQ(one_thread->logits, batch->logits);
    EXPECT_EQ(steps->n_eval, 5);
    EXPECT_EQ(steps->n_p_eval, 0);
    EXPECT_EQ(batch->n_p_eval, 5);
    EXPECT_EQ(batch->n_eval, 0);
    EXPECT_EQ(batch->model.kv_self.n, 5);
    EXPECT_TRUE(batch->has_evaluated_once);
}

TEST(LlamaV2Eval, RewindEmbeddingAndRefusedCalls) {
    llama_v2_fixture_spec spec;
    auto ctx = open_model(spec, false, /*embedding=*/true);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(llama_v2_eval(ctx.get(), prompt.data(), 3, 0, 2), 0);
    const std::vector<float> first = ctx->logits;
    EXPECT_EQ(ctx->embedding.size(), spec.n_embd);
    ASSERT_EQ(llama_v2_eval(ctx.get(), prompt.data() + 3, 2, 3, 2), 0);
    EXPECT_EQ(ctx->model.kv_self.n, 5);
    // Re-evaluating from an earlier position overwrites the later cache and moves its end back.
    ASSERT_EQ(llama_v2_eval(ctx.get(), prompt.data() + 2, 1, 2, 2), 0);
    EXPECT_EQ(ctx->model.kv_self.n, 3);
    EXPECT_LT(max_abs_diff(ctx->logits.data(), first.data(), spec.n_vocab), 1e-4);

    const llama_v2_token bad_ids[] = {-1, 64};
    struct row {
        const llama_v2_token * tokens;
        int n_tokens, n_past;
    };
    const row rows[] = {{prompt.data(), 0, 0}, {prompt.data(), 5, 12}, {prompt.data(), 1, -1},
                        {bad_ids, 1, 0},       {bad_ids + 1, 1, 0}};
    for (const auto & r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_eval(ctx.get(), r.tokens, r.n_tokens, r.n_past, 1), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "llama_v2_eval: failed to eval\n");
    }
    EXPECT_EQ(ctx->model.kv_self.n, 3);
}
