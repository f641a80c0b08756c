/*
 * Checks which RoPE base choose_rope picks when the caller gives none, and that explicit values
 * are taken over. The table pairs a context length and a training length with the expected base; a
 * last case sets scale and base by hand. Standard output is captured around the calls, as
 * choose_rope reports there.
 */
#include <gtest/gtest.h>

#include "service/generation_state.h"

using namespace lectern::service;

TEST(RopeChoice, AutomaticBaseFollowsTheContextLength) {
    struct Case {
        int format, n_ctx, train;
        float base;
    } cases[] = {
        {FF_GGUF, 8192, 4096, 32000.0f},  // x = 8192 / (4096 / 2048)
        {FF_GGUF, 4096, 4096, 10000.0f},
        {FF_GGUF, 20000, 2048, 320000.0f},
        {FF_GGUF, 30000, 2048, 440000.0f},
        {FF_LLAMA_GGJT_3, 16384, 4096, 200000.0f},  // older formats ignore the training length
        {FF_GGUF, 2048, 2048, 10000.0f},
        {FF_GGUF, 2049, 2048, 26000.0f},
    };
    for (const auto & c : cases) {
        // Zeroed inputs leave rope_scale and rope_base at 0, which selects the automatic choice.
        load_model_inputs in = {};
        FileFormatExtraMeta meta;
        meta.train_context = c.train;
        testing::internal::CaptureStdout();
        const RopeChoice r = choose_rope(in, c.format, c.n_ctx, meta);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(r.custom);
        EXPECT_EQ(r.base, c.base) << c.n_ctx << " " << c.train;
        EXPECT_EQ(r.scale, 1.0f);
    }
    load_model_inputs custom = {};
    // Both values are non-zero here, so the choice must be marked custom and announced.
    custom.rope_scale = 0.5f;
    custom.rope_base = 10000.0f;
    testing::internal::CaptureStdout();
    const RopeChoice r = choose_rope(custom, FF_GGUF, 4096, FileFormatExtraMeta());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.custom);
    EXPECT_NE(out.find("Using Custom RoPE scaling (scale:0.500, base:10000.0)."), std::string::npos);
}
