// Timing reports and the system-information line.
#include "llama/llama-sampling-internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

// Checks the path from raw timing counters to readable reports, and the fixed form of the
// system-information line. The printed summary takes two steps: counters in microseconds and an
// end time in milliseconds become a llama_timings, which is then written to standard error, so
// capturing has to start before the print call. The YAML dump skips that step and reads the raw
// counters, which is why zero counts look different in the two reports.
std::string yaml_of(const llama_timing_counters & c) {
    char * buf = nullptr;
    size_t len = 0;
    FILE * f = open_memstream(&buf, &len);
    llama_dump_timing_info_yaml_impl(f, c);
    // The buffer and its length are only sure to be up to date after a flush or close, so the
    // stream is closed before they are read. The buffer then belongs to the caller and must be
    // freed.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

}  // namespace

TEST(SamplingTimings, PrintedSummary) {
    llama_timing_counters c;
    c.t_start_us  = 1000000;
    c.t_load_us   = 1500;
    c.t_sample_us = 2000;
    c.t_p_eval_us = 40000;
    c.t_eval_us   = 90000;
    c.n_sample = 10;
    c.n_p_eval = 8;
    c.n_eval   = 9;
    // The total is end minus start, 1250 - 1000 = 250 ms, and not the sum of the parts, which is
    // 133.5 ms. Its 17 tokens are 8 prompt plus 9 generated; samples are not counted.
    const llama_timings t = llama_timings_from_counters(c, 1250.0);
    EXPECT_EQ(t.t_start_ms, 1000.0);
    EXPECT_EQ(t.t_sample_ms, 2.0);

    testing::internal::CaptureStderr();
    llama_print_timings_impl(t);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "\n"
              "llama_print_timings:        load time =       1.50 ms\n"
              "llama_print_timings:      sample time =       2.00 ms /    10 runs   (    0.20 ms per token,  5000.00 tokens per second)\n"
              "llama_print_timings: prompt eval time =      40.00 ms /     8 tokens (    5.00 ms per token,   200.00 tokens per second)\n"
              "llama_print_timings:        eval time =      90.00 ms /     9 runs   (   10.00 ms per token,   100.00 tokens per second)\n"
              "llama_print_timings:       total time =     250.00 ms /    17 tokens\n");
}

TEST(SamplingTimings, FreshCountersAreRaisedToOne) {
    llama_timing_counters c;
    c.t_start_us = 5000;
    // Counts of 0 become 1 so that the per-token figures have a valid divisor. The total therefore
    // shows 1 + 1 = 2 tokens although nothing has run.
    const llama_timings t = llama_timings_from_counters(c, 5.0);
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.n_eval, 1);
    testing::internal::CaptureStderr();
    llama_print_timings_impl(t);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("/     1 runs"), std::string::npos);
    EXPECT_NE(out.find("total time =       0.00 ms /     2 tokens"), std::string::npos);
}

TEST(SamplingTimings, ResetKeepsLoadTime) {
    llama_timing_counters c;
    c.t_start_us = 1;
    c.t_load_us = 777;
    c.t_sample_us = c.t_p_eval_us = c.t_eval_us = 5;
    c.n_sample = c.n_p_eval = c.n_eval = 3;
    // The new start time is passed in, so later totals count from the reset, while the load time
    // survives because resetting does not load the model again.
    llama_reset_timing_counters(c, 123456);
    EXPECT_EQ(c.t_start_us, 123456);
    EXPECT_EQ(c.t_load_us, 777);
    EXPECT_EQ(c.t_sample_us + c.t_p_eval_us + c.t_eval_us, 0);
    EXPECT_EQ(c.n_sample + c.n_p_eval + c.n_eval, 0);
}

TEST(SamplingTimings, YamlDump) {
    llama_timing_counters c;
    c.t_load_us = 1234;
    c.t_sample_us = 500;
    c.t_p_eval_us = 2000;
    c.t_eval_us = 3000;
    c.n_sample = 4;
    c.n_p_eval = 2;
    c.n_eval = 3;
    // Sampling took 500 us for 4 tokens, or 0.125 ms each; that is an exact tie, which printf
    // rounds to the even digit, 0.12. The rate is 4 / 0.0005 s = 8000.
    EXPECT_EQ(yaml_of(c),
              "\n###########\n# Timings #\n###########\n\n"
              "mst_eval: 1.00  # ms / token during generation\n"
              "mst_p_eval: 1.00  # ms / token during prompt processing\n"
              "mst_sample: 0.12  # ms / token during sampling\n"
              "n_eval: 3  # number of tokens generated (excluding the first one)\n"
              "n_p_eval: 2  # number of tokens processed in batches at the beginning\n"
              "n_sample: 4  # number of sampled tokens\n"
              "t_eval_us: 3000  # total microseconds spent generating tokens\n"
              "t_load_us: 1234  # total microseconds spent loading the model\n"
              "t_p_eval_us: 2000  # total microseconds spent prompt processing\n"
              "t_sample_us: 500  # total microseconds spent sampling\n"
              "ts_eval: 1000.00  # tokens / second during generation\n"
              "ts_p_eval: 1000.00  # tokens / second during prompt processing\n"
              "ts_sample: 8000.00  # tokens / second during sampling\n");

    // Zero counts and times divide as printf renders the results.
    llama_timing_counters fresh;
    fresh.n_eval = 2;  // 2 tokens in 0 us
    // Two tokens in no time give inf, while 0 / 0 gives NaN. Its printed sign depends on the
    // platform: x86 produces it with the sign bit set and glibc shows that as -nan.
    const std::string y = yaml_of(fresh);
    EXPECT_NE(y.find("mst_p_eval: -nan"), std::string::npos) << y;
    EXPECT_NE(y.find("ts_eval: inf"), std::string::npos) << y;
}

TEST(SamplingSystemInfo, FeatureLine) {
    const std::string a = llama_print_system_info();
    const std::string b = llama_print_system_info();
    // A second call must not add to the text of the first, as it would if the line were appended
    // to a buffer kept between calls.
    EXPECT_EQ(a, b);
    // The whole line has to match, including the closing separator. The bars are escaped because a
    // bare one means a choice in a regular expression.
    const std::regex form("AVX = [01] \\| AVX_VNNI = [01] \\| AVX2 = [01] \\| AVX512 = [01] \\| AVX512_VBMI = [01] \\| "
                          "AVX512_VNNI = [01] \\| FMA = [01] \\| NEON = [01] \\| ARM_FMA = [01] \\| F16C = [01] \\| "
                          "FP16_VA = [01] \\| WASM_SIMD = [01] \\| BLAS = [01] \\| SSE3 = [01] \\| SSSE3 = [01] \\| "
                          "VSX = [01] \\| ");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    // The build's fixed instruction sets.
    for (const char * on : {"AVX = 1", "AVX2 = 1", "FMA = 1", "F16C = 1", "SSE3 = 1", "SSSE3 = 1", "NEON = 0", "VSX = 0"}) {
        EXPECT_NE(a.find(on), std::string::npos) << on;
    }
}
