// The quantizer: the file it writes (GGJT 2 over the unshuffled blocks, whatever the thread count),
// its refusals, and that no failure or in-place run costs the file that was there.
#include "fixtures/llama_v2_model_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

using namespace lectern_fixture;

namespace {

// Reads a whole file without newline translation. A file that cannot be opened gives an empty
// vector rather than an error, so two missing files would compare equal; callers first check that
// the run succeeded.
std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when the file can be opened for reading.
bool exists(const std::string & path) { return std::ifstream(path).good(); }

// Quantizes with stdout and stderr captured; returns the result and the error text.
int quantize(const std::string & in, const std::string & out, int ftype, int nthread, std::string * err = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = llama_v2_model_quantize(in.c_str(), out.c_str(), (llama_v2_ftype) ftype, nthread);
    // The text is dropped, but the call is still needed: it ends the capture and allows the next
    // one to start.
    testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return rc;
}

// Big enough that the feed-forward matrices span several 16384-element chunks.
llama_v2_fixture_spec wide_spec(llama_v2_era era, uint32_t weight_type, uint32_t n_parts = 1) {
    llama_v2_fixture_spec s;
    s.era = era;
    // 96 tokens * 256 values = 24576 elements in the embedding matrix, one and a half chunks, so a
    // last chunk that is only partly filled is covered too.
    s.n_vocab = 96;
    s.n_embd = 256;
    s.n_mult = 64;
    s.n_head = 4;
    s.n_layer = 1;
    s.weight_type = weight_type;
    s.n_parts = n_parts;
    return s;
}

// Widens a fixture tensor to floats, the form the quantizing call takes. Any type other than F32
// is read as F16 with two bytes per element, so quantized tensors must not be passed in.
std::vector<float> as_f32(const llama_v2_fixture_tensor & t) {
    const size_t n = t.type == GGML_V2_TYPE_F32 ? t.data.size() / 4 : t.data.size() / 2;
    std::vector<float> f(n);
    if (t.type == GGML_V2_TYPE_F32) {
        std::memcpy(f.data(), t.data.data(), t.data.size());
    } else {
        ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *) t.data.data(), f.data(), int64_t(n));
    }
    return f;
}

}  // namespace

