// The RWKV runtime on the v2 tensor library: the same recurrence as the v3 runtime and the plain
// reference, its fresh state, its refusals and its header rules.
#include "fixtures/rwkv_model_writer.h"
#include "otherarch/rwkv/rwkv-impl.h"
#include "reference/rwkv_reference.h"
#include "ggml_v2.h"
#include "rwkv_v2.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace lectern_fixture;
using lectern_reference::rwkv_ref;

namespace {

// Writes the model file and loads it in one object, so a test ends by destroying the context as
// well, even when an ASSERT leaves early. The file is written in the initialiser list because the
// constructor body needs fx.path. A failed load leaves ctx null, so each test checks it before
// use.
struct v2_loaded {
    rwkv_fixture fx;
    rwkv_v2_context * ctx = nullptr;
    explicit v2_loaded(const rwkv_spec & spec, const char * name = "") : fx(write_rwkv_model(spec, lectern_test::temp_dir(), name)) {
        ctx = rwkv_v2_init_from_file(fx.path.c_str(), 2);
    }
    ~v2_loaded() { rwkv_v2_free(ctx); }
};

// Token ids fed one after another. Each must be below the fixture's vocabulary size, which the
// refusal test shows to be 48. The repeated 42 checks that the same token gives new results when
// only the state has changed.
const uint32_t chain[] = {3, 17, 0, 42, 42, 9, 31, 5};

}  // namespace

TEST(RwkvV2, AgreesWithTheV3RuntimeAndTheReference) {
    // Error printing is off just for the two loads and is turned on again before anything is
    // evaluated.
    global_print_errors = false;
    rwkv_spec spec;
    spec.n_layer = 3;
    v2_loaded m(spec, "rwkv_v2_chain.bin");
    ASSERT_NE(m.ctx, nullptr);
    rwkv_context * v3 = rwkv_init_from_file(m.fx.path.c_str(), 2);
    ASSERT_NE(v3, nullptr);
    global_print_errors = true;
    // The equality checks below must stop the test on a mismatch, since the loops index the
    // buffers of both runtimes with the same S and V.
    const size_t S = rwkv_v2_get_state_buffer_element_count(m.ctx), V = rwkv_v2_get_logits_buffer_element_count(m.ctx);
    ASSERT_EQ(S, rwkv_get_state_len(v3));
    ASSERT_EQ(V, rwkv_get_logits_len(v3));
    const rwkv_ref ref(m.fx);
    // The reference computes in double and advances this vector in place, so after each step it
    // can be compared with the states of both runtimes.
    std::vector<double> ref_state = ref.fresh_state();
    std::vector<float> s2(S), s3(S), l2(V), l3(V), tmp(S);
    // Each implementation carries its own state from token to token, so a small error in one step
    // would build up and show later in the chain.
    for (size_t t = 0; t < sizeof(chain) / sizeof(chain[0]); t++) {
        const std::vector<double> want = ref.step(ref_state, chain[t]);
        // The first token passes a null state, later ones the state of the step before. The v2
        // call writes to tmp and the result is copied to s2 afterwards, so its input and output
        // buffers stay separate, while the v3 call below gets s3 as both.
        ASSERT_TRUE(rwkv_v2_eval(m.ctx, (int32_t) chain[t], t ? s2.data() : nullptr, tmp.data(), l2.data()));
        s2 = tmp;
        ASSERT_TRUE(rwkv_eval(v3, 2, chain[t], t ? s3.data() : nullptr, s3.data(), l3.data()));
        // The bound is an absolute part plus a relative one, so values near zero and large ones
        // can both pass. For a v3 logit of 5 the allowed gap is 1e-4 + 5e-4 = 6e-4. Against the
        // double reference it is twice as wide, 1.2e-3 for the same value.
        for (size_t i = 0; i < V; i++) {
            ASSERT_NEAR(l2[i], l3[i], 1e-4 + 1e-4 * std::fabs(l3[i])) << "token " << t << " logit " << i;
            ASSERT_NEAR(l2[i], want[i], 2e-4 + 2e-4 * std::fabs(want[i])) << "token " << t << " logit " << i;
        }
        for (size_t i = 0; i < S; i++) {
            ASSERT_NEAR(s2[i], s3[i], 1e-4 + 1e-4 * std::fabs(s3[i])) << "token " << t << " state " << i;
            ASSERT_NEAR(s2[i], ref_state[i], 2e-4 + 2e-4 * std::fabs(ref_state[i])) << "token " << t << " state " << i;
        }
    }
    rwkv_free(v3);
}

