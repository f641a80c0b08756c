/*
 * Sizes and grows the memory that a GPT evaluation computes in. A pass first checks that its
 * positions fit, then reserves its pool and, on v3, its scratch buffers. The pool's growth rests
 * on the bytes per token measured by an earlier pass, so the first pass runs on the initial size.
 * Blocks are kept between passes and never shrink.
 */
#include "otherarch/gpt/eval_frame.h"

#include <cstdio>
#include <cstdlib>

namespace {
constexpr uint64_t MiB = uint64_t(1) << 20;
}

size_t legacy_eval_pool_size(legacy_growth_rule rule, size_t current, size_t mem_per_token, size_t n_tokens) {
    if (mem_per_token == 0) return current;
    const uint64_t need = uint64_t(mem_per_token) * uint64_t(n_tokens);
    switch (rule) {
        case legacy_growth_rule::v1:
            return need > current ? size_t(double(need) * 1.1) : current;
        case legacy_growth_rule::v2:
        case legacy_growth_rule::v2_neox: {
            // With 1 MiB per token, 512 tokens and a 256 MiB pool, the margin test gives 1088 MiB,
            // so v2 grows the pool to 1344 MiB.
            const uint64_t with_margin = 2 * need + 64 * MiB;
            if (with_margin <= current) return current;
            return size_t(with_margin + (rule == legacy_growth_rule::v2 ? 256 : 296) * MiB);
        }
        case legacy_growth_rule::v3:
        case legacy_growth_rule::v3_neox: {
            if (2 * need + 64 * MiB <= current) return current;
            const double extra = double((rule == legacy_growth_rule::v3 ? 320 : 360) * MiB);
            const size_t grown = size_t(double(need) * 1.2 + extra);
            // The test above doubles the need while growth adds only a fifth, so the result can be
            // smaller than the pool: a need of 2000 MiB against 4000 gives 2720, and the pool
            // stays.
            return grown > current ? grown : current;
        }
    }
    return current;
}

legacy_scratch_sizes legacy_eval_scratch_sizes(legacy_scratch_family family, int64_t n_ctx, int64_t n_embd) {
    const bool long_ctx = n_ctx > 8192;
    if (family == legacy_scratch_family::gptj) return {size_t(long_ctx ? 1024 : 512) * MiB, size_t(512) * MiB};
    const bool wide = n_embd > 2400;
    const size_t base = size_t(wide ? 512 : 256) * MiB;
    return {long_ctx ? 2 * base : base, base};
}

bool legacy_eval_positions_fit(int n_past, size_t n_tokens, int64_t n_positions) {
    if (n_tokens == 0 || n_past < 0) return false;
    // Widened before adding so that the sum cannot overflow an int. With 1024 positions, 24 tokens
    // at 1000 fit and 25 do not.
    return int64_t(n_past) + int64_t(n_tokens) <= n_positions;
}

bool legacy_eval_pool::reserve(legacy_growth_rule rule, size_t mem_per_token, size_t n_tokens, const char * eval_name) {
    void * (*grow)(void *, size_t) = reallocate ? reallocate : realloc;
    const bool v3 = rule == legacy_growth_rule::v3 || rule == legacy_growth_rule::v3_neox;
    size_t want = buf ? legacy_eval_pool_size(rule, size, mem_per_token, n_tokens) : size;
    if (buf && want == size) return true;
    // The result goes into its own variable because a failed realloc leaves the old block valid,
    // and overwriting buf would lose it.
    void * grown = grow(buf, want);
    if (!grown) {
        fprintf(stderr, v3 ? "%s: failed to allocate %zu bytes. Try reducing batch size.\n"
                           : "%s: failed to allocate %zu bytes\n",
                eval_name, want);
        return false;
    }
    buf = grown;
    size = want;
    return true;
}

bool legacy_eval_scratch::reserve(legacy_scratch_sizes want, const char * eval_name) {
    struct buffer {
        void *& data;
        size_t & size;
        size_t want;
    };
    // The entries hold references, so the loop updates the members themselves. If the second
    // buffer fails, the first keeps its new block and size.
    buffer buffers[] = {{scr0, scr0_size, want.scr0}, {scr1, scr1_size, want.scr1}};
    for (buffer & b : buffers) {
        if (b.data && b.want <= b.size) continue;
        void * grown = realloc(b.data, b.want);
        if (!grown) {
            fprintf(stderr, "%s: failed to allocate %zu bytes. Try reducing batch size.\n", eval_name, b.want);
            return false;
        }
        b.data = grown;
        b.size = b.want;
    }
    return true;
}
