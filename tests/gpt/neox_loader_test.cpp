// GPT-NeoX loaders of both generations on small seeded files: what each era's header gives, the
// old record type codes, the retry on a byte-size mismatch, the context length, and the faults a
// file can carry.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/neox_model_writer.h"
#include "ggml_v3-cuda.h"
#include "otherarch/gpt/neox.h"
#include "support/test_paths.h"

namespace {

using lectern_fixture::neox_fault;
using lectern_fixture::neox_fixture_spec;
using lectern_fixture::write_neox_model;

struct Loaded {
    legacy_load_result result;
    std::string out, err;
};

template <typename Model>
Loaded load(const std::string & path, Model & model, gpt_vocab & vocab, int format, int gpu_layers = 0) {
    Loaded l;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if constexpr (std::is_same_v<Model, gpt_neox_model>) {
        l.result = gpt_neox_model_load(path, model, vocab, format, gpu_layers);
    } else {
        l.result = gpt_neox_v2_model_load(path, model, vocab, format);
    }
    l.out = testing::internal::GetCapturedStdout();
    l.err = testing::internal::GetCapturedStderr();
    return l;
}

template <typename Model>
void release(Model & m) {
    if constexpr (std::is_same_v<Model, gpt_neox_model>) {
        if (m.ctx) ggml_v3_free(m.ctx);
    } else {
        if (m.ctx) ggml_v2_free(m.ctx);
    }
    m.ctx = nullptr;
}

std::string file_of(neox_fixture_spec spec, const std::string & name) {
    return write_neox_model(spec, lectern_test::temp_dir(), name).path;
}

neox_fixture_spec spec_of(int format) {
    neox_fixture_spec s;
    s.format = format;
    return s;
}

}  // namespace

// Where par_res comes from: the format for 400 to 402 (no word in the file), the header word for
// 403 to 406. A 402 file is a 401 file byte for byte; only the format says the residual is sequential.
TEST(NeoxLoader, ParallelResidualByFormat) {
    struct Case {
        int file_format, load_format, header_word, par_res;
    } cases[] = {
        {400, 400, -1, 1}, {401, 401, -1, 1}, {402, 402, -1, 0}, {402, 401, -1, 1},
        {403, 403, 0, 0},  {404, 404, 1, 1},  {405, 405, 0, 0},  {406, 406, 1, 1},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.file_format) + " as " + std::to_string(c.load_format));
        neox_fixture_spec spec = spec_of(c.file_format);
        spec.par_res = c.header_word;
        const std::string path = file_of(spec, "par.bin");
        gpt_vocab vocab;
        if (c.load_format >= 405) {
            gpt_neox_model m;
            m.hparams.n_ctx = 8;
            const Loaded l = load(path, m, vocab, c.load_format);
            ASSERT_EQ(l.result, LEGACY_LOAD_OK) << l.err;
            EXPECT_EQ(m.hparams.par_res, c.par_res);
            EXPECT_NE(l.out.find("par_res = " + std::to_string(c.par_res) + "\n"), std::string::npos) << l.out;
            release(m);
        } else {
            gpt_neox_v2_model m;
            const Loaded l = load(path, m, vocab, c.load_format);
            ASSERT_EQ(l.result, LEGACY_LOAD_OK) << l.err;
            EXPECT_EQ(m.hparams.par_res, c.par_res);
            EXPECT_EQ(m.hparams.n_embd, 32);
            EXPECT_EQ(m.layers.size(), 2u);
            EXPECT_EQ(m.tensors.size(), 4u + 12u * 2u);
            EXPECT_EQ(vocab.id_to_token.size(), 96u);
            EXPECT_NE(l.out.find("num tensors = 28"), std::string::npos) << l.out;
            release(m);
        }
    }
}