TEST(RwkvV2, NullStateInIsTheFreshState) {
    rwkv_spec spec;
    spec.data_type = 1;
    v2_loaded m(spec, "rwkv_v2_fresh.bin");
    ASSERT_NE(m.ctx, nullptr);
    const size_t S = rwkv_v2_get_state_buffer_element_count(m.ctx), V = rwkv_v2_get_logits_buffer_element_count(m.ctx);
    // The state holds five vectors of n_embed values for each layer.
    EXPECT_EQ(S, (size_t) spec.n_layer * 5 * spec.n_embed);
    EXPECT_EQ(V, spec.n_vocab);
    std::vector<float> fresh(S, 0.0f);
    // Zero everywhere but in the fifth vector of each layer, which starts at -1e30. For layer 1
    // that vector begins at (5 * 1 + 4) * n_embed, the tenth in the buffer.
    for (size_t i = 0; i < spec.n_layer; i++)
        for (size_t j = 0; j < spec.n_embed; j++) fresh[(5 * i + 4) * spec.n_embed + j] = -1e30f;
    std::vector<float> a(S), b(S), la(V), lb(V);
    // A first call with a real state, so that the null call cannot pass on leftovers.
    ASSERT_TRUE(rwkv_v2_eval(m.ctx, 11, nullptr, a.data(), la.data()));
    // Token 7 is evaluated here on the state left by token 11. The two calls below overwrite a and
    // b, so the comparison sees just the null state against the handmade one.
    ASSERT_TRUE(rwkv_v2_eval(m.ctx, 7, a.data(), b.data(), lb.data()));
    ASSERT_TRUE(rwkv_v2_eval(m.ctx, 7, nullptr, a.data(), la.data()));
    ASSERT_TRUE(rwkv_v2_eval(m.ctx, 7, fresh.data(), b.data(), lb.data()));
    // Exact equality is right here: both calls run the same token on the same context with the
    // same thread count, so equal input must give identical floats.
    EXPECT_EQ(a, b);
    EXPECT_EQ(la, lb);
}

TEST(RwkvV2, EvalRefusesInOrder) {
    rwkv_spec spec;
    v2_loaded m(spec, "rwkv_v2_refuse.bin");
    ASSERT_NE(m.ctx, nullptr);
    std::vector<float> s(rwkv_v2_get_state_buffer_element_count(m.ctx)), l(spec.n_vocab);
    const int32_t V = (int32_t) spec.n_vocab;
    // The early rows are wrong in several ways at once, which fixes the order of the checks. With
    // token -1 and both buffers null, the complaint must be about state_out; with just the state
    // buffer given, about logits_out; the token is judged last. V is 48, so 48 is refused while 0
    // and 47, the two ends of the range, are accepted.
    const struct {
        int32_t token;
        float * state_out;
        float * logits_out;
        const char * message;  // null: accepted
    } rows[] = {
        {-1, nullptr, nullptr, "state_out is NULL"},
        {-1, s.data(), nullptr, "logits_out is NULL"},
        {-1, s.data(), l.data(), "Token is out of range 0..47"},
        {V, s.data(), l.data(), "Token is out of range 0..47"},
        {0, s.data(), l.data(), nullptr},
        {V - 1, s.data(), l.data(), nullptr},
    };
    for (const auto & r : rows) {
        testing::internal::CaptureStderr();
        const bool ok = rwkv_v2_eval(m.ctx, r.token, nullptr, r.state_out, r.logits_out);
        const std::string err = testing::internal::GetCapturedStderr();
        // Success is expected exactly when the row has no message.
        EXPECT_EQ(ok, r.message == nullptr) << r.token;
        if (r.message) {
            EXPECT_NE(err.find(r.message), std::string::npos) << err;
        }
    }
}

