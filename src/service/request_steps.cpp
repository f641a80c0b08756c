/*
 * Turns a request's settings into what the token loop needs and its timings into figures, keeping
 * no state between calls. The prompt side settles the sampler order, fits prompt and memory into
 * the context and picks the batching. The draw side copies the runtime's logits and pushes
 * forbidden tokens to a floor, so the runtime's own array stays untouched. Room must be confirmed
 * with leaves_room before assemble_prompt, whose cuts rely on it.
 */
#include "service/request_steps.h"

#include <algorithm>
#include <cstdio>
#include <ctime>


namespace lectern::service {

void fix_up_settings(gpt_params & params, int n_vocab) {
    if (params.req_repetition_range < 1) params.req_repetition_range = 1;
    if (params.req_top_k < 1) params.req_top_k = n_vocab;
    if (params.seed == 0 || params.seed == uint32_t(-1)) {
        params.seed = uint32_t(std::time(nullptr)) % 1000000u;
    }
}

std::vector<samplers> sampler_order_of(const generation_inputs & inputs) {
    std::vector<samplers> order;
    if (inputs.sampler_count <= 0) {
        order = {SAMPLER_REP_PEN, SAMPLER_TOP_K, SAMPLER_TOP_A, SAMPLER_TFS, SAMPLER_TYPICAL, SAMPLER_TOP_P,
                 SAMPLER_TEMPERATURE};
    } else {
        // The ids come from the caller as plain integers: one outside the enumeration is no
        // sampler (and no value of the type), so it is reported and left out here.
        for (int i = 0; i < std::min(inputs.sampler_count, 7); ++i) {
            const int32_t id = inputs.sampler_order[i];
            // The test needs SAMPLER_TOP_K to stay the lowest id and SAMPLER_REP_PEN the highest.
            // If every id is rejected the order stays empty; the default order is not put in its
            // place.
            if (id < SAMPLER_TOP_K || id > SAMPLER_REP_PEN) {
                printf("\nSampleLogits: Unknown Sampler : %d", int(id));
                continue;
            }
            order.push_back(samplers(id));
        }
    }
    return order;
}

bool leaves_room(int n_new, int n_ctx, bool with_memory) {
    // With a memory, four more tokens are held back: at n_ctx 2048, n_new 2043 passes and 2044
    // does not.
    return !(n_new >= n_ctx || (with_memory && n_new + 4 >= n_ctx));
}

// With n_ctx 100, n_new 20, a prompt of 90, a memory of 30 and a one-token start, the prompt is
// cut to its last 80, loses its start token (79), then gives up the 29 in excess. The result is 30
// + 50 = 80 tokens.
std::vector<int> assemble_prompt(std::vector<int> prompt, std::vector<int> memory, const std::vector<int> & start,
                                 int n_ctx, int n_new) {
    if (int(prompt.size()) + n_new > n_ctx) {
        prompt.erase(prompt.begin(), prompt.end() - (n_ctx - n_new));
        if (!start.empty() && !prompt.empty()) prompt[0] = start[0];
    }
    if (memory.empty()) return prompt;

    if (!start.empty() && !prompt.empty() && prompt[0] == start[0]) prompt.erase(prompt.begin());
    if (n_ctx < int(memory.size()) + n_new + 4) {
        // The four tokens kept free here go to the prompt: with n_ctx 100 and n_new 20 a memory of
        // 200 keeps its last 76, and a longer prompt still keeps its last 4.
        memory.erase(memory.begin(), memory.end() - (n_ctx - n_new - 4));
        if (!memory.empty() && !start.empty()) memory[0] = start[0];
    }
    const int total = n_new + int(memory.size()) + int(prompt.size());
    if (total > n_ctx) {
        const int excess = total - n_ctx;
        if (excess <= int(prompt.size())) {
            prompt.erase(prompt.begin(), prompt.begin() + excess);
        } else {
            prompt.clear();
        }
    }
    prompt.insert(prompt.begin(), memory.begin(), memory.end());
    return prompt;
}

PromptBatching choose_prompt_batching(const PromptBatchRule & rule, FileFormat format, size_t prompt_len,
                                      int prompt_batch_size, int n_threads_batch, bool has_blas, bool has_gpublas) {
    PromptBatching b;
    b.bulk = rule.allows_bulk(format) && prompt_len >= 32 && has_blas;
    if (!b.bulk) return b;
    // A cap of 0 or less means no cap; a cap of 256 turns a batch size of 512 into 256.
    b.n_batch = rule.bulk_cap > 0 ? std::min(prompt_batch_size, rule.bulk_cap) : prompt_batch_size;
    b.n_threads = has_gpublas ? n_threads_batch : 1;
    return b;
}

std::vector<float> sampling_logits(const float * logits, int n_vocab, int eos, bool allow_eos,
                                   const std::vector<int> & banned) {
    std::vector<float> work;
    sampling_logits_into(work, logits, n_vocab, eos, allow_eos, banned);
    return work;
}

void sampling_logits_into(std::vector<float> & work, const float * logits, int n_vocab, int eos, bool allow_eos,
                          const std::vector<int> & banned) {
    work.assign(logits, logits + n_vocab);
    // The minimum is taken before any token is moved, so all moved tokens share one floor: a
    // lowest logit of -3.5 gives -11.5, and a lowest of 0 or more gives 0.
    const float lowest = work.empty() ? 0.0f : *std::min_element(work.begin(), work.end());
    const float floor_value = lowest < 0 ? lowest - 8 : 0;
    if (!allow_eos && eos >= 0 && eos < n_vocab) work[size_t(eos)] = floor_value;
    // Unlike eos, these ids are used as they come and must lie in 0 to n_vocab - 1.
    for (int id : banned) work[size_t(id)] = floor_value;
}

int find_stop(const std::string & text, const std::vector<std::string> & stops) {
    for (size_t i = 0; i < stops.size(); ++i) {
        // An empty stop string matches any text.
        if (text.find(stops[i]) != std::string::npos) return int(i);
    }
    return -1;
}

RequestStats request_stats(size_t prompt_len, int n_new, int leftover, double time_processing,
                           double time_generation) {
    RequestStats s;
    s.ms_per_prompt_token =
        prompt_len == 0 ? time_processing * 1000.0 : time_processing * 1000.0 / double(prompt_len);
    s.generated = n_new - leftover;
    s.ms_per_new_token = s.generated == 0 ? time_generation * 1000.0 : time_generation * 1000.0 / s.generated;
    s.total_time = time_processing + time_generation;
    // The rate counts both phases: 40 tokens after 2 s of prompt and 4 s of generation give 40 /
    // 6, about 6.7 per second, while ms_per_new_token is 100.
    s.tokens_per_second = s.generated == 0 ? 0.0 : s.generated / s.total_time;
    return s;
}

}  // namespace lectern::service
