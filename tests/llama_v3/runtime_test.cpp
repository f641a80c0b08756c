// The legacy llama runtime against the GGUF runtime on identical weights, and the reader's refusals.
#include "fixtures/ggjt_model_writer.h"
#include "support/test_paths.h"

#include "llama.h"
#include "llama_v3.h"
#include "otherarch/ggml_v3/attention_round.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace lectern_fixture;

namespace {

std::string g_log;
void capture(llama_v3_log_level, const char * text, void *) { g_log += text; }

llama_v3_context_params v3_params() {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 64;
    p.seed = 1;
    p.rms_norm_eps = 1e-5f;
    return p;
}

// Logits of every position, the tokens fed in chunks of the given size. Both runtimes keep the
// logits of every token of a batch, so a whole prompt is compared row by row, not only its last.
std::vector<std::vector<float>> gguf_logits(const std::string & path, const std::vector<int32_t> & toks, int chunk) {
    llama_model * model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    EXPECT_NE(model, nullptr);
    std::vector<std::vector<float>> out;
    if (!model) return out;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 64;
    cp.n_batch = 64;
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

std::vector<std::vector<float>> v3_logits(const std::string & path, const std::vector<int32_t> & toks, int chunk) {
    llama_v3_context_params p = v3_params();
    p.logits_all = true;
    llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), p);
    EXPECT_NE(ctx, nullptr);
    std::vector<std::vector<float>> out;
    if (!ctx) return out;
    const size_t n_vocab = (size_t) llama_v3_n_vocab(ctx);
    for (size_t i = 0; i < toks.size(); i += chunk) {
        const int n = (int) std::min<size_t>(chunk, toks.size() - i);
        EXPECT_EQ(llama_v3_eval(ctx, &toks[i], n, (int) i, 2), 0);
        for (int r = 0; r < n; r++) {
            const float * l = llama_v3_get_logits(ctx) + r * n_vocab;
            out.emplace_back(l, l + n_vocab);
        }
    }
    llama_v3_free(ctx);
    return out;
}

struct type_case {
    uint32_t type;
    uint32_t n_embd;
    uint32_t n_mult;
};

class V3Twin : public ::testing::TestWithParam<type_case> {};

// Both runtimes store keys and values in an f16 cache. Their f32 products may differ in the last
// bits (other kernels, other summation orders), which can move a cache entry by one f16 step,
// 2^-10 of its size; over two layers and the output head a few such steps reach the logits, so
// they must agree to 4 f16 steps (4e-3) of the largest logit of the row, plus an absolute floor
// for rows near zero.
TEST_P(V3Twin, LogitsMatchTheGgufRuntimeBatchAndTokenByToken) {
    const type_case c = GetParam();
    ggjt_spec s;
    s.model.weight_type = c.type;
    s.model.n_embd = c.n_embd;
    s.n_mult = c.n_mult;
    s.model.seed = 7;
    const std::string dir = lectern_test::temp_dir();
    const std::string v3 = write_ggjt_model(s, dir), twin = write_ggjt_twin(s, dir);
    const std::vector<int32_t> toks = {1, 5, 9, 40, 77, 3, 12, 100};
    for (int chunk : {8, 1}) {
        const auto ref = gguf_logits(twin, toks, chunk);
        const auto got = v3_logits(v3, toks, chunk);
        ASSERT_EQ(ref.size(), got.size());
        for (size_t i = 0; i < ref.size(); i++) {
            float range = 0;
            for (float v : ref[i]) range = std::max(range, std::fabs(v));
            for (size_t j = 0; j < ref[i].size(); j++) {
                ASSERT_NEAR(got[i][j], ref[i][j], 4e-3f * range + 1e-4f) << "chunk " << chunk << " row " << i << " id " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, V3Twin,
                         ::testing::Values(type_case{FT_F32, 32, 32}, type_case{FT_F16, 32, 32},
                                           type_case{FT_Q4_0, 32, 32}, type_case{FT_Q8_0, 32, 32},
                                           type_case{FT_Q4_K, 256, 256}));

// Without logits_all a prompt's logits are its last row, with the bytes that row has when every
// row is kept, whatever the thread count; a later single token is unaffected too.
TEST(V3Logits, LastRowOfAPromptIsTheRowOfTheWholeProduct) {
    const std::string dir = lectern_test::temp_dir();
    const std::vector<int32_t> toks = {1, 5, 9, 40, 77, 3, 12, 100, 41, 8, 2};
    for (uint32_t type : {FT_F32, FT_Q4_0, FT_Q8_0}) {
        ggjt_spec s;
        s.model.weight_type = type;
        s.model.seed = 11;
        const std::string path = write_ggjt_model(s, dir);
        const auto all = v3_logits(path, toks, (int) toks.size());
        ASSERT_EQ(all.size(), toks.size());
        for (int nt : {1, 3}) {
            llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), v3_params());
            ASSERT_NE(ctx, nullptr);
            const size_t n_vocab = (size_t) llama_v3_n_vocab(ctx);
            ASSERT_EQ(llama_v3_eval(ctx, toks.data(), (int) toks.size() - 1, 0, nt), 0);
            const float * l = llama_v3_get_logits(ctx);
            EXPECT_EQ(std::vector<float>(l, l + n_vocab), all[toks.size() - 2]) << "type " << type << " threads " << nt;
            ASSERT_EQ(llama_v3_eval(ctx, &toks.back(), 1, (int) toks.size() - 1, nt), 0);
            l = llama_v3_get_logits(ctx);
            EXPECT_EQ(std::vector<float>(l, l + n_vocab), all.back()) << "type " << type << " threads " << nt;
            llama_v3_free(ctx);
        }
    }
}

// A decode step's attention runs as one round of whole heads on several threads, from the
// rotation of the token's keys and their copy into the cache on, the values' copy and the
// query's rotation taken by the heads' tasks too (64 cache rows: the copy is a round of its own
// otherwise); the logits of every step are the bytes of the node-by-node run on one thread, from
// the first position on.
TEST(V3Logits, AttentionRoundGivesThePlainBytesStepByStep) {
    const std::string dir = lectern_test::temp_dir();
    std::vector<int32_t> toks;
    for (int i = 0; i < 40; ++i) toks.push_back(3 + (i * 37) % 120);
    for (uint32_t type : {FT_F32, FT_Q4_0, FT_Q8_0}) {
        ggjt_spec s;
        s.model.n_embd = 64;
        s.model.weight_type = type;
        s.model.seed = 5;
        const std::string path = write_ggjt_model(s, dir);
        auto steps = [&](int nt, bool rounds) {
            const bool was = lectern::v3::set_attention_rounds(rounds);
            std::vector<std::vector<float>> out;
            llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), v3_params());
            EXPECT_NE(ctx, nullptr);
            if (ctx != nullptr) {
                const size_t n_vocab = (size_t) llama_v3_n_vocab(ctx);
                for (size_t i = 0; i < toks.size(); ++i) {
                    EXPECT_EQ(llama_v3_eval(ctx, &toks[i], 1, (int) i, nt), 0);
                    const float * l = llama_v3_get_logits(ctx);
                    out.emplace_back(l, l + n_vocab);
                }
                llama_v3_free(ctx);
            }
            lectern::v3::set_attention_rounds(was);
            return out;
        };
        const auto plain = steps(1, false);
        for (int nt : {2, 4, 15}) {
            const auto fused = steps(nt, true);
            ASSERT_EQ(fused.size(), plain.size());
            for (size_t i = 0; i < plain.size(); ++i) {
                ASSERT_EQ(fused[i], plain[i]) << "type " << type << " threads " << nt << " position " << i;
            }
        }
    }
}

