// GPT-NeoX files of every era through the C interface: detected, loaded (with the retries between
// eras) and generating greedily as the plain reference over the fixture's weights does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c_interface_inputs.h"
#include "expose.h"
#include "fixtures/neox_model_writer.h"
#include "ggml_v2.h"
#include "otherarch/llama-util/gpt_vocab.h"
#include "reference/neox_reference.h"
#include "service/file_format.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::neox_fixture;
using lectern_fixture::neox_fixture_spec;
using lectern_test::greedy;
using lectern_test::load_inputs;

struct Loaded {
    bool ok = false;
    std::string out, err;
    int format = 0;  // the format of the last attempt announced
};

Loaded load(const std::string & path) {
    Loaded l;
    const load_model_inputs in = load_inputs(path);
    const lectern_test::captured_load captured = lectern_test::load_quietly(in);
    l.ok = captured.ok;
    l.out = captured.out;
    l.err = captured.err;
    const size_t at = l.out.rfind("(ver ");
    if (at != std::string::npos) l.format = std::stoi(l.out.substr(at + 5));
    return l;
}

std::vector<std::string> generate_pieces(const char * prompt, int n) {
    generation_inputs g = greedy(prompt, n);
    g.stream = true;
    generation_outputs out;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    generate(g, &out);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.status, 1);
    std::vector<std::string> pieces;
    for (int i = 0; i < get_stream_count(); i++) pieces.emplace_back(new_token(i));
    return pieces;
}

lectern_test::NeoxRefModel reference_of(const neox_fixture & fx, int format, int par_res) {
    lectern_test::NeoxRefModel m;
    m.n_vocab = fx.n_vocab;
    m.n_embd = fx.n_embd;
    m.n_head = fx.n_head;
    m.n_layer = fx.n_layer;
    m.n_rot = fx.n_rot;
    m.par_res = par_res != 0;
    m.rope = format >= 405 ? lectern_test::NeoxRope::first_dims : lectern_test::NeoxRope::blockwise;
    m.f16_matmul = fx.f16_weights;
    m.w = fx.weights;
    return m;
}

// Follows the generated pieces through the reference from the prompt: each piece must be the text
// of a token whose reference logit is within tol of the best one the request could sample (id 0,
// the end-of-sequence id of this family, is never sampled without allow_eos).
void expect_greedy_path(const neox_fixture & fx, const lectern_test::NeoxRefModel & m, const std::string & prompt,
                        const std::vector<std::string> & pieces, double tol) {
    gpt_vocab vocab;
    for (int i = 0; i < fx.n_vocab; i++) {
        vocab.token_to_id[fx.vocab[size_t(i)]] = i;
        vocab.id_to_token[i] = fx.vocab[size_t(i)];
    }
    std::vector<int> ids = gpt_tokenize(vocab, prompt);
    ASSERT_FALSE(ids.empty());
    for (size_t i = 0; i < pieces.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        const std::vector<double> logits = lectern_test::neox_ref_forward(m, ids).back();
        int best = 1, chosen = -1;
        for (int j = 1; j < m.n_vocab; j++) {
            if (logits[size_t(j)] > logits[size_t(best)]) best = j;
            if (fx.vocab[size_t(j)] == pieces[i] && (chosen < 0 || logits[size_t(j)] > logits[size_t(chosen)])) chosen = j;
        }
        ASSERT_GE(chosen, 0) << pieces[i];
        EXPECT_GE(logits[size_t(chosen)], logits[size_t(best)] - tol) << pieces[i] << " vs " << fx.vocab[size_t(best)];
        ids.push_back(chosen);
    }
}

}  // namespace

