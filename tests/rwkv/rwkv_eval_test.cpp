// RWKV evaluation: serial chains and sequence graphs against a plain double-precision recurrence,
// the memory estimate against what the graphs really use, and the C interface's behaviours.
#include "fixtures/rwkv_model_writer.h"
#include "ggml_v3-cuda.h"
#include "otherarch/rwkv/rwkv-impl.h"
#include "reference/rwkv_reference.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace lectern_fixture;
using lectern_reference::rwkv_ref;

namespace {

// Silences error printing and clears the global error word for one test. The destructor turns
// printing on whatever it was before, so these guards shouldn't be nested.
struct quiet {
    quiet() { global_print_errors = false; global_last_error = 0; }
    ~quiet() { global_print_errors = true; }
};

// Writes a model file from the spec and opens it, freeing the context at scope end. ctx stays null
// if loading fails, so tests assert on it first. A rwkv_ref built from fx must not outlive this
// object.
struct loaded {
    rwkv_fixture fx;
    rwkv_context * ctx = nullptr;
    explicit loaded(const rwkv_spec & spec, int threads = 2) : fx(write_rwkv_model(spec, lectern_test::temp_dir())) {
        ctx = rwkv_init_from_file(fx.path.c_str(), threads);
    }
    ~loaded() { rwkv_free(ctx); }
};

// Largest |a - b| / (tol_abs + tol_rel |b|); at most 1 passes.
double worst(const std::vector<float> & a, const std::vector<double> & b, double tol_abs, double tol_rel,
             size_t skip_every = 0, size_t skip_from = 0, size_t skip_len = 0) {
    double w = 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (skip_every && (i % skip_every) >= skip_from && (i % skip_every) < skip_from + skip_len) continue;
        // Absolute and relative tolerance add up: with both at 2e-4 and a reference of 3, a
        // difference of 8e-4 gives exactly 1. b must be at least as long as a.
        w = std::max(w, std::fabs(a[i] - b[i]) / (tol_abs + tol_rel * std::fabs(b[i])));
    }
    return w;
}

// All ids lie below the default vocabulary of 48, and 42 comes twice in a row. The sequence tests
// take prefixes, at most all eight.
const uint32_t chain_tokens[] = {3, 17, 0, 42, 42, 9, 31, 5};

}  // namespace

TEST(RwkvEval, SerialChainMatchesTheReference) {
    quiet q;
    // Each row pairs a data type code with the tolerance used both absolutely and relatively, for
    // logits and state.
    const struct {
        uint32_t code;
        double tol;
    } rows[] = {{0, 2e-4}, {1, 5e-3}, {9, 5e-2}, {7, 1.5e-1}};
    for (const auto & r : rows) {
        rwkv_spec spec;
        spec.data_type = r.code;
        spec.n_layer = 3;
        loaded m(spec);
        ASSERT_NE(m.ctx, nullptr);
        const rwkv_ref ref(m.fx);
        // The reference carries its own state in double precision and advances in lockstep, so the
        // comparison covers errors accumulated over the whole chain.
        std::vector<double> ref_state = ref.fresh_state();
        std::vector<float> state(rwkv_get_state_len(m.ctx)), logits(rwkv_get_logits_len(m.ctx));
        for (size_t t = 0; t < sizeof(chain_tokens) / sizeof(chain_tokens[0]); t++) {
            const std::vector<double> ref_logits = ref.step(ref_state, chain_tokens[t]);
            // A null input state means a fresh one. Later tokens pass the same buffer as input and
            // output, so evaluation in place is exercised too.
            ASSERT_TRUE(rwkv_eval(m.ctx, 2, chain_tokens[t], t == 0 ? nullptr : state.data(), state.data(), logits.data()));
            EXPECT_LE(worst(logits, ref_logits, r.tol, r.tol), 1.0) << rwkv_type_to_string[r.code] << " token " << t;
            // The running maximum is compared directly, num and den relative to their scale.
            EXPECT_LE(worst(state, ref_state, r.tol, r.tol), 1.0) << rwkv_type_to_string[r.code] << " state " << t;
        }
    }
}

