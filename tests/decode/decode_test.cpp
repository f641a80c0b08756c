/*
 * Checks llama_decode from the outside. Small models are written to a temporary directory, loaded
 * through load and fed token batches, and their logits are compared with a double-precision
 * reference or with a second context that reaches the same state by another route, such as token
 * by token, a shifted cache or another thread count. Byte comparison is used where both routes
 * must do identical arithmetic, and tolerances where rounding may differ. The order of calls
 * matters: decodes must continue the positions the cache holds, so both contexts of a pair get the
 * same cache state before their logits are compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/gguf_model_writer.h"
#include "decode/loaded_model.h"
#include "llama.h"
#include "llama/llama-context.h"
#include "reference/llama_reference.h"
#include "support/test_paths.h"

namespace {

using lectern_test::Loaded;

// Installs a process-wide log callback that drops all text, so it stays in force for later tests
// too. It must run before a model is loaded, since loading already logs.
void quiet_logs() {
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
}

// The reference keeps keys and values in double, so exact comparisons use an f32 cache. watched:
// with an eval callback that watches nothing (graphs built anew each step, every node computed
// as it stands).
std::unique_ptr<Loaded> load(const std::string & path, uint32_t n_ctx = 64, uint32_t n_batch = 64,
                             bool logits_all = false, int n_threads = 2, ggml_type cache = GGML_TYPE_F32,
                             bool watched = false) {
    quiet_logs();
    auto l = std::make_unique<Loaded>();
    llama_model_params mp = llama_model_default_params();
    l->model = llama_load_model_from_file(path.c_str(), mp);
    // A failed load still returns the holder, not a null pointer, so callers look at the context
    // inside it.
    if (!l->model) return l;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = n_batch;
    cp.seed = 1;
    cp.logits_all = logits_all;
    cp.n_threads = uint32_t(n_threads);
    cp.n_threads_batch = uint32_t(n_threads);
    // Keys and values share one type here. A test that needs different types for the two has to
    // build its own context.
    cp.type_k = cache;
    cp.type_v = cache;
    // The lambda captures nothing, which lets it convert to the C function pointer the field
    // needs. It declines every node it is asked about; what counts is that a callback is set at
    // all.
    if (watched) cp.cb_eval = [](struct ggml_tensor *, bool, void *) { return false; };
    l->ctx = llama_new_context_with_model(l->model, cp);
    return l;
}

// The length comes from b, so a must point to at least b.size() floats. The difference is taken in
// double, so the reference is not rounded to float first. An empty b gives 0.
double max_abs_diff(const float * a, const std::vector<double> & b) {
    double m = 0.0;
    for (size_t i = 0; i < b.size(); ++i) m = std::max(m, std::fabs(double(a[i]) - b[i]));
    return m;
}

// Gives the scale for relative errors. It can be 0, for an empty or all-zero row, so callers put a
// floor of 1.0 under it before dividing.
double max_abs(const std::vector<double> & v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// A fixed formula instead of random numbers, so two calls with the same arguments give the same
// prompt. The remainder keeps ids in 0..n_vocab-1: with n_vocab 50 the sequence starts 5, 42, 29,
// 16.
std::vector<llama_token> prompt_tokens(int n_vocab, int n) {
    std::vector<llama_token> t;
    for (int i = 0; i < n; ++i) t.push_back(llama_token((i * 37 + 5) % n_vocab));
    return t;
}

}  // namespace

// Every weight format against the double-precision reference, which reads the same stored
// weights and rounds the activations as the matrix products do. What is left is the library's
// half-precision exp and SiLU tables (about 1e-3 relative) and float accumulation; with 8-bit
// activations those small differences flip some codes downstream, hence the wider bound.
TEST(Decode, LlamaLogitsMatchTheReference) {
    struct Case {
        uint32_t type;
        double tol;  // relative to the largest logit
    } cases[] = {
        {lectern_fixture::FT_F32, 3e-3},
        {lectern_fixture::FT_F16, 3e-3},
        {lectern_fixture::FT_Q8_0, 3e-2},
        {lectern_fixture::FT_Q4_0, 3e-2},
    };
    for (const auto & c : cases) {
        lectern_fixture::model_spec spec;
        spec.n_head = 4;
        // With 4 query heads on 2 key/value heads, each key/value head serves two query heads, so
        // grouped attention is covered as well.
        spec.n_head_kv = 2;
        spec.weight_type = c.type;
        spec.seed = 11;
        const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
        // logits_all is needed because the loop below reads a row for every token; without it only
        // the last token's row is kept.
        auto l = load(path, 64, 64, /*logits_all=*/true);
        ASSERT_NE(l->ctx, nullptr) << c.type;
        const int n_vocab = llama_n_vocab(l->model);
        std::vector<llama_token> toks = prompt_tokens(n_vocab, 9);
        ASSERT_EQ(llama_decode(l->ctx, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)), 0);

        // The reference takes its weights from the loaded model and runs the whole sequence at
        // once, returning one row of logits per position.
        const auto ref = lectern_test::ref_llama_forward(lectern_test::ref_model_from(*l->model),
                                                         std::vector<int>(toks.begin(), toks.end()));
        for (size_t t = 0; t < toks.size(); ++t) {
            // The floor makes the bound absolute for small rows. With a tolerance of 3e-3, a
            // largest logit of 8 allows an error of 0.024, while a largest logit of 0.2 still
            // allows 0.003 rather than 0.0006.
            const double scale = std::max(1.0, max_abs(ref[t]));
            EXPECT_LE(max_abs_diff(llama_get_logits_ith(l->ctx, int32_t(t)), ref[t]) / scale, c.tol)
                << "type " << c.type << " token " << t;
        }
    }
}

