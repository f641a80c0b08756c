// The older GPT-2 runtimes against the GGUF runtime's "gpt2" graph on identical weights: the same
// network (learned positions, mean-variance norms with biases, fused biased attention, GELU
// feed-forward with biases, a separate head) gives the same scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fixtures/gguf_model_writer.h"
#include "fixtures/gpt2_model_writer.h"
#include "llama.h"
#include "otherarch/gpt/gpt2.h"
#include "support/test_paths.h"

using namespace lectern_fixture;

namespace {

std::vector<uint8_t> f32_bytes(const std::vector<float> & v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// The GGUF twin of a fixture: the GGUF writer's gpt2 model with every tensor replaced by the
// fixture's values, in F32.
std::string gguf_twin(const gpt2_weights & w, const std::string & dir) {
    model_spec spec;
    spec.arch = "gpt2";
    spec.n_embd = uint32_t(w.n_embd);
    spec.n_head = uint32_t(w.n_head);
    spec.n_layer = uint32_t(w.n_layer);
    spec.n_ff = uint32_t(4 * w.n_embd);
    spec.n_ctx_train = uint32_t(w.n_ctx);
    spec.n_vocab = uint32_t(w.n_vocab);
    GGUFBuilder b = build_model(spec);
    std::map<std::string, const std::vector<float> *> by_name = {
        {"token_embd.weight", &w.wte},       {"position_embd.weight", &w.wpe}, {"output.weight", &w.lm_head},
        {"output_norm.weight", &w.ln_f_g},   {"output_norm.bias", &w.ln_f_b},
    };
    for (int i = 0; i < w.n_layer; i++) {
        const auto & l = w.layers[size_t(i)];
        const std::string p = "blk." + std::to_string(i) + ".";
        by_name[p + "attn_norm.weight"] = &l.ln_1_g;
        by_name[p + "attn_norm.bias"] = &l.ln_1_b;
        by_name[p + "attn_qkv.weight"] = &l.c_attn_w;
        by_name[p + "attn_qkv.bias"] = &l.c_attn_b;
        by_name[p + "attn_output.weight"] = &l.c_proj_w;
        by_name[p + "attn_output.bias"] = &l.c_proj_b;
        by_name[p + "ffn_norm.weight"] = &l.ln_2_g;
        by_name[p + "ffn_norm.bias"] = &l.ln_2_b;
        by_name[p + "ffn_up.weight"] = &l.c_fc_w;
        by_name[p + "ffn_up.bias"] = &l.c_fc_b;
        by_name[p + "ffn_down.weight"] = &l.mlp_proj_w;
        by_name[p + "ffn_down.bias"] = &l.mlp_proj_b;
    }
    for (const std::string & name : b.tensor_names()) {
        const auto it = by_name.find(name);
        EXPECT_NE(it, by_name.end()) << "no fixture values for " << name;
        if (it == by_name.end()) continue;
        const std::vector<int64_t> ne = b.tensor_ne(name);
        b.remove_tensor(name);
        b.add_tensor(name, FT_F32, ne, f32_bytes(*it->second));
    }
    const std::string path = dir + "/gpt2-twin.gguf";
    EXPECT_TRUE(b.write(path));
    return path;
}

std::vector<std::vector<float>> gguf_logits(const std::string & path, const std::vector<int32_t> & toks) {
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
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(t.data(), int(t.size()), 0, 0)), 0);
    for (size_t r = 0; r < t.size(); r++) {
        const float * l = llama_get_logits_ith(ctx, int(r));
        out.emplace_back(l, l + llama_n_vocab(model));
    }
    llama_free(ctx);
    llama_free_model(model);
    return out;
}

}  // namespace

// Both keep keys and values in F16 and may differ in the last bits of their F32 products, which can
// move a cache entry by one F16 step; over two layers and the head that stays within 4e-3 of the
// row's largest score (at least 1).
TEST(Gpt2GgufTwin, LaterErasGiveTheGgufRuntimesScores) {
    const std::string dir = lectern_test::temp_dir();
    const std::vector<int> toks = {3, 17, 42, 5, 90, 11};
    for (gpt2_era era : {gpt2_era::v2, gpt2_era::v3}) {
        SCOPED_TRACE(era == gpt2_era::v2 ? "v2" : "v3");
        gpt2_spec spec;
        spec.era = era;
        spec.n_vocab = 320;  // room for the GGUF writer's byte-level vocabulary
        spec.weight_type = 0;
        spec.head = gpt2_head::after_wte;
        const gpt2_fixture fx = write_gpt2_model(spec, dir);
        testing::internal::CaptureStderr();
        const auto want = gguf_logits(gguf_twin(fx.weights, dir), std::vector<int32_t>(toks.begin(), toks.end()));
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(want.size(), toks.size());

        gpt_vocab vocab;
        gpt2_v2_model m2;
        gpt2_model m3;
        testing::internal::CaptureStdout();
        const bool loaded = era == gpt2_era::v2 ? gpt2_v2_model_load(fx.path, m2, vocab, 202, 0)
                                                : gpt2_model_load(fx.path, m3, vocab, 203, 0);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded);
        size_t mpt = 0;
        std::vector<float> logits;
        for (size_t i = 0; i < toks.size(); i++) {
            const bool ok = era == gpt2_era::v2 ? gpt2_v2_eval(m2, 2, int(i), {toks[i]}, logits, mpt, 202)
                                                : gpt2_eval(m3, 2, int(i), {toks[i]}, logits, mpt, true);
            ASSERT_TRUE(ok);
            ASSERT_EQ(logits.size(), want[i].size());
            double d = 0, m = 1;
            for (size_t k = 0; k < logits.size(); k++) {
                d = std::max(d, double(std::fabs(logits[k] - want[i][k])));
                m = std::max(m, double(std::fabs(want[i][k])));
            }
            EXPECT_LT(d, 4e-3 * m) << "position " << i;
        }
        gpt2_release(m2);
        gpt2_release(m3);
    }
}