TEST(RwkvEval, FreshStateGivesValueAsAverage) {
    quiet q;
    rwkv_spec spec;
    spec.n_layer = 1;
    loaded m(spec);
    ASSERT_NE(m.ctx, nullptr);
    std::vector<float> state(rwkv_get_state_len(m.ctx));
    // Null logits ask for the state alone.
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 7, nullptr, state.data(), nullptr));
    // After one token from a fresh state: den = 1 exactly (e1 vanished, e2 = 1 at the maximum k).
    const uint32_t E = spec.n_embed;
    for (uint32_t j = 0; j < E; j++) {
        // With one layer, the vectors sit at multiples of E: num at 2, den at 3 and the maximum at
        // 4.
        const float den = state[3 * E + j];
        EXPECT_GT(den, 0.0f);
        // The small slack allows for rounding in the exponential.
        EXPECT_LE(den, 1.0f + 1e-6f);
        EXPECT_TRUE(std::isfinite(state[2 * E + j]));
        // Fresh maxima are -1e30, so exceeding -1e29 shows that the token's key replaced them.
        EXPECT_GT(state[4 * E + j], -1e29f);
    }
}

TEST(RwkvEval, SequenceGraphEqualsTheSerialChain) {
    quiet q;
    for (uint32_t code : {0u, 1u, 2u}) {
        rwkv_spec spec;
        spec.data_type = code;
        spec.n_layer = 2;
        loaded m(spec);
        ASSERT_NE(m.ctx, nullptr);
        const size_t S = rwkv_get_state_len(m.ctx), V = rwkv_get_logits_len(m.ctx);
        // A non-fresh starting state.
        std::vector<float> start(S), tmp(S);
        // Starting from the state after token 11 makes a sequence graph that ignored its input
        // state fail.
        ASSERT_TRUE(rwkv_eval(m.ctx, 1, 11, nullptr, start.data(), nullptr));
        for (size_t L : {1u, 2u, 5u, 8u}) {
            // Every length restarts from the same state, so a failure at one length can't carry
            // over to the next.
            std::vector<float> chain = start, chain_logits(V);
            for (size_t t = 0; t < L; t++) {
                // Here input and output are separate buffers, and the result is copied back for
                // the next token.
                ASSERT_TRUE(rwkv_eval(m.ctx, 3, chain_tokens[t], chain.data(), tmp.data(), chain_logits.data()));
                chain = tmp;
            }
            std::vector<float> seq(S), seq_logits(V);
            // The sequence call yields logits for its last token, which is what chain_logits holds
            // after the loop.
            ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 3, chain_tokens, L, start.data(), seq.data(), seq_logits.data()));
            // State values get a tolerance that grows with their size, while logits get a fixed
            // one.
            for (size_t i = 0; i < S; i++) ASSERT_NEAR(seq[i], chain[i], 2e-4 + 2e-4 * std::fabs(chain[i])) << L << " " << i;
            for (size_t i = 0; i < V; i++) ASSERT_NEAR(seq_logits[i], chain_logits[i], 5e-4) << L << " " << i;
        }
    }
}

TEST(RwkvEval, ResultsDoNotDependOnTheThreadCount) {
    quiet q;
    rwkv_spec spec;
    spec.data_type = 1;
    loaded m(spec);
    ASSERT_NE(m.ctx, nullptr);
    const size_t S = rwkv_get_state_len(m.ctx), V = rwkv_get_logits_len(m.ctx);
    std::vector<float> s1(S), l1(V), s4(S), l4(V);
    // Both calls evaluate the same six tokens from a fresh state; only the thread count differs.
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, chain_tokens, 6, nullptr, s1.data(), l1.data()));
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 4, chain_tokens, 6, nullptr, s4.data(), l4.data()));
    // Equality is exact on purpose: a sum split differently between threads could change its last
    // bits and would show here.
    EXPECT_EQ(s1, s4);
    EXPECT_EQ(l1, l4);
}

