// RWKV files of versions 101 and 100 (the older runtime) through the C interface, against the plain reference recurrence on
// the same weights, with a vocabulary file beside the executable.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "c_interface_inputs.h"
#include "expose.h"
#include "fixtures/rwkv_model_writer.h"
#include "otherarch/llama-util/rwkv_vocab.h"
#include "reference/rwkv_reference.h"
#include "support/test_paths.h"

namespace {

using lectern_test::greedy;
using lectern_test::load_inputs;

// ids 0 to 25: the letters; 26: a space; 27 to 47: a space and a letter. The file ends with a
// line break, so the list has one entry more (empty) than the model has ids.
std::vector<std::string> vocab_texts() {
    std::vector<std::string> v;
    for (char c = 'a'; c <= 'z'; c++) v.push_back(std::string(1, c));
    v.push_back(" ");
    for (char c = 'a'; c <= 'u'; c++) v.push_back(std::string(" ") + c);
    return v;
}

void write_vocab(const std::string & dir) {
    std::ofstream out(dir + "/rwkv_vocab.embd", std::ios::binary);
    for (const std::string & t : vocab_texts()) {
        std::string line = t;
        if (line[0] == ' ') line = "\xc4\xa0" + line.substr(1);  // the byte-level text of a space
        out << line << "\n";
    }
}

struct RwkvService : testing::Test {
    std::string dir = lectern_test::temp_dir();
    std::string exe_dir = dir + "/";
    lectern_fixture::rwkv_fixture fx;
    virtual uint32_t file_version() const { return 101; }
    void SetUp() override {
        lectern_fixture::rwkv_spec spec;
        spec.version = file_version();
        spec.seed = 5;
        spec.n_layer = 2;
        fx = lectern_fixture::write_rwkv_model(spec, dir);
    }
    bool load() {
        load_model_inputs in = load_inputs(fx.path);
        in.executable_dir = exe_dir.c_str();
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
    // The reference's greedy continuation of ids, as texts.
    std::string reference_text(const std::vector<uint32_t> & prompt, int n) {
        const lectern_reference::rwkv_ref ref(fx);
        std::vector<double> state = ref.fresh_state(), logits;
        for (uint32_t t : prompt) logits = ref.step(state, t);
        const std::vector<std::string> texts = vocab_texts();
        std::string text;
        for (int i = 0; i < n; i++) {
            // Id 0 is this family's end-of-sequence id, which a request without allow_eos never samples.
            uint32_t best = 1;
            for (uint32_t j = 2; j < logits.size(); j++) {
                if (logits[j] > logits[best]) best = j;
            }
            text += texts[best];
            logits = ref.step(state, best);
        }
        return text;
    }
    std::string out, err;
};

}  // namespace

TEST_F(RwkvService, MissingVocabularyFailsTheLoad) {
    EXPECT_FALSE(load()) << out;
    EXPECT_NE(out.find("Unable to open RWKV vocab file"), std::string::npos) << out;
}

TEST_F(RwkvService, GreedyGenerationFollowsTheReference) {
    write_vocab(dir);
    ASSERT_TRUE(load()) << err;
    EXPECT_NE(out.find("Identified as RWKV model: (ver 301)"), std::string::npos) << out;
    EXPECT_NE(out.find("RWKV Vocab: 49"), std::string::npos) << out;
    EXPECT_EQ(rwkv_vocab[27], " a");
    EXPECT_EQ(token_count("cab").count, 3);
    const std::string got = generate_text("cab", 12);
    EXPECT_EQ(got, reference_text({2, 0, 1}, 12));
}

// A recurrent model has no adapter merge: an adapter asked for is refused, not silently left out.
TEST_F(RwkvService, AConfiguredAdapterIsRefused) {
    write_vocab(dir);
    const std::string adapter = dir + "/adapter.bin";
    load_model_inputs in = load_inputs(fx.path);
    in.executable_dir = exe_dir.c_str();
    in.lora_path = adapter.c_str();
    const lectern_test::captured_load refused = lectern_test::load_quietly(in);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.err.find("LoRA adapters cannot be applied to this model format"), std::string::npos)
        << refused.err;
    in.lora_path = "";
    EXPECT_TRUE(lectern_test::load_quietly(in).ok);
}

// Version 100 files run on the runtime over the second-generation tensor library.
struct RwkvServiceVersion100 : RwkvService {
    uint32_t file_version() const override { return 100; }
};

TEST_F(RwkvServiceVersion100, GreedyGenerationFollowsTheReference) {
    write_vocab(dir);
    ASSERT_TRUE(load()) << err;
    EXPECT_NE(out.find("Identified as RWKV model: (ver 300)"), std::string::npos) << out;
    EXPECT_NE(out.find("RWKV Vocab: 49"), std::string::npos) << out;
    EXPECT_EQ(generate_text("cab", 12), reference_text({2, 0, 1}, 12));
    // A follow-up continues from the kept state as on the newer runtime.
    const std::string follow = std::string("cab") + generate_text("cab", 4) + "d";
    const std::string continued = generate_text(follow.c_str(), 6);
    ASSERT_TRUE(load()) << err;
    EXPECT_EQ(generate_text(follow.c_str(), 6), continued);
}

TEST_F(RwkvService, FollowUpWithTheSamePrefixEqualsAFreshProcess) {
    write_vocab(dir);
    ASSERT_TRUE(load()) << err;
    const std::string first = generate_text("cab", 6);
    const std::string follow = std::string("cab") + first + "d";
    const std::string continued = generate_text(follow.c_str(), 6);
    ASSERT_TRUE(load()) << err;  // a fresh start: nothing kept
    EXPECT_EQ(generate_text(follow.c_str(), 6), continued);
}
