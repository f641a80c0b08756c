// Every architecture's graph against the double-precision reference, batch against incremental
// decoding, and the K shift of every architecture that rotates its keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fixtures/gguf_model_writer.h"
#include "decode/loaded_model.h"
#include "llama.h"
#include "llama/llama-context.h"
#include "llama/llama-graph.h"
#include "reference/llama_reference.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::model_spec;

using lectern_test::Loaded;

struct LoadOptions {
    uint32_t n_ctx = 64;
    bool logits_all = false;
    ggml_type cache = GGML_TYPE_F16;
    int n_threads = 2;
};

std::unique_ptr<Loaded> load(const std::string & path, const LoadOptions & o = {}) {
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
    auto l = std::make_unique<Loaded>();
    l->model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    if (!l->model) return l;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = o.n_ctx;
    cp.n_batch = o.n_ctx;
    cp.seed = 1;
    cp.logits_all = o.logits_all;
    cp.n_threads = uint32_t(o.n_threads);
    cp.n_threads_batch = uint32_t(o.n_threads);
    cp.type_k = o.cache;
    cp.type_v = o.cache;
    l->ctx = llama_new_context_with_model(l->model, cp);
    return l;
}

std::vector<llama_token> prompt_tokens(int n_vocab, int n, int salt = 0) {
    std::vector<llama_token> t;
    for (int i = 0; i < n; ++i) t.push_back(llama_token((i * 37 + 5 + salt * 11) % n_vocab));
    return t;
}

// Largest difference relative to the larger of 1 and the reference's largest magnitude.
double rel_diff(const float * got, const std::vector<double> & want) {
    double d = 0.0, mx = 1.0;
    for (size_t i = 0; i < want.size(); ++i) {
        d = std::max(d, std::fabs(double(got[i]) - want[i]));
        mx = std::max(mx, std::fabs(want[i]));
    }
    return d / mx;
}

double rel_diff(const float * a, const float * b, int n) {
    double d = 0.0, mx = 1.0;
    for (int i = 0; i < n; ++i) {
        d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
        mx = std::max(mx, std::fabs(double(b[i])));
    }
    return d / mx;
}

// One model variant per architecture, with the options that change its graph switched on.
struct ArchCase {
    std::string label;
    model_spec spec;
    bool rotates;  // keys carry a rotary embedding, so the cache can be shifted
    double tol;    // relative to the larger of 1 and the largest logit
};

void PrintTo(const ArchCase & c, std::ostream * os) { *os << c.label; }

std::vector<ArchCase> arch_cases() {
    std::vector<ArchCase> c;
    auto add = [&](const std::string & label, const std::string & arch, bool rotates, auto tweak) {
        model_spec s;
        s.arch = arch;
        s.seed = 101 + c.size();
        tweak(s);
        // The softmax and activation tables round to half precision: now and then a value lands
        // on the other side of a rounding step, and deep models gather more of those.
        c.push_back({label, s, rotates, s.n_layer > 8 ? 3e-3 : 1e-4});
    };
    auto none = [](model_spec &) {};
    add("llama", "llama", true, [](model_spec & s) {
        s.n_head_kv = 2;
        s.attn_biases = true;
    });
    add("baichuan_7b", "baichuan", true, [](model_spec & s) { s.n_layer = 32; });
    add("baichuan_13b", "baichuan", false, [](model_spec & s) { s.n_layer = 40; });
    add("falcon", "falcon", true, [](model_spec & s) {
        s.n_head_kv = 2;
        s.attn_norm_2 = true;
    });
    add("falcon_tied_output", "falcon", true, [](model_spec & s) { s.no_output = true; });
    add("gpt2", "gpt2", false, none);
    add("starcoder", "starcoder", false, [](model_spec & s) { s.n_head_kv = 1; });
    add("persimmon", "persimmon", true, none);
    add("refact", "refact", false, [](model_spec & s) { s.n_head_kv = 2; });
    add("bloom", "bloom", false, none);
    add("mpt", "mpt", false, [](model_spec & s) {
        s.clamp_kqv = 1.0f;
        s.ffn_act = true;
    });
    add("mpt_no_alibi", "mpt", false, [](model_spec & s) { s.max_alibi_bias = 0.0f; });
    add("stablelm", "stablelm", true, [](model_spec & s) {
        s.n_rot = 4;  // half of each head rotates
        s.attn_biases = true;
        s.n_head_kv = 2;
    });
    add("qwen", "qwen", true, none);
    add("qwen2", "qwen2", true, [](model_spec & s) { s.n_head_kv = 2; });
    add("phi2", "phi2", true, none);
    add("phi2_separate_qkv", "phi2", true, [](model_spec & s) { s.separate_qkv = true; });
    add("plamo", "plamo", true, [](model_spec & s) { s.n_head_kv = 2; });
    add("codeshell", "codeshell", true, none);
    return c;
}