// One context gets 12 tokens in a single batch, the other gets them one by one and must find the
// earlier ones in its cache. The bound is small but not zero, as the two graph shapes may round
// differently.
TEST(Decode, OneBatchEqualsTokenByToken) {
    lectern_fixture::model_spec spec;
    spec.seed = 3;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    auto a = load(path);
    auto b = load(path);
    ASSERT_NE(a->ctx, nullptr);
    const int n_vocab = llama_n_vocab(a->model);
    std::vector<llama_token> toks = prompt_tokens(n_vocab, 12);
    ASSERT_EQ(llama_decode(a->ctx, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)), 0);
    for (size_t i = 0; i < toks.size(); ++i) {
        // The position has to be passed by hand: each one-token batch starts at i, right after
        // what the cache already holds.
        ASSERT_EQ(llama_decode(b->ctx, llama_batch_get_one(&toks[i], 1, llama_pos(i), 0)), 0);
    }
    // Without logits_all the buffer holds the last token's row alone, so both pointers refer to
    // token 11.
    const float * la = llama_get_logits(a->ctx);
    const float * lb = llama_get_logits(b->ctx);
    for (int i = 0; i < n_vocab; ++i) EXPECT_NEAR(la[i], lb[i], 1e-4f) << i;
}

// Single-token steps of one shape run the graph of the step before with its cache writes moved to
// the new head. The same steps in a context that builds every graph anew (an eval callback that
// watches nothing turns the reuse off) must give the same logits, bit for bit: across a change of
// the attended cache length, after removing cells (the head moves back), and around a batch of
// another shape.
TEST(Decode, ReusedGraphsEqualGraphsBuiltAnew) {
    lectern_fixture::model_spec spec;
    spec.n_head = 4;
    spec.n_head_kv = 2;
    spec.weight_type = lectern_fixture::FT_Q8_0;
    spec.seed = 19;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    auto reuse = load(path, 128, 16);
    auto fresh = load(path, 128, 16, false, 2, GGML_TYPE_F32, /*watched=*/true);
    ASSERT_NE(reuse->ctx, nullptr);
    ASSERT_NE(fresh->ctx, nullptr);
    const int n_vocab = llama_n_vocab(reuse->model);
    int reused_steps = 0;
    // The lambda returns void because the ASSERT macros need that. A failing ASSERT ends only the
    // current step, not the whole test.
    auto step = [&](const std::vector<llama_token> & toks, llama_pos pos, const char * what) {
        // Remember which graph was kept before the step. If the same pointer is there afterwards,
        // the step ran on the old graph.
        const ggml_cgraph * before = reuse->ctx->last_graph.graph;
        // llama_batch_get_one wants a non-const pointer and does not copy the tokens, so toks must
        // outlive the decode call.
        ASSERT_EQ(llama_decode(reuse->ctx, llama_batch_get_one(const_cast<llama_token *>(toks.data()),
                                                               int32_t(toks.size()), pos, 0)), 0);
        ASSERT_EQ(llama_decode(fresh->ctx, llama_batch_get_one(const_cast<llama_token *>(toks.data()),
                                                               int32_t(toks.size()), pos, 0)), 0);
        EXPECT_EQ(fresh->ctx->last_graph.graph, nullptr);
        // The null check keeps the first step from counting, as no graph exists before it.
        if (before != nullptr && reuse->ctx->last_graph.graph == before) ++reused_steps;
        EXPECT_EQ(0, std::memcmp(llama_get_logits(reuse->ctx), llama_get_logits(fresh->ctx),
                                 sizeof(float) * size_t(n_vocab)))
            << what << " at position " << pos;
    };
    std::vector<llama_token> all = prompt_tokens(n_vocab, 40);
    for (llama_pos p = 0; p < 40; ++p) step({all[size_t(p)]}, p, "single tokens");
    // 40 steps less those two would be 38, so the bound of 30 leaves some slack.
    EXPECT_GE(reused_steps, 30);  // all but the first step and the one where the length grows
    // Removes positions 20 and up from sequence 0; an end of -1 means no upper limit. Both
    // contexts are cut alike, otherwise the next steps would attend to different cells.
    llama_kv_cache_seq_rm(reuse->ctx, 0, 20, -1);
    llama_kv_cache_seq_rm(fresh->ctx, 0, 20, -1);
    // The refill uses another token formula than the removed run, so cells left over from that run
    // would have a chance to show in the logits.
    for (llama_pos p = 20; p < 26; ++p) step({llama_token((p * 11 + 3) % n_vocab)}, p, "after removing cells");
    // Takes positions 26, 27 and 28, which is why the single tokens resume at 29. The graph for
    // three tokens must not be mistaken for a one-token graph afterwards, nor the other way round.
    step({7, 8, 9}, 26, "a batch of three");
    for (llama_pos p = 29; p < 33; ++p) step({llama_token(p % n_vocab)}, p, "single tokens again");
}

