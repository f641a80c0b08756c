// The MPT loader on files written by the fixture: header lines, the context length it stores,
// the vocabulary and tensors it reads, and every fault it must refuse without leaving a context.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fixtures/mpt_model_writer.h"
#include "ggml_v3-cuda.h"
#include "otherarch/gpt/mpt.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::mpt_fault;
using lectern_fixture::mpt_spec;

// What one call of the loader returned and printed. Each stream's whole text is kept, so tests can
// match exact lines and also assert that something was not printed.
struct LoadRun {
    bool ok = false;
    std::string out, err;
};

// The request travels in hparams.n_ctx, which the loader overwrites with the length it settles on.
// It is therefore set again on each call: a model reused across cases would otherwise pass in the
// previous result as its request.
LoadRun load(const std::string & path, mpt_model & model, gpt_vocab & vocab, int32_t requested_ctx = 256,
             int n_gpu_layers = 0) {
    model.hparams.n_ctx = requested_ctx;
    LoadRun r;
    // GoogleTest allows one active capture per stream, so both are ended before returning. A test
    // can then call this helper again, and its own failure messages are not swallowed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = mpt_model_load(path, model, vocab, n_gpu_layers);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

bool has(const std::string & text, const std::string & part) { return text.find(part) != std::string::npos; }

// GoogleTest builds a new fixture object for each test, but the cases looped over inside one test
// share this directory, model and vocabulary. TearDown also runs after a failed ASSERT, so release
// must cope with a model whose load was refused.
struct MptLoad : testing::Test {
    std::string dir = lectern_test::temp_dir();
    mpt_model model;
    gpt_vocab vocab;
    void TearDown() override { mpt_model_release(model); }
};

}  // namespace

TEST_F(MptLoad, ReadsHeaderVocabularyAndEveryTensor) {
    mpt_spec spec;
    // Two different values, so a loader that swapped these fields would print the wrong header
    // lines.
    spec.clip_qkv = 8.0f;
    spec.alibi_bias_max = 7.5f;
    const auto fx = lectern_fixture::write_mpt_model(spec, dir);
    vocab.token_to_id["left over"] = 500;  // from an earlier model: must not survive the load
    // Id 500 lies past the fixture's ids 0 to 99, so no new word can overwrite it. Only clearing
    // the maps gives the size of 100 checked below.
    vocab.id_to_token[500] = "left over";
    const LoadRun r = load(fx.path, model, vocab);
    ASSERT_TRUE(r.ok) << r.err;

    EXPECT_TRUE(has(r.out, "mpt_model_load: loading model from '" + fx.path + "' - please wait ...\n")) << r.out;
    // The default request of 256 is cut to the file's 64 positions, so n_mem is 2 layers * 64 =
    // 128. The 14 tensors are the embedding, the final norm and six for each of the 2 layers.
    for (const char * line : {"mpt_model_load: d_model        = 96\n", "mpt_model_load: max_seq_len    = 64\n",
                              "mpt_model_load: n_ctx          = 64\n", "mpt_model_load: n_heads        = 6\n",
                              "mpt_model_load: n_layers       = 2\n", "mpt_model_load: n_vocab        = 100\n",
                              "mpt_model_load: alibi_bias_max = 7.500000\n", "mpt_model_load: clip_qkv       = 8.000000\n",
                              "mpt_model_load: ftype          = 0\n", "mpt_model_load: qntvr          = 0\n",
                              "n_mem = 128\n", " done\nmpt_model_load: model size =", "/ num tensors = 14\n"}) {
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    }
    EXPECT_TRUE(r.err.empty()) << r.err;

    EXPECT_EQ(vocab.id_to_token.size(), 100u);
    EXPECT_EQ(vocab.token_to_id.count("left over"), 0u);
    EXPECT_EQ(vocab.id_to_token.at(13), fx.vocab[13]);
    EXPECT_EQ(vocab.token_to_id.at(fx.vocab[42]), 42);

    ASSERT_EQ(model.tensors.size(), 14u);
    for (const auto & [name, stored] : fx.stored) {
        ggml_v3_tensor * t = model.tensors.at(name);
        // The sizes must agree before memcmp, which would otherwise read past the shorter buffer.
        ASSERT_EQ(ggml_v3_nbytes(t), stored.data.size()) << name;
        EXPECT_EQ(std::memcmp(t->data, stored.data.data(), stored.data.size()), 0) << name;
    }
    // This compares pointers, not contents: the layer field has to be the very tensor whose bytes
    // were checked by name above.
    EXPECT_EQ(model.tensors.at("transformer.blocks.1.ffn.down_proj.weight"), model.layers[1].ffn_down_proj_weight);
    // Query, key and value share one matrix, hence 3 * 96 = 288 rows.
    EXPECT_EQ(model.layers[0].attn_wqkv_weight->ne[1], 3 * 96);
    EXPECT_EQ(ggml_v3_nelements(model.memory_k), 96 * 2 * 64);
    EXPECT_EQ(model.memory_v->type, GGML_V3_TYPE_F16);
}

