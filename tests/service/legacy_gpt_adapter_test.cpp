// The adapter the GPT-J, GPT-2, GPT-NeoX and MPT records share, over a stub era: what each loader
// answer does, the warm-up, the era check, and what a loaded record serves.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "service/generation_state.h"
#include "service/runtime_legacy_gpt.h"
#include "service/service.h"

using namespace lectern::service;

namespace {

// Puts a scripted era behind the adapter, so that the load, warm-up, check, evaluation and release
// paths run without a model file. The era's callbacks capture nothing: they read their answers
// from one global stub and leave their arguments and counts there. A test sets the answers, builds
// and loads the runtime, then reads what was recorded. Answers are read at call time, so a test
// can change them after loading. The fixture resets the stub and the service's globals before a
// test, because both outlive a single runtime.
struct Stub {
    ModelLoadStatus answer = ModelLoadSuccess;
    ModelLoadStatus check_answer = ModelLoadSuccess;
    bool eval_ok = true;
    int n_vocab = 8;
    int released = 0;
    std::vector<std::vector<int>> evaluated;
    std::vector<int> past;
    LegacyGptLoad args;
};
Stub stub;

LegacyGptEra stub_era(bool with_check) {
    LegacyGptEra era;
    era.retry_message = "\nstub retry\n";
    // The arguments are recorded before the answer is looked at, so an empty stub.args.path means
    // that the loader was not called.
    era.load = [](const LegacyGptLoad & args, gpt_vocab & vocab) {
        stub.args = args;
        if (stub.answer == ModelLoadSuccess) {
            for (int i = 0; i < stub.n_vocab; i++) {
                // Id 0 is "ab" and the later ids are single letters from "a": id 1 is "a", id 3 is
                // "c". The pair overlaps ids 1 and 2, which lets a test see that the longer match
                // wins.
                const std::string t = i == 0 ? "ab" : std::string(1, char('a' + i - 1));
                vocab.token_to_id[t] = i;
                vocab.id_to_token[i] = t;
            }
        }
        return stub.answer;
    };
    era.n_vocab = [] { return stub.n_vocab; };
    era.eval = [](int, int n_past, const std::vector<int> & tokens, LegacyGptEvalState & state) {
        stub.evaluated.push_back(tokens);
        stub.past.push_back(n_past);
        // All logits take the value of the batch's last token id, so a reader of the logits can
        // tell which batch produced them. They are filled in even when the evaluation is told to
        // fail.
        state.logits.assign(size_t(stub.n_vocab), float(tokens.back()));
        state.mem_per_token = 7;
        return stub.eval_ok;
    };
    era.release = [] { stub.released++; };
    if (with_check) {
        era.check = [](const LegacyGptLoad &, const gpt_vocab &, LegacyGptEvalState & state, int) {
            EXPECT_EQ(state.mem_per_token, 7u);  // the warm-up's state reaches the check
            // A check that turns the model down frees it itself, and the count stands for that.
            if (stub.check_answer != ModelLoadSuccess) stub.released++;
            return stub.check_answer;
        };
    }
    return era;
}

class LegacyGptAdapter : public testing::Test {
protected:
    void SetUp() override {
        stub = Stub();
        g_loaded = LoadedModel();
        // The adapter gets the model's path from these parameters and the format from g_loaded;
        // neither is passed to its load.
        g_loaded.params = std::make_unique<gpt_params>();
        g_loaded.params->model = "/models/stub.bin";
        g_loaded.params->n_threads = 2;
        g_loaded.format = FF_GPTJ_102;
        lora_filename.clear();
    }
    void TearDown() override {
        // A default-constructed runtime has no release, as in a test that ended before loading or
        // cleared its record.
        if (runtime.release) runtime.release();
        g_loaded = LoadedModel();
        lora_filename.clear();
    }
    ModelLoadStatus load(bool with_check = false) {
        runtime = legacy_gpt_runtime(stub_era(with_check));
        load_model_inputs inputs{};
        inputs.gpu_layer_count = 3;
        RopeChoice rope;
        rope.base = 20000.0f;
        rope.scale = 0.5f;
        return runtime.load(inputs, rope, 777, 512);
    }
    ModelRuntime runtime;
};

}  // namespace

TEST_F(LegacyGptAdapter, LoaderAnswersFailAndRetryWithTheirMessages) {
    stub.answer = ModelLoadFail;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(), ModelLoadFail);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gpttype_load_model: failed to load model from '/models/stub.bin'\n");
    // A loader that fails gets no warm-up.
    EXPECT_TRUE(stub.evaluated.empty());

    stub.answer = ModelLoadRetry;
    testing::internal::CaptureStdout();
    EXPECT_EQ(load(), ModelLoadRetry);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nstub retry\n");
    EXPECT_EQ(runtime.logits(), nullptr);
    EXPECT_EQ(stub.released, 0);  // the loader frees its own context before answering 2
}

// The values differ from one another and from the defaults, so a setting dropped or put in the
// wrong field shows up.
TEST_F(LegacyGptAdapter, TheLoaderGetsTheServicesSettings) {
    ASSERT_EQ(load(), ModelLoadSuccess);
    EXPECT_EQ(stub.args.path, "/models/stub.bin");
    EXPECT_EQ(stub.args.format, FF_GPTJ_102);
    EXPECT_EQ(stub.args.n_ctx, 777);
    EXPECT_EQ(stub.args.gpu_layers, 3);
    EXPECT_EQ(stub.args.rope_freq_base, 20000.0f);
    EXPECT_EQ(stub.args.rope_freq_scale, 0.5f);
    EXPECT_EQ(g_loaded.n_vocab, 8);
}