// Both sequences use positions starting at 0 in the same cache, so only the sequence id keeps them
// apart. If a token attended to the other sequence's cells, the logits would differ from the
// separate runs.
TEST(Decode, TwoSequencesInOneBatchEqualSeparateRuns) {
    lectern_fixture::model_spec spec;
    spec.seed = 5;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    auto joint = load(path);
    ASSERT_NE(joint->ctx, nullptr);
    const int n_vocab = llama_n_vocab(joint->model);
    const std::vector<llama_token> s0 = {3, 9, 27, 4}, s1 = {8, 1, 30, 12, 17};

    // Room for 16 tokens given as ids (0 means no embeddings) with one sequence id each; 9 are
    // used. The count starts at 0 and add raises it.
    llama_batch batch = llama_batch_init(16, 0, 1);
    auto add = [&](llama_token t, llama_pos p, llama_seq_id s, bool logits) {
        const int i = batch.n_tokens++;
        batch.token[i] = t;
        batch.pos[i] = p;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = s;
        batch.logits[i] = logits;
    };
    // Only the last token of each sequence asks for logits. Those sit at batch indices 3 and 8 (4
    // - 1 and 4 + 5 - 1), and the rows are fetched below by these indices.
    for (size_t i = 0; i < s0.size(); ++i) add(s0[i], llama_pos(i), 0, i + 1 == s0.size());
    for (size_t i = 0; i < s1.size(); ++i) add(s1[i], llama_pos(i), 1, i + 1 == s1.size());
    ASSERT_EQ(llama_decode(joint->ctx, batch), 0);
    std::vector<float> j0(llama_get_logits_ith(joint->ctx, int32_t(s0.size() - 1)),
                          llama_get_logits_ith(joint->ctx, int32_t(s0.size() - 1)) + n_vocab);
    std::vector<float> j1(llama_get_logits_ith(joint->ctx, int32_t(s0.size() + s1.size() - 1)),
                          llama_get_logits_ith(joint->ctx, int32_t(s0.size() + s1.size() - 1)) + n_vocab);
    // A batch from llama_batch_init owns its arrays and has to be freed, unlike the views made by
    // llama_batch_get_one.
    llama_batch_free(batch);

    for (int which = 0; which < 2; ++which) {
        auto alone = load(path);
        std::vector<llama_token> toks = which == 0 ? s0 : s1;
        // Both runs use sequence 0 here, though the second was sequence 1 in the joint batch, so
        // the logits must not depend on the id itself.
        ASSERT_EQ(llama_decode(alone->ctx, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)), 0);
        const float * l = llama_get_logits(alone->ctx);
        const std::vector<float> & j = which == 0 ? j0 : j1;
        for (int i = 0; i < n_vocab; ++i) EXPECT_NEAR(l[i], j[size_t(i)], 1e-4f);
    }
}

