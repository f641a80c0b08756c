// The vocabulary head computed for the asked-for rows alone against the whole head: a context
// with an eval callback that watches nothing computes every row (a callback is shown the full
// graph), one without computes only the rows whose logits the decode copies out. The rows asked
// for must be equal bit for bit, for every weight format and for the architectures whose heads
// differ (a biased head, the embedding as the head).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/gguf_model_writer.h"
#include "decode/loaded_model.h"
#include "llama.h"
#include "llama/llama-context.h"
#include "support/test_paths.h"

namespace {

using lectern_test::Loaded;

bool watch_nothing(struct ggml_tensor *, bool, void *) { return false; }

std::unique_ptr<Loaded> load(const std::string & path, bool full_head, bool logits_all = false) {
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
    auto l = std::make_unique<Loaded>();
    l->model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    if (!l->model) return l;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 128;
    cp.n_batch = 48;
    cp.seed = 1;
    cp.n_threads = cp.n_threads_batch = 3;
    cp.logits_all = logits_all;
    if (full_head) cp.cb_eval = watch_nothing;
    l->ctx = llama_new_context_with_model(l->model, cp);
    return l;
}

// A batch of n tokens of sequence 0 at positions p0 onward; rows lists the entries flagged for
// logits (none flagged: the batch carries no flags at all).
struct Batch {
    std::vector<llama_token> tokens;
    std::vector<llama_pos> pos;
    std::vector<int32_t> n_seq;
    std::vector<llama_seq_id> seq;
    std::vector<llama_seq_id *> seq_ptr;
    std::vector<int8_t> flags;
    Batch(int n, llama_pos p0, int n_vocab, const std::vector<int> & rows)
        : tokens(size_t(n)), pos(size_t(n)), n_seq(size_t(n), 1), seq(size_t(n), 0), seq_ptr(size_t(n)) {
        for (int i = 0; i < n; ++i) {
            tokens[size_t(i)] = llama_token((i * 53 + p0 * 7 + 3) % n_vocab);
            pos[size_t(i)] = p0 + i;
            seq_ptr[size_t(i)] = &seq[size_t(i)];
        }
        if (!rows.empty()) {
            flags.assign(size_t(n), 0);
            for (int r : rows) flags[size_t(r)] = 1;
        }
    }
    llama_batch get() {
        llama_batch b = {int32_t(tokens.size()), tokens.data(), nullptr, pos.data(), n_seq.data(), seq_ptr.data(),
                         flags.empty() ? nullptr : flags.data(), 0, 0, 0};
        return b;
    }
};

}  // namespace

