// What the samplers, the grammar functions and the timing reports need of a context, and the
// context-free cores of the samplers that draw random numbers or read the vocabulary.
//
// The context record owns the random generator, the timing counters, the logits and the model;
// the functions in the first block are defined with it. llama-sampling.cpp carries weak stand-ins
// that end the process, so this code links on its own.
#pragma once

#include "llama.h"
#include "llama/llama-log.h"

#include <cstdint>
#include <random>
#include <string>

// ---- what a context provides ----

// The context's MT19937 generator (seeded at creation and by llama_set_rng_seed).
std::mt19937 & llama_context_rng(struct llama_context * ctx);
// t_sample_us += t_us.
void llama_context_add_sample_time(struct llama_context * ctx, int64_t t_us);
// n_sample += n.
void llama_context_add_sample_count(struct llama_context * ctx, int32_t n);
// Vocabulary size of the context's model.
int32_t llama_context_n_vocab(const struct llama_context * ctx);
// End-of-sequence id of the context's model.
llama_token llama_context_token_eos(const struct llama_context * ctx);
// The bytes a token stands for (llama_token_to_piece of the context's model).
std::string llama_context_token_piece(const struct llama_context * ctx, llama_token token);
// The first row of the context's logits (llama_get_logits).
float * llama_context_logits(struct llama_context * ctx);
// Drops the cells of sequence 0 from position pos on (llama_kv_cache_seq_rm(ctx, 0, pos, -1)),
// then decodes n_tokens tokens in sequence 0 at positions pos, pos + 1, ... with logits for the
// last one. Returns what llama_decode returns (0 on success).
int32_t llama_context_decode_seq0(struct llama_context * ctx, const llama_token * tokens, int32_t n_tokens,
                                  llama_pos pos);

// The timing counters of a context, read and written as one record.
struct llama_timing_counters {
    int64_t t_start_us  = 0;
    int64_t t_load_us   = 0;
    int64_t t_sample_us = 0;
    int64_t t_p_eval_us = 0;
    int64_t t_eval_us   = 0;
    int32_t n_sample = 0;
    int32_t n_p_eval = 0;
    int32_t n_eval   = 0;
};
llama_timing_counters llama_context_get_timings(const struct llama_context * ctx);
void llama_context_set_timings(struct llama_context * ctx, const llama_timing_counters & counters);

// ---- sampler cores ----
// ctx is only used for timing and counting and may be null; the resources a context would give
// are passed explicitly.

// Standard MT19937 seeding; LLAMA_DEFAULT_SEED is replaced by the calendar time in seconds.
void llama_sampling_seed_rng(std::mt19937 & rng, uint32_t seed);

// Row log-softmax in place; a count of 0 leaves the row alone.
void llama_log_softmax_row(float * values, size_t count);

// The random draw; rng null is the fatal "ctx" assertion of llama_sample_token.
llama_token llama_sample_token_impl(struct llama_context * ctx, llama_token_data_array * candidates, std::mt19937 * rng);
llama_token llama_sample_token_mirostat_impl(struct llama_context * ctx, llama_token_data_array * candidates, float tau,
                                             float eta, int32_t m, float * mu, int32_t n_vocab, std::mt19937 * rng);
llama_token llama_sample_token_mirostat_v2_impl(struct llama_context * ctx, llama_token_data_array * candidates,
                                                float tau, float eta, float * mu, std::mt19937 * rng);
void llama_sample_apply_guidance_impl(struct llama_context * ctx, float * logits, float * logits_guidance, size_t n_vocab,
                                      float scale);
// Guidance on a list that holds the whole vocabulary in vocabulary order.
void llama_sample_classifier_free_guidance_impl(struct llama_context * ctx, llama_token_data_array * candidates,
                                                float * guidance_logits, size_t n_vocab, float scale);

// ---- timing cores ----
llama_timings llama_timings_from_counters(const llama_timing_counters & c, double t_end_ms);
void llama_print_timings_impl(const llama_timings & timings);
void llama_dump_timing_info_yaml_impl(FILE * stream, const llama_timing_counters & c);
void llama_reset_timing_counters(llama_timing_counters & c, int64_t t_now_us);