namespace {

// Reads how much of the scratch buffer is in use. ggml_v3_set_scratch returns the previous offset,
// so the first call fetches it while resetting to 0, and the second puts it back. Without that
// second call, later tensors would overwrite earlier ones.
size_t scratch_used(ggml_v3_context * ctx, const rwkv_ggml_v3_context & owner) {
    ggml_v3_scratch area = {0, owner.scratch_size, owner.scratch.get()};
    const size_t offs = ggml_v3_set_scratch(ctx, area);
    area.offs = offs;
    ggml_v3_set_scratch(ctx, area);
    return offs;
}

void expect_within(const rwkv_ggml_v3_context & c, const rwkv_future_ctx & f, size_t graph_bytes, const char * what) {
    // The graph structure lives in the same pool but isn't part of the estimate, so its bytes come
    // off first. The remainder is compared with the object headers plus the estimated tensor
    // memory.
    const size_t pool = ggml_v3_used_mem(c.ctx) - graph_bytes;
    EXPECT_LE(pool, f.objects_count * rwkv_future_ctx::object_header_size() + f.memory_size) << what;
    EXPECT_LE(scratch_used(c.ctx, c), f.scratch_size) << what;
}

}  // namespace

TEST(RwkvEstimate, ActualUseStaysWithinTheEstimate) {
    quiet q;
    // Sized for the full node capacity without gradients, whatever number of nodes a graph really
    // uses.
    const size_t graph_bytes = ggml_v3_graph_overhead_custom(RWKV_MAX_NODES, false);
    // The shapes vary depth, width and feed-forward size separately, including a feed-forward no
    // wider than the embedding.
    const struct {
        uint32_t code, n_layer, n_embed, n_ffn;
    } models[] = {{0, 1, 32, 64}, {1, 3, 64, 128}, {2, 2, 32, 96}, {0, 4, 32, 32}};
    for (const auto & mm : models) {
        rwkv_spec spec;
        spec.data_type = mm.code;
        spec.n_layer = mm.n_layer;
        spec.n_embed = mm.n_embed;
        spec.n_ffn = mm.n_ffn;
        loaded m(spec, 3);
        ASSERT_NE(m.ctx, nullptr);
        const rwkv_model & model = m.ctx->instance->model;
        const uint64_t F = m.ctx->instance->ffn_key_size;

        // This context holds no graph, so nothing is subtracted from its pool.
        rwkv_future_ctx own;
        rwkv_future_context_tensors(own, model);
        expect_within(m.ctx->ctx, own, 0, "context tensors");

        rwkv_future_ctx serial;
        // The token input is counted first, then the graph is added to the same estimate. The
        // thread count of 3 has to match the one the model was loaded with, as it affects the work
        // area.
        serial.alloc(GGML_V3_TYPE_I32, 1, 1, false);
        rwkv_future_serial_graph(serial, model, F, 3);
        expect_within(m.ctx->serial_graph.ctx, serial, graph_bytes, "serial graph");

        for (size_t L : {1u, 2u, 7u, 16u}) {
            // Null tokens with null outputs just get the graph of this length built, which is all
            // the measurement needs.
            ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, nullptr, L, nullptr, nullptr, nullptr));
            rwkv_future_ctx seq;
            seq.alloc(GGML_V3_TYPE_I32, L, 1);
            rwkv_future_sequence_graph(seq, model, F, L);
            expect_within(m.ctx->sequence_graph.ctx, seq, graph_bytes, "sequence graph");
            // The node formula must never fall below the real count, because it decides whether a
            // length is accepted.
            EXPECT_LE((uint64_t) m.ctx->sequence_graph.cgraph->n_nodes, rwkv_sequence_graph_nodes(mm.n_layer, L));
        }
    }
}

TEST(RwkvEstimate, LongestSequenceThatFitsTheGraphBuilds) {
    quiet q;
    rwkv_spec spec;
    spec.n_layer = 24;
    spec.n_ffn = 32;
    loaded m(spec);
    ASSERT_NE(m.ctx, nullptr);
    // Searches for the largest length whose node count still fits; 24 layers bring that limit
    // within reach of short sequences.
    size_t longest = 1;
    while (rwkv_sequence_graph_nodes(24, longest + 1) <= RWKV_MAX_NODES) longest++;
    EXPECT_GE(longest, 10u);
    // The longest permitted length must really build, which checks the formula at its boundary.
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, nullptr, longest, nullptr, nullptr, nullptr));
    EXPECT_LE(m.ctx->sequence_graph.cgraph->n_nodes, RWKV_MAX_NODES);
    // One token more has to be refused with the graph error before the existing graph is touched.
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, nullptr, longest + 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x500u);
    EXPECT_EQ(m.ctx->sequence_len, longest);  // the previous graph stays
    std::vector<uint32_t> tokens(longest, 1);
    std::vector<float> logits(rwkv_get_logits_len(m.ctx));
    // The surviving graph must still evaluate, not merely remain in place.
    EXPECT_TRUE(rwkv_eval_sequence(m.ctx, 2, tokens.data(), longest, nullptr, nullptr, logits.data()));
}

