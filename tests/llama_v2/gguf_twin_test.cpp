// This runtime against the GGUF runtime on identical weights: an older llama file and a GGUF llama
// model made from the same tensor bytes give the same logits, in one batch and token by token.
#include "fixtures/ggjt_model_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "support/test_paths.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace lectern_fixture;

namespace {

// Logits of every position, the tokens fed in chunks of the given size.
std::vector<std::vector<float>> gguf_logits(const std::string & path, const std::vector<int32_t> & toks, int chunk) {
    llama_model * model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    EXPECT_NE(model, nullptr);
    std::vector<std::vector<float>> out;
    if (!model) return out;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 32;
    cp.n_batch = 32;
    cp.n_threads = cp.n_threads_batch = 2;
    cp.logits_all = true;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    std::vector<int32_t> t = toks;
    for (size_t i = 0; i < t.size(); i += chunk) {
        const int n = (int) std::min<size_t>(chunk, t.size() - i);
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(&t[i], n, (int) i, 0)), 0);
        for (int r = 0; r < n; r++) {
            const float * l = llama_get_logits_ith(ctx, r);
            out.emplace_back(l, l + llama_n_vocab(model));
        }
    }
    llama_free(ctx);
    llama_free_model(model);
    return out;
}

std::vector<std::vector<float>> v2_logits(const std::string & path, const std::vector<int32_t> & toks, int chunk) {
    auto p = llama_v2_context_default_params();
    p.n_ctx = 32;
    p.logits_all = true;
    p.progress_callback = [](float, void *) {};
    testing::internal::CaptureStderr();
    llama_v2_context * ctx = llama_v2_init_from_file(path.c_str(), p);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(ctx, nullptr);
    std::vector<std::vector<float>> out;
    if (!ctx) return out;
    const size_t n_vocab = ctx->model.hparams.n_vocab;
    for (size_t i = 0; i < toks.size(); i += chunk) {
        const int n = (int) std::min<size_t>(chunk, toks.size() - i);
        EXPECT_EQ(llama_v2_eval(ctx, &toks[i], n, (int) i, 2), 0);
        for (int r = 0; r < n; r++) {
            const float * l = ctx->logits.data() + r * n_vocab;
            out.emplace_back(l, l + n_vocab);
        }
    }
    llama_v2_free(ctx);
    return out;
}

}  // namespace

// Both runtimes keep keys and values in an f16 cache; their f32 products may differ in the last
// bits (other kernels, other summation orders), which can move a cache entry by one f16 step,
// 2^-10 of its size. Over two layers and the output head a few such steps reach the logits, so
// they must agree to 4 f16 steps (4e-3) of the largest logit of the row, plus a floor for rows
// near zero.
TEST(LlamaV2Twin, LogitsMatchTheGgufRuntimeBatchAndTokenByToken) {
    struct era_case { ggjt_container container; uint32_t type; };
    const era_case cases[] = {{ggjt_container::ggjt1, FT_F32},
                              {ggjt_container::ggjt1, FT_F16},
                              {ggjt_container::ggmf, FT_F32}};
    const bool saved = GetQuantsUnshuffled();
    SetQuantsUnshuffled(false);
    const std::string dir = lectern_test::temp_dir();
    for (const era_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "container " << (int) c.container << " type " << c.type);
        ggjt_spec s;
        s.container = c.container;
        s.model.weight_type = c.type;
        s.model.n_embd = 64;
        s.n_mult = 32;
        s.model.seed = 11;
        const std::string older = write_ggjt_model(s, dir);
        // This runtime normalises with an epsilon of 1e-6; the twin says so in its metadata.
        GGUFBuilder twin = build_ggjt_twin(s);
        twin.set_f32("llama.attention.layer_norm_rms_epsilon", 1e-6f);
        const std::string twin_path = dir + "/twin.gguf";
        ASSERT_TRUE(twin.write(twin_path));
        const std::vector<int32_t> toks = {1, 5, 9, 40, 77};
        for (int chunk : {5, 1}) {
            const auto ref = gguf_logits(twin_path, toks, chunk);
            const auto got = v2_logits(older, toks, chunk);
            ASSERT_EQ(ref.size(), toks.size());
            ASSERT_EQ(ref.size(), got.size());
            for (size_t i = 0; i < ref.size(); i++) {
                float range = 0;
                for (float v : ref[i]) range = std::max(range, std::fabs(v));
                ASSERT_EQ(got[i].size(), ref[i].size());
                for (size_t j = 0; j < ref[i].size(); j++) {
                    ASSERT_NEAR(got[i][j], ref[i][j], 4e-3f * range + 1e-4f)
                        << "chunk " << chunk << " row " << i << " id " << j;
                }
            }
        }
    }
    SetQuantsUnshuffled(saved);
}