// The context length is the smaller of the model's longest sequence and the request; a length
// below one position leaves memory no pass could use, so the load fails.
TEST_F(MptLoad, ContextIsTheSmallerOfMaxSeqLenAndTheRequest) {
    // One model goes through all rows without a release in between. The refused rows follow
    // successful ones, so they also show that the context of an earlier load does not stay behind.
    const struct {
        int32_t max_seq_len, requested, n_ctx;
        bool ok;
    } cases[] = {{2048, 4096, 2048, true}, {2048, 1024, 1024, true}, {64, 64, 64, true},
                 {64, 0, 0, false},        {0, 256, 0, false},       {64, -5, -5, false}};
    for (const auto & c : cases) {
        mpt_spec spec;
        spec.max_seq_len = c.max_seq_len;
        const auto fx = lectern_fixture::write_mpt_model(spec, dir);
        const LoadRun r = load(fx.path, model, vocab, c.requested);
        EXPECT_EQ(r.ok, c.ok) << c.max_seq_len << " " << c.requested << r.err;
        // This holds for refused lengths too: the minimum is stored and printed before it is
        // turned down. A request of -5 against 64 leaves -5 here, not a value clamped to zero.
        EXPECT_EQ(model.hparams.n_ctx, c.n_ctx);
        EXPECT_TRUE(has(r.out, "n_ctx          = " + std::to_string(c.n_ctx) + "\n")) << r.out;
        if (c.ok) {
            // With 2048 positions the key memory holds 96 * 2 * 2048 = 393216 elements, and n_mem
            // is 4096.
            EXPECT_EQ(ggml_v3_nelements(model.memory_k), int64_t(96) * 2 * c.n_ctx);
            EXPECT_TRUE(has(r.out, "n_mem = " + std::to_string(2 * c.n_ctx) + "\n")) << r.out;
        } else {
            EXPECT_TRUE(has(r.err, "mpt_model_load: invalid context length " + std::to_string(c.n_ctx))) << r.err;
            EXPECT_EQ(model.ctx, nullptr);
        }
    }
}

TEST_F(MptLoad, FtypeCarriesTheQuantizationVersion) {
    mpt_spec spec;
    spec.ftype = 2;  // Q4_0
    spec.qntvr = 1;
    const auto fx = lectern_fixture::write_mpt_model(spec, dir);
    const LoadRun r = load(fx.path, model, vocab);
    ASSERT_TRUE(r.ok) << r.err;
    // The file's word packs both values as version * 1000 + type, here 1 * 1000 + 2. The header
    // line shows the packed word, while hparams keeps only the 2.
    EXPECT_TRUE(has(r.out, "ftype          = 1002\n")) << r.out;
    EXPECT_TRUE(has(r.out, "qntvr          = 1\n")) << r.out;
    EXPECT_EQ(model.hparams.ftype, 2);
    EXPECT_EQ(model.wte_weight->type, GGML_V3_TYPE_Q4_0);
    EXPECT_EQ(model.layers[1].ffn_down_proj_weight->type, GGML_V3_TYPE_Q4_0);
    // Norm weights stay in full precision in a quantized file, so ftype alone does not tell a
    // tensor's type.
    EXPECT_EQ(model.layers[1].norm_2_weight->type, GGML_V3_TYPE_F32);
}