TEST_F(LegacyGptAdapter, WarmUpIdsStayInTheVocabularyAndAFailedWarmUpFailsTheLoad) {
    stub.n_vocab = 3;
    ASSERT_EQ(load(), ModelLoadSuccess);
    ASSERT_EQ(stub.evaluated.size(), 1u);
    // The warm-up is four tokens from position 0. With three entries the highest id is 2, so the
    // fourth token repeats it instead of going out of range.
    EXPECT_EQ(stub.evaluated[0], (std::vector<int>{0, 1, 2, 2}));
    EXPECT_EQ(stub.past[0], 0);
    // Released before the stub is replaced, so that the count below covers only the failed load.
    runtime.release();

    stub = Stub();
    stub.eval_ok = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(), ModelLoadFail);
    testing::internal::GetCapturedStderr();
    // The loader had succeeded by then, so the adapter has to release the model itself; the
    // vocabulary it filled is dropped too.
    EXPECT_EQ(stub.released, 1);
    EXPECT_TRUE(runtime.tokenize("ab").empty());
}

TEST_F(LegacyGptAdapter, TheEraCheckCanSendTheLoadOnToTheNextFormat) {
    stub.check_answer = ModelLoadRetry;
    EXPECT_EQ(load(true), ModelLoadRetry);
    // One release, the check's own: the adapter must not free the model a second time.
    EXPECT_EQ(stub.released, 1);
    EXPECT_EQ(runtime.logits(), nullptr);

    stub = Stub();
    EXPECT_EQ(load(true), ModelLoadSuccess);
    EXPECT_NE(runtime.logits(), nullptr);
}

TEST_F(LegacyGptAdapter, ALoadedRecordTokenizesEvaluatesAndReleases) {
    ASSERT_EQ(load(), ModelLoadSuccess);
    EXPECT_EQ(runtime.tokenize("abc"), (std::vector<int>{0, 3}));  // "ab" then "c"
    EXPECT_TRUE(runtime.tokenize("").empty());
    EXPECT_EQ(runtime.token_text(0), "ab");
    EXPECT_EQ(runtime.token_text(99), "");
    EXPECT_EQ(runtime.token_text(-1), "");

    int n_past = 4;
    ASSERT_TRUE(runtime.evaluate({5, 6}, n_past, LoopPosition{}));
    // Two tokens after position 4 move it to 6, while the era itself was given the starting 4.
    EXPECT_EQ(n_past, 6);
    EXPECT_EQ(stub.past.back(), 4);
    ASSERT_NE(runtime.logits(), nullptr);
    EXPECT_EQ(runtime.logits()[0], 6.0f);

    stub.eval_ok = false;
    EXPECT_FALSE(runtime.evaluate({7}, n_past, LoopPosition{}));
    // A failed evaluation leaves the position where it was, so the caller's count still matches
    // what was evaluated.
    EXPECT_EQ(n_past, 6);

    runtime.release();
    EXPECT_EQ(stub.released, 1);
    EXPECT_EQ(runtime.logits(), nullptr);
    // Leaves TearDown nothing to release again.
    runtime = ModelRuntime();
}

TEST_F(LegacyGptAdapter, AConfiguredAdapterIsRefusedBeforeTheModelIsRead) {
    lora_filename = "/adapters/x.bin";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(), ModelLoadFail);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("LoRA adapters cannot be applied to this model format"), std::string::npos);
    // The refusal came before the era's loader was called.
    EXPECT_TRUE(stub.args.path.empty());
}

// Infinity shares the all-ones exponent but has a zero mantissa, and the sign plays no part.
// 3.0e38 lies just under the largest float, with an exponent field of 254, one short of all ones.
TEST(LegacyGptLogits, NanIsAnAllOnesExponentWithAMantissa) {
    EXPECT_TRUE(legacy_logit_is_nan(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(legacy_logit_is_nan(-std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(legacy_logit_is_nan(std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(legacy_logit_is_nan(-std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(legacy_logit_is_nan(0.0f));
    EXPECT_FALSE(legacy_logit_is_nan(3.0e38f));
}

// A record whose memory holds fewer positions than were asked for keeps requests within them.
TEST_F(LegacyGptAdapter, AShorterMemoryLowersTheContext) {
    g_loaded.n_ctx = 777;
    // Adds the position limit that stub_era leaves unset.
    runtime = legacy_gpt_runtime([] {
        LegacyGptEra era = stub_era(false);
        era.n_positions = [] { return 100; };
        return era;
    }());
    load_model_inputs inputs{};
    testing::internal::CaptureStdout();
    ASSERT_EQ(runtime.load(inputs, RopeChoice{}, 777, 512), ModelLoadSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nThe model file holds 100 positions; the context is lowered from 777 to 100.\n");
    EXPECT_EQ(g_loaded.n_ctx, 100);

    // The limit only lowers: a context of 64 already fits in 100 positions and stays.
    g_loaded.n_ctx = 64;
    runtime = legacy_gpt_runtime([] {
        LegacyGptEra era = stub_era(false);
        era.n_positions = [] { return 100; };
        return era;
    }());
    ASSERT_EQ(runtime.load(inputs, RopeChoice{}, 64, 512), ModelLoadSuccess);
    EXPECT_EQ(g_loaded.n_ctx, 64);
}