// Format 400 numbers the retired 4-bit types 5 (Q4_2) and 6 (Q4_3) in its records. Its Q4_2 file
// loads as 400; read with the current numbering, code 5 is Q4_3, whose blocks are larger, so 401
// and 402 ask for a retry and leave no context behind. Code 4 is no type of the old table.
TEST(NeoxLoader, OldRecordCodesOfFormat400) {
    const std::string path = file_of(spec_of(400), "q42.bin");
    gpt_vocab vocab;
    gpt_neox_v2_model m;
    Loaded l = load(path, m, vocab, 400);
    ASSERT_EQ(l.result, LEGACY_LOAD_OK) << l.err;
    EXPECT_EQ(m.embed_out_weight->type, GGML_V2_TYPE_Q4_2);
    release(m);
    for (int format : {401, 402}) {
        l = load(path, m, vocab, format);
        EXPECT_EQ(l.result, LEGACY_LOAD_RETRY) << format;
        EXPECT_EQ(m.ctx, nullptr);
        EXPECT_NE(l.err.find("has wrong size in model file: got"), std::string::npos) << l.err;
    }
    neox_fixture_spec bad = spec_of(400);
    bad.fault = neox_fault::unknown_ttype;
    bad.fault_ttype = 4;
    l = load(file_of(bad, "code4.bin"), m, vocab, 400);
    EXPECT_EQ(l.result, LEGACY_LOAD_FAIL);
    EXPECT_NE(l.err.find("gpt_neox_v2_model_load: unknown ftype 4 in model file"), std::string::npos) << l.err;
    EXPECT_EQ(m.ctx, nullptr);
}

// The third generation keeps the longer of the file's and the requested context and sizes the
// memory for it; the second follows the file whatever was asked for.
TEST(NeoxLoader, ContextLengthByGeneration) {
    const std::string v3_path = file_of(spec_of(405), "ctx3.bin");
    const std::string v2_path = file_of(spec_of(404), "ctx2.bin");
    struct Case {
        int requested, expected;
    } cases[] = {{64, 64}, {16, 32}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.requested);
        gpt_vocab vocab;
        gpt_neox_model m3;
        m3.hparams.n_ctx = c.requested;
        Loaded l = load(v3_path, m3, vocab, 405);
        ASSERT_EQ(l.result, LEGACY_LOAD_OK) << l.err;
        EXPECT_EQ(m3.hparams.n_ctx, c.expected);
        EXPECT_EQ(ggml_v3_nelements(m3.memory_k), int64_t(32) * 2 * c.expected);
        EXPECT_NE(l.out.find("n_ctx   = 32 (" + std::to_string(c.requested) + ")\n"), std::string::npos) << l.out;
        EXPECT_NE(l.out.find("n_mem = " + std::to_string(2 * c.expected) + "\n"), std::string::npos) << l.out;
        release(m3);

        gpt_neox_v2_model m2;
        m2.hparams.n_ctx = c.requested;
        l = load(v2_path, m2, vocab, 404);
        ASSERT_EQ(l.result, LEGACY_LOAD_OK) << l.err;
        EXPECT_EQ(m2.hparams.n_ctx, 32);
        EXPECT_EQ(ggml_v2_nelements(m2.memory_v), int64_t(32) * 2 * 32);
        release(m2);
    }
}

// The ftype word splits into its quantization version (printed) and the type code (stored).
TEST(NeoxLoader, FtypeSplitsIntoVersionAndCode) {
    neox_fixture_spec spec = spec_of(405);
    spec.ftype = 2002;
    gpt_vocab vocab;
    gpt_neox_model m;
    m.hparams.n_ctx = 8;
    const Loaded l = load(file_of(spec, "q40.bin"), m, vocab, 405);
    ASSERT_EQ(l.result, LEGACY_LOAD_OK) << l.err;
    EXPECT_EQ(m.hparams.ftype, 2);
    EXPECT_NE(l.out.find("ftype   = 2002\n"), std::string::npos);
    EXPECT_NE(l.out.find("qntvr   = 2\n"), std::string::npos);
    EXPECT_EQ(m.layers[0].query_key_value_weight->type, GGML_V3_TYPE_Q4_0);
    release(m);
}

// The context is sized by the terms of the family's estimate (F32 weights: every term is whole).
TEST(NeoxLoader, ContextEstimateTerms) {
    gpt_neox_hparams hp;
    hp.n_vocab = 96;
    hp.n_ctx = 32;
    hp.n_embd = 32;
    hp.n_layer = 2;
    const uint64_t n = 32, V = 96, Ly = 2, L = 32;
    // The attention dense bias counts n^2 elements.
    const uint64_t f32_elems = 2 * n + 2 * n * V + Ly * (2 * n + 3 * n * n + 3 * n + n * n + n * n + 2 * n + 4 * n * n +
                                                        4 * n + 4 * n * n + n);
    EXPECT_EQ(gpt_neox_ctx_size(hp, 4.0, false), 4 * f32_elems + 2 * 4 * L * Ly * n + (6 + 16 * Ly) * 512);
    EXPECT_EQ(gpt_neox_ctx_size(hp, 4.0, true), 4 * f32_elems + 2 * 2 * L * Ly * n + (6 + 16 * Ly) * 1024);
}

