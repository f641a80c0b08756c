// The GGUF runtime builds the same MPT network wherever the maximum ALiBi bias is positive: the
// same stored weights written as a GGUF model give the same scores through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures/gguf_model_writer.h"
#include "fixtures/mpt_model_writer.h"
#include "llama.h"
#include "otherarch/gpt/mpt.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::mpt_spec;

// The GGUF name of each MPT tensor (the embedding also serves as the output head).
std::string mpt_name_of(const std::string & gguf) {
    if (gguf == "token_embd.weight" || gguf == "output.weight") return "transformer.wte.weight";
    if (gguf == "output_norm.weight") return "transformer.norm_f.weight";
    const size_t dot = gguf.find('.', 4);
    const std::string layer = gguf.substr(4, dot - 4), rest = gguf.substr(dot + 1);
    const std::string p = "transformer.blocks." + layer;
    if (rest == "attn_norm.weight") return p + ".norm_1.weight";
    if (rest == "attn_qkv.weight") return p + ".attn.Wqkv.weight";
    if (rest == "attn_output.weight") return p + ".attn.out_proj.weight";
    if (rest == "ffn_norm.weight") return p + ".norm_2.weight";
    if (rest == "ffn_up.weight") return p + ".ffn.up_proj.weight";
    if (rest == "ffn_down.weight") return p + ".ffn.down_proj.weight";
    return "";
}

}  // namespace

// Both keep keys and values in half precision and round the same activations; what differs is
// the order of float accumulation in the two graphs.
TEST(MptGguf, SameWeightsGiveTheSameScoresAsTheGgufRuntime) {
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
    const struct {
        const char * what;
        int32_t ftype;
        float clip, spread;
    } cases[] = {{"f32", 0, 0.0f, 0.15f}, {"f32, clip 8", 0, 8.0f, 0.6f}, {"q4_0", 2, 0.0f, 0.15f}};
    for (const auto & c : cases) {
        const std::string dir = lectern_test::temp_dir();
        lectern_fixture::model_spec g;
        g.arch = "mpt";
        g.n_embd = 96;
        g.n_head = 6;
        g.n_layer = 2;
        g.n_ff = 4 * 96;
        g.n_ctx_train = 64;
        g.clamp_kqv = c.clip;
        g.max_alibi_bias = 8.0f;
        g.seed = 3;
        lectern_fixture::GGUFBuilder b = lectern_fixture::build_model(g);

        mpt_spec spec;
        spec.n_vocab = int32_t(b.tensor_ne("token_embd.weight")[1]);
        spec.ftype = c.ftype;
        spec.clip_qkv = c.clip;
        spec.qkv_spread = c.spread;
        spec.seed = 3;
        const auto fx = lectern_fixture::write_mpt_model(spec, dir);

        // Every tensor of the GGUF model replaced by the MPT record's stored bytes and type.
        const std::vector<std::string> names = b.tensor_names();
        for (const std::string & n : names) b.remove_tensor(n);
        for (const std::string & n : names) {
            const auto & s = fx.stored.at(mpt_name_of(n));
            b.add_tensor(n, uint32_t(s.ttype), s.ne, s.data);
        }
        const std::string gguf_path = dir + "/mpt.gguf";
        ASSERT_TRUE(b.write(gguf_path));

        llama_model * gm = llama_load_model_from_file(gguf_path.c_str(), llama_model_default_params());
        ASSERT_NE(gm, nullptr) << c.what;
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 64;
        cp.n_batch = 64;
        cp.logits_all = true;
        cp.n_threads = 2;
        cp.n_threads_batch = 2;
        llama_context * gc = llama_new_context_with_model(gm, cp);
        ASSERT_NE(gc, nullptr) << c.what;

        std::vector<llama_token> toks;
        for (int i = 0; i < 7; i++) toks.push_back(llama_token((i * 29 + 3) % spec.n_vocab));
        ASSERT_EQ(llama_decode(gc, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)), 0);

        mpt_model model;
        gpt_vocab vocab;
        model.hparams.n_ctx = 64;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(mpt_model_load(fx.path, model, vocab, 0));
        testing::internal::GetCapturedStdout();
        std::vector<float> logits;
        size_t mem = 0;
        ASSERT_TRUE(mpt_eval(model, 2, 0, std::vector<int>(toks.begin(), toks.end()), logits, true, mem, true));

        const size_t V = size_t(spec.n_vocab);
        for (size_t t = 0; t < toks.size(); t++) {
            const float * want = llama_get_logits_ith(gc, int32_t(t));
            double scale = 1.0, diff = 0.0;
            for (size_t i = 0; i < V; i++) {
                scale = std::max(scale, double(std::fabs(want[i])));
                diff = std::max(diff, double(std::fabs(want[i] - logits[t * V + i])));
            }
            EXPECT_LE(diff / scale, 1e-4) << c.what << " token " << t;
        }
        mpt_model_release(model);
        llama_free(gc);
        llama_free_model(gm);
    }
}