// Attention depends on relative positions only, so a run decoded at positions 4..9 and shifted
// down by 4 must continue exactly like the same run decoded at 0..5.
TEST(Decode, ShiftedCacheEqualsFreshDecodeAtShiftedPositions) {
    lectern_fixture::model_spec spec;
    spec.seed = 7;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    auto shifted = load(path);
    auto fresh = load(path);
    ASSERT_NE(shifted->ctx, nullptr);
    const int n_vocab = llama_n_vocab(shifted->model);
    std::vector<llama_token> run = prompt_tokens(n_vocab, 6);
    ASSERT_EQ(llama_decode(shifted->ctx, llama_batch_get_one(run.data(), 6, 4, 0)), 0);
    // Moves every cell of sequence 0 from position 4 on by -4, so 4..9 become 0..5.
    llama_kv_cache_seq_shift(shifted->ctx, 0, 4, -1, -4);
    // The call only records the shift. The stored keys are still rotated for the old positions
    // until the next decode applies the change, which is why the flag is set here and must be
    // clear after that decode.
    EXPECT_TRUE(shifted->ctx->kv_self.has_shift);
    ASSERT_EQ(llama_decode(fresh->ctx, llama_batch_get_one(run.data(), 6, 0, 0)), 0);

    llama_token next = 21;
    // After the shift the last position is 5, so the next token goes to 6 in both contexts.
    ASSERT_EQ(llama_decode(shifted->ctx, llama_batch_get_one(&next, 1, 6, 0)), 0);
    ASSERT_EQ(llama_decode(fresh->ctx, llama_batch_get_one(&next, 1, 6, 0)), 0);
    EXPECT_FALSE(shifted->ctx->kv_self.has_shift);
    // A delta left behind would be applied again at the next shift and rotate the keys too far.
    for (const auto & cell : shifted->ctx->kv_self.cells) EXPECT_EQ(cell.delta, 0);
    const float * a = llama_get_logits(shifted->ctx);
    const float * b = llama_get_logits(fresh->ctx);
    // The bound is wider than for plain batching because the shifted keys were rotated twice in
    // floats, once when stored and once by the shift.
    for (int i = 0; i < n_vocab; ++i) EXPECT_NEAR(a[i], b[i], 1e-3f) << i;
}

TEST(Decode, MixtureOfExpertsMatchesTheReference) {
    lectern_fixture::model_spec spec;
    spec.n_expert = 4;
    // Each token goes through 2 of the 4 experts. The reference has to pick the same ones and
    // weight them alike for the logits to stay within the bound.
    spec.n_expert_used = 2;
    spec.seed = 13;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    auto l = load(path, 64, 64, true);
    ASSERT_NE(l->ctx, nullptr);
    const int n_vocab = llama_n_vocab(l->model);
    std::vector<llama_token> toks = prompt_tokens(n_vocab, 6);
    ASSERT_EQ(llama_decode(l->ctx, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)), 0);
    const auto ref = lectern_test::ref_llama_forward(lectern_test::ref_model_from(*l->model),
                                                     std::vector<int>(toks.begin(), toks.end()));
    for (size_t t = 0; t < toks.size(); ++t) {
        EXPECT_LE(max_abs_diff(llama_get_logits_ith(l->ctx, int32_t(t)), ref[t]) / std::max(1.0, max_abs(ref[t])),
                  3e-3);
    }
}

