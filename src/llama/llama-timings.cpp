// Timing reports of a context and the build's feature line.
#include "llama/llama-sampling-internal.h"

#include <cinttypes>
#include <cstdio>
#include <string>

// ---- timings ----

llama_timings llama_timings_from_counters(const llama_timing_counters & c, double t_end_ms) {
    llama_timings t;
    // Counters are in microseconds and the report is in milliseconds: 1500 becomes 1.5.
    t.t_start_ms  = 1e-3 * static_cast<double>(c.t_start_us);
    // Passed in rather than read from a clock, and already in milliseconds, so it must not be
    // scaled like the counters.
    t.t_end_ms    = t_end_ms;
    t.t_load_ms   = 1e-3 * static_cast<double>(c.t_load_us);
    t.t_sample_ms = 1e-3 * static_cast<double>(c.t_sample_us);
    t.t_p_eval_ms = 1e-3 * static_cast<double>(c.t_p_eval_us);
    t.t_eval_ms   = 1e-3 * static_cast<double>(c.t_eval_us);
    // Counts are raised to 1 so the per-token figures never divide by zero.
    t.n_sample = c.n_sample < 1 ? 1 : c.n_sample;
    // A context that has evaluated nothing therefore reports one token here, not zero.
    t.n_p_eval = c.n_p_eval < 1 ? 1 : c.n_p_eval;
    t.n_eval   = c.n_eval < 1 ? 1 : c.n_eval;
    return t;
}

// Divides by the counts without testing them, so it relies on the minimum of 1 set by
// llama_timings_from_counters.
void llama_print_timings_impl(const llama_timings & t) {
    static const char * f = "llama_print_timings";
    llama_log_info("\n");
    llama_log_info("%s:        load time = %10.2f ms\n", f, t.t_load_ms);
    // Both figures come from one pair of values: 250 ms over 50 runs is 250 / 50 = 5 ms per token
    // and 1000 / 250 * 50 = 200 tokens per second.
    llama_log_info("%s:      sample time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", f,
                   t.t_sample_ms, t.n_sample, t.t_sample_ms / t.n_sample, 1e3 / t.t_sample_ms * t.n_sample);
    llama_log_info("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n", f,
                   t.t_p_eval_ms, t.n_p_eval, t.t_p_eval_ms / t.n_p_eval, 1e3 / t.t_p_eval_ms * t.n_p_eval);
    llama_log_info("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", f,
                   t.t_eval_ms, t.n_eval, t.t_eval_ms / t.n_eval, 1e3 / t.t_eval_ms * t.n_eval);
    // The total is the time elapsed between start and end, not the sum of the phases, so it also
    // covers time spent outside them. Sampling runs are left out of the token count.
    llama_log_info("%s:       total time = %10.2f ms / %5d tokens\n", f, (t.t_end_ms - t.t_start_ms),
                   (t.n_p_eval + t.n_eval));
}

