// Sizing rules of the older GPT evaluations: how the per-pass pool grows from the measured cost
// per token, and the v3 scratch buffers for per-layer intermediates.
#pragma once

#include <cstddef>
#include <cstdint>

// The pool every evaluation starts with.
constexpr size_t legacy_eval_initial_pool = size_t(256) << 20;

enum class legacy_growth_rule {
    v1,       // GPT-J and GPT-2 on the first library: 10 % over the need
    v2,       // GPT-J and GPT-2 on v2: twice the need, 64 MiB, then 256 MiB more
    v2_neox,  // GPT-NeoX on v2: as v2 with 296 MiB more
    v3,       // GPT-J, GPT-2 and MPT on v3: 20 % over the need plus 320 MiB
    v3_neox,  // GPT-NeoX on v3: 20 % over the need plus 360 MiB
};

// The pool size a pass of n_tokens needs under rule, given the current size and the measured
// bytes per token (0 before the first pass: no growth). Returns current when no growth is due.
size_t legacy_eval_pool_size(legacy_growth_rule rule, size_t current, size_t mem_per_token, size_t n_tokens);

enum class legacy_scratch_family { gptj, gpt2, neox };

struct legacy_scratch_sizes {
    size_t scr0;
    size_t scr1;
};

// The scratch buffers a v3 pass of a model with this context and width uses.
legacy_scratch_sizes legacy_eval_scratch_sizes(legacy_scratch_family family, int64_t n_ctx, int64_t n_embd);

// True when a pass of n_tokens at n_past fits: at least one token, and every position below the
// positions the key/value memory holds.
bool legacy_eval_positions_fit(int n_past, size_t n_tokens, int64_t n_positions);

// One evaluation's pool: allocated on first use, grown by the evaluation's rule. A failed growth
// keeps the old block and size (the pass then reports failure without computing).
struct legacy_eval_pool {
    size_t size = legacy_eval_initial_pool;
    void * buf = nullptr;
    // Replaceable so the failure path can be exercised.
    void * (*reallocate)(void *, size_t) = nullptr;

    // Makes the pool ready for a pass of n_tokens; false after printing
    // "%s: failed to allocate %zu bytes\n" (v3: with ". Try reducing batch size." before the line end).
    bool reserve(legacy_growth_rule rule, size_t mem_per_token, size_t n_tokens, const char * eval_name);
};

// The two scratch buffers of a v3 evaluation, sized by legacy_eval_scratch_sizes. They grow when a
// later model needs more (a larger context or width than the model that first reached the pass).
struct legacy_eval_scratch {
    void * scr0 = nullptr;
    void * scr1 = nullptr;
    size_t scr0_size = 0;
    size_t scr1_size = 0;

    // False after "%s: failed to allocate %zu bytes. Try reducing batch size.\n"; the buffers
    // held so far stay.
    bool reserve(legacy_scratch_sizes want, const char * eval_name);
};
