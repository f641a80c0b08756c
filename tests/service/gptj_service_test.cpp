// GPT-J files of every era through the C interface: detection, the retry chain between eras with
// its warm-up checks, and greedy generation against the plain reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "c_interface_inputs.h"
#include "expose.h"
#include "fixtures/gptj_model_writer.h"
#include "ggml.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"
#include "otherarch/llama-util/gpt_vocab.h"
#include "reference/gptj_reference.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::gptj_fixture;
using lectern_fixture::gptj_spec;
using lectern_test::greedy;
using lectern_test::load_inputs;

// The width of the service fixtures: a vocabulary of 50400 entries is what marks a GPT-J file.
gptj_spec service_spec(int era, int32_t ftype) {
    gptj_spec s;
    s.era = era;
    s.ftype = ftype;
    s.n_vocab = 50400;
    s.n_ctx = 64;
    s.n_embd = 32;
    s.n_head = 4;
    s.n_rot = 4;
    s.seed = uint64_t(era);
    s.spread = 0.5f;
    return s;
}

struct Loaded {
    bool ok;
    std::string out, err;
};

Loaded load(const std::string & path, int forced_format = 0, int debug_level = -1) {
    load_model_inputs in = load_inputs(path);
    in.forced_format = forced_format;
    in.debug_level = debug_level;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Loaded r;
    r.ok = load_model(in);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

std::string generate_text(const char * prompt, int n) {
    generation_inputs g = greedy(prompt, n);
    return lectern_test::generated_text(g);
}

int v3_contexts_in_use() {
    int n = 0;
    for (const auto & slot : g_v3_state.contexts) n += slot.used ? 1 : 0;
    return n;
}

size_t count(const std::string & text, const std::string & part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The text of the reference's greedy continuation as far as every step's choice is clear by more
// than margin (a closer call may go either way within the runtime's rounding).
std::string reference_text(const gptj_fixture & fx, const std::string & prompt, int n, lectern_test::gptj_rope rope,
                           double margin, int * clear_steps) {
    gpt_vocab vocab;
    for (size_t i = 0; i < fx.vocab.size(); i++) {
        vocab.token_to_id[fx.vocab[i]] = int(i);
        vocab.id_to_token[int(i)] = fx.vocab[i];
    }
    std::vector<int> ids = gpt_tokenize(vocab, prompt);
    lectern_test::gptj_ref_options opt;
    opt.rope = rope;
    std::string text;
    *clear_steps = 0;
    for (int step = 0; step < n; step++) {
        const std::vector<double> logits = lectern_test::gptj_ref_forward(fx, ids, opt).back();
        std::vector<std::pair<double, int>> ranked;
        for (int id = 0; id < int(logits.size()); id++) {
            if (id != 50256) ranked.push_back({logits[size_t(id)], id});  // the end-of-sequence id is banned
        }
        std::partial_sort(ranked.begin(), ranked.begin() + 2, ranked.end(), std::greater<>());
        if (ranked[0].first - ranked[1].first < margin) break;
        text += fx.vocab[size_t(ranked[0].second)];
        ids.push_back(ranked[0].second);
        ++*clear_steps;
    }
    return text;
}

}  // namespace

// A file of each era is detected as its own format (the era-101 file by walking the chain: the
// transposition retry of 100, then the identical warm-ups of 103 and 102) and generates greedily
// as the reference of its era does.
TEST(GptjService, EachEraLoadsAndGeneratesAsItsReference) {
    struct Case {
        int era;
        int32_t ftype;
        double margin;  // of the reference's choices, above the runtime's distance from it
    } cases[] = {{100, 0, 0.01}, {101, 1, 0.02}, {102, 7, 0.1}, {103, 1001, 0.02}, {104, 2000, 0.01}};
    for (const Case & c : cases) {
        gptj_spec s = service_spec(c.era, c.ftype);
        // Five head rows without weights make the first five logits the same for any input, which
        // the later eras' check takes for a file of the first era.
        if (c.era == 101) s.zero_head_rows = 5;
        const gptj_fixture fx = lectern_fixture::write_gptj_model(s, lectern_test::temp_dir());
        const Loaded r = load(fx.path);
        ASSERT_TRUE(r.ok) << c.era << r.out << r.err;
        const int detected = c.era == 101 ? 100 : c.era;
        EXPECT_NE(r.out.find("Identified as GPT-J model: (ver " + std::to_string(detected) + ")"), std::string::npos)
            << r.out;
        if (c.era == 101) {
            EXPECT_NE(r.out.find("\nTensor Transposition Detected! Retrying GPT-J model loading..."), std::string::npos);
            EXPECT_EQ(count(r.out, "\nBad Logits detected! Retrying GPT-J model loading..."), 2u) << r.out;
            for (int f : {103, 102, 101}) {
                EXPECT_NE(r.out.find("Retrying as GPT-J model: (ver " + std::to_string(f) + ")"), std::string::npos);
            }
        } else {
            EXPECT_EQ(r.out.find("Retrying as GPT-J model"), std::string::npos) << r.out;
        }
        int clear = 0;
        const std::string want = reference_text(
            fx, "Hello world", 8, c.era <= 101 ? lectern_test::gptj_rope::within_rot : lectern_test::gptj_rope::every_pair,
            c.margin, &clear);
        const std::string got = generate_text("Hello world", 8);
        EXPECT_EQ(got.substr(0, want.size()), want) << c.era << " (" << clear << " clear steps)";
        EXPECT_GT(clear, 0) << c.era;
    }
}

// A 102 file whose two warm-ups agree in their first five logits is rejected and the load goes on
// with 101 (whose loader refuses the type field of the later eras).
TEST(GptjService, IdenticalWarmupsRetryTheNextFormat) {
    gptj_spec s = service_spec(102, 7);
    s.zero_head_rows = 5;
    const gptj_fixture fx = lectern_fixture::write_gptj_model(s, lectern_test::temp_dir());
    const Loaded r = load(fx.path);
    EXPECT_FALSE(r.ok);
    const size_t bad = r.out.find("\nBad Logits detected! Retrying GPT-J model loading...");
    ASSERT_NE(bad, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Retrying as GPT-J model: (ver 101)", bad), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("legacy_gptj_model_load: invalid model file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(bad f16 value 7)"), std::string::npos) << r.err;
}

// A 104 file whose first logit is NaN is rejected with its v3 context released; the earlier eras
// reject it as well.
TEST(GptjService, NanFirstLogitReleasesTheThirdEraContext) {
    gptj_spec s = service_spec(104, 2000);
    s.nan_first_bias = true;
    const gptj_fixture fx = lectern_fixture::write_gptj_model(s, lectern_test::temp_dir());
    load(fx.path);  // settles whatever an earlier test left loaded
    const int before = v3_contexts_in_use();
    const Loaded r = load(fx.path);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.out.find("Identified as GPT-J model: (ver 104)"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "\nBad Logits detected! Retrying GPT-J model loading..."), 2u) << r.out;
    EXPECT_EQ(v3_contexts_in_use(), before);
}

// A 103 file of three tokens gives warm-ups too short to compare: the size message, and the model
// stays loaded.
TEST(GptjService, ShortLogitsPrintTheSizeMessageAndKeepTheModel) {
    gptj_spec s = service_spec(103, 1001);
    s.n_vocab = 3;
    const gptj_fixture fx = lectern_fixture::write_gptj_model(s, lectern_test::temp_dir());
    const Loaded r = load(fx.path, 103);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.out.find("\nError: Logit array sizes are bad!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Bad Logits"), std::string::npos);
}

// The prompt goes in bulk (and the progress line says so) only when the build and machine have a
// BLAS backend, whatever the prompt's length.
TEST(GptjService, BulkPromptOnlyWithABlasBackend) {
    const gptj_fixture fx = lectern_fixture::write_gptj_model(service_spec(104, 2000), lectern_test::temp_dir());
    ASSERT_TRUE(load(fx.path, 0, 0).ok);  // with the progress lines
    std::string prompt;
    for (int i = 0; i < 40; i++) prompt += " the";
    generation_inputs g = greedy(prompt.c_str(), 2);
    g.quiet = false;
    generation_outputs o;
    testing::internal::CaptureStdout();
    generate(g, &o);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(out.find("Processing Prompt"), std::string::npos) << out;
    EXPECT_EQ(out.find("Processing Prompt [BLAS]") != std::string::npos, ggml_cpu_has_blas() != 0) << out;
}
