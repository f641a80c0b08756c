// Rounds that fuse several nodes give the bytes the unfused rounds give, on one thread and on
// several, for the decode steps of every architecture; a device that wants a node and an eval
// callback keep their nodes as they see them unfused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/gguf_model_writer.h"
#include "ggml/compute.h"
#include "ggml/device_hooks.h"
#include "llama.h"
#include "support/test_paths.h"

namespace {

struct Loaded {
    llama_model * model = nullptr;
    llama_context * ctx = nullptr;
    ~Loaded() {
        if (ctx) llama_free(ctx);
        if (model) llama_free_model(model);
    }
};

std::unique_ptr<Loaded> load(const std::string & path, int n_threads, ggml_backend_sched_eval_callback cb = nullptr,
                             void * cb_data = nullptr) {
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
    auto l = std::make_unique<Loaded>();
    l->model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    if (!l->model) return l;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 64;
    cp.n_batch = 64;
    cp.seed = 1;
    cp.n_threads = uint32_t(n_threads);
    cp.n_threads_batch = uint32_t(n_threads);
    cp.cb_eval = cb;
    cp.cb_eval_user_data = cb_data;
    l->ctx = llama_new_context_with_model(l->model, cp);
    return l;
}

// Switches fusion for the life of the object.
struct fusion_setting {
    bool prev;
    explicit fusion_setting(bool on) : prev(ggml_compute_set_fusion(on)) {}
    ~fusion_setting() { ggml_compute_set_fusion(prev); }
};

struct run_result {
    std::vector<float> logits;  // every step's, one after another
    int64_t fused_rounds = 0;
    int64_t chained_rounds = 0;
    int64_t rounds = 0;
};

// A prompt of 6 tokens, then 5 steps of one token each: the steps are the graphs fusion changes.
run_result decode_steps(const std::string & path, int n_threads, bool fuse, int max_workers = 0,
                        ggml_backend_sched_eval_callback cb = nullptr, void * cb_data = nullptr) {
    fusion_setting setting(fuse);
    ggml_compute_set_max_workers(max_workers);
    run_result r;
    auto l = load(path, n_threads, cb, cb_data);
    EXPECT_NE(l->ctx, nullptr);
    if (!l->ctx) return r;
    const int n_vocab = llama_n_vocab(l->model);
    std::vector<llama_token> prompt;
    for (int i = 0; i < 6; ++i) prompt.push_back(llama_token((i * 37 + 5) % n_vocab));
    ggml_compute_counters c0, c1;
    ggml_compute_counters_get(&c0);
    EXPECT_EQ(llama_decode(l->ctx, llama_batch_get_one(prompt.data(), 6, 0, 0)), 0);
    const float * lg = llama_get_logits(l->ctx);
    r.logits.insert(r.logits.end(), lg, lg + n_vocab);
    for (int s = 0; s < 5; ++s) {
        llama_token t = llama_token((s * 11 + 3) % n_vocab);
        EXPECT_EQ(llama_decode(l->ctx, llama_batch_get_one(&t, 1, 6 + s, 0)), 0);
        lg = llama_get_logits(l->ctx);
        r.logits.insert(r.logits.end(), lg, lg + n_vocab);
    }
    ggml_compute_counters_get(&c1);
    r.fused_rounds = c1.fused_rounds - c0.fused_rounds;
    r.chained_rounds = c1.chained_rounds - c0.chained_rounds;
    r.rounds = c1.rounds - c0.rounds;
    ggml_compute_set_max_workers(0);
    return r;
}

bool same_bytes(const std::vector<float> & a, const std::vector<float> & b) {
    return a.size() == b.size() && !a.empty() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class FusionArch : public ::testing::TestWithParam<std::string> {};

TEST_P(FusionArch, DecodeStepsKeepTheirBytes) {
    lectern_fixture::model_spec spec;
    spec.arch = GetParam();
    spec.weight_type = lectern_fixture::FT_Q4_0;
    spec.seed = 23;
    if (spec.arch == "llama") spec.n_head_kv = 2;  // grouped keys and values
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    const run_result plain = decode_steps(path, 1, false);
    // (threads, fusion, worker cap): one thread makes no rounds; four threads on one worker run
    // every task of a fused round in one worker, in claim order.
    const struct {
        int threads;
        bool fuse;
        int max_workers;
    } cases[] = {{1, true, 0}, {4, false, 0}, {4, true, 0}, {4, true, 1}, {7, true, 0}};
    int64_t fused = 0, chained = 0;
    for (const auto & c : cases) {
        const run_result r = decode_steps(path, c.threads, c.fuse, c.max_workers);
        EXPECT_TRUE(same_bytes(plain.logits, r.logits))
            << spec.arch << ": threads " << c.threads << " fusion " << c.fuse << " workers " << c.max_workers;
        if (!c.fuse) {
            EXPECT_EQ(r.fused_rounds, 0);
        }
        if (c.threads > 1 && c.fuse) fused += r.fused_rounds, chained += r.chained_rounds;
    }
    // Every architecture's steps chain their rounds.
    EXPECT_GT(chained, 0) << spec.arch;
    // A single token's attention is one round of its heads, except where a position bias
    // (ALiBi) stands between the scores and their soft-max.
    if (spec.arch != "mpt" && spec.arch != "refact" && spec.arch != "bloom") {
        EXPECT_GT(fused, 0) << spec.arch;
    }
}

INSTANTIATE_TEST_SUITE_P(Architectures, FusionArch, ::testing::ValuesIn(lectern_fixture::fixture_architectures()),
                         [](const ::testing::TestParamInfo<std::string> & p) { return p.param; });

// A model wide enough for the staged rounds: the value-cache write has its own round before the
// attention, and the gated activation its own round before the down product.
std::string wide_llama() {
    lectern_fixture::model_spec spec;
    spec.arch = "llama";
    spec.n_embd = 256;
    spec.n_head = 4;
    spec.n_head_kv = 4;
    spec.n_ff = 4608;
    spec.weight_type = lectern_fixture::FT_Q4_0;
    spec.seed = 29;
    return lectern_fixture::write_model(spec, lectern_test::temp_dir());
}

TEST(Fusion, StagedRoundsKeepTheBytesOnAnyNumberOfWorkers) {
    const std::string path = wide_llama();
    const run_result plain = decode_steps(path, 4, false);
    ASSERT_EQ(plain.fused_rounds, 0);
    for (int workers : {1, 2, 0}) {
        const run_result r = decode_steps(path, 4, true, workers);
        EXPECT_TRUE(same_bytes(plain.logits, r.logits)) << "workers " << workers;
        // Per step and layer: the cache write with the attention, the activation with the product
        // after it.
        EXPECT_GE(r.fused_rounds, 5 * 2 * 2) << "workers " << workers;
    }
    // A worker that comes late to every round finds the first stage taken or waits for it.
    ggml_compute_set_stall(2, 200 * 1000);
    const run_result stalled = decode_steps(path, 4, true);
    ggml_compute_set_stall(2, 0);
    EXPECT_TRUE(same_bytes(plain.logits, stalled.logits));
}

// Switches chaining for the life of the object.
struct chaining_setting {
    bool prev;
    explicit chaining_setting(bool on) : prev(ggml_compute_set_chaining(on)) {}
    ~chaining_setting() { ggml_compute_set_chaining(prev); }
};

// Chained rounds give the bytes of the rounds they chain on any number of workers, and with a
// worker descheduled in the middle of every stage (the others take the rest of its stage and wait
// for its task; past two milliseconds they sleep between looks).
TEST(Fusion, ChainedRoundsKeepTheBytesOnAnyNumberOfWorkers) {
    const std::string path = wide_llama();
    run_result apart;
    {
        chaining_setting off(false);
        apart = decode_steps(path, 4, true);
    }
    ASSERT_EQ(apart.chained_rounds, 0);
    for (int workers : {1, 2, 3, 0}) {
        const run_result r = decode_steps(path, 4, true, workers);
        EXPECT_TRUE(same_bytes(apart.logits, r.logits)) << "workers " << workers;
        // Every step chains its rounds; the fused groups are the same, as stages.
        EXPECT_GE(r.chained_rounds, 5) << "workers " << workers;
        EXPECT_EQ(r.fused_rounds, apart.fused_rounds) << "workers " << workers;
        EXPECT_LT(r.rounds, apart.rounds) << "workers " << workers;
    }
    const bool backoff = ggml_compute_set_backoff(false);
    const struct {
        int worker;
        int64_t ns;
    } stalls[] = {{0, 50 * 1000}, {3, 50 * 1000}, {2, 3 * 1000 * 1000}};
    for (const auto & st : stalls) {
        ggml_compute_set_stall(st.worker, st.ns);
        const run_result r = decode_steps(path, 4, true);
        ggml_compute_set_stall(st.worker, 0);
        EXPECT_TRUE(same_bytes(apart.logits, r.logits)) << "worker " << st.worker << " stalled " << st.ns << " ns";
        EXPECT_GE(r.chained_rounds, 5) << "worker " << st.worker;
    }
    ggml_compute_set_backoff(backoff);
}

// A device record that wants the soft-max nodes (and leaves their work to the CPU), counting the
// COMPUTE phases it is offered.
std::atomic<int> g_offered{0};
bool wants_soft_max(const ggml_tensor * node) { return node->op == GGML_OP_SOFT_MAX; }
bool count_offers(ggml_compute_params * params, ggml_tensor * node) {
    if (params->type == GGML_TASK_COMPUTE && node->op == GGML_OP_SOFT_MAX) g_offered++;
    return false;
}
const ggml_device_hooks kSoftMaxDevice = {wants_soft_max, count_offers};

TEST(Fusion, NodesADeviceWantsAreOfferedAsUnfused) {
    const std::string path = wide_llama();
    const run_result plain = decode_steps(path, 4, false);
    int offered[2];
    run_result with_device[2];
    for (int fuse = 0; fuse < 2; ++fuse) {
        ggml_set_device_hooks(&kSoftMaxDevice);
        g_offered = 0;
        with_device[fuse] = decode_steps(path, 4, fuse == 1);
        offered[fuse] = g_offered.load();
        ggml_set_device_hooks(nullptr);
        EXPECT_TRUE(same_bytes(plain.logits, with_device[fuse].logits)) << "fusion " << fuse;
    }
    EXPECT_GT(offered[0], 0);
    EXPECT_EQ(offered[1], offered[0]);
    // The attention is the device's to take; the activation still joins the product after it.
    const run_result fused = decode_steps(path, 4, true);
    EXPECT_GT(with_device[1].fused_rounds, 0);
    EXPECT_LT(with_device[1].fused_rounds, fused.fused_rounds);
}

// An eval callback that wants every soft-max and every merged attention result, keeping their bytes.
struct seen_nodes {
    std::vector<std::vector<char>> data;
};

bool keep_attention(ggml_tensor * t, bool ask, void * user) {
    const bool wanted = t->op == GGML_OP_SOFT_MAX || t->op == GGML_OP_CONT;
    if (ask) return wanted;
    auto * seen = static_cast<seen_nodes *>(user);
    const char * p = static_cast<const char *>(t->data);
    seen->data.emplace_back(p, p + ggml_nbytes(t));
    return true;
}

TEST(Fusion, EvalCallbackSeesEveryNodeAsUnfused) {
    const std::string path = wide_llama();
    seen_nodes unfused, fused;
    const run_result a = decode_steps(path, 4, false, 0, keep_attention, &unfused);
    const run_result b = decode_steps(path, 4, true, 0, keep_attention, &fused);
    EXPECT_TRUE(same_bytes(a.logits, b.logits));
    ASSERT_FALSE(unfused.data.empty());
    ASSERT_EQ(unfused.data.size(), fused.data.size());
    for (size_t i = 0; i < unfused.data.size(); ++i) EXPECT_EQ(unfused.data[i], fused.data[i]) << "node " << i;
}

}  // namespace