class BuildersArch : public ::testing::TestWithParam<ArchCase> {};

std::string case_name(const ::testing::TestParamInfo<ArchCase> & info) { return info.param.label; }

// f32 weights and an f32 cache: what remains is float rounding against double, so the graph
// must agree with the reference closely.
TEST_P(BuildersArch, LogitsMatchTheReference) {
    const ArchCase & c = GetParam();
    const std::string path = lectern_fixture::write_model(c.spec, lectern_test::temp_dir());
    LoadOptions o;
    o.logits_all = true;
    o.cache = GGML_TYPE_F32;
    auto l = load(path, o);
    ASSERT_NE(l->ctx, nullptr);
    const int n_vocab = llama_n_vocab(l->model);
    std::vector<llama_token> toks = prompt_tokens(n_vocab, 9);
    ASSERT_EQ(llama_decode(l->ctx, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)), 0);
    const auto ref = lectern_test::ref_forward(lectern_test::ref_model_from(*l->model),
                                               std::vector<int>(toks.begin(), toks.end()));
    for (size_t t = 0; t < toks.size(); ++t) {
        EXPECT_LE(rel_diff(llama_get_logits_ith(l->ctx, int32_t(t)), ref[t]), c.tol) << "token " << t;
    }
}

// One batch and one token at a time fill the same cache and give the same last logits.
TEST_P(BuildersArch, OneBatchEqualsTokenByToken) {
    const ArchCase & c = GetParam();
    const std::string path = lectern_fixture::write_model(c.spec, lectern_test::temp_dir());
    auto a = load(path);
    auto b = load(path);
    ASSERT_NE(a->ctx, nullptr);
    ASSERT_NE(b->ctx, nullptr);
    const int n_vocab = llama_n_vocab(a->model);
    std::vector<llama_token> toks = prompt_tokens(n_vocab, 12, 1);
    ASSERT_EQ(llama_decode(a->ctx, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)), 0);
    for (size_t i = 0; i < toks.size(); ++i) {
        ASSERT_EQ(llama_decode(b->ctx, llama_batch_get_one(&toks[i], 1, llama_pos(i), 0)), 0);
    }
    EXPECT_LE(rel_diff(llama_get_logits(a->ctx), llama_get_logits(b->ctx), n_vocab), c.tol);
}

// Attention depends on relative positions only: a run decoded at positions 4..13 and shifted
// down by 4 re-rotates its cached keys, and must continue exactly like the run decoded at 0..9.
class BuildersShift : public BuildersArch {};

TEST_P(BuildersShift, ShiftedCacheEqualsFreshDecode) {
    const ArchCase & c = GetParam();
    const std::string path = lectern_fixture::write_model(c.spec, lectern_test::temp_dir());
    LoadOptions o;
    o.cache = GGML_TYPE_F32;
    auto shifted = load(path, o);
    auto fresh = load(path, o);
    ASSERT_NE(shifted->ctx, nullptr);
    ASSERT_NE(fresh->ctx, nullptr);
    const int n_vocab = llama_n_vocab(shifted->model);
    std::vector<llama_token> run = prompt_tokens(n_vocab, 10, 2);
    ASSERT_EQ(llama_decode(shifted->ctx, llama_batch_get_one(run.data(), 10, 4, 0)), 0);
    llama_kv_cache_seq_shift(shifted->ctx, 0, 4, -1, -4);
    ASSERT_EQ(llama_decode(fresh->ctx, llama_batch_get_one(run.data(), 10, 0, 0)), 0);

    llama_token next = 21;
    ASSERT_EQ(llama_decode(shifted->ctx, llama_batch_get_one(&next, 1, 10, 0)), 0);
    ASSERT_EQ(llama_decode(fresh->ctx, llama_batch_get_one(&next, 1, 10, 0)), 0);
    EXPECT_FALSE(shifted->ctx->kv_self.has_shift);
    EXPECT_LE(rel_diff(llama_get_logits(shifted->ctx), llama_get_logits(fresh->ctx), n_vocab), c.tol);
}