// Works on the raw counters, so counts appear as recorded and are not raised to 1 as in the
// printed report.
void llama_dump_timing_info_yaml_impl(FILE * stream, const llama_timing_counters & c) {
    fprintf(stream, "\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "# Timings #\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "\n");
    // The floating-point factor comes first, so the division is not done in integers: 250000 us
    // over 50 tokens gives 5.00.
    fprintf(stream, "mst_eval: %.2f  # ms / token during generation\n", 1.0e-3 * c.t_eval_us / c.n_eval);
    fprintf(stream, "mst_p_eval: %.2f  # ms / token during prompt processing\n", 1.0e-3 * c.t_p_eval_us / c.n_p_eval);
    fprintf(stream, "mst_sample: %.2f  # ms / token during sampling\n", 1.0e-3 * c.t_sample_us / c.n_sample);
    fprintf(stream, "n_eval: %d  # number of tokens generated (excluding the first one)\n", c.n_eval);
    fprintf(stream, "n_p_eval: %d  # number of tokens processed in batches at the beginning\n", c.n_p_eval);
    fprintf(stream, "n_sample: %d  # number of sampled tokens\n", c.n_sample);
    // PRId64 supplies the right length modifier for int64_t, whose underlying type differs between
    // platforms.
    fprintf(stream, "t_eval_us: %" PRId64 "  # total microseconds spent generating tokens\n", c.t_eval_us);
    fprintf(stream, "t_load_us: %" PRId64 "  # total microseconds spent loading the model\n", c.t_load_us);
    fprintf(stream, "t_p_eval_us: %" PRId64 "  # total microseconds spent prompt processing\n", c.t_p_eval_us);
    fprintf(stream, "t_sample_us: %" PRId64 "  # total microseconds spent sampling\n", c.t_sample_us);
    // The factor is 1e6 because the times are in microseconds: 50 tokens in 250000 us are 200 per
    // second.
    fprintf(stream, "ts_eval: %.2f  # tokens / second during generation\n", 1.0e6 * c.n_eval / c.t_eval_us);
    fprintf(stream, "ts_p_eval: %.2f  # tokens / second during prompt processing\n", 1.0e6 * c.n_p_eval / c.t_p_eval_us);
    fprintf(stream, "ts_sample: %.2f  # tokens / second during sampling\n", 1.0e6 * c.n_sample / c.t_sample_us);
}

// Leaves t_load_us alone, so the load time survives a reset and still shows up in later reports.
void llama_reset_timing_counters(llama_timing_counters & c, int64_t t_now_us) {
    // Moves the start as well as clearing the phases; otherwise the total would still include the
    // time before the reset.
    c.t_start_us  = t_now_us;
    c.t_sample_us = 0;
    c.t_p_eval_us = 0;
    c.t_eval_us   = 0;
    c.n_sample = 0;
    c.n_p_eval = 0;
    c.n_eval   = 0;
}

extern "C" LLAMA_API struct llama_timings llama_get_timings(struct llama_context * ctx) {
    // The end is the moment of the call, so repeated calls on an idle context show a growing total
    // while the phase times stand still.
    return llama_timings_from_counters(llama_context_get_timings(ctx), static_cast<double>(ggml_time_ms()));
}

extern "C" LLAMA_API void llama_print_timings(struct llama_context * ctx) {
    // Takes one snapshot and prints from it, so all lines share the same end time.
    llama_print_timings_impl(llama_get_timings(ctx));
}

extern "C" LLAMA_API void llama_reset_timings(struct llama_context * ctx) {
    // Works on a copy, which carries the load time over; nothing changes in the context until the
    // copy is stored back below.
    llama_timing_counters c = llama_context_get_timings(ctx);
    // Needs the microsecond clock, as t_start_us is kept in that unit.
    llama_reset_timing_counters(c, ggml_time_us());
    llama_context_set_timings(ctx, c);
}

extern "C" LLAMA_API void llama_dump_timing_info_yaml(FILE * stream, const struct llama_context * ctx) {
    llama_dump_timing_info_yaml_impl(stream, llama_context_get_timings(ctx));
}

// ---- system information ----

extern "C" LLAMA_API const char * llama_print_system_info(void) {
    // Static so that the returned pointer outlives the call. All callers share this one string, so
    // a later call rewrites it: copy the text if it must be kept, and do not call from several
    // threads at once.
    static std::string s;
    // Starts afresh on each call; otherwise the text would be appended to that of the previous
    // one.
    s = "";
    // Each entry has the form "AVX = 1 | ", with the number returned by the query. The last entry
    // ends in the separator too, which matters to code that splits the line.
    s += "AVX = " + std::to_string(ggml_cpu_has_avx()) + " | ";
    s += "AVX_VNNI = " + std::to_string(ggml_cpu_has_avx_vnni()) + " | ";
    s += "AVX2 = " + std::to_string(ggml_cpu_has_avx2()) + " | ";
    s += "AVX512 = " + std::to_string(ggml_cpu_has_avx512()) + " | ";
    s += "AVX512_VBMI = " + std::to_string(ggml_cpu_has_avx512_vbmi()) + " | ";
    s += "AVX512_VNNI = " + std::to_string(ggml_cpu_has_avx512_vnni()) + " | ";
    s += "FMA = " + std::to_string(ggml_cpu_has_fma()) + " | ";
    s += "NEON = " + std::to_string(ggml_cpu_has_neon()) + " | ";
    s += "ARM_FMA = " + std::to_string(ggml_cpu_has_arm_fma()) + " | ";
    s += "F16C = " + std::to_string(ggml_cpu_has_f16c()) + " | ";
    s += "FP16_VA = " + std::to_string(ggml_cpu_has_fp16_va()) + " | ";
    s += "WASM_SIMD = " + std::to_string(ggml_cpu_has_wasm_simd()) + " | ";
    s += "BLAS = " + std::to_string(ggml_cpu_has_blas()) + " | ";
    s += "SSE3 = " + std::to_string(ggml_cpu_has_sse3()) + " | ";
    s += "SSSE3 = " + std::to_string(ggml_cpu_has_ssse3()) + " | ";
    s += "VSX = " + std::to_string(ggml_cpu_has_vsx()) + " | ";
    // Valid until the next call, which may move the string's storage.
    return s.c_str();
}
