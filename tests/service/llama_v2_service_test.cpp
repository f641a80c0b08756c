// Older llama files (unversioned GGML, GGMF, GGJT v1 and v2) through the C interface, against the
// plain-loop reference over the fixture's own weights.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "c_interface_inputs.h"
#include "expose.h"
#include "fixtures/llama_v2_model_writer.h"
#include "fixtures/lora_adapter_writer.h"
#include "ggml_v2.h"
#include "reference/llama_reference.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::llama_v2_era;
using lectern_test::greedy;
using lectern_test::load_inputs;

lectern_fixture::llama_v2_fixture_spec spec_of(llama_v2_era era) {
    lectern_fixture::llama_v2_fixture_spec spec;
    spec.era = era;
    spec.seed = 7;
    return spec;
}

// The reference model of the fixture's f32 weights, in the layout the runtime reads them.
lectern_test::RefModel reference_of(const lectern_fixture::llama_v2_fixture_spec & spec) {
    lectern_test::RefModel m;
    m.n_vocab = int(spec.n_vocab);
    m.n_embd = int(spec.n_embd);
    m.n_head = m.n_head_kv = int(spec.n_head);
    m.n_layer = int(spec.n_layer);
    m.n_rot = m.n_embd / m.n_head;
    m.rms_eps = 1e-6;
    m.arch.rope_dims = m.n_rot;
    m.layers.resize(spec.n_layer);
    for (const auto & t : lectern_fixture::llama_v2_fixture_tensors(spec)) {
        std::vector<float> f(t.data.size() / 4);
        std::memcpy(f.data(), t.data.data(), f.size() * 4);
        const lectern_test::Matrix x(f.begin(), f.end());
        const lectern_test::Vec v(f.begin(), f.end());
        if (t.name == "tok_embeddings.weight") { m.tok_embd = x; continue; }
        if (t.name == "norm.weight") { m.output_norm = v; continue; }
        if (t.name == "output.weight") { m.output = x; continue; }
        const size_t dot = t.name.find('.', 7);
        auto & l = m.layers.at(std::stoul(t.name.substr(7, dot - 7)));
        const std::string s = t.name.substr(dot + 1);
        if (s == "attention_norm.weight") l.attn_norm = v;
        else if (s == "attention.wq.weight") l.wq = x;
        else if (s == "attention.wk.weight") l.wk = x;
        else if (s == "attention.wv.weight") l.wv = x;
        else if (s == "attention.wo.weight") l.wo = x;
        else if (s == "ffn_norm.weight") l.ffn_norm = v;
        else if (s == "feed_forward.w1.weight") l.gate = x;
        else if (s == "feed_forward.w2.weight") l.down = x;
        else if (s == "feed_forward.w3.weight") l.up = x;
    }
    m.n_ff = int(m.layers[0].gate.size() / spec.n_embd);
    return m;
}

struct Loaded {
    bool ok = false;
    std::string out, err;
};

Loaded load(const load_model_inputs & in) {
    Loaded l;
    const lectern_test::captured_load captured = lectern_test::load_quietly(in);
    l.ok = captured.ok;
    l.out = captured.out;
    l.err = captured.err;
    return l;
}

struct Generated {
    int status = 0;
    std::string text;
    std::vector<std::string> pieces;
};

Generated run(generation_inputs g) {
    g.stream = true;
    generation_outputs out;
    testing::internal::CaptureStdout();
    generate(g, &out);
    testing::internal::GetCapturedStdout();
    Generated r;
    r.status = out.status;
    r.text = out.text;
    for (int i = 0; i < get_stream_count(); i++) r.pieces.emplace_back(new_token(i));
    return r;
}

// Follows the generated pieces through the reference from the beginning-of-sequence token: each
// piece must be the text of a token whose reference logit is within tol of the best one the
// request could sample (the end-of-sequence id 2 is never sampled without allow_eos). The
// half-precision cache keeps the library within about 2e-2 of the reference.
void expect_greedy_path(const lectern_test::RefModel & m, const std::vector<std::string> & pieces) {
    const double tol = 5e-2;
    std::vector<int> ids = {1};
    for (size_t i = 0; i < pieces.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        const std::vector<double> logits = lectern_test::ref_forward(m, ids).back();
        int best = 0, chosen = -1;
        for (int j = 0; j < m.n_vocab; j++) {
            if (j == 2) continue;
            if (logits[j] > logits[best]) best = j;
            if (lectern_fixture::llama_v2_fixture_token(j) == pieces[i] && (chosen < 0 || logits[j] > logits[chosen]))
                chosen = j;
        }
        ASSERT_GE(chosen, 0) << pieces[i];
        EXPECT_GE(logits[chosen], logits[best] - tol) << pieces[i] << " vs " << lectern_fixture::llama_v2_fixture_token(best);
        ids.push_back(chosen);
    }
}

}  // namespace