TEST(Decode, BadBatchesAreRefused) {
    lectern_fixture::model_spec spec;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    auto l = load(path, 32, 8);
    ASSERT_NE(l->ctx, nullptr);
    const int n_vocab = llama_n_vocab(l->model);
    // n_vocab is the first id out of range. It stands between two valid ids, so checking just the
    // first or last token would not catch it; -1 then tests the lower end.
    std::vector<llama_token> bad = {1, llama_token(n_vocab), 2};
    EXPECT_LT(llama_decode(l->ctx, llama_batch_get_one(bad.data(), 3, 0, 0)), 0);
    bad[1] = -1;
    EXPECT_LT(llama_decode(l->ctx, llama_batch_get_one(bad.data(), 3, 0, 0)), 0);
    std::vector<llama_token> ok = {1, 2};
    // The ids are valid from here on: first the position is negative, then the batch is empty.
    EXPECT_LT(llama_decode(l->ctx, llama_batch_get_one(ok.data(), 2, -5, 0)), 0);
    EXPECT_LT(llama_decode(l->ctx, llama_batch_get_one(ok.data(), 0, 0, 0)), 0);
    EXPECT_EQ(llama_get_kv_cache_used_cells(l->ctx), 0);  // nothing was placed
    // A full cache answers 1 and keeps the earlier outputs.
    std::vector<llama_token> fill(8, 3);
    // Four batches of 8 fill all 32 cells of this context.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(llama_decode(l->ctx, llama_batch_get_one(fill.data(), 8, i * 8, 0)), 0);
    // A positive 1 means no room was found for the batch, as opposed to the negative answers for
    // invalid input above. A caller can free cells and try again.
    EXPECT_EQ(llama_decode(l->ctx, llama_batch_get_one(ok.data(), 1, 32, 0)), 1);
}

// The logits must match byte for byte, so splitting the work among threads may not change the
// order in which floats are added up. Seven threads split most sizes unevenly.
TEST(Decode, ResultsDoNotDependOnTheThreadCount) {
    lectern_fixture::model_spec spec;
    spec.weight_type = lectern_fixture::FT_Q4_0;
    spec.seed = 17;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    auto one = load(path, 64, 64, false, 1);
    auto many = load(path, 64, 64, false, 7);
    const int n_vocab = llama_n_vocab(one->model);
    std::vector<llama_token> toks = prompt_tokens(n_vocab, 40);
    ASSERT_EQ(llama_decode(one->ctx, llama_batch_get_one(toks.data(), 40, 0, 0)), 0);
    ASSERT_EQ(llama_decode(many->ctx, llama_batch_get_one(toks.data(), 40, 0, 0)), 0);
    EXPECT_EQ(0, std::memcmp(llama_get_logits(one->ctx), llama_get_logits(many->ctx), sizeof(float) * size_t(n_vocab)));
}

TEST(Decode, RealModelMatchesTheReferenceAndContinuesInEnglish) {
    LECTERN_BUNDLED_MODEL(path, "stories260K.gguf");
    auto l = load(path, 256, 64, true);
    ASSERT_NE(l->ctx, nullptr);
    std::vector<llama_token> toks(64);
    const std::string prompt = "Once upon a time";
    // Asks for a beginning-of-text token and no parsing of special tokens. The result is the token
    // count, or negative if 64 entries are too few; the check after it rejects that as well as a
    // prompt reduced to the leading token.
    const int n = llama_tokenize(l->model, prompt.c_str(), int32_t(prompt.size()), toks.data(), 64, true, false);
    ASSERT_GT(n, 1);
    toks.resize(size_t(n));
    ASSERT_EQ(llama_decode(l->ctx, llama_batch_get_one(toks.data(), n, 0, 0)), 0);
    const auto ref = lectern_test::ref_llama_forward(lectern_test::ref_model_from(*l->model),
                                                     std::vector<int>(toks.begin(), toks.end()));
    const int n_vocab = llama_n_vocab(l->model);
    EXPECT_LE(max_abs_diff(llama_get_logits_ith(l->ctx, n - 1), ref.back()) / std::max(1.0, max_abs(ref.back())), 1e-3);

    // Greedy continuation.
    std::string text;
    // The prompt took positions 0..n-1, so the first generated token goes to n.
    llama_pos pos = n;
    std::vector<float> last(llama_get_logits_ith(l->ctx, n - 1), llama_get_logits_ith(l->ctx, n - 1) + n_vocab);
    for (int step = 0; step < 24; ++step) {
        llama_token best = 0;
        for (int i = 1; i < n_vocab; ++i) {
            // The strict comparison gives ties to the lowest id, which keeps the continuation
            // repeatable.
            if (last[size_t(i)] > last[size_t(best)]) best = i;
        }
        char buf[64];
        const int len = llama_token_to_piece(l->model, best, buf, sizeof buf);
        // The piece is not null-terminated, so its returned length is used. Zero or a negative
        // length adds nothing.
        if (len > 0) text.append(buf, size_t(len));
        ASSERT_EQ(llama_decode(l->ctx, llama_batch_get_one(&best, 1, pos++, 0)), 0);
        // Each step decodes a single token, so its row is number 0, not n - 1 as after the prompt.
        // It is copied because the next decode reuses the buffer.
        const float * lg = llama_get_logits_ith(l->ctx, 0);
        last.assign(lg, lg + n_vocab);
    }
    // Looks for words instead of an exact text, so a small change in the continuation need not
    // fail the test.
    EXPECT_NE(text.find(" there"), std::string::npos) << text;
    EXPECT_NE(text.find("was"), std::string::npos) << text;
}