TEST(RwkvEstimate, TwinTotals) {
    quiet q;
    rwkv_spec spec;
    spec.n_layer = 1;
    // The two models differ by one layer, so subtracting their estimates leaves the cost of a
    // single block.
    loaded one(spec);
    spec.n_layer = 2;
    loaded two(spec);
    ASSERT_NE(one.ctx, nullptr);
    ASSERT_NE(two.ctx, nullptr);
    const uint64_t R = rwkv_future_ctx::record_size();
    // The record and header sizes are pinned because the totals below are built from them.
    EXPECT_EQ(R, 368u);
    EXPECT_EQ(rwkv_future_ctx::object_header_size(), 32u);

    rwkv_future_ctx a, b, c;
    rwkv_future_serial_graph(a, one.ctx->instance->model, spec.n_ffn, 1);
    rwkv_future_serial_graph(b, two.ctx->instance->model, spec.n_ffn, 1);
    rwkv_future_serial_graph(c, two.ctx->instance->model, spec.n_ffn, 1);
    // A block: attention (carry 3 + rkv 20 + average 29 + 2), add, feed-forward (carry 3 + 18), 6 copies.
    const uint64_t block_objects = 3 + 20 + 29 + 2 + 1 + 3 + 18 + 6;
    // The terms sum to 82 objects; everything outside the blocks cancels in the subtraction.
    EXPECT_EQ(b.objects_count - a.objects_count, block_objects);
    // 82 records of 368 bytes make 30176, and the three extra amounts add 208, for 30384 bytes per
    // block.
    EXPECT_EQ(b.memory_size - a.memory_size, block_objects * R + 64 + 96 + 48);
    // Identical inputs must give an identical scratch estimate.
    EXPECT_EQ(b.scratch_size, c.scratch_size);

    // The work area: 4-byte elements for an F32 feed-forward key, else 2-byte.
    rwkv_future_ctx w32, w16;
    rwkv_future_graph_work(w32, GGML_V3_TYPE_F32, 100, 2, 1);
    rwkv_future_graph_work(w16, GGML_V3_TYPE_Q4_0, 100, 2, 1);
    // For F32 this is 800 + 64 = 864 bytes, and for the other type 400 + 64 = 464. Both are
    // already multiples of 16, so rounding up leaves them unchanged.
    EXPECT_EQ(w32.scratch_size, (2 * 400u + 64 + 15) / 16 * 16);
    EXPECT_EQ(w16.scratch_size, (2 * 200u + 64 + 15) / 16 * 16);

    // Doubling the length doubles the per-token part.
    rwkv_future_ctx s4, s8, s16;
    rwkv_future_sequence_graph(s4, one.ctx->instance->model, spec.n_ffn, 4);
    rwkv_future_sequence_graph(s8, one.ctx->instance->model, spec.n_ffn, 8);
    rwkv_future_sequence_graph(s16, one.ctx->instance->model, spec.n_ffn, 16);
    // From 4 to 8 adds four tokens and from 8 to 16 adds eight, so the second step must cost twice
    // the first. Any fixed part drops out of both differences.
    EXPECT_EQ(s16.objects_count - s8.objects_count, 2 * (s8.objects_count - s4.objects_count));
    EXPECT_EQ(s16.memory_size - s8.memory_size, 2 * (s8.memory_size - s4.memory_size));
}

