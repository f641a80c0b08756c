// What the samplers, grammar functions, timing reports and beam search read from a context.
#include <vector>

#include "llama/llama-context.h"
#include "llama/llama-sampling-internal.h"
#include "llama/llama-vocab.h"

// Gives sampling and beam search narrow access to a context's random generator, timing counters,
// vocabulary facts and logits, plus one decode helper for sequence 0.
std::mt19937 & llama_context_rng(struct llama_context * ctx) { return ctx->rng; }

void llama_context_add_sample_time(struct llama_context * ctx, int64_t t_us) { ctx->timings.t_sample_us += t_us; }

void llama_context_add_sample_count(struct llama_context * ctx, int32_t n) { ctx->timings.n_sample += n; }

int32_t llama_context_n_vocab(const struct llama_context * ctx) { return int32_t(ctx->model.hparams.n_vocab); }

llama_token llama_context_token_eos(const struct llama_context * ctx) { return ctx->model.vocab.eos_id; }

std::string llama_context_token_piece(const struct llama_context * ctx, llama_token token) {
    return llama_token_to_piece_string(ctx, token);
}

// The buffer stays owned by the context, and a later decode overwrites it.
float * llama_context_logits(struct llama_context * ctx) { return ctx->logits.data(); }

int32_t llama_context_decode_seq0(struct llama_context * ctx, const llama_token * tokens, int32_t n_tokens,
                                  llama_pos pos) {
    // Drops what sequence 0 holds from pos onward, so decoding there replaces the old continuation
    // instead of adding a second one.
    llama_kv_cache_seq_rm(ctx, 0, pos, -1);
    // The batch takes a non-const token pointer, hence a copy, which must live until llama_decode
    // returns.
    std::vector<llama_token> copy(tokens, tokens + n_tokens);
    return llama_decode(ctx, llama_batch_get_one(copy.data(), n_tokens, pos, 0));
}

llama_timing_counters llama_context_get_timings(const struct llama_context * ctx) { return ctx->timings; }

void llama_context_set_timings(struct llama_context * ctx, const llama_timing_counters & c) { ctx->timings = c; }