// The samplers, timings and beam search over a real context.
TEST(Decode, SamplersTimingsAndBeamSearchUseTheContext) {
    lectern_fixture::model_spec spec;
    spec.seed = 31;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    auto l = load(path);
    ASSERT_NE(l->ctx, nullptr);
    const int n_vocab = llama_n_vocab(l->model);
    std::vector<llama_token> toks = prompt_tokens(n_vocab, 5);
    ASSERT_EQ(llama_decode(l->ctx, llama_batch_get_one(toks.data(), 5, 0, 0)), 0);

    // Reseeds and rebuilds the candidates from the context's logits on each call. No decode
    // happens between the two calls, so equal seeds must give equal tokens.
    auto pick = [&](uint32_t seed) {
        llama_set_rng_seed(l->ctx, seed);
        const float * logits = llama_get_logits(l->ctx);
        std::vector<llama_token_data> cand;
        for (int i = 0; i < n_vocab; ++i) cand.push_back({i, logits[i], 0.0f});
        // The false says the candidates are not sorted yet, so top-k has to order them before it
        // cuts the list to 20.
        llama_token_data_array arr = {cand.data(), cand.size(), false};
        llama_sample_top_k(l->ctx, &arr, 20, 1);
        llama_sample_temperature(l->ctx, &arr, 0.9f);
        return llama_sample_token(l->ctx, &arr);
    };
    const llama_token a = pick(7), b = pick(7);
    EXPECT_EQ(a, b);
    EXPECT_GE(a, 0);
    EXPECT_LT(a, n_vocab);
    const llama_timings t = llama_get_timings(l->ctx);
    // Two picks were made, and the 5 tokens of the one multi-token batch count as prompt
    // evaluation.
    EXPECT_EQ(t.n_sample, 2);
    EXPECT_EQ(t.n_p_eval, 5);
    llama_reset_timings(l->ctx);
    EXPECT_EQ(llama_get_timings(l->ctx).n_sample, 1);  // the report raises zero counts to 1

    struct Seen {
        int calls = 0;
        bool last = false;
    } seen;
    // Runs 2 beams for at most 4 tokens, starting after the 5 tokens already decoded, whose logits
    // it begins from. It comes last because it decodes further and so changes the cache and the
    // logits.
    llama_beam_search(
        l->ctx,
        [](void * data, llama_beams_state state) {
            auto * s = static_cast<Seen *>(data);
            s->calls++;
            // Overwritten on each call, so after the search it tells whether the final call was
            // marked as the last.
            s->last = state.is_last;
        },
        &seen, 2, 5, 4);
    EXPECT_GT(seen.calls, 0);
    EXPECT_TRUE(seen.last);
}