// Every fault gives its result and message and leaves no context allocated.
TEST(NeoxLoader, FaultsAreRejected) {
    struct Case {
        neox_fault fault;
        legacy_load_result result;
        const char * message;
    } cases[] = {
        {neox_fault::n_dims_0, LEGACY_LOAD_FAIL, "tensor record with 0 dimensions"},
        {neox_fault::n_dims_3, LEGACY_LOAD_FAIL, "tensor record with 3 dimensions"},
        {neox_fault::huge_name, LEGACY_LOAD_FAIL, "bad name length"},
        {neox_fault::unknown_ttype, LEGACY_LOAD_FAIL, "has unknown type 99"},
        {neox_fault::truncated_last, LEGACY_LOAD_FAIL, "is truncated in model file"},
        {neox_fault::missing_tensor, LEGACY_LOAD_FAIL, "'gpt_neox.layers.0.input_layernorm.bias' is missing"},
        {neox_fault::unknown_name, LEGACY_LOAD_FAIL, "unknown tensor 'gpt_neox.layers.0.attention.bogus'"},
        {neox_fault::wrong_shape, LEGACY_LOAD_FAIL,
         "'gpt_neox.layers.0.attention.query_key_value.weight' has wrong shape in model file: got [   32,    96], "
         "expected [   96,    32]"},
        {neox_fault::byte_size_mismatch, LEGACY_LOAD_RETRY,
         "'gpt_neox.layers.0.attention.query_key_value.bias' has wrong size in model file: got 384, expected 192"},
        {neox_fault::n_head_0, LEGACY_LOAD_FAIL, "no attention heads"},
        {neox_fault::width_not_multiple, LEGACY_LOAD_FAIL, "width not a multiple of the heads"},
        {neox_fault::no_layers, LEGACY_LOAD_FAIL, "no layers"},
        {neox_fault::oversized_header, LEGACY_LOAD_FAIL, "its tensors need"},
    };
    for (const Case & c : cases) {
        for (int format : {403, 406}) {
            SCOPED_TRACE(std::to_string(int(c.fault)) + " in " + std::to_string(format));
            neox_fixture_spec spec = spec_of(format);
            spec.fault = c.fault;
            const std::string path = file_of(spec, "fault.bin");
            gpt_vocab vocab;
            Loaded l;
            bool ctx_left = false;
            if (format >= 405) {
                gpt_neox_model m;
                m.hparams.n_ctx = 8;
                l = load(path, m, vocab, format);
                ctx_left = m.ctx != nullptr;
                release(m);
            } else {
                gpt_neox_v2_model m;
                l = load(path, m, vocab, format);
                ctx_left = m.ctx != nullptr;
                release(m);
            }
            EXPECT_EQ(l.result, c.result);
            EXPECT_NE(l.err.find(c.message), std::string::npos) << l.err;
            EXPECT_FALSE(ctx_left);
        }
    }
}

// Asking for GPU layers where no CUDA code is loaded warns and keeps every weight on the CPU.
TEST(NeoxLoader, GpuLayersWithoutDeviceStayOnTheCpu) {
    if (ggml_v3_cublas_loaded()) GTEST_SKIP() << "a CUDA device is present";
    gpt_vocab vocab;
    gpt_neox_model m;
    m.hparams.n_ctx = 8;
    const Loaded l = load(file_of(spec_of(406), "gpu.bin"), m, vocab, 406, 99);
    ASSERT_EQ(l.result, LEGACY_LOAD_OK) << l.err;
    EXPECT_NE(l.err.find("no usable GPU"), std::string::npos) << l.err;
    EXPECT_EQ(l.err.find("[CUDA] offloading"), std::string::npos);
    EXPECT_EQ(m.layers[0].query_key_value_weight->backend, GGML_V3_BACKEND_CPU);
    release(m);
}

// The rotation pairs values half its width apart: an odd width is no model these passes can run.
TEST(NeoxLoader, OddRotaryWidthIsRejected) {
    neox_fixture_spec spec = spec_of(405);
    spec.n_rot = 3;
    gpt_vocab vocab;
    gpt_neox_model m;
    m.hparams.n_ctx = 8;
    const Loaded l = load(file_of(spec, "rot3.bin"), m, vocab, 405);
    EXPECT_EQ(l.result, LEGACY_LOAD_FAIL);
    EXPECT_NE(l.err.find("rotary width 3 is not even"), std::string::npos) << l.err;
    EXPECT_EQ(m.ctx, nullptr);
}
