// GGJT v3 llama files through the C interface, against their GGUF twins on identical weights.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c_interface_inputs.h"
#include "expose.h"
#include "fixtures/ggjt_model_writer.h"
#include "fixtures/lora_adapter_writer.h"
#include "service/file_format.h"
#include "support/test_paths.h"

namespace {

using lectern_test::greedy;
using lectern_test::load_inputs;

// k-quant rows hold 256 values, so their models are that wide.
lectern_fixture::ggjt_spec v3_spec(uint32_t weight_type) {
    lectern_fixture::ggjt_spec spec;
    if (weight_type == lectern_fixture::FT_Q4_K) spec.model.n_embd = spec.n_mult = 256;
    spec.model.seed = 31;
    spec.model.n_ctx_train = 512;
    spec.model.weight_type = weight_type;
    spec.plain_text_vocab = true;
    return spec;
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

// The generated text and each streamed token's text.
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

}  // namespace

// Greedy generation on the same weights gives the same tokens through either runtime: from the
// beginning-of-sequence token alone (the empty prompt), and after prompts that tokenize alike: the
// GGUF tokenizer puts a space in front of the text, the older one takes the text as it is.
TEST(LlamaV3Service, GreedyGenerationMatchesTheGgufTwin) {
    struct Case {
        uint32_t weight_type;
        const char * v3_prompt;
        const char * gguf_prompt;
    } cases[] = {
        {lectern_fixture::FT_F32, "", ""},
        {lectern_fixture::FT_F16, " ccc", "ccc"},
        {lectern_fixture::FT_Q8_0, " the", "the"},
        {lectern_fixture::FT_Q4_0, " abc", "abc"},
        {lectern_fixture::FT_Q4_K, " the cab", "the cab"},
    };
    const std::string dir = lectern_test::temp_dir();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.weight_type);
        const lectern_fixture::ggjt_spec spec = v3_spec(c.weight_type);
        const std::string v3_path = lectern_fixture::write_ggjt_model(spec, dir);
        const std::string gguf_path = lectern_fixture::write_ggjt_twin(spec, dir);

        FileFormatExtraMeta meta;
        EXPECT_EQ(check_file_format(v3_path, &meta), FF_LLAMA_GGJT_3);

        const Loaded l = load(load_inputs(gguf_path));
        ASSERT_TRUE(l.ok) << l.err;
        const int gguf_prompt_tokens = token_count(c.gguf_prompt).count;
        const Generated want = run(greedy(c.gguf_prompt, 12));

        const Loaded v3 = load(load_inputs(v3_path));
        ASSERT_TRUE(v3.ok) << v3.err;
        EXPECT_NE(v3.out.find("(ver 5)"), std::string::npos) << v3.out;
        EXPECT_EQ(token_count(c.v3_prompt).count, gguf_prompt_tokens);
        const Generated got = run(greedy(c.v3_prompt, 12));

        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(want.status, 1);
        EXPECT_EQ(got.pieces.size(), 12u);
        EXPECT_EQ(got.pieces, want.pieces);
        EXPECT_EQ(got.text, want.text);
        // A repeated request reuses the cached prompt and still gives the same continuation.
        EXPECT_EQ(run(greedy(c.v3_prompt, 12)).text, got.text);
    }
}

// The empty text is the beginning-of-sequence token alone; any other text starts with it and
// is merged by score ("he" before "ll" leaves "hello" as he, ll, o).
TEST(LlamaV3Service, TokenCountsIncludeTheBeginningOfSequence) {
    const std::string path = lectern_fixture::write_ggjt_model(v3_spec(lectern_fixture::FT_F32), lectern_test::temp_dir());
    ASSERT_TRUE(load(load_inputs(path)).ok);
    struct Case {
        const char * text;
        int count;
    } cases[] = {{"", 1}, {"hello", 4}, {" the", 2}, {"hhh", 4}};
    for (const Case & c : cases) EXPECT_EQ(token_count(c.text).count, c.count) << c.text;
}

