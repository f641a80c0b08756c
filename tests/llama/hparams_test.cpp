// Hyper-parameters, size classes and the metadata text map read from GGUF metadata.
#include "llama/llama-loader.h"
#include "llama/llama-model.h"
#include "load_test_util.h"

#include <gtest/gtest.h>

#include <functional>

// Each test edits the metadata of a small fixture model; read writes it to a temporary GGUF file,
// opens that with llama_model_loader and fills the caller's llama_model. No step loads tensors, so
// a test can state a layer count or width that the weights do not match. The assertions then look
// at hparams, type, name and gguf_kv. The two functions declared here are called directly, so
// these signatures must stay in step with their definitions.
void llm_read_hparams(llama_model_loader & ml, llama_model & model);
std::string gguf_value_to_text(enum gguf_type type, const void * data, int i);

using namespace lectern_fixture;
using namespace lectern_test;

namespace {
// Reads the hyper-parameters of a fixture model of arch after edit.
void read(const std::string & arch, const std::function<void(GGUFBuilder &)> & edit, llama_model & model) {
    // The ASSERT below returns only from read, so after a failed write the caller goes on with an
    // untouched model and its own checks run on that.
    model_spec s;
    s.arch = arch;
    GGUFBuilder b = build_model(s);
    edit(b);
    const std::string path = temp_dir() + "/h.gguf";
    ASSERT_TRUE(b.write(path));
    log_capture cap;
    llama_model_loader ml(path, false, nullptr);
    // llm_read_hparams looks keys up under the architecture's own prefix, such as
    // llama.block_count, so llm_load_arch has to set the architecture first.
    llm_load_arch(ml, model);
    llm_read_hparams(ml, model);
}
}  // namespace

TEST(HyperParameters, RopeDefaultsAndScaling) {
    {
        llama_model m;
        read("llama", [](GGUFBuilder & b) { b.remove_key("llama.attention.head_count_kv"); }, m);
        EXPECT_EQ(m.hparams.n_head_kv, m.hparams.n_head);
        EXPECT_EQ(m.hparams.n_gqa(), 1u);
        EXPECT_EQ(m.hparams.rope_scaling_type_train, LLAMA_ROPE_SCALING_LINEAR);
        EXPECT_FLOAT_EQ(m.hparams.rope_freq_scale_train, 1.0f);
        EXPECT_FLOAT_EQ(m.hparams.rope_freq_base_train, 10000.0f);
        EXPECT_EQ(m.hparams.n_yarn_orig_ctx, m.hparams.n_ctx_train);
        EXPECT_EQ(m.hparams.n_rot, 8u);
        EXPECT_FALSE(m.hparams.rope_finetuned);
        EXPECT_EQ(m.name, "tiny-llama");
    }
    // The stored scale is the inverse of the factor: 4 gives 0.25 and 8 gives 0.125. A factor of 0
    // counts as no scaling and must give 1, since inverting it would produce infinity.
    const struct {
        std::function<void(GGUFBuilder &)> edit;
        float scale;
    } cases[] = {
        {[](GGUFBuilder & b) { b.set_f32("llama.rope.scaling.factor", 4.0f); }, 0.25f},
        {[](GGUFBuilder & b) { b.set_f32("llama.rope.scaling.factor", 0.0f); }, 1.0f},
        {[](GGUFBuilder & b) { b.set_f32("llama.rope.scale_linear", 2.0f); }, 0.5f},
        // The factor wins; the linear key is read only without it.
        {[](GGUFBuilder & b) {
             b.set_f32("llama.rope.scaling.factor", 8.0f);
             b.set_f32("llama.rope.scale_linear", 2.0f);
         },
         0.125f},
    };
    for (const auto & c : cases) {
        llama_model m;
        read("llama", c.edit, m);
        EXPECT_FLOAT_EQ(m.hparams.rope_freq_scale_train, c.scale);
    }
    llama_model m;
    read("llama", [](GGUFBuilder & b) {
        b.set_str("llama.rope.scaling.type", "yarn");
        b.set_bool("llama.rope.scaling.finetuned", true);
        b.set_u32("llama.rope.scaling.original_context_length", 16);
        b.set_f32("llama.rope.freq_base", 500000.0f);
    }, m);
    EXPECT_EQ(m.hparams.rope_scaling_type_train, LLAMA_ROPE_SCALING_YARN);
    EXPECT_TRUE(m.hparams.rope_finetuned);
    EXPECT_EQ(m.hparams.n_yarn_orig_ctx, 16u);
    EXPECT_FLOAT_EQ(m.hparams.rope_freq_base_train, 500000.0f);
}