TEST(RwkvV2, LoadRefusals) {
    // Each row changes one field of an otherwise default spec, through a lambda called on the
    // spot, so the refusal can be put down to that one change.
    const struct {
        rwkv_spec spec;
        const char * message;
    } rows[] = {
        {[] { rwkv_spec s; s.version = 101; return s; }(), "Unsupported file version 101"},
        {[] { rwkv_spec s; s.fault = rwkv_fault::missing_head; return s; }(), "Parameter head.weight not found in model file"},
        {[] { rwkv_spec s; s.fault = rwkv_fault::bad_magic; return s; }(), "Unexpected magic value"},
        {[] { rwkv_spec s; s.fault = rwkv_fault::huge_key_length; return s; }(), "key length"},
        {[] { rwkv_spec s; s.fault = rwkv_fault::truncated; return s; }(), "Failed to read parameter data"},
        {[] { rwkv_spec s; s.fault = rwkv_fault::wrong_block_shape; return s; }(), "Unexpected shape of blocks.0.att.key.weight"},
        {[] { rwkv_spec s; s.fault = rwkv_fault::emb_one_row; return s; }(), "of embedding matrix"},
    };
    for (const auto & r : rows) {
        // The rows share one file name, so each file has to be loaded before the next is written.
        const rwkv_fixture fx = write_rwkv_model(r.spec, lectern_test::temp_dir(), "rwkv_v2_bad.bin");
        testing::internal::CaptureStderr();
        rwkv_v2_context * ctx = rwkv_v2_init_from_file(fx.path.c_str(), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx, nullptr) << r.message;
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        // EXPECT does not stop the loop, so a load that wrongly succeeded is still freed here.
        rwkv_v2_free(ctx);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_v2_init_from_file((lectern_test::temp_dir() + "/no_such_rwkv.bin").c_str(), 1), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open file"), std::string::npos);
}

TEST(RwkvV2, SystemInfoHasTwelveEntries) {
    const std::string info = rwkv_v2_get_system_info_string();
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    EXPECT_EQ(info.rfind("AVX = ", 0), 0u) << info;
    size_t bars = 0;
    // Entries end with the separator, the last one included, so the number of separators is the
    // number of entries.
    for (size_t p = info.find(" | "); p != std::string::npos; p = info.find(" | ", p + 1)) bars++;
    EXPECT_EQ(bars, 12u);
    EXPECT_EQ(info.substr(info.size() - 3), " | ");
    // The expected value is asked of the library, as it depends on the processor. The closing bar
    // makes the whole number match, not just its first digit.
    EXPECT_NE(info.find("AVX2 = " + std::to_string(ggml_v2_cpu_has_avx2()) + " | "), std::string::npos);
    EXPECT_NE(info.find("VSX = 0 | "), std::string::npos);
}

TEST(RwkvV2, ResultsDoNotDependOnTheThreadCount) {
    rwkv_spec spec;
    spec.data_type = 1;
    const rwkv_fixture fx = write_rwkv_model(spec, lectern_test::temp_dir(), "rwkv_v2_threads.bin");
    std::vector<std::vector<float>> runs;
    // Every thread count gets its own context on the same file. The single-threaded run comes
    // first and is the one the others are measured against.
    for (int threads : {1, 3, 4}) {
        rwkv_v2_context * ctx = rwkv_v2_init_from_file(fx.path.c_str(), threads);
        ASSERT_NE(ctx, nullptr);
        std::vector<float> state(rwkv_v2_get_state_buffer_element_count(ctx)), next(state.size());
        std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(ctx)), all;
        for (size_t t = 0; t < 4; t++) {
            ASSERT_TRUE(rwkv_v2_eval(ctx, (int32_t) chain[t], t ? state.data() : nullptr, next.data(), logits.data()));
            // The swap makes the new state the next input and leaves the old buffer to be written
            // over, so input and output never share memory.
            state.swap(next);
            all.insert(all.end(), logits.begin(), logits.end());
        }
        // Each run ends up as the logits of four tokens followed by the final state, and must
        // match to the last bit.
        all.insert(all.end(), state.begin(), state.end());
        runs.push_back(all);
        rwkv_v2_free(ctx);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
}
