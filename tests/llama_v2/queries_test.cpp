// Context queries, the timing report and the build description.
#include "fixtures/llama_v2_model_writer.h"
#include "otherarch/llama_v2/llama_v2-impl.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace lectern_fixture;

namespace {

// Lets unique_ptr release contexts through llama_v2_free, also when an ASSERT ends the test early.
struct free_context {
    void operator()(llama_v2_context * c) const { llama_v2_free(c); }
};
using context_ptr = std::unique_ptr<llama_v2_context, free_context>;

// Loads the default fixture with an 8-position context and its stderr output swallowed. A failed
// load comes back as null, so callers assert the result before using it.
context_ptr open_context(bool embedding) {
    const std::string path = write_llama_v2_model(llama_v2_fixture_spec{}, lectern_test::temp_dir(), "m.bin");
    auto params = llama_v2_context_default_params();
    params.n_ctx = 8;
    params.embedding = embedding;
    // An empty callback takes the place of the default one, which prints dots.
    params.progress_callback = [](float, void *) {};
    testing::internal::CaptureStderr();
    context_ptr ctx(llama_v2_init_from_file(path.c_str(), params));
    testing::internal::GetCapturedStderr();
    return ctx;
}

}  // namespace

TEST(LlamaV2Queries, SizesBuffersAndTimings) {
    context_ptr ctx = open_context(false);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(llama_v2_n_vocab(ctx.get()), 64);
    EXPECT_EQ(llama_v2_n_ctx(ctx.get()), 8);
    EXPECT_EQ(llama_v2_n_embd(ctx.get()), 64);
    // Without the embedding option there is no buffer to point to, so the query returns null; the
    // second context below covers the other case.
    EXPECT_EQ(llama_v2_get_embeddings(ctx.get()), nullptr);
    const llama_v2_token t[] = {1, 5};
    ASSERT_EQ(llama_v2_eval(ctx.get(), t, 2, 0, 1), 0);
    // Two tokens evaluated from position 0 leave two entries in the cache.
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 2);
    // The pointer leads into the context's own vector rather than to a copy, so it is valid only
    // while the context lives.
    EXPECT_EQ(llama_v2_get_logits(ctx.get()), ctx->logits.data());
    EXPECT_FALSE(llama_v2_internal_get_tensor_map(ctx.get()).empty());

    llama_v2_reset_timings(ctx.get());
    // Set after the reset and to a fixed value, so the report is predictable: 1500 microseconds
    // print as 1.50 ms.
    ctx->t_load_us = 1500;
    testing::internal::CaptureStderr();
    llama_v2_print_timings(ctx.get());
    const std::string report = testing::internal::GetCapturedStderr();
    // A reset context prints every count as 1.
    EXPECT_NE(report.find("llama_v2_print_timings:        load time =     1.50 ms\n"), std::string::npos) << report;
    EXPECT_NE(report.find("sample time =     0.00 ms /     1 runs   (    0.00 ms per token)\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("prompt eval time =     0.00 ms /     1 tokens (    0.00 ms per token)\n"),
              std::string::npos)
        << report;
    // Printing the report must leave the stored load time untouched.
    EXPECT_EQ(ctx->t_load_us, 1500);

    context_ptr with_embedding = open_context(true);
    ASSERT_TRUE(with_embedding);
    EXPECT_NE(llama_v2_get_embeddings(with_embedding.get()), nullptr);
    // Freeing null must simply return.
    llama_v2_free(nullptr);
}

TEST(LlamaV2Queries, SystemInfo) {
    // Each answer is matched to its label by position alone, so both arrays must keep the same
    // order and the same 14 entries. That order is also the order of the printed text.
    const int answers[] = {ggml_v2_cpu_has_avx(),         ggml_v2_cpu_has_avx2(),     ggml_v2_cpu_has_avx512(),
                           ggml_v2_cpu_has_avx512_vbmi(), ggml_v2_cpu_has_avx512_vnni(), ggml_v2_cpu_has_fma(),
                           ggml_v2_cpu_has_neon(),        ggml_v2_cpu_has_arm_fma(),  ggml_v2_cpu_has_f16c(),
                           ggml_v2_cpu_has_fp16_va(),     ggml_v2_cpu_has_wasm_simd(), ggml_v2_cpu_has_blas(),
                           ggml_v2_cpu_has_sse3(),        ggml_v2_cpu_has_vsx()};
    const char * labels[] = {"AVX",  "AVX2",    "AVX512", "AVX512_VBMI", "AVX512_VNNI", "FMA",  "NEON",
                             "ARM_FMA", "F16C", "FP16_VA", "WASM_SIMD", "BLAS",        "SSE3", "VSX"};
    std::string want;
    // Builds entries such as "AVX2 = 1 | ". The last one ends with the separator too, and the
    // exact comparison depends on it.
    for (int i = 0; i < 14; ++i) want += std::string(labels[i]) + " = " + std::to_string(answers[i]) + " | ";
    EXPECT_EQ(std::string(llama_v2_print_system_info()), want);
    // Rebuilt, not appended, on the next call; this build has AVX2 and no NEON.
    EXPECT_EQ(std::string(llama_v2_print_system_info()), want);
    EXPECT_NE(want.find("AVX2 = 1 | "), std::string::npos);
    EXPECT_NE(want.find("NEON = 0 | "), std::string::npos);
    EXPECT_TRUE(llama_v2_mmap_supported());
    EXPECT_TRUE(llama_v2_mlock_supported());
}
