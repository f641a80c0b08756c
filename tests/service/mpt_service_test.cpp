// MPT files through the C interface: loaded as format 500 and generating greedily as the plain
// reference does; a loader failure is final, with no other format tried.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c_interface_inputs.h"
#include "expose.h"
#include "fixtures/mpt_model_writer.h"
#include "otherarch/llama-util/gpt_vocab.h"
#include "reference/mpt_reference.h"
#include "support/test_paths.h"

namespace {

using lectern_test::greedy;
using lectern_test::load_inputs;

struct MptService : testing::Test {
    std::string dir = lectern_test::temp_dir();
    std::string out, err;

    lectern_fixture::mpt_fixture write(lectern_fixture::mpt_fault fault = lectern_fixture::mpt_fault::none,
                                       int32_t max_seq_len = 512) {
        lectern_fixture::mpt_spec spec;
        spec.max_seq_len = max_seq_len;  // the service asks for 256 positions
        spec.clip_qkv = 8.0f;
        spec.qkv_spread = 0.6f;
        spec.seed = 12;
        spec.fault = fault;
        return lectern_fixture::write_mpt_model(spec, dir);
    }
    gpt_vocab vocab_of(const lectern_fixture::mpt_fixture & fx) {
        gpt_vocab vocab;
        for (size_t i = 0; i < fx.vocab.size(); i++) {
            vocab.token_to_id[fx.vocab[i]] = int(i);
            vocab.id_to_token[int(i)] = fx.vocab[i];
        }
        return vocab;
    }
    bool load(const std::string & path) {
        load_model_inputs in = load_inputs(path);
        in.forced_format = 500;
        const lectern_test::captured_load captured = lectern_test::load_quietly(in);
        const bool ok = captured.ok;
        out = captured.out;
        err = captured.err;
        return ok;
    }
    std::string generate_text(const char * prompt, int n) {
        generation_inputs g = greedy(prompt, n);
        return lectern_test::generated_text(g);
    }
};

// The reference's greedy continuation of the prompt's ids, as text. Id 0 is this family's
// end-of-sequence id, which a request without allow_eos never samples.
std::string reference_text(const lectern_fixture::mpt_fixture & fx, std::vector<int> ids, int n) {
    std::string text;
    for (int i = 0; i < n; i++) {
        const std::vector<double> logits = lectern_reference::mpt_reference_forward(fx, ids).back();
        int best = 1;
        for (int j = 2; j < int(logits.size()); j++) {
            if (logits[size_t(j)] > logits[size_t(best)]) best = j;
        }
        text += fx.vocab[size_t(best)];
        ids.push_back(best);
    }
    return text;
}

}  // namespace

TEST_F(MptService, LoadsAsFormat500AndGeneratesAsTheReference) {
    const auto fx = write();
    ASSERT_TRUE(load(fx.path)) << err;
    EXPECT_NE(out.find("Identified as MPT model: (ver 500)"), std::string::npos) << out;
    EXPECT_NE(out.find("mpt_model_load: n_ctx          = 256\n"), std::string::npos) << out;

    const char * prompt = "Hello world, the cat";
    const std::vector<int> ids = gpt_tokenize(vocab_of(fx), prompt);
    ASSERT_GT(ids.size(), 3u);
    EXPECT_EQ(token_count(prompt).count, int(ids.size()));
    EXPECT_EQ(generate_text(prompt, 10), reference_text(fx, ids, 10));
    // A second request reusing the evaluated prefix continues the same way.
    EXPECT_EQ(generate_text(prompt, 6), reference_text(fx, ids, 6));
}

TEST_F(MptService, LoaderFailureIsFinal) {
    const auto fx = write(lectern_fixture::mpt_fault::missing_tensor);
    EXPECT_FALSE(load(fx.path));
    EXPECT_NE(err.find("mpt_model_load: tensor 'transformer.blocks.1.ffn.down_proj.weight' is missing"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("gpttype_load_model: failed to load model from '" + fx.path + "'"), std::string::npos) << err;
    EXPECT_EQ(out.find("Retrying"), std::string::npos) << out;
    EXPECT_EQ(out.find("Identified as MPT model"), out.rfind("Identified as MPT model")) << out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(token_count("Hello").count, 0);  // nothing loaded
    testing::internal::GetCapturedStdout();
}

// A model whose longest sequence is shorter than the context asked for holds fewer positions:
// requests are kept within them, the prompt trimmed to its last tokens, instead of failing midway.
TEST_F(MptService, RequestsStayWithinTheModelsLongestSequence) {
    const auto fx = write(lectern_fixture::mpt_fault::none, 32);
    ASSERT_TRUE(load(fx.path)) << err;
    EXPECT_NE(out.find("mpt_model_load: n_ctx          = 32\n"), std::string::npos) << out;
    std::string prompt;
    for (int i = 0; i < 12; i++) prompt += "Hello world, ";
    const std::vector<int> ids = gpt_tokenize(vocab_of(fx), prompt);
    ASSERT_GT(ids.size(), 32u);
    const std::vector<int> kept(ids.end() - (32 - 8), ids.end());
    testing::internal::CaptureStderr();
    const std::string got = generate_text(prompt.c_str(), 8);
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_NE(warned.find("exceeds the loaded context 32"), std::string::npos) << warned;
    EXPECT_EQ(got, reference_text(fx, kept, 8));
}