TEST(LlamaV2Quantize, ThreadCountsWriteTheSameGgjt2File) {
    // Pairs the ftype number given to the quantizer with the block type its matrices should then
    // have.
    struct target { int ftype; ggml_v2_type type; };
    const target targets[] = {{2, GGML_V2_TYPE_Q4_0}, {3, GGML_V2_TYPE_Q4_1}, {7, GGML_V2_TYPE_Q8_0},
                              {8, GGML_V2_TYPE_Q5_0}, {9, GGML_V2_TYPE_Q5_1}};
    const std::string dir = lectern_test::temp_dir();
    // An unversioned two-part f16 model: dummy scores, merged shapes, one output file.
    const auto spec = wide_spec(llama_v2_era::ggml, GGML_V2_TYPE_F16, 2);
    const std::string in = write_llama_v2_model(spec, dir, "in.bin");
    // The tensors as they look before being split into parts. They are the reference for the
    // names, order, shapes and data of the output.
    const auto whole = llama_v2_fixture_tensors(spec);
    for (const target & t : targets) {
        SCOPED_TRACE(t.ftype);
        const std::string one = dir + "/one.bin", eight = dir + "/eight.bin";
        std::string err;
        ASSERT_EQ(quantize(in, one, t.ftype, 1, &err), 0) << err;
        EXPECT_NE(err.find("rivur.edi: WARNING: input is an old file that doesn't have scores; will add dummy "
                           "scores\n"),
                  std::string::npos);
        ASSERT_EQ(quantize(in, eight, t.ftype, 8), 0);
        // The output must not depend on how the chunks were shared among threads. Since both files
        // are identical, only the first is examined below.
        ASSERT_EQ(file_bytes(one), file_bytes(eight));

        llama_v2_load_tensors_map map;
        // Constructing the loader fills map with an entry per tensor. Its open file is used
        // further down to read the raw data at the recorded offsets.
        llama_v2_file_loader fl(one.c_str(), 0, map);
        EXPECT_EQ(fl.file_version, LLAMA_V2_FILE_VERSION_GGJT_V2);
        EXPECT_EQ(fl.hparams.ftype, (llama_v2_ftype) t.ftype);
        EXPECT_EQ(fl.vocab.id_to_token.at(5).tok, llama_v2_fixture_token(5));
        // The input has no scores, so the dummy ones written are zero.
        EXPECT_EQ(fl.vocab.id_to_token.at(5).score, 0.0f);
        ASSERT_EQ(map.tensors.size(), whole.size());
        for (size_t i = 0; i < whole.size(); i++) {
            const auto & src = whole[i];
            const auto & lt = map.tensors[i];
            SCOPED_TRACE(src.name);
            ASSERT_EQ(lt.name, src.name);
            // The input was split in two, so a single shard shows that the parts were merged
            // before writing.
            ASSERT_EQ(lt.shards.size(), 1u);
            EXPECT_EQ(lt.shards[0].ne, src.ne);
            // Tensor data begins at a multiple of 32 bytes in the written file.
            EXPECT_EQ(lt.shards[0].file_off % 32, 0u);
            std::vector<uint8_t> got(lt.shards[0].size);
            fl.file.seek(lt.shards[0].file_off, SEEK_SET);
            fl.file.read_raw(got.data(), got.size());
            // One-dimensional tensors are not quantized: their type and bytes pass through
            // unchanged, and the block comparison below does not apply to them.
            if (src.ne.size() == 1) {
                EXPECT_EQ(lt.shards[0].type, (ggml_v2_type) src.type);
                EXPECT_EQ(got, src.data);
                continue;
            }
            // The blocks are exactly the library's one-call quantization of the whole matrix.
            EXPECT_EQ(lt.shards[0].type, t.type);
            const std::vector<float> f = as_f32(src);
            // Four bytes per value is more room than any of these block formats takes; the buffer
            // is cut to the returned size before the comparison.
            std::vector<uint8_t> want(f.size() * 4);
            const size_t n = ggml_v2_quantize_chunk(t.type, f.data(), want.data(), 0, int(f.size()), nullptr);
            want.resize(n);
            EXPECT_EQ(got, want);
        }
    }
}

TEST(LlamaV2Quantize, TheQuantizedFileLoadsAndEvaluates) {
    const std::string dir = lectern_test::temp_dir();
    const std::string in = write_llama_v2_model(wide_spec(llama_v2_era::ggjt1, GGML_V2_TYPE_F32), dir, "f32.bin");
    const std::string out = dir + "/q8.bin";
    // A thread count of 0 must be accepted as well.
    ASSERT_EQ(quantize(in, out, LLAMA_V2_FTYPE_MOSTLY_Q8_0, 0), 0);
    // The quantizer's blocks are the unshuffled ones, which readers select for GGJT 2 files.
    const bool saved = GetQuantsUnshuffled();
    // Set for both loads. The f32 file contains no blocks, so the flag matters only for the
    // quantized one.
    SetQuantsUnshuffled(true);
    auto params = llama_v2_context_default_params();
    params.n_ctx = 8;
    params.progress_callback = [](float, void *) {};
    // Loads a file, evaluates three tokens from position 0 and returns the logits. They are copied
    // out before the context that owns them is freed, and a failed load returns an empty vector.
    auto logits_of = [&](const std::string & path) {
        testing::internal::CaptureStderr();
        llama_v2_context * ctx = llama_v2_init_from_file(path.c_str(), params);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(ctx, nullptr);
        if (!ctx) return std::vector<float>();
        const llama_v2_token toks[] = {1, 7, 3};
        EXPECT_EQ(llama_v2_eval(ctx, toks, 3, 0, 2), 0);
        std::vector<float> l = ctx->logits;
        llama_v2_free(ctx);
        return l;
    };
    const auto a = logits_of(in), b = logits_of(out);
    SetQuantsUnshuffled(saved);
    ASSERT_EQ(a.size(), b.size());
    // Two failed loads would both return empty vectors, pass the size check and show no
    // difference, so emptiness is ruled out separately.
    ASSERT_FALSE(a.empty());
    // 8-bit blocks: the logits of these small seeded weights move by a few hundredths at most.
    double max_abs = 0, max_diff = 0;
    for (size_t i = 0; i < a.size(); i++) {
        max_abs = std::max(max_abs, (double) std::fabs(a[i]));
        max_diff = std::max(max_diff, (double) std::fabs(a[i] - b[i]));
    }
    // The limit is 2% of the largest logit but never below 0.02: a peak of 3 allows 0.06, a peak
    // of 0.5 still allows 0.02.
    EXPECT_LT(max_diff, 0.02 * std::max(1.0, max_abs));
}