// Each fault: false, one message naming what is wrong, and no tensor context left behind.
TEST_F(MptLoad, FaultsFailWithTheirMessageAndLeaveNothingAllocated) {
    const struct {
        mpt_fault fault;
        const char * message;
    } cases[] = {
        {mpt_fault::n_dims_0, "mpt_model_load: tensor record with 0 dimensions in model file"},
        {mpt_fault::n_dims_3, "mpt_model_load: tensor record with 3 dimensions in model file"},
        {mpt_fault::huge_name, "mpt_model_load: tensor record with a bad name length 2147483647"},
        {mpt_fault::unknown_ttype, "mpt_model_load: tensor 'transformer.blocks.0.norm_1.weight' has unknown type 99"},
        {mpt_fault::truncated_last, "mpt_model_load: tensor 'transformer.blocks.1.ffn.down_proj.weight' is truncated"},
        {mpt_fault::missing_tensor, "mpt_model_load: tensor 'transformer.blocks.1.ffn.down_proj.weight' is missing"},
        {mpt_fault::unknown_name, "mpt_model_load: unknown tensor 'transformer.blocks.0.attn.bogus' in model file"},
        {mpt_fault::wrong_shape,
         "mpt_model_load: tensor 'transformer.blocks.0.attn.Wqkv.weight' has wrong shape in model file: "
         "got [   96,   288], expected [  288,    96]\n"},
        {mpt_fault::size_mismatch,
         "mpt_model_load: tensor 'transformer.norm_f.weight' has wrong size in model file: got 384, expected 192\n"},
        {mpt_fault::n_head_0, "(bad hyper-parameters: no attention heads)"},
        {mpt_fault::width_not_heads, "(bad hyper-parameters: width not a multiple of the heads)"},
        {mpt_fault::no_layers, "(bad hyper-parameters: no layers)"},
    };
    for (const auto & c : cases) {
        mpt_spec spec;
        spec.fault = c.fault;
        const auto fx = lectern_fixture::write_mpt_model(spec, dir);
        const LoadRun r = load(fx.path, model, vocab);
        EXPECT_FALSE(r.ok) << int(c.fault);
        EXPECT_TRUE(has(r.err, c.message)) << int(c.fault) << "\n" << r.err;
        // One newline means one message: a second report of the same fault further up would fail
        // here.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(model.ctx, nullptr) << int(c.fault);
        // The map and the layers hold bare pointers into the tensor context, so entries that
        // outlived it would dangle.
        EXPECT_TRUE(model.tensors.empty()) << int(c.fault);
        EXPECT_TRUE(model.layers.empty()) << int(c.fault);
    }
}

TEST_F(MptLoad, HeaderFaultsFailBeforeAnyTensor) {
    mpt_spec spec;
    spec.d_model = 48;  // not a whole number of 32-wide blocks
    // 48 divides evenly among 6 heads, 8 values each, so the head check passes and only the type
    // or its block size can cause the refusal.
    spec.n_heads = 6;
    const auto fx = lectern_fixture::write_mpt_model(spec, dir);
    // The first four words name no accepted type and are refused for that, whatever the width. The
    // last two are valid types: 2 needs a multiple of 32, and 1012 is version 1 with type 12,
    // which needs a multiple of 256.
    const struct {
        int32_t ftype;
        const char * message;
    } cases[] = {{4, "(bad ftype value 4)"},       {5, "(bad ftype value 5)"},
                 {17, "(bad ftype value 17)"},     {-3, "(bad ftype value -3)"},
                 {2, "d_model 48 is not a multiple of the q4_0 block of 32"},
                 {1012, "d_model 48 is not a multiple of the q4_K block of 256"}};
    for (const auto & c : cases) {
        std::string bytes;
        {
            std::ifstream in(fx.path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Eight 4-byte words come first, so the type starts at byte 32.
        std::memcpy(&bytes[32], &c.ftype, 4);  // magic and seven fields precede the type
        const std::string path = dir + "/patched.bin";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before load opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        const LoadRun r = load(path, model, vocab);
        EXPECT_FALSE(r.ok) << c.ftype;
        EXPECT_TRUE(has(r.err, c.message)) << c.ftype << "\n" << r.err;
        // A null context could also mean one that was created and then freed. The absent size line
        // shows that the load stopped before sizing one.
        EXPECT_FALSE(has(r.out, "ggml ctx size")) << r.out;
        EXPECT_EQ(model.ctx, nullptr);
    }

    // The length is given because the literal contains zero bytes, at the first of which a plain
    // conversion to string would stop. The file holds the magic and a single field of 96, then
    // ends.
    std::ofstream(dir + "/short.bin", std::ios::binary) << std::string("lmgg\x60\0\0\0", 8);
    const LoadRun r = load(dir + "/short.bin", model, vocab);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(has(r.err, "(truncated hyper-parameters)")) << r.err;
    EXPECT_FALSE(load(dir + "/absent.bin", model, vocab).ok);
}

// Without loaded v3 CUDA code nothing can be uploaded: a warning, and the weights stay on the CPU.
TEST_F(MptLoad, GpuLayersWithoutADeviceStayOnTheCpu) {
    if (ggml_v3_cublas_loaded()) GTEST_SKIP() << "a device is present";
    const auto fx = lectern_fixture::write_mpt_model(mpt_spec(), dir);
    // The model has 2 layers but 3 are requested, and the warning repeats the 3 as asked. The 256
    // is the default context, spelled out only to reach the last parameter.
    const LoadRun r = load(fx.path, model, vocab, 256, 3);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(has(r.err, "mpt_model_load: warning: no usable GPU, 3 layers stay on the CPU\n")) << r.err;
    EXPECT_FALSE(has(r.err, "[CUDA]")) << r.err;
    // Each tensor is checked, since a single one marked for the GPU would have no device to run
    // on.
    for (const auto & [name, t] : model.tensors) EXPECT_EQ(t->backend, GGML_V3_BACKEND_CPU) << name;
}
