// Single-token steps of the legacy llama runtime move the last step's graph to the new position
// instead of building one: after every evaluation of a run, the moved graph's records, its scratch
// buffers and its outputs are those of a context that builds every graph afresh.
#include "fixtures/ggjt_model_writer.h"
#include "support/test_paths.h"
#include "v3_test_support.h"

#include "llama_v3.h"
#include "otherarch/llama_v3/llama_v3-impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace lectern_fixture;

namespace {

constexpr int kCtx = 512;

// Where a pointer of a record points: into one of the context's own buffers, as the buffer and
// the offset (two contexts lay their graphs out alike, at other addresses), else the pointer
// itself (the model's weights, which both share).
uint64_t where(const llama_v3_context * c, const void * p) {
    const struct {
        const uint8_t * base;
        size_t size;
    } regions[] = {{c->buf_compute.addr, c->buf_compute.size},
                   {c->buf_scratch[0].addr, c->buf_scratch[0].size},
                   {c->buf_scratch[1].addr, c->buf_scratch[1].size},
                   {c->kv_self.buf.addr, c->kv_self.buf.size}};
    const uint8_t * b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < sizeof regions / sizeof regions[0]; ++i) {
        if (b >= regions[i].base && b < regions[i].base + regions[i].size) {
            return (uint64_t(i + 1) << 56) | uint64_t(b - regions[i].base);
        }
    }
    return uint64_t(uintptr_t(p));
}

// Everything of the last evaluation a later one could read: the graph's records byte for byte
// (their pointers as where() gives them), the scratch buffers as far as any build reached, and
// the logits and embeddings.
struct snapshot {
    std::vector<uint8_t> records, scratch;
    std::vector<float> logits, embedding;
    size_t scratch_top[2];
};