TEST(DecodeOutputRows, AskedRowsEqualTheWholeHead) {
    struct Model {
        const char * arch;
        uint32_t type;
    } models[] = {
        {"llama", lectern_fixture::FT_F32},  {"llama", lectern_fixture::FT_F16}, {"llama", lectern_fixture::FT_Q4_0},
        {"llama", lectern_fixture::FT_Q8_0}, {"phi2", lectern_fixture::FT_F16},  {"falcon", lectern_fixture::FT_Q8_0},
        {"gpt2", lectern_fixture::FT_F32},
    };
    // Batches in order on one cache: (tokens, flagged rows). Two batches of one shape in a row
    // with other rows flagged check that a graph kept for the next batch takes its rows anew.
    struct Step {
        int n;
        std::vector<int> rows;
    } steps[] = {
        {9, {}},           {40, {}},         {5, {0, 2, 3}}, {5, {1, 2, 4}}, {3, {1}},
        {3, {2}},          {1, {}},          {1, {}},        {20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                                   16, 17, 18, 19}},
        {17, {16, 0, 8}},
    };
    for (const Model & m : models) {
        lectern_fixture::model_spec spec;
        spec.arch = m.arch;
        spec.n_embd = 64;
        spec.n_head = 4;
        spec.n_ff = 128;
        spec.n_ctx_train = 256;
        spec.n_vocab = 300;
        spec.weight_type = m.type;
        spec.seed = 23;
        if (std::string(m.arch) == "falcon") spec.no_output = true;
        const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
        auto rows_only = load(path, false);
        auto whole = load(path, true);
        ASSERT_NE(rows_only->ctx, nullptr) << m.arch;
        ASSERT_NE(whole->ctx, nullptr) << m.arch;
        const int n_vocab = llama_n_vocab(rows_only->model);
        const size_t row_bytes = sizeof(float) * size_t(n_vocab);

        llama_pos p0 = 0;
        bool pruned_once = false;
        for (const Step & s : steps) {
            Batch b(s.n, p0, n_vocab, s.rows);
            ASSERT_EQ(llama_decode(rows_only->ctx, b.get()), 0);
            ASSERT_EQ(llama_decode(whole->ctx, b.get()), 0);
            EXPECT_FALSE(whole->ctx->out_rows_only);
            const std::vector<int> asked = s.rows.empty() ? std::vector<int>{} : s.rows;
            if (asked.empty()) {
                // Without flags only the last row is returned, in row 0.
                EXPECT_EQ(std::memcmp(llama_get_logits(rows_only->ctx), llama_get_logits(whole->ctx), row_bytes), 0)
                    << m.arch << " type " << m.type << " batch of " << s.n << " at " << p0;
            }
            for (int r : asked) {
                EXPECT_EQ(std::memcmp(llama_get_logits_ith(rows_only->ctx, r), llama_get_logits_ith(whole->ctx, r),
                                      row_bytes),
                          0)
                    << m.arch << " type " << m.type << " batch of " << s.n << " at " << p0 << " row " << r;
            }
            const size_t n_asked = asked.empty() ? 1 : asked.size();
            EXPECT_EQ(rows_only->ctx->out_rows_only, int(n_asked) < s.n);
            if (rows_only->ctx->out_rows_only && rows_only->ctx->last_graph.graph) {
                const ggml_cgraph * gf = rows_only->ctx->last_graph.graph;
                EXPECT_EQ(gf->nodes[gf->n_nodes - 1]->ne[1], int64_t(n_asked));  // only those rows computed
                pruned_once = true;
            }
            p0 += s.n;
        }
        EXPECT_TRUE(pruned_once) << m.arch;
    }
}

// With logits_all every row is returned, and with an embedding the last row's final norm: both
// keep the whole head, and give what the full computation gives.
TEST(DecodeOutputRows, AllLogitsAndEmbeddingsKeepTheWholeHead) {
    lectern_fixture::model_spec spec;
    spec.n_embd = 64;
    spec.n_vocab = 300;
    spec.weight_type = lectern_fixture::FT_Q8_0;
    spec.seed = 29;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    auto all = load(path, false, /*logits_all=*/true);
    auto whole = load(path, true, /*logits_all=*/true);
    ASSERT_NE(all->ctx, nullptr);
    ASSERT_NE(whole->ctx, nullptr);
    const int n_vocab = llama_n_vocab(all->model);
    Batch b(12, 0, n_vocab, {});
    ASSERT_EQ(llama_decode(all->ctx, b.get()), 0);
    ASSERT_EQ(llama_decode(whole->ctx, b.get()), 0);
    EXPECT_FALSE(all->ctx->out_rows_only);
    EXPECT_EQ(std::memcmp(llama_get_logits(all->ctx), llama_get_logits(whole->ctx), sizeof(float) * 12 * size_t(n_vocab)),
              0);

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 64;
    cp.n_batch = 32;
    cp.seed = 1;
    cp.embedding = true;
    llama_context * emb = llama_new_context_with_model(all->model, cp);
    ASSERT_NE(emb, nullptr);
    Batch e(12, 0, n_vocab, {});
    ASSERT_EQ(llama_decode(emb, e.get()), 0);
    EXPECT_FALSE(emb->out_rows_only);
    ASSERT_NE(llama_get_embeddings(emb), nullptr);
    EXPECT_EQ(std::memcmp(llama_get_logits(emb), llama_get_logits_ith(all->ctx, 11), sizeof(float) * size_t(n_vocab)), 0);
    llama_free(emb);
}