// An adapter is merged into the loaded weights: greedy generation follows the GGUF twin with the
// same adapter (under the twin's tensor names), and differs from the model without it.
TEST(LlamaV3Service, AdaptersAreMergedAsTheGgufRuntimeMergesThem) {
    const std::string dir = lectern_test::temp_dir();
    const lectern_fixture::ggjt_spec spec = v3_spec(lectern_fixture::FT_F32);
    const std::string v3_path = lectern_fixture::write_ggjt_model(spec, dir);
    const std::string gguf_path = lectern_fixture::write_ggjt_twin(spec, dir);
    const uint32_t n_embd = spec.model.n_embd, n_ff = lectern_fixture::ggjt_n_ff(n_embd, spec.n_mult);
    struct Weight {
        const char * gguf_name;
        uint32_t n_in, n_out;
    } weights[] = {{"blk.0.attn_q.weight", n_embd, n_embd}, {"blk.1.ffn_down.weight", n_ff, n_embd}};
    lectern_fixture::lora_adapter gguf_adapter, v3_adapter;
    gguf_adapter.alpha = v3_adapter.alpha = 16;  // scale 4: a change large enough to move the tokens
    uint32_t seed = 100;
    for (const Weight & w : weights) {
        auto pair = lectern_fixture::lora_pair_for(w.gguf_name, int(w.n_in), int(w.n_out), 4, seed += 2);
        gguf_adapter.recs.push_back(pair.first);
        gguf_adapter.recs.push_back(pair.second);
        pair.first.name = lectern_fixture::ggjt_tensor_name(w.gguf_name) + ".loraA";
        pair.second.name = lectern_fixture::ggjt_tensor_name(w.gguf_name) + ".loraB";
        v3_adapter.recs.push_back(pair.first);
        v3_adapter.recs.push_back(pair.second);
    }
    const std::string gguf_lora = dir + "/twin.lora", v3_lora = dir + "/v3.lora";
    lectern_fixture::write_bytes(gguf_lora, gguf_adapter.bytes());
    lectern_fixture::write_bytes(v3_lora, v3_adapter.bytes());

    ASSERT_TRUE(load(load_inputs(v3_path)).ok);
    const std::string plain = run(greedy(" the", 12)).text;

    load_model_inputs in = load_inputs(gguf_path);
    in.lora_path = gguf_lora.c_str();
    const Loaded g = load(in);
    ASSERT_TRUE(g.ok) << g.err;
    const Generated want = run(greedy("the", 12));

    in = load_inputs(v3_path);
    in.lora_path = v3_lora.c_str();
    const Loaded l = load(in);
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_NE(l.out.find("Attempting to apply LORA adapter: " + v3_lora), std::string::npos) << l.out;
    const Generated got = run(greedy(" the", 12));
    EXPECT_EQ(got.pieces, want.pieces);
    EXPECT_NE(got.text, plain);
}

// Loads that cannot give a working model fail and leave nothing loaded.
TEST(LlamaV3Service, FailedLoadsReportTheirReason) {
    const std::string dir = lectern_test::temp_dir();
    lectern_fixture::ggjt_spec truncated = v3_spec(lectern_fixture::FT_F32);
    truncated.fault = lectern_fixture::ggjt_fault::truncated;
    const std::string bad = lectern_fixture::write_ggjt_model(truncated, dir);
    const std::string good = lectern_fixture::write_ggjt_model(v3_spec(lectern_fixture::FT_F32), dir);

    struct Case {
        const char * name;
        std::string path;
        const char * lora;
        const char * message;
    } cases[] = {
        {"truncated file", bad, nullptr, "failed to load model"},
        {"adapter asked for", good, "/nonexistent/adapter.bin", "failed to apply lora adapter"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        load_model_inputs in = load_inputs(c.path);
        in.lora_path = c.lora;
        const Loaded l = load(in);
        EXPECT_FALSE(l.ok);
        EXPECT_NE(l.err.find(c.message), std::string::npos) << l.err;
        EXPECT_EQ(token_count("x").count, 0);  // nothing loaded
    }
}

// Only evaluated tokens stay in the context: a follow-up that extends the first request's text
// reuses the cache and continues exactly as a fresh load does.
TEST(LlamaV3Service, ReuseOfTheEvaluatedPrefixEqualsAFreshRun) {
    const std::string path = lectern_fixture::write_ggjt_model(v3_spec(lectern_fixture::FT_F16), lectern_test::temp_dir());
    ASSERT_TRUE(load(load_inputs(path)).ok);
    const std::string first = run(greedy(" the", 8)).text;
    const std::string extended = " the" + first;
    const std::string continued = run(greedy(extended.c_str(), 8)).text;

    ASSERT_TRUE(load(load_inputs(path)).ok);
    EXPECT_EQ(run(greedy(extended.c_str(), 8)).text, continued);
    EXPECT_EQ(get_last_token_count(), 8);
}
