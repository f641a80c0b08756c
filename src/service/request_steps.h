// The steps of a generation request that work on their arguments alone, so that each can be
// checked by itself. The request (generate.cpp) strings them together over the service's state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/common.h"
#include "expose.h"
#include "service/family_table.h"
#include "service/sampler_chain.h"

namespace lectern::service {

// A repetition range below 1 becomes 1, a top-k below 1 keeps the whole vocabulary, and a seed
// of 0 or -1 is taken from the clock (the seconds, below 1000000).
void fix_up_settings(gpt_params & params, int n_vocab);

// The request's own sampler order when it names one (at most the seven entries it has), else
// repetition penalty, top-k, top-a, tail-free, typical, top-p, temperature.
std::vector<samplers> sampler_order_of(const generation_inputs & inputs);

// Whether n_new tokens leave room in the context for a prompt and, with a memory, for it too.
bool leaves_room(int n_new, int n_ctx, bool with_memory);

// The prompt fitted to n_ctx - n_new tokens with the memory in front. start is what the family
// starts a sequence with (the tokenization of the empty text): a list cut at the front gets its
// first token back, and the prompt drops its own when the memory comes first. The prompt gives
// way before the memory, which is cut only when it alone leaves no room for the new tokens.
// Needs leaves_room(n_new, n_ctx, !memory.empty()).
std::vector<int> assemble_prompt(std::vector<int> prompt, std::vector<int> memory, const std::vector<int> & start,
                                 int n_ctx, int n_new);

// How the prompt goes to the runtime: in bulk (the BLAS path) when the family's rule allows it for
// the format, the prompt is long enough and a BLAS backend is present, otherwise in token batches.
struct PromptBatching {
    bool bulk = false;
    int n_batch = 0;    // the bulk batch
    int n_threads = 0;  // both thread counts while the prompt is processed in bulk
};
PromptBatching choose_prompt_batching(const PromptBatchRule & rule, FileFormat format, size_t prompt_len,
                                      int prompt_batch_size, int n_threads_batch, bool has_blas, bool has_gpublas);

// The logits a draw starts from: the runtime's, with the end-of-sequence token (unless allowed)
// and every banned token moved to a floor below all others.
std::vector<float> sampling_logits(const float * logits, int n_vocab, int eos, bool allow_eos,
                                   const std::vector<int> & banned);
// The same into work, whose storage is kept from one draw to the next.
void sampling_logits_into(std::vector<float> & work, const float * logits, int n_vocab, int eos, bool allow_eos,
                          const std::vector<int> & banned);

// The first stop string, in list order, found anywhere in text; -1 when none is.
int find_stop(const std::string & text, const std::vector<std::string> & stops);

// The figures of the statistics line, from the prompt length (after trimming and reuse), the
// tokens asked for and left over, and the two phases' times in seconds.
struct RequestStats {
    double ms_per_prompt_token = 0.0;
    double ms_per_new_token = 0.0;
    double total_time = 0.0;
    double tokens_per_second = 0.0;
    int generated = 0;
};
RequestStats request_stats(size_t prompt_len, int n_new, int leftover, double time_processing,
                           double time_generation);

}  // namespace lectern::service