TEST(HyperParameters, SizeClasses) {
    // A size class depends on more than the layer count. Two llama rows share 80 layers and differ
    // in key/value heads, 8 against 64, which separates 70B from 65B; the qwen2 rows with 24
    // layers and the bloom rows with 30 are told apart by embedding width.
    const struct {
        const char * arch;
        uint32_t n_layer, n_embd, n_head, n_head_kv;
        e_model type;
    } cases[] = {
        {"llama", 80, 64, 64, 8, MODEL_70B}, {"llama", 80, 64, 64, 64, MODEL_65B}, {"llama", 22, 32, 4, 4, MODEL_1B},
        {"qwen2", 24, 1024, 4, 4, MODEL_0_5B}, {"qwen2", 24, 32, 4, 4, MODEL_1B},   {"qwen2", 40, 40, 20, 20, MODEL_4B},
        {"bloom", 30, 5120, 4, 4, MODEL_UNKNOWN}, {"bloom", 30, 2560, 4, 4, MODEL_3B}, {"gpt2", 12, 32, 4, 4, MODEL_0_1B},
        {"falcon", 60, 32, 4, 4, MODEL_40B},   {"mpt", 48, 32, 4, 4, MODEL_30B},      {"codeshell", 42, 32, 4, 4, MODEL_0_1B},
    };
    for (const auto & c : cases) {
        llama_model m;
        const std::string a = c.arch;
        read(a, [&](GGUFBuilder & b) {
            b.set_u32(a + ".block_count", c.n_layer);
            b.set_u32(a + ".embedding_length", c.n_embd);
            b.set_u32(a + ".attention.head_count", c.n_head);
            b.set_u32(a + ".attention.head_count_kv", c.n_head_kv);
        }, m);
        EXPECT_EQ(m.type, c.type) << a << " " << c.n_layer << " layers";
    }
}

TEST(HyperParameters, MetadataTextMap) {
    llama_model m;
    read("llama", [](GGUFBuilder & b) {
        b.set_bool("x.flag", true);
        b.set_i32("x.neg", -5);
        b.set_u64("x.big", 1ull << 40);
        b.set_f64("x.pi", 3.25);
    }, m);
    EXPECT_EQ(m.gguf_kv.at("general.architecture"), "llama");
    EXPECT_EQ(m.gguf_kv.at("llama.attention.layer_norm_rms_epsilon"), "0.000010");
    EXPECT_EQ(m.gguf_kv.at("x.flag"), "true");
    EXPECT_EQ(m.gguf_kv.at("x.neg"), "-5");
    EXPECT_EQ(m.gguf_kv.at("x.big"), "1099511627776");
    EXPECT_EQ(m.gguf_kv.at("x.pi"), "3.250000");
    EXPECT_EQ(m.gguf_kv.count("tokenizer.ggml.tokens"), 0u);
    // The value 200 has its top bit set, so it would come out as -56 if the byte were read as
    // signed.
    const uint8_t u8 = 200;
    EXPECT_EQ(gguf_value_to_text(GGUF_TYPE_UINT8, &u8, 0), "200");
    // Only one byte lies behind the pointer, so a string type has to be answered from the type
    // code alone.
    EXPECT_EQ(gguf_value_to_text(GGUF_TYPE_STRING, &u8, 0), "unknown type 8");
}

TEST(HyperParameters, FalconChecksTheRotaryCountAndGpt2DoesNot) {
    llama_model m;
    EXPECT_THROW(read("falcon", [](GGUFBuilder & b) { b.set_u32("falcon.rope.dimension_count", 6); }, m), std::runtime_error);
    llama_model g;
    // gpt2 keeps the stated count of 6 as it is, with no check against the head width.
    read("gpt2", [](GGUFBuilder & b) { b.set_u32("gpt2.rope.dimension_count", 6); }, g);
    EXPECT_EQ(g.hparams.n_rot, 6u);
}