TEST(LlamaV2Quantize, RefusalsLeaveNoOutput) {
    const std::string dir = lectern_test::temp_dir();
    const std::string in = write_llama_v2_model(wide_spec(llama_v2_era::ggjt1, GGML_V2_TYPE_F16), dir, "in.bin");
    const std::string out = dir + "/out.bin";
    // The accepted values are 2, 3, 7, 8 and 9. These are the gaps around them, including the
    // unquantized type 1 and a negative number.
    for (int ftype : {0, 1, 4, 5, 6, 10, -1}) {
        SCOPED_TRACE(ftype);
        std::string err;
        EXPECT_EQ(quantize(in, out, ftype, 4, &err), 1);
        // The whole text is compared, so the refusal must be the only output on stderr.
        EXPECT_EQ(err, "llama_v2_model_quantize: failed to quantize: invalid output file type " + std::to_string(ftype) +
                           "\n\n");
        EXPECT_FALSE(exists(out));
    }
    // An already-quantized weight cannot be quantized again; the file that was there stays.
    const std::string q = write_llama_v2_model(wide_spec(llama_v2_era::ggjt2, GGML_V2_TYPE_Q4_0), dir, "q.bin");
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the quantizer runs.
        std::ofstream(out, std::ios::binary) << "keep me";
    }
    std::string err;
    EXPECT_EQ(quantize(q, out, LLAMA_V2_FTYPE_MOSTLY_Q8_0, 4, &err), 1);
    // Loading the input may print first, so the text is cut at the quantizer's own prefix; from
    // there to the end it must match exactly.
    EXPECT_EQ(err.substr(err.find("llama_v2_model_quantize:")),
              "llama_v2_model_quantize: failed to quantize: type q4_0 unsupported for integer quantization\n");
    const std::vector<uint8_t> keep = file_bytes(out);
    EXPECT_EQ(std::string(keep.begin(), keep.end()), "keep me");
    // A missing input is a load failure.
    EXPECT_EQ(quantize(dir + "/none.bin", out, LLAMA_V2_FTYPE_MOSTLY_Q4_0, 1, &err), 1);
    EXPECT_NE(err.find("llama_v2_model_quantize: failed to quantize: "), std::string::npos);
}

TEST(LlamaV2Quantize, OutputEqualToInputKeepsAReadableFile) {
    const std::string dir = lectern_test::temp_dir();
    const auto spec = wide_spec(llama_v2_era::ggjt1, GGML_V2_TYPE_F16);
    const std::string path = write_llama_v2_model(spec, dir, "same.bin");
    const std::string ref = dir + "/ref.bin";
    // The reference has to be made first, because the in-place run below replaces its source.
    ASSERT_EQ(quantize(path, ref, LLAMA_V2_FTYPE_MOSTLY_Q4_0, 3), 0);
    ASSERT_EQ(quantize(path, path, LLAMA_V2_FTYPE_MOSTLY_Q4_0, 3), 0);
    EXPECT_EQ(file_bytes(path), file_bytes(ref));
    // A failed run in place leaves the (now quantized) file as it was.
    const std::vector<uint8_t> before = file_bytes(path);
    // This run fails because the weights are now q4_0 and cannot be quantized again, the same
    // refusal as in the previous test.
    EXPECT_EQ(quantize(path, path, LLAMA_V2_FTYPE_MOSTLY_Q5_0, 3), 1);
    EXPECT_EQ(file_bytes(path), before);
    llama_v2_load_tensors_map map;
    // Reading the file back shows that its header and tensor list still parse after the failed
    // run.
    llama_v2_file_loader fl(path.c_str(), 0, map);
    EXPECT_EQ(fl.file_version, LLAMA_V2_FILE_VERSION_GGJT_V2);
}