std::vector<ArchCase> rotating_cases() {
    std::vector<ArchCase> r;
    for (const ArchCase & c : arch_cases()) {
        if (c.rotates) r.push_back(c);
    }
    return r;
}

INSTANTIATE_TEST_SUITE_P(builders, BuildersArch, ::testing::ValuesIn(arch_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(builders, BuildersShift, ::testing::ValuesIn(rotating_cases()), case_name);

// Half and 8-bit weights. The reference rounds the activations as the products do, so what is
// left is a rare code that lands on the other side of a rounding step (one half ulp, or one
// 8-bit step of a block) when float and double differ in the last bits.
TEST(builders, QuantizedWeightsMatchTheReference) {
    struct Spot {
        const char * arch;
        uint32_t type;
        double tol;
    } spots[] = {
        {"falcon", lectern_fixture::FT_F16, 2e-3},     {"persimmon", lectern_fixture::FT_F16, 2e-3},
        {"bloom", lectern_fixture::FT_F16, 2e-3},      {"phi2", lectern_fixture::FT_F16, 2e-3},
        {"starcoder", lectern_fixture::FT_Q8_0, 1e-2}, {"qwen2", lectern_fixture::FT_Q8_0, 1e-2},
        {"mpt", lectern_fixture::FT_Q8_0, 1e-2},       {"plamo", lectern_fixture::FT_Q8_0, 1e-2},
    };
    for (const Spot & s : spots) {
        model_spec spec;
        spec.arch = s.arch;
        spec.weight_type = s.type;
        spec.seed = 7;
        const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
        LoadOptions o;
        o.logits_all = true;
        o.cache = GGML_TYPE_F32;
        auto l = load(path, o);
        ASSERT_NE(l->ctx, nullptr) << s.arch;
        const int n_vocab = llama_n_vocab(l->model);
        std::vector<llama_token> toks = prompt_tokens(n_vocab, 7, 3);
        ASSERT_EQ(llama_decode(l->ctx, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)), 0);
        const auto ref = lectern_test::ref_forward(lectern_test::ref_model_from(*l->model),
                                                   std::vector<int>(toks.begin(), toks.end()));
        for (size_t t = 0; t < toks.size(); ++t) {
            EXPECT_LE(rel_diff(llama_get_logits_ith(l->ctx, int32_t(t)), ref[t]), s.tol)
                << s.arch << " type " << s.type << " token " << t;
        }
    }
}

// The regrouping, concatenation and ALiBi steps give the same bytes on any number of threads.
TEST(builders, ResultsDoNotDependOnTheThreadCount) {
    for (const char * arch : {"persimmon", "falcon", "bloom", "phi2", "mpt"}) {
        model_spec spec;
        spec.arch = arch;
        spec.weight_type = lectern_fixture::FT_Q8_0;
        spec.seed = 17;
        const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
        LoadOptions o;
        o.n_threads = 1;
        auto one = load(path, o);
        o.n_threads = 7;
        auto many = load(path, o);
        ASSERT_NE(one->ctx, nullptr) << arch;
        ASSERT_NE(many->ctx, nullptr) << arch;
        const int n_vocab = llama_n_vocab(one->model);
        std::vector<llama_token> toks = prompt_tokens(n_vocab, 40);
        ASSERT_EQ(llama_decode(one->ctx, llama_batch_get_one(toks.data(), 40, 0, 0)), 0);
        ASSERT_EQ(llama_decode(many->ctx, llama_batch_get_one(toks.data(), 40, 0, 0)), 0);
        EXPECT_EQ(0, std::memcmp(llama_get_logits(one->ctx), llama_get_logits(many->ctx),
                                 sizeof(float) * size_t(n_vocab)))
            << arch;
    }
}

// The two learned-position architectures build the very same graph.
TEST(builders, Gpt2AndStarcoderAgreeBitForBit) {
    std::vector<float> logits[2];
    const char * archs[2] = {"gpt2", "starcoder"};
    for (int i = 0; i < 2; ++i) {
        model_spec spec;
        spec.arch = archs[i];
        spec.seed = 9;
        auto l = load(lectern_fixture::write_model(spec, lectern_test::temp_dir()));
        ASSERT_NE(l->ctx, nullptr);
        std::vector<llama_token> toks = prompt_tokens(llama_n_vocab(l->model), 8);
        ASSERT_EQ(llama_decode(l->ctx, llama_batch_get_one(toks.data(), 8, 0, 0)), 0);
        logits[i].assign(llama_get_logits(l->ctx), llama_get_logits(l->ctx) + llama_n_vocab(l->model));
    }
    EXPECT_EQ(logits[0], logits[1]);
}

// A graph built as the context's measuring pass builds it: the largest batch against a full
// cache, with the K shift of every architecture that has one. Gives its node names and count.
struct GraphInfo {
    std::set<std::string> names;
    std::vector<std::string> order;  // node names in graph order
    int n_nodes = 0;
};

GraphInfo worst_case_graph(llama_context & lctx) {
    GraphInfo info;
    llama_token tok = 1;
    const llama_batch batch = llama_batch_get_one(&tok, 1, 0, 0);
    const llm_graph_cb cb = [](struct ggml_tensor * cur, const char * name, int il) {
        if (il >= 0) {
            ggml_format_name(cur, "%s-%d", name, il);
        } else {
            ggml_set_name(cur, name);
        }
    };
    llm_build_context llm(lctx, batch, cb, /*worst_case=*/true);
    llm.init();
    struct ggml_cgraph * gf = nullptr;
    switch (lctx.model.arch) {
        case LLM_ARCH_FALCON: gf = llm.build_falcon(); break;
        case LLM_ARCH_REFACT: gf = llm.build_refact(); break;
        case LLM_ARCH_BLOOM: gf = llm.build_bloom(); break;
        case LLM_ARCH_MPT: gf = llm.build_mpt(); break;
        case LLM_ARCH_PHI2: gf = llm.build_phi2(); break;
        case LLM_ARCH_CODESHELL: gf = llm.build_codeshell(); break;
        case LLM_ARCH_STARCODER: gf = llm.build_starcoder(); break;
        case LLM_ARCH_STABLELM: gf = llm.build_stablelm(); break;
        case LLM_ARCH_PLAMO: gf = llm.build_plamo(); break;
        case LLM_ARCH_LLAMA: gf = llm.build_llama(); break;
        default: break;
    }
    if (gf) {
        info.n_nodes = gf->n_nodes;
        for (int i = 0; i < gf->n_nodes; ++i) info.names.insert(gf->nodes[i]->name);
        for (int i = 0; i < gf->n_nodes; ++i) info.order.push_back(gf->nodes[i]->name);
        for (int i = 0; i < gf->n_leafs; ++i) info.names.insert(gf->leafs[i]->name);
    }
    llm.release();
    return info;
}

// The products over one input stand next to each other in a llama graph, where the executor runs
// them as one round: Q, K and V, and the gated block's up and gate.
TEST(builders, LlamaProductsOverOneInputStandSideBySide) {
    model_spec spec;
    spec.arch = "llama";
    auto l = load(lectern_fixture::write_model(spec, lectern_test::temp_dir()));
    ASSERT_NE(l->ctx, nullptr);
    const std::vector<std::string> order = worst_case_graph(*l->ctx).order;
    auto at = [&](const std::string & name) {
        return int(std::find(order.begin(), order.end(), name) - order.begin());
    };
    for (int il : {0, 1}) {
        const std::string s = "-" + std::to_string(il);
        ASSERT_LT(at("Qcur" + s), int(order.size())) << il;
        EXPECT_EQ(at("Kcur" + s), at("Qcur" + s) + 1) << il;
        EXPECT_EQ(at("Vcur" + s), at("Qcur" + s) + 2) << il;
        ASSERT_LT(at("ffn_up" + s), int(order.size())) << il;
        EXPECT_EQ(at("ffn_gate" + s), at("ffn_up" + s) + 1) << il;
    }
}

// Deep models whose graphs pass the default graph size of 2048 nodes still decode.
TEST(builders, DeepStablelmAndPlamoFitTheirGraphs) {
    for (const char * arch : {"stablelm", "plamo"}) {
        model_spec spec;
        spec.arch = arch;
        spec.n_embd = 16;
        spec.n_head = 2;
        spec.n_ff = 16;
        spec.n_layer = 72;
        const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
        auto l = load(path, {16, false, GGML_TYPE_F32});
        ASSERT_NE(l->ctx, nullptr) << arch;
        EXPECT_GT(worst_case_graph(*l->ctx).n_nodes, 2048) << arch;
        std::vector<llama_token> toks = prompt_tokens(llama_n_vocab(l->model), 4);
        ASSERT_EQ(llama_decode(l->ctx, llama_batch_get_one(toks.data(), 4, 0, 0)), 0) << arch;
        const auto ref = lectern_test::ref_forward(lectern_test::ref_model_from(*l->model),
                                                   std::vector<int>(toks.begin(), toks.end()));
        EXPECT_LE(rel_diff(llama_get_logits(l->ctx), ref.back()), 1e-4) << arch;
    }
}

TEST(builders, OptionalStepsAppearOnlyWhenTheModelHasThem) {
    struct Probe {
        const char * label;
        model_spec spec;
        std::vector<std::string> present, absent;
    };
    auto spec = [](const char * arch, auto tweak) {
        model_spec s;
        s.arch = arch;
        tweak(s);
        return s;
    };
    auto plain = [](model_spec &) {};
    const std::vector<Probe> probes = {
        {"mpt plain", spec("mpt", [](model_spec & s) { s.max_alibi_bias = 0.0f; }),
         {"kq_soft_max_ext-0"},
         {"wqkv_clamped-0", "kq_scaled_alibi-0", "ffn_act-0", "inp_pos", "K_shifted-0"}},
        {"mpt full",
         spec("mpt",
              [](model_spec & s) {
                  s.clamp_kqv = 2.0f;
                  s.ffn_act = true;
              }),
         {"wqkv_clamped-0", "kq_scaled_alibi-0", "kq_soft_max-0", "ffn_act-1"},
         {"kq_soft_max_ext-0"}},
        {"falcon one norm", spec("falcon", plain), {"attn_norm-0", "K_shifted-1"}, {"attn_norm_2-0"}},
        {"falcon two norms", spec("falcon", [](model_spec & s) { s.attn_norm_2 = true; }), {"attn_norm_2-1"}, {}},
        {"phi2 separate", spec("phi2", [](model_spec & s) { s.separate_qkv = true; }),
         {"result_output_no_bias", "result_output", "K_shifted-0"},
         {"wqkv-0", "bqkv-0"}},
        {"phi2 fused", spec("phi2", plain), {"wqkv-0", "bqkv-0"}, {}},
        {"refact", spec("refact", plain), {"kq_scaled_alibi-1"}, {"inp_pos", "K_shifted-0"}},
        {"bloom", spec("bloom", plain), {"inp_norm", "kq_scaled_alibi-0"}, {"inp_pos", "K_shifted-0"}},
        {"starcoder", spec("starcoder", plain), {"inp_pos", "pos_embd", "inpL"}, {"K_shifted-0"}},
        {"codeshell", spec("codeshell", plain), {"tmpq-0", "tmpk-0", "K_shifted-1"}, {}},
    };
    for (const Probe & p : probes) {
        auto l = load(lectern_fixture::write_model(p.spec, lectern_test::temp_dir()));
        ASSERT_NE(l->ctx, nullptr) << p.label;
        const std::set<std::string> names = worst_case_graph(*l->ctx).names;
        for (const auto & n : p.present) EXPECT_TRUE(names.count(n)) << p.label << " lacks " << n;
        for (const auto & n : p.absent) EXPECT_FALSE(names.count(n)) << p.label << " has " << n;
    }
}

}  // namespace
