// The sampler steps the older llama runtimes take the same way, over their own context record and
// library clock: the candidate steps of core/sampling.h with the time each takes added to the
// context's sampler clock (when a context is given) and the draws counted as samples. The runtimes
// keep their entry points, their assertions (so that a failed one names the runtime's own file)
// and the steps they state differently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sampling.h"

// Context: a record with t_sample_us, n_sample and rng; TimeUs: the runtime's library clock.
template <typename Context, int64_t (*TimeUs)()>
struct llama_legacy_sampling {
    static void add_time(Context * ctx, int64_t t_start_us) {
        if (ctx) ctx->t_sample_us += TimeUs() - t_start_us;
    }

    static void count_sample(Context * ctx, int64_t t_start_us) {
        if (ctx) {
            ctx->t_sample_us += TimeUs() - t_start_us;
            ctx->n_sample++;
        }
    }

    template <typename List> static void softmax(Context * ctx, List * candidates) {
        const int64_t t_start = TimeUs();
        llama_sampling_core::softmax(*candidates);
        add_time(ctx, t_start);
    }

    template <typename List> static void temperature(Context * ctx, List * candidates, float temp) {
        const int64_t t_start = TimeUs();
        llama_sampling_core::temperature(*candidates, temp);
        add_time(ctx, t_start);
    }

    template <typename List, typename Token>
    static void repetition_penalty(Context * ctx, List * candidates, const Token * last_tokens, size_t n_last,
                                   float penalty) {
        if (n_last == 0 || penalty == 1.0f) return;
        const int64_t t_start = TimeUs();
        llama_sampling_core::penalties(*candidates, last_tokens, n_last, penalty, 0.0f, 0.0f);
        add_time(ctx, t_start);
    }

    template <typename List, typename Token>
    static void frequency_and_presence(Context * ctx, List * candidates, const Token * last_tokens, size_t n_last,
                                       float alpha_frequency, float alpha_presence) {
        if (n_last == 0 || (alpha_frequency == 0.0f && alpha_presence == 0.0f)) return;
        const int64_t t_start = TimeUs();
        llama_sampling_core::penalties(*candidates, last_tokens, n_last, 1.0f, alpha_frequency, alpha_presence);
        add_time(ctx, t_start);
    }

    // The draws below take a list that is not empty (the entry points assert it).
    template <typename List> static auto greedy(Context * ctx, List * candidates) {
        const int64_t t_start = TimeUs();
        const auto id = candidates->data[llama_sampling_core::greedy_index(*candidates)].id;
        count_sample(ctx, t_start);
        return id;
    }

    // ctx is not null: the draw uses its generator.
    template <typename List> static auto draw(Context * ctx, List * candidates) {
        const int64_t t_start = TimeUs();
        softmax(nullptr, candidates);
        const size_t idx = llama_sampling_core::draw_index(*candidates, ctx->rng);
        count_sample(ctx, t_start);
        return candidates->data[idx].id;
    }

    // Mirostat 2: at least the top record stays, so the draw and the update see a probability of
    // the list. The update adds no sample of its own.
    template <typename List> static auto mirostat_v2(Context * ctx, List * candidates, float tau, float eta, float * mu) {
        int64_t t_start = TimeUs();
        softmax(ctx, candidates);
        llama_sampling_core::mirostat_v2_cut(*candidates, *mu);
        softmax(ctx, candidates);
        add_time(ctx, t_start);
        const auto x = draw(ctx, candidates);
        t_start = TimeUs();
        llama_sampling_core::mirostat_update_mu(*candidates, x, tau, eta, mu);
        add_time(ctx, t_start);
        return x;
    }
};