snapshot take(const llama_v3_context * c) {
    snapshot s;
    const ggml_v3_cgraph * g = llama_v3_last_graph(c);
    EXPECT_NE(g, nullptr);
    if (g == nullptr) return s;
    const auto put = [&](const void * p, size_t n) {
        s.records.insert(s.records.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    };
    const int counts[3] = {g->n_nodes, g->n_leafs, g->perf_runs};
    put(counts, sizeof counts);
    for (int part = 0; part < 2; ++part) {
        const int n = part == 0 ? g->n_nodes : g->n_leafs;
        for (int i = 0; i < n; ++i) {
            const ggml_v3_tensor * t = part == 0 ? g->nodes[i] : g->leafs[i];
            ggml_v3_tensor r;
            memcpy(static_cast<void *>(&r), t, sizeof r);
            const uint64_t at = where(c, t);
            r.data = reinterpret_cast<void *>(where(c, r.data));
            r.view_src = reinterpret_cast<ggml_v3_tensor *>(where(c, r.view_src));
            r.grad = reinterpret_cast<ggml_v3_tensor *>(where(c, r.grad));
            for (auto & src : r.src) src = reinterpret_cast<ggml_v3_tensor *>(where(c, src));
            // A name is its text: the bytes after its end are whatever the formatting left there.
            const size_t len = strnlen(r.name, sizeof r.name);
            memset(r.name + len, 0, sizeof r.name - len);
            put(&at, sizeof at);
            put(&r, sizeof r);
        }
    }
    for (int i = 0; i < 2; ++i) {
        s.scratch_top[i] = c->buf_max_size[i];
        s.scratch.insert(s.scratch.end(), c->buf_scratch[i].addr, c->buf_scratch[i].addr + c->buf_max_size[i]);
    }
    s.logits = c->logits;
    s.embedding = c->embedding;
    return s;
}

struct reuse_off {
    bool was = llama_v3_set_step_graph_reuse(false);
    ~reuse_off() { llama_v3_set_step_graph_reuse(was); }
};

struct run_case {
    const char * what;
    uint32_t weight_type;
    bool f16_kv;
    bool logits_all;
};

void PrintTo(const run_case & c, std::ostream * os) { *os << c.what; }

class V3StepGraph : public ::testing::TestWithParam<run_case> {};

// One run, the same in both contexts: a prompt, steps on several thread counts, a step back to a
// lower position (the cache rewritten from there), a prompt between steps, a state saved and
// restored, refused steps, the last position of the cache, and the graph export. The scores grow by a row every
// step, so every step moves the scratch tensors after them; a rewind and the jump to the last
// position move them by many rows at once.
TEST_P(V3StepGraph, MovedGraphsAreTheFreshBuilds) {
    const run_case rc = GetParam();
    const std::string dir = lectern_test::temp_dir();
    ggjt_spec file;
    file.model.weight_type = rc.weight_type;
    file.model.n_layer = 3;
    file.model.n_ctx_train = kCtx;
    file.model.seed = 9;
    const std::string path = write_ggjt_model(file, dir);
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = kCtx;
    p.seed = 1;
    p.f16_kv = rc.f16_kv;
    p.logits_all = rc.logits_all;
    p.embedding = true;
    llama_v3_model * model = llama_v3_load_model_from_file(path.c_str(), p);
    ASSERT_NE(model, nullptr);
    llama_v3_context * moved = llama_v3_new_context_with_model(model, p);
    llama_v3_context * fresh = llama_v3_new_context_with_model(model, p);
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(fresh, nullptr);
    const int n_vocab = llama_v3_n_vocab(moved);
    const auto token = [&](int pos) { return llama_v3_token(3 + (pos * 7 + 1) % (n_vocab - 3)); };

    enum kind { prompt, step, refused, save, restore, export_graph };
    struct op {
        kind k;
        int pos;
        int n;  // tokens of a prompt
        int threads;
    };
    const op ops[] = {
        {prompt, 0, 5, 2},    {step, 5, 1, 2},      {step, 6, 1, 4},         {step, 7, 1, 1},
        {step, 8, 1, 3},      {step, 3, 1, 2},      {step, 4, 1, 2},         {prompt, 5, 3, 2},
        {step, 8, 1, 2},      {step, 9, 1, 4},      {save, 0, 0, 0},         {step, 10, 1, 2},
        {step, 11, 1, 2},     {restore, 0, 0, 0},   {step, 10, 1, 3},        {step, 11, 1, 2},
        {step, 12, 1, 2},     {refused, 512, 1, 2}, {refused, 13, 1, 2},     {step, 13, 1, 2},
        {step, 511, 1, 2},    {step, 40, 1, 2},     {export_graph, 0, 0, 0}, {step, 41, 1, 2},
        {step, 42, 1, 2},
    };
    std::vector<uint8_t> state;
    for (size_t i = 0; i < sizeof ops / sizeof ops[0]; ++i) {
        const op & o = ops[i];
        const auto both = [&](const auto & f) {
            f(moved);
            reuse_off off;
            f(fresh);
        };
        switch (o.k) {
            case prompt:
            case step: {
                std::vector<llama_v3_token> toks;
                for (int j = 0; j < o.n; ++j) toks.push_back(token(o.pos + j));
                both([&](llama_v3_context * c) { ASSERT_EQ(llama_v3_eval(c, toks.data(), o.n, o.pos, o.threads), 0); });
                break;
            }
            case refused: {
                // Past the cache, or a token outside the vocabulary: refused before anything runs,
                // the kept graph left as it was for the next step.
                const llama_v3_token bad = o.pos < kCtx ? llama_v3_token(n_vocab) : token(o.pos);
                both([&](llama_v3_context * c) { ASSERT_NE(llama_v3_eval(c, &bad, 1, o.pos, o.threads), 0); });
                break;
            }
            case save:
                state.resize(llama_v3_get_state_size(moved));
                state.resize(llama_v3_copy_state_data(moved, state.data()));
                break;
            case restore:
                both([&](llama_v3_context * c) { ASSERT_EQ(llama_v3_set_state_data(c, state.data()), state.size()); });
                continue;  // no graph ran
            case export_graph: {
                // The export evaluates a token at position 511 in a graph of its own: the file
                // shows the scores of 512 rows and the mask at 511, not the kept step's.
                const std::string out = dir + "/graph.ggml";
                both([&](llama_v3_context * c) { ASSERT_EQ(llama_v3_eval_export(c, out.c_str()), 0); });
                ggml_v3_context * data = nullptr;
                ggml_v3_context * eval = nullptr;
                ggml_v3_cgraph * g = ggml_v3_graph_import(out.c_str(), &data, &eval);
                ASSERT_NE(g, nullptr);
                const ggml_v3_tensor * kq = ggml_v3_graph_get_tensor(g, "KQ");
                const ggml_v3_tensor * masked = ggml_v3_graph_get_tensor(g, "KQ_masked");
                ASSERT_NE(kq, nullptr);
                ASSERT_NE(masked, nullptr);
                EXPECT_EQ(kq->ne[0], 512);
                EXPECT_EQ(masked->op_params[0], 511);
                ggml_v3_free(data);
                ggml_v3_free(eval);
                std::remove(out.c_str());
                break;
            }
        }
        if (o.k == save) continue;
        const snapshot a = take(moved), b = take(fresh);
        ASSERT_EQ(a.logits, b.logits) << rc.what << ", operation " << i;
        ASSERT_EQ(a.embedding, b.embedding) << rc.what << ", operation " << i;
        ASSERT_EQ(a.scratch_top[0], b.scratch_top[0]) << rc.what << ", operation " << i;
        ASSERT_EQ(a.scratch_top[1], b.scratch_top[1]) << rc.what << ", operation " << i;
        ASSERT_TRUE(a.records == b.records) << rc.what << ", operation " << i << ": the graph's records";
        ASSERT_TRUE(a.scratch == b.scratch) << rc.what << ", operation " << i << ": the scratch buffers";
    }
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(moved), llama_v3_get_kv_cache_token_count(fresh));
    llama_v3_free(moved);
    llama_v3_free(fresh);
    llama_v3_free_model(model);
}

INSTANTIATE_TEST_SUITE_P(Runs, V3StepGraph,
                         ::testing::Values(run_case{"F32WeightsF16Cache", FT_F32, true, false},
                                           run_case{"Q4_0WeightsF32CacheEveryRowsLogits", FT_Q4_0, false, true},
                                           run_case{"Q8_0WeightsF16Cache", FT_Q8_0, true, false}),
                         [](const ::testing::TestParamInfo<run_case> & i) { return std::string(i.param.what); });

}  // namespace