// A block-quantized key cache is rotated through floats; the shifted run still continues like a
// fresh one, within the cache's own rounding.
TEST(Decode, ShiftWorksOnAQuantizedKeyCache) {
    lectern_fixture::model_spec spec;
    spec.n_embd = 128;  // heads of 32 values: whole q8_0 blocks
    spec.n_head = 4;
    spec.seed = 8;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    auto shifted = load(path, 64, 64, false, 2, GGML_TYPE_F32);
    ASSERT_NE(shifted->ctx, nullptr);
    // load would give the values the same block-quantized type as the keys, which is refused, so
    // its context is replaced by one with mixed types. The old one is freed first, as its pointer
    // is about to be overwritten.
    llama_free(shifted->ctx);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 64;
    cp.type_k = GGML_TYPE_Q8_0;
    cp.type_v = GGML_TYPE_F16;
    shifted->ctx = llama_new_context_with_model(shifted->model, cp);
    // Shares the model with the other context but has its own cache. No holder owns it, so it is
    // freed by hand at the end, before the model goes away.
    llama_context * fresh = llama_new_context_with_model(shifted->model, cp);
    ASSERT_NE(shifted->ctx, nullptr);
    const int n_vocab = llama_n_vocab(shifted->model);
    std::vector<llama_token> run = prompt_tokens(n_vocab, 6);
    ASSERT_EQ(llama_decode(shifted->ctx, llama_batch_get_one(run.data(), 6, 4, 0)), 0);
    llama_kv_cache_seq_shift(shifted->ctx, 0, 4, -1, -4);
    ASSERT_EQ(llama_decode(fresh, llama_batch_get_one(run.data(), 6, 0, 0)), 0);
    llama_token next = 21;
    ASSERT_EQ(llama_decode(shifted->ctx, llama_batch_get_one(&next, 1, 6, 0)), 0);
    ASSERT_EQ(llama_decode(fresh, llama_batch_get_one(&next, 1, 6, 0)), 0);
    const float * a = llama_get_logits(shifted->ctx);
    const float * b = llama_get_logits(fresh);
    // Collects the largest difference and the largest logit to form the same relative error as the
    // reference tests.
    double max_diff = 0.0, max_val = 0.0;
    for (int i = 0; i < n_vocab; ++i) {
        max_diff = std::max(max_diff, double(std::fabs(a[i] - b[i])));
        max_val = std::max(max_val, double(std::fabs(b[i])));
    }
    EXPECT_LE(max_diff / std::max(1.0, max_val), 5e-2);  // the keys were quantized twice
    llama_free(fresh);
}

// Values are stored one element per cell, so a block-quantized value cache is refused.
TEST(Decode, BlockQuantizedValueCacheIsRefused) {
    lectern_fixture::model_spec spec;
    spec.n_embd = 128;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    quiet_logs();
    // Loaded directly because load would set the key type along with the value type. Here the keys
    // keep their default, so the value type is what gets refused.
    llama_model * model = llama_load_model_from_file(path.c_str(), llama_model_default_params());
    ASSERT_NE(model, nullptr);
    llama_context_params cp = llama_context_default_params();
    cp.type_v = GGML_TYPE_Q8_0;
    EXPECT_EQ(llama_new_context_with_model(model, cp), nullptr);
    // The failed context creation leaves the model with the caller, who still has to free it.
    llama_free_model(model);
}

// A long prompt leaves out the blocks of attention scores its causal mask hides when nobody
// watches the nodes; a context with an eval callback that watches nothing computes them all.
// Every row of logits is the same bytes, with a half-precision cache (the case the skip is for)
// on several threads and on one.
TEST(Decode, HiddenAttentionScoresChangeNoLogit) {
    lectern_fixture::model_spec spec;
    spec.n_head = 4;
    spec.n_head_kv = 2;
    spec.seed = 31;
    const std::string path = lectern_fixture::write_model(spec, lectern_test::temp_dir());
    for (int nt : {1, 3}) {
        // A batch size of 256 lets all 200 tokens go through in one graph. Of its 200 x 200 scores
        // per head, 19900 lie after their own token and are hidden, and those are the ones to
        // leave out.
        auto skip = load(path, 256, 256, /*logits_all=*/true, nt, GGML_TYPE_F16);
        auto full = load(path, 256, 256, /*logits_all=*/true, nt, GGML_TYPE_F16, /*watched=*/true);
        ASSERT_NE(skip->ctx, nullptr);
        ASSERT_NE(full->ctx, nullptr);
        const int n_vocab = llama_n_vocab(skip->model);
        std::vector<llama_token> toks = prompt_tokens(n_vocab, 200);
        ASSERT_EQ(llama_decode(skip->ctx, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)), 0);
        ASSERT_EQ(llama_decode(full->ctx, llama_batch_get_one(toks.data(), int32_t(toks.size()), 0, 0)), 0);
        // Early rows hide the most scores (token 0 hides 199), so every row is compared, not just
        // the last, which hides none.
        for (int32_t t = 0; t < int32_t(toks.size()); ++t) {
            ASSERT_EQ(0, std::memcmp(llama_get_logits_ith(skip->ctx, t), llama_get_logits_ith(full->ctx, t),
                                     sizeof(float) * size_t(n_vocab)))
                << "threads " << nt << " token " << t;
        }
    }
}
