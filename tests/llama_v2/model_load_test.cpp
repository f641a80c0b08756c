// Loading a model into its context: the tensors, the cache and buffers, the printed description
// and the failures that leave nothing behind.
#include "fixtures/llama_v2_model_writer.h"
#include "otherarch/ggml_v2/offload.h"
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

using namespace lectern_fixture;

namespace {

// Deleter that hands a context back through llama_v2_free, so it is released even when an ASSERT
// leaves a test early. unique_ptr skips the call for a null pointer, so a failed load needs no
// special case.
struct free_context {
    void operator()(llama_v2_context * c) const { llama_v2_free(c); }
};
using context_ptr = std::unique_ptr<llama_v2_context, free_context>;

// Owns the context together with the text printed while it was loaded. The unique_ptr makes it
// move-only, and ctx is null when the load failed.
struct load_result {
    context_ptr ctx;
    std::string out;
    std::string err;
};

// Writes the model described by spec to disk, then loads it back with both streams captured. It
// asserts nothing itself, because some tests expect a null context; each caller checks ctx and can
// print err to explain a surprise.
load_result load(const llama_v2_fixture_spec & spec, llama_v2_context_params params, const char * name = "m.bin") {
    const std::string path = write_llama_v2_model(spec, lectern_test::temp_dir(), name);
    load_result r;
    // googletest allows one active capture per stream, so both captures must be collected before
    // the next load starts its own. They surround only the init call, which keeps the writer's
    // output out of the result.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ctx.reset(llama_v2_init_from_file(path.c_str(), params));
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Plain substring search. A part made of several lines therefore also demands that those lines
// follow each other directly and in that order.
bool has(const std::string & text, const std::string & part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(LlamaV2ModelLoad, TensorsCacheAndBuffers) {
    // Both cache element types run through the same checks; only the type of the cache tensors and
    // the printed size per state differ between the passes.
    for (bool f16_kv : {true, false}) {
        llama_v2_fixture_spec spec;
        spec.era = llama_v2_era::ggjt1;
        spec.weight_type = GGML_V2_TYPE_F16;
        auto params = llama_v2_context_default_params();
        params.n_ctx = 48;
        params.f16_kv = f16_kv;
        // A fixed seed makes the generator's first draw predictable, which the rng check below
        // relies on.
        params.seed = 0;
        params.embedding = true;
        const auto r = load(spec, params);
        ASSERT_TRUE(r.ctx) << r.err;
        const auto & m = r.ctx->model;
        EXPECT_EQ(m.hparams.n_ctx, 48u);
        EXPECT_EQ(m.type, MODEL_UNKNOWN);
        EXPECT_EQ(m.layers.size(), 2u);
        // Three tensors stand outside the layers and each of the two layers has nine, so 3 + 9 * 2
        // = 21.
        EXPECT_EQ(m.tensors_by_name.size(), 3u + 9u * 2u);
        // Every weight holds the file's bytes under its member.
        for (const auto & t : llama_v2_fixture_tensors(spec)) {
            ggml_v2_tensor * got = nullptr;
            // The model keeps its tensors as name and pointer pairs, so the lookup is a linear
            // scan. got stays null when no name matches, and the ASSERT below stops the test
            // before that null is dereferenced.
            for (const auto & nt : m.tensors_by_name) if (nt.first == t.name) got = nt.second;
            ASSERT_NE(got, nullptr) << t.name;
            // The sizes must be known to agree before memcmp runs, or it could read past the end
            // of the shorter buffer.
            ASSERT_EQ(ggml_v2_nbytes(got), t.data.size());
            EXPECT_EQ(std::memcmp(got->data, t.data.data(), t.data.size()), 0) << t.name;
        }
        EXPECT_EQ(std::string(m.layers[1].w2->name), "layers.1.feed_forward.w2.weight");
        // The cache is one flat row: 64 embedding values * 2 layers * 48 positions = 6144
        // elements. It follows the requested n_ctx.
        EXPECT_EQ(m.kv_self.k->ne[0], 64 * 2 * 48);
        EXPECT_EQ(m.kv_self.k->type, f16_kv ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32);
        EXPECT_EQ(std::string(m.kv_self.v->name), "cache_v");
        EXPECT_EQ(r.ctx->embedding.size(), 64u);
        // The shift turns megabytes into bytes: 800 * 1048576 = 838860800, which still fits a
        // 32-bit unsigned value.
        EXPECT_EQ(r.ctx->buf_compute.size, 800u << 20);
        EXPECT_EQ(r.ctx->buf_scratch[0].size, 512u << 20);
        EXPECT_EQ(r.ctx->buf_scratch[2].addr, nullptr);
        // The first draw equals that of a fresh generator seeded with 0, so loading must not
        // consume any random numbers. The comparison itself advances the context's generator.
        EXPECT_EQ(r.ctx->rng(), std::mt19937(0)());
        // Two layers match no known size class, which gives MODEL_UNKNOWN above and this warning.
        // It goes to stdout, while the description checked next goes to stderr.
        EXPECT_TRUE(has(r.out, "\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n"));
        EXPECT_TRUE(has(r.err, "llama_v2_model_load_internal: format     = ggjt v1 (pre #1405)\n"
                               "llama_v2_model_load_internal: n_vocab    = 64\n"
                               "llama_v2_model_load_internal: n_ctx      = 48\n"));
        EXPECT_TRUE(has(r.err, "llama_v2_model_load_internal: ftype      = 1 (mostly F16)\n"
                               "llama_v2_model_load_internal: n_ff       = 192\n"
                               "llama_v2_model_load_internal: n_parts    = 1\n"
                               "llama_v2_model_load_internal: model size = UNKNOWN\n"));
        // The printed figure is far larger than this small cache, whose k tensor holds 6144
        // elements, or 12288 bytes as f16. What matters here is that it doubles for f32: 2 * 1026
        // = 2052.
        EXPECT_TRUE(has(r.err, f16_kv ? "(+ 1026.00 MB per state)" : "(+ 2052.00 MB per state)")) << r.err;
    }
}

TEST(LlamaV2ModelLoad, LegacyFormatLinesByVersionAndFtype) {
    const char * v1 = "\nLegacy LLAMA GGJT v1 compatability changes triggered.\n";
    const char * v2 = "\nLegacy LLAMA GGJT v2 compatability changes triggered.\n";
    // One file version and ftype, with the legacy lines that the pair should print.
    struct row {
        llama_v2_era era;
        int ftype;
        bool line_v1, line_v2;
    };
    // The two lines are independent: ggml with 2 prints both, ggmf with 9 only the first and ggjt1
    // with 7 only the second. The version alone does not decide the second line either, as ggjt1
    // with ftype 1 prints neither.
    const row rows[] = {
        {llama_v2_era::ggml, 2, true, true},    {llama_v2_era::ggjt1, 7, false, true},
        {llama_v2_era::ggjt2, 9, false, false}, {llama_v2_era::ggjt3, 2, false, false},
        {llama_v2_era::ggmf, 9, true, false},   {llama_v2_era::ggjt1, 1, false, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(std::to_string((int) r.era) + " ftype " + std::to_string(r.ftype));
        llama_v2_fixture_spec spec;
        spec.era = r.era;
        spec.ftype = r.ftype;
        auto params = llama_v2_context_default_params();
        // The lines are expected even when only the vocabulary is loaded, so the table can run
        // without loading weights.
        params.vocab_only = true;
        const auto l = load(spec, params);
        ASSERT_TRUE(l.ctx) << l.err;
        EXPECT_EQ(has(l.out, v1), r.line_v1);
        EXPECT_EQ(has(l.out, v2), r.line_v2);
    }
}

// A vocabulary-only load of a two-part model succeeds with all 64 tokens, yet creates no tensor
// context, no cache context and no compute buffer. Code that receives such a context finds null in
// those places.
TEST(LlamaV2ModelLoad, VocabularyOnly) {
    llama_v2_fixture_spec spec;
    spec.n_parts = 2;
    auto params = llama_v2_context_default_params();
    params.vocab_only = true;
    const auto r = load(spec, params);
    ASSERT_TRUE(r.ctx) << r.err;
    EXPECT_EQ(r.ctx->vocab.id_to_token.size(), 64u);
    EXPECT_EQ(r.ctx->model.kv_self.ctx, nullptr);
    EXPECT_EQ(r.ctx->model.ctx, nullptr);
    EXPECT_EQ(r.ctx->buf_compute.addr, nullptr);
}

TEST(LlamaV2ModelLoad, FailuresReturnNullWithTheirLines) {
    // A defect planted in the written file and the error text it should lead to.
    struct row {
        llama_v2_fault fault;
        const char * message;
    };
    // The shape message pads its numbers to a fixed width, so the runs of spaces are part of the
    // expected text. The last message carries its own newline, which leaves an empty line before
    // the line that follows it.
    const row rows[] = {
        {llama_v2_fault::extra_tensor, "rivur.edi: file contained more tensors than expected"},
        {llama_v2_fault::missing_tensor, "rivur.edi: tensor 'output.weight' is missing from model"},
        {llama_v2_fault::wrong_shape,
         "rivur.edi: tensor 'tok_embeddings.weight' has wrong shape; expected    64 x    64, got    64 x    65"},
        {llama_v2_fault::bad_type, "unrecognized tensor type 9\n"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.message);
        llama_v2_fixture_spec spec;
        spec.fault = r.fault;
        const auto l = load(spec, llama_v2_context_default_params());
        EXPECT_FALSE(l.ctx);
        // Joining both lines into one string checks that the specific reason comes first and that
        // llama_v2_init_from_file reports its failure directly after it.
        EXPECT_TRUE(has(l.err, std::string("error loading model: ") + r.message + "\n"
                                   "llama_v2_init_from_file: failed to load model\n")) << l.err;
    }
    // A cache beyond what its views can address is refused, not wrapped.
    auto params = llama_v2_context_default_params();
    // 1 << 30 is the 1073741824 named in the message. With 64 values and 2 layers per position,
    // one cache tensor would need 2^37 elements, more than 32 bits can count.
    params.n_ctx = 1 << 30;
    const auto l = load(llama_v2_fixture_spec{}, params);
    EXPECT_FALSE(l.ctx);
    EXPECT_TRUE(has(l.err, "error loading model: rivur.edi: a cache of 2 layers x 1073741824 positions is too large\n"));
}

TEST(LlamaV2ModelLoad, DefaultProgressPrintsOneDotPerPoint) {
    // The callback keeps its progress in this counter, reached through the user pointer, so
    // successive calls continue from where the last one stopped.
    unsigned counter = 0;
    testing::internal::CaptureStderr();
    llama_v2_default_progress_callback(0.0f, &counter);
    llama_v2_default_progress_callback(0.03f, &counter);
    // Progress that goes backwards must neither print nor lower the counter; otherwise the next
    // call would repeat dots and the total would pass 100.
    llama_v2_default_progress_callback(0.02f, &counter);
    llama_v2_default_progress_callback(0.97f, &counter);
    llama_v2_default_progress_callback(1.0f, &counter);
    const std::string err = testing::internal::GetCapturedStderr();
    // Up to 97 one dot per point; the points still missing at 1.0 each end a line.
    EXPECT_EQ(err, std::string(97, '.') + ".\n.\n.\n");
    EXPECT_EQ(counter, 100u);
}

// The size class is chosen from the layer count by exact match: 32 and 80 are known, while 26
// falls between them and is unknown.
TEST(LlamaV2ModelLoad, SizeClassesAndTables) {
    EXPECT_EQ(llama_v2_size_class(32), MODEL_7B);
    EXPECT_EQ(llama_v2_size_class(80), MODEL_65B);
    EXPECT_EQ(llama_v2_size_class(26), MODEL_UNKNOWN);
    EXPECT_STREQ(llama_v2_model_type_name(MODEL_30B), "30B");
    EXPECT_EQ(llama_v2_mem_req_eval(MODEL_13B), 1024u << 20);
    EXPECT_EQ(llama_v2_mem_req_scratch0(MODEL_30B), 640u << 20);
    // An unknown size borrows the 7B figure, so unusual models still get a usable cache size.
    EXPECT_EQ(llama_v2_mem_req_kv_self(MODEL_UNKNOWN), llama_v2_mem_req_kv_self(MODEL_7B));
}

TEST(LlamaV2ModelLoad, GpuLayersWithoutAnUploadStayOnTheCpu) {
    struct row {
        bool unshuffled;
        int n_gpu_layers;
        const char * line;
        bool on_stdout;
    };
    // A request for 0 layers still prints the offload summary, a request for 10 without a device
    // prints one notice, and shuffled blocks give a warning on stdout instead. on_stdout selects
    // the stream to search.
    const row rows[] = {
        {true, 0, "llama_v2_model_load_internal: [old cublas] offloading 0 layers to GPU\n"
                  "llama_v2_model_load_internal: [old cublas] total VRAM used: 0 MB\n", false},
        {true, 10, "llama_v2_model_load_internal: [old cublas] GPU offload is not available; the model runs on the CPU\n",
         false},
        {false, 10, "\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n", true},
    };
    // The flag is global and outlives the test, so the value found here is put back after the
    // loop.
    const bool saved = GetQuantsUnshuffled();
    for (const auto & r : rows) {
        SCOPED_TRACE(r.line);
        SetQuantsUnshuffled(r.unshuffled);
        llama_v2_fixture_spec spec;
        // The file version follows the flag, pairing GGJT 2 with unshuffled blocks and GGJT 1 with
        // shuffled ones.
        spec.era = r.unshuffled ? llama_v2_era::ggjt2 : llama_v2_era::ggjt1;
        auto params = llama_v2_context_default_params();
        params.n_gpu_layers = r.n_gpu_layers;
        const auto l = load(spec, params);
        ASSERT_TRUE(l.ctx) << l.err;
        EXPECT_TRUE(has(r.on_stdout ? l.out : l.err, r.line));
        for (const auto & nt : l.ctx->model.tensors_by_name) EXPECT_EQ(nt.second->backend, GGML_V2_BACKEND_CPU);
    }
    SetQuantsUnshuffled(saved);
}

// A started offload gets the seven matrices of each layer below n_gpu_layers, and the output matrix
// when n_gpu_layers passes the layer count. A build without a device runtime is given a device
// that starts (its uploads leave the weights in host memory); a device build would really upload.
TEST(LlamaV2ModelLoad, GpuLayersUploadWhenTheOffloadStarted) {
    // The fake device's streams are no device's: a build with the device runtime would hand them to
    // its real copies.
    if (LECTERN_CUDA_BUILD) GTEST_SKIP() << "uploads of a device build are tested on the emulator";
    // Static storage lets the lambdas below use the address without capturing it, and only
    // captureless lambdas convert to plain function pointers.
    static int handle;
    // The first entry reports one device, the next three hand out the same dummy address and the
    // last three do nothing. That is enough for the offload to count as started.
    static const lectern::v2::offload_device started_device = {
        [](int * n) { *n = 1; return true; },
        [](void ** s) { *s = &handle; return true; },
        [](void ** e) { *e = &handle; return true; },
        [](void ** b) { *b = &handle; return true; },
        [](void *) {},
        [](void *) {},
        [](void *) {},
    };
    // Reads the flag when constructed, so it must be declared before the flag is changed. Its
    // destructor runs on every way out, including a failed ASSERT, and also detaches the fake
    // device so that later tests do not see it.
    struct restore {
        bool unshuffled = GetQuantsUnshuffled();
        ~restore() {
            lectern::v2::set_offload_device(nullptr);
            SetQuantsUnshuffled(unshuffled);
        }
    } restore_after;
    SetQuantsUnshuffled(true);
    lectern::v2::set_offload_device(&started_device);
    llama_v2_fixture_spec spec;
    spec.era = llama_v2_era::ggjt2;
    // The matrices are widened so that their sum reaches at least a whole megabyte. The report
    // divides with integers, and a smaller model would print 0 MB whatever was counted.
    spec.n_embd = 256;
    spec.n_mult = 256;
    // With two layers, 1 covers a partial offload, and 3 covers both layers plus the output
    // matrix.
    for (int n_gpu_layers : {1, 3}) {
        SCOPED_TRACE(n_gpu_layers);
        auto params = llama_v2_context_default_params();
        params.n_gpu_layers = n_gpu_layers;
        const auto l = load(spec, params);
        ASSERT_TRUE(l.ctx) << l.err;
        const llama_v2_model & m = l.ctx->model;
        size_t bytes = 0;
        // The request is clamped to the layers that exist: 3 becomes 2, and the surplus is what
        // selects the output matrix below.
        for (int i = 0; i < std::min(n_gpu_layers, 2); i++) {
            const llama_v2_layer & y = m.layers[i];
            // Only these seven matrices count towards the total; the other two of a layer's nine
            // tensors are left out.
            for (const ggml_v2_tensor * t : {y.wq, y.wk, y.wv, y.wo, y.w1, y.w2, y.w3}) bytes += ggml_v2_nbytes(t);
        }
        if (n_gpu_layers > 2) bytes += ggml_v2_nbytes(m.output);
        ASSERT_GT(bytes / (1024 * 1024), 0u);
        // The expected lines form one string, so the layer line, the optional output line and the
        // total must appear in this order with nothing in between.
        std::string want = "llama_v2_model_load_internal: [old cublas] offloading " +
                           std::to_string(std::min(n_gpu_layers, 2)) + " layers to GPU\n";
        if (n_gpu_layers > 2) want += "llama_v2_model_load_internal: [old cublas] offloading output layer to GPU\n";
        want += "llama_v2_model_load_internal: [old cublas] total VRAM used: " +
                std::to_string(bytes / (1024 * 1024)) + " MB\n";
        EXPECT_TRUE(has(l.err, want)) << l.err;
        EXPECT_FALSE(has(l.err, "GPU offload is not available"));
        const llama_v2_token tok = 1;
        // One token at position 0 on two threads shows that the model still evaluates after the
        // simulated uploads.
        EXPECT_EQ(llama_v2_eval(l.ctx.get(), &tok, 1, 0, 2), 0);
    }
}