TEST(RwkvInterface, ErrorWordsAndSwitches) {
    quiet q;
    rwkv_spec spec;
    loaded m(spec);
    ASSERT_NE(m.ctx, nullptr);
    std::vector<float> state(rwkv_get_state_len(m.ctx));
    global_last_error = 0;
    // n_vocab itself is the first id out of range.
    EXPECT_FALSE(rwkv_eval(m.ctx, 1, spec.n_vocab, nullptr, state.data(), nullptr));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    // Reading the error clears it, so a second read gives 0.
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0u);
    // The global word was zeroed above, so this shows that the refused call stored its error in
    // the context alone.
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0u);

    const uint32_t bad[3] = {1, spec.n_vocab + 5, 2};
    // The guard silenced printing, so it must be switched on for the message to be captured. The
    // bad id is 48 + 5 = 53, at index 1.
    rwkv_set_print_errors(m.ctx, true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, bad, 3, nullptr, nullptr, nullptr));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Token at index 1 (53) is out of range (0 .. 47)"), std::string::npos) << err;
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    EXPECT_EQ(m.ctx->sequence_len, 0u);  // refused before any graph was built
    rwkv_set_print_errors(m.ctx, false);

    // Length 0 and a graph beyond the node capacity are refused.
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, nullptr, 0, nullptr, nullptr, nullptr));
    // A length of 0 counts as a bad argument, while 4000 tokens pass that check and fail on graph
    // size, hence the different codes.
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x100u);
    EXPECT_FALSE(rwkv_eval_sequence(m.ctx, 1, nullptr, 4000, nullptr, nullptr, nullptr));
    EXPECT_EQ(rwkv_get_last_error(m.ctx), 0x500u);

    // Switches: a new context takes the thread's switch; an existing one keeps its own.
    rwkv_set_print_errors(nullptr, false);
    // The global switch is now off and this context's is on, so the clone and the fresh context
    // reveal where each takes its setting from.
    rwkv_set_print_errors(m.ctx, true);
    rwkv_context * clone = rwkv_clone_context(m.ctx, 1);
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(rwkv_get_print_errors(clone));  // copied from the original
    rwkv_context * fresh = rwkv_init_from_file(m.fx.path.c_str(), 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(rwkv_get_print_errors(fresh));
    EXPECT_FALSE(rwkv_get_print_errors(nullptr));
    rwkv_free(fresh);
    rwkv_free(clone);
    // Freeing null must do nothing; the fixture's destructor relies on it after a failed load.
    rwkv_free(nullptr);
}

TEST(RwkvInterface, StatesLogitsAndClones) {
    quiet q;
    rwkv_spec spec;
    spec.data_type = 1;
    loaded m(spec);
    ASSERT_NE(m.ctx, nullptr);
    const size_t S = rwkv_get_state_len(m.ctx), V = rwkv_get_logits_len(m.ctx);
    EXPECT_EQ(S, (size_t) spec.n_layer * 5 * spec.n_embed);
    EXPECT_EQ(rwkv_get_state_buffer_element_count(m.ctx), S);
    EXPECT_EQ(rwkv_get_logits_buffer_element_count(m.ctx), V);

    // An explicitly initialised state and a null state must lead to identical results, bit for
    // bit.
    std::vector<float> fresh(S);
    rwkv_init_state(m.ctx, fresh.data());
    std::vector<float> a(S), b(S), c(S), la(V), lb(V);
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 5, nullptr, a.data(), la.data()));
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 5, fresh.data(), b.data(), lb.data()));
    EXPECT_EQ(a, b);
    EXPECT_EQ(la, lb);
    // Leaving out the logits must not change the resulting state.
    ASSERT_TRUE(rwkv_eval(m.ctx, 2, 5, nullptr, c.data(), nullptr));
    EXPECT_EQ(a, c);

    // The sequence graph is built once per length.
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, nullptr, 16, nullptr, nullptr, nullptr));
    // The pointer is kept to tell reuse from rebuilding: an evaluation of the same length must
    // leave it unchanged.
    ggml_v3_cgraph * built = m.ctx->sequence_graph.cgraph;
    std::vector<uint32_t> tokens(16, 3);
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, tokens.data(), 16, nullptr, a.data(), la.data()));
    EXPECT_EQ(m.ctx->sequence_graph.cgraph, built);
    ASSERT_TRUE(rwkv_eval_sequence(m.ctx, 1, tokens.data(), 8, nullptr, a.data(), la.data()));
    // The context holds one sequence graph, so another length replaces it.
    EXPECT_EQ(m.ctx->sequence_len, 8u);

    // A clone evaluates alike; freeing it leaves the original usable.
    rwkv_context * clone = rwkv_clone_context(m.ctx, 3);
    ASSERT_NE(clone, nullptr);
    // A clone doesn't inherit the sequence graph; it starts with none built.
    EXPECT_EQ(clone->sequence_len, 0u);
    ASSERT_TRUE(rwkv_eval(clone, 1, 5, nullptr, b.data(), lb.data()));
    // The clone goes first, so the next evaluation shows that whatever the two share survived. Its
    // results must equal the clone's exactly, despite different thread counts.
    rwkv_free(clone);
    std::vector<float> d(S), ld(V);
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 5, nullptr, d.data(), ld.data()));
    EXPECT_EQ(b, d);
    EXPECT_EQ(lb, ld);
}