// Every era loads, warns that it is outdated, sets the second library's block layout of its own
// format, and generates the reference's greedy continuation of the beginning-of-sequence token.
TEST(LlamaV2Service, GreedyGenerationFollowsTheReference) {
    struct Case {
        llama_v2_era era;
        int forced_format;  // unversioned GGML files share their magic with other families
        int format;
        bool unshuffled;
    } cases[] = {
        {llama_v2_era::ggml, 1, 1, false},
        {llama_v2_era::ggmf, 0, 2, false},
        {llama_v2_era::ggjt1, 0, 3, false},
        {llama_v2_era::ggjt2, 0, 4, true},
    };
    const std::string dir = lectern_test::temp_dir();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.format);
        const auto spec = spec_of(c.era);
        const std::string path = lectern_fixture::write_llama_v2_model(spec, dir, "v2-" + std::to_string(c.format) + ".bin");
        load_model_inputs in = load_inputs(path);
        in.forced_format = c.forced_format;
        const Loaded l = load(in);
        ASSERT_TRUE(l.ok) << l.err;
        const std::string warning = "Warning: Your model may be an OUTDATED format (ver " + std::to_string(c.format) + ")";
        EXPECT_NE(l.out.find(warning), std::string::npos) << l.out;
        EXPECT_EQ(GetQuantsUnshuffled(), c.unshuffled);
        EXPECT_EQ(token_count("").count, 1);  // the beginning-of-sequence token alone

        const Generated got = run(greedy("", 10));
        EXPECT_EQ(got.status, 1);
        ASSERT_EQ(got.pieces.size(), 10u);
        expect_greedy_path(reference_of(spec), got.pieces);
    }
}

// A follow-up request that extends the first one's text reuses the cached prefix and continues
// exactly as the same request does on a freshly loaded model; so does a repeat of the request.
TEST(LlamaV2Service, FollowUpWithTheSamePrefixEqualsAFreshProcess) {
    for (llama_v2_era era : {llama_v2_era::ggjt1, llama_v2_era::ggjt2}) {
        SCOPED_TRACE(int(era));
        const std::string path =
            lectern_fixture::write_llama_v2_model(spec_of(era), lectern_test::temp_dir(), "follow.bin");
        ASSERT_TRUE(load(load_inputs(path)).ok);
        const std::string first = run(greedy("t12", 6)).text;
        const std::string follow = "t12" + first + "t3";
        const Generated continued = run(greedy(follow.c_str(), 6));
        EXPECT_EQ(run(greedy(follow.c_str(), 6)).text, continued.text);

        ASSERT_TRUE(load(load_inputs(path)).ok);
        const Generated fresh = run(greedy(follow.c_str(), 6));
        EXPECT_EQ(fresh.status, 1);
        EXPECT_EQ(fresh.pieces, continued.pieces);
        EXPECT_EQ(fresh.text, continued.text);
    }
}

// A configured adapter is merged into the weights before the warm-up (the file is then read, not
// mapped, even though the request asks for a mapping): the greedy continuation is the reference's
// on the merged weights, and not the one of the model without it.
TEST(LlamaV2Service, AnAdapterIsMergedBeforeGenerating) {
    const std::string dir = lectern_test::temp_dir();
    const auto spec = spec_of(llama_v2_era::ggjt1);
    const std::string path = lectern_fixture::write_llama_v2_model(spec, dir, "lora-model.bin");
    const lectern_test::RefModel plain = reference_of(spec);
    lectern_test::RefModel merged = plain;
    lectern_fixture::lora_adapter adapter;  // r 4, alpha 8: scale 2
    const int n_embd = int(spec.n_embd);
    struct target {
        const char * name;
        lectern_test::Matrix * w;
        int n_in, n_out;
    } targets[] = {
        {"layers.0.attention.wq.weight", &merged.layers[0].wq, n_embd, n_embd},
        {"layers.1.attention.wv.weight", &merged.layers[1].wv, n_embd, n_embd},
        {"layers.1.feed_forward.w2.weight", &merged.layers[1].down, merged.n_ff, n_embd},
        {"output.weight", &merged.output, n_embd, int(spec.n_vocab)},
    };
    uint32_t seed = 50;
    for (const target & t : targets) {
        const auto pair = lectern_fixture::lora_pair_for(t.name, t.n_in, t.n_out, 4, seed += 2);
        adapter.recs.push_back(pair.first);
        adapter.recs.push_back(pair.second);
        lectern_fixture::lora_add_product(*t.w, pair.first, pair.second, 2.0);
    }
    const std::string lora = dir + "/v2.lora";
    lectern_fixture::write_bytes(lora, adapter.bytes());

    load_model_inputs in = load_inputs(path);
    in.lora_path = lora.c_str();
    const Loaded l = load(in);
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_NE(l.out.find("Attempting to apply LORA adapter: " + lora), std::string::npos) << l.out;
    EXPECT_NE(l.err.find("llama_v2_apply_lora_from_file_internal: applying lora adapter from '" + lora + "'"),
              std::string::npos) << l.err;
    EXPECT_NE(l.err.find("scaling = 2.00"), std::string::npos) << l.err;

    const Generated got = run(greedy("", 10));
    EXPECT_EQ(got.status, 1);
    ASSERT_EQ(got.pieces.size(), 10u);
    expect_greedy_path(merged, got.pieces);

    ASSERT_TRUE(load(load_inputs(path)).ok);
    EXPECT_NE(run(greedy("", 10)).pieces, got.pieces);
}