// The older containers, in F32, give the logits of the GGJT v3 file.
TEST(V3Containers, OlderContainersGiveTheGgjtV3Logits) {
    const std::string dir = lectern_test::temp_dir();
    const std::vector<int32_t> toks = {1, 5, 9, 40};
    ggjt_spec s;
    const auto ref = v3_logits(write_ggjt_model(s, dir), toks, 4);
    for (ggjt_container c : {ggjt_container::ggml, ggjt_container::ggmf, ggjt_container::ggjt1, ggjt_container::ggjt2}) {
        s.container = c;
        EXPECT_EQ(v3_logits(write_ggjt_model(s, dir), toks, 4), ref) << (int) c;
    }
}

struct fault_case {
    ggjt_fault fault;
    const char * message;
};

TEST(V3Reader, MalformedFilesAreRefusedWithTheirMessage) {
    const fault_case cases[] = {
        {ggjt_fault::bad_magic, "unknown (magic, version) combination: 12345678, 00000003; is this really a GGML file?"},
        {ggjt_fault::bad_version, "unknown (magic, version) combination: 67676a74, 00000004"},
        {ggjt_fault::dims3, "tensor 'tok_embeddings.weight' should not be 3-dimensional"},
        {ggjt_fault::bad_type, "unrecognized tensor type 9"},
        {ggjt_fault::truncated, "unexpectedly reached end of file"},
        {ggjt_fault::extra_tensor, "file contained more tensors than expected"},
        {ggjt_fault::wrong_shape, "tensor 'tok_embeddings.weight' has wrong shape; expected    32 x   "},
        {ggjt_fault::huge_vocab, "unexpectedly reached end of file"},
    };
    const std::string dir = lectern_test::temp_dir();
    llama_v3_log_set(capture, nullptr);
    for (const fault_case & c : cases) {
        ggjt_spec s;
        s.fault = c.fault;
        const std::string path = write_ggjt_model(s, dir);
        for (bool mmap : {true, false}) {
            g_log.clear();
            llama_v3_context_params p = v3_params();
            p.use_mmap = mmap;
            EXPECT_EQ(llama_v3_init_from_file(path.c_str(), p), nullptr) << (int) c.fault;
            EXPECT_NE(g_log.find(std::string("error loading model: ")), std::string::npos);
            EXPECT_NE(g_log.find(c.message), std::string::npos) << (int) c.fault << ": " << g_log;
        }
    }
    llama_v3_log_set(nullptr, nullptr);
}

TEST(V3Eval, RefusesBatchesPastTheCacheOrTheBatchSize) {
    const std::string dir = lectern_test::temp_dir();
    llama_v3_context_params p = v3_params();
    p.n_batch = 4;
    llama_v3_context * ctx = llama_v3_init_from_file(write_ggjt_model(ggjt_spec{}, dir).c_str(), p);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> toks(5, 3);
    llama_v3_log_set(capture, nullptr);
    g_log.clear();
    EXPECT_EQ(llama_v3_eval(ctx, toks.data(), 5, 0, 1), 1);  // above n_batch
    EXPECT_EQ(llama_v3_eval(ctx, toks.data(), 2, 63, 1), 1);  // past n_ctx
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx), 0);
    EXPECT_NE(g_log.find("llama_v3_eval: failed to eval\n"), std::string::npos);
    EXPECT_EQ(llama_v3_eval(ctx, toks.data(), 1, 63, 1), 0);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx), 64);
    llama_v3_log_set(nullptr, nullptr);
    llama_v3_free(ctx);
}

}  // namespace