TEST(RwkvInterface, DuplicateRecordsUseTheLaterOne) {
    quiet q;
    rwkv_spec spec;
    // Makes the fixture write the final norm's tensor twice. A loader that kept the first record
    // would miss the expected logits.
    spec.fault = rwkv_fault::duplicate_ln_out;
    loaded m(spec);
    ASSERT_NE(m.ctx, nullptr);
    const rwkv_ref ref(m.fx);  // the fixture's weights hold the later record
    std::vector<double> rs = ref.fresh_state();
    const std::vector<double> want = ref.step(rs, 4);
    std::vector<float> logits(rwkv_get_logits_len(m.ctx));
    // Both sides start from a fresh state and run one token, so no chain is needed to expose a
    // wrong norm.
    ASSERT_TRUE(rwkv_eval(m.ctx, 1, 4, nullptr, nullptr, logits.data()));
    EXPECT_LE(worst(logits, want, 2e-4, 2e-4), 1.0);
}

TEST(RwkvInterface, OffloadWithoutCudaMovesNothing) {
    quiet q;
    rwkv_spec spec;
    loaded m(spec);
    ASSERT_NE(m.ctx, nullptr);
    // The expectations below hold only without a CUDA device, so the test is skipped when one is
    // present.
    if (ggml_v3_cublas_loaded()) GTEST_SKIP() << "a CUDA device is loaded";
    // The progress line goes to standard output, unlike error messages, which go to standard
    // error.
    testing::internal::CaptureStdout();
    // Asking for zero layers also returns false, even before a device matters.
    EXPECT_FALSE(rwkv_gpu_offload_layers(m.ctx, 0));
    EXPECT_FALSE(rwkv_gpu_offload_layers(m.ctx, 10));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nOffloading 10 (or fewer) layers..."), std::string::npos);
    EXPECT_EQ(m.ctx->gpu_layers, 0u);
    std::vector<float> logits(rwkv_get_logits_len(m.ctx));
    // After the refused offload the model must still evaluate on the CPU.
    EXPECT_TRUE(rwkv_eval(m.ctx, 1, 1, nullptr, nullptr, logits.data()));
}

TEST(RwkvInterface, SystemInfoIsTruthful) {
    const std::string info = rwkv_get_system_info_string();
    // The expected text fixes both the order of the fields and their spelling. The ARM, WASM and
    // VSX entries are literal zeros, so the test expects an x86 host.
    const std::string want = "AVX=" + std::to_string(ggml_v3_cpu_has_avx()) + " AVX2=" +
                             std::to_string(ggml_v3_cpu_has_avx2()) + " AVX512=" +
                             std::to_string(ggml_v3_cpu_has_avx512()) + " FMA=" + std::to_string(ggml_v3_cpu_has_fma()) +
                             " NEON=0 ARM_FMA=0 F16C=" + std::to_string(ggml_v3_cpu_has_f16c()) +
                             " FP16_VA=0 WASM_SIMD=0 BLAS=" + std::to_string(ggml_v3_cpu_has_blas()) +
                             " SSE3=" + std::to_string(ggml_v3_cpu_has_sse3()) + " VSX=0";
    EXPECT_EQ(info, want);
    // A second call must return the same text, which would fail if the string were appended to on
    // each call.
    EXPECT_EQ(std::string(rwkv_get_system_info_string()), info);
}