// Loads that cannot give the model asked for fail and leave nothing loaded.
TEST(LlamaV2Service, FailedLoadsReportTheirReason) {
    const std::string dir = lectern_test::temp_dir();
    auto truncated = spec_of(llama_v2_era::ggjt1);
    truncated.fault = lectern_fixture::llama_v2_fault::truncated;
    const std::string bad = lectern_fixture::write_llama_v2_model(truncated, dir, "truncated.bin");
    const std::string good = lectern_fixture::write_llama_v2_model(spec_of(llama_v2_era::ggjt1), dir, "good.bin");
    lectern_fixture::lora_adapter adapter;
    const auto pair = lectern_fixture::lora_pair_for("layers.0.attention.wq.weight", 64, 64, 4, 3);
    adapter.recs = {pair.first, pair.second};
    const std::string fine_lora = dir + "/fine.lora";
    lectern_fixture::write_bytes(fine_lora, adapter.bytes());
    adapter.recs.push_back(lectern_fixture::lora_pair_for("layers.7.attention.wq.weight", 64, 64, 4, 5).first);
    const std::string bad_lora = dir + "/bad.lora";
    lectern_fixture::write_bytes(bad_lora, adapter.bytes());
    struct Case {
        const char * name;
        std::string path;
        const char * lora;
        const char * base;
        const char * message;
    } cases[] = {
        {"truncated file", bad, nullptr, nullptr, "failed to load model"},
        {"missing adapter", good, "/nonexistent/adapter.bin", nullptr, "failed to open '/nonexistent/adapter.bin'"},
        {"adapter for another model", good, bad_lora.c_str(), nullptr,
         "unknown tensor 'layers.7.attention.wq.weight.loraA' in lora adapter"},
        {"missing base model", good, fine_lora.c_str(), "/nonexistent/base.bin", "failed to apply lora adapter"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        load_model_inputs in = load_inputs(c.path);
        in.lora_path = c.lora;
        in.lora_base_path = c.base;
        const Loaded l = load(in);
        EXPECT_FALSE(l.ok);
        EXPECT_NE(l.err.find(c.message), std::string::npos) << l.err;
        if (c.lora) {
            EXPECT_NE(l.err.find("gpttype_load_model: error: failed to apply lora adapter"), std::string::npos) << l.err;
        }
        EXPECT_EQ(token_count("x").count, 0);
    }
}

// Unversioned GGML files take the older longest-piece tokenizer, which finds no split of "t123"
// into the fixture's pieces; the later formats merge by score and fall back to bytes.
TEST(LlamaV2Service, UnversionedFilesTokenizeWithTheOlderTokenizer) {
    struct Case {
        llama_v2_era era;
        int forced_format;
        int t12, t123;
    } cases[] = {{llama_v2_era::ggml, 1, 2, 1}, {llama_v2_era::ggjt1, 0, 2, 3}, {llama_v2_era::ggjt2, 0, 2, 3}};
    for (const Case & c : cases) {
        SCOPED_TRACE(int(c.era));
        const std::string path =
            lectern_fixture::write_llama_v2_model(spec_of(c.era), lectern_test::temp_dir(), "tokens.bin");
        load_model_inputs in = load_inputs(path);
        in.forced_format = c.forced_format;
        ASSERT_TRUE(load(in).ok);
        EXPECT_EQ(token_count("t12").count, c.t12);
        EXPECT_EQ(token_count("t123").count, c.t123);
    }
}