// Each era's file is detected as the format its header names (the oldest ones as 401) and loads in
// the era it belongs to: a 400 file's old record codes fail the 401 and 402 attempts on size, so
// the chain reaches 400. It then generates what the reference predicts.
TEST(NeoxService, EveryEraLoadsAndGeneratesAsTheReference) {
    struct Case {
        int file_format, detected, loaded;
        double tol;
    } cases[] = {
        {400, 401, 400, 8e-2}, {401, 401, 401, 5e-3}, {403, 403, 403, 8e-2},
        {404, 404, 404, 5e-3}, {405, 405, 405, 3e-3}, {406, 406, 406, 5e-3},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.file_format);
        neox_fixture_spec spec;
        spec.format = c.file_format;
        spec.seed = 5;
        const neox_fixture fx = lectern_fixture::write_neox_model(spec, lectern_test::temp_dir(), "neox.bin");
        EXPECT_EQ(check_file_format(fx.path, nullptr), FileFormat(c.detected));
        const Loaded l = load(fx.path);
        ASSERT_TRUE(l.ok) << l.err;
        EXPECT_EQ(l.format, c.loaded) << l.out;
        if (c.loaded != c.detected) {
            EXPECT_NE(l.out.find("Incorrect Tensor Size Detected! Retrying GPT-NeoX model loading..."), std::string::npos);
        }
        EXPECT_EQ(GetQuantsUnshuffled(), c.loaded == 403 || c.loaded == 404);
        EXPECT_EQ(l.out.find("RedPajama"), std::string::npos);

        const char * prompt = "Hello world";
        const std::vector<std::string> pieces = generate_pieces(prompt, 8);
        ASSERT_EQ(pieces.size(), 8u);
        expect_greedy_path(fx, reference_of(fx, c.loaded, fx.par_res), prompt, pieces, c.tol);
    }
}

// A 401 file whose model, run with the sequential residual, continues "1 2 3 4 5 6 7" with a token
// starting " 8" is an old RedPajama file: it is released and loaded again as 402. One whose best
// token has no 8 in its first two characters stays 401.
TEST(NeoxService, RedPajamaFilesMoveTo402) {
    struct Case {
        int steer;  // the token the fixture's head makes the best prediction
        int loaded;
        bool message;
    } cases[] = {{10 /* " 8" */, 402, true}, {11 /* "8" */, 402, true}, {13 /* "Hello" */, 401, false}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.steer);
        neox_fixture_spec spec;
        spec.format = 401;
        spec.steer_token = c.steer;
        const neox_fixture fx = lectern_fixture::write_neox_model(spec, lectern_test::temp_dir(), "redpajama.bin");
        const Loaded l = load(fx.path);
        ASSERT_TRUE(l.ok) << l.err;
        EXPECT_EQ(l.format, c.loaded) << l.out;
        EXPECT_EQ(l.out.find("Old RedPajama NeoX Detected! Switching to new format! (use_parallel_residual=False)") !=
                      std::string::npos,
                  c.message)
            << l.out;
        const std::vector<std::string> pieces = generate_pieces("1 2 3", 3);
        ASSERT_EQ(pieces.size(), 3u);
        expect_greedy_path(fx, reference_of(fx, c.loaded, c.loaded == 402 ? 0 : 1), "1 2 3", pieces, 5e-3);
        EXPECT_EQ(pieces[0], fx.vocab[size_t(c.steer)]);
    }
}

// A file the second generation cannot read in any era fails after the chain, naming the loader's
// reason, and leaves nothing loaded.
TEST(NeoxService, BrokenFilesFailTheLoad) {
    neox_fixture_spec spec;
    spec.format = 404;
    spec.fault = lectern_fixture::neox_fault::missing_tensor;
    const neox_fixture fx = lectern_fixture::write_neox_model(spec, lectern_test::temp_dir(), "broken.bin");
    const Loaded l = load(fx.path);
    EXPECT_FALSE(l.ok);
    EXPECT_NE(l.err.find("is missing from model file"), std::string::npos) << l.err;
    EXPECT_NE(l.err.find("failed to load model"), std::string::npos) << l.err;
    EXPECT_EQ(token_count("Hello").count, 0);
}

// A third-generation file whose tensor sizes fit no era is tried as 405, then 404 and 400 on the
// second generation, and the load fails.
TEST(NeoxService, SizeMismatchWalksTheRetryChain) {
    neox_fixture_spec spec;
    spec.format = 405;
    spec.fault = lectern_fixture::neox_fault::byte_size_mismatch;
    const neox_fixture fx = lectern_fixture::write_neox_model(spec, lectern_test::temp_dir(), "sizes.bin");
    const Loaded l = load(fx.path);
    EXPECT_FALSE(l.ok);
    EXPECT_NE(l.out.find("Retrying as GPT-NEO-X model: (ver 404)"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Retrying as GPT-NEO-X model: (ver 400)"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Incorrect Tensor Size Detected! Retrying GPT-NeoX model loading..."), std::string::npos);
}
