/*
 * Decides how much of an already evaluated token sequence can serve a new prompt, so that fewer
 * tokens need evaluating. ContextFastForward skips the common prefix and can keep a shortened
 * prompt in smartcontext, which the caller must preserve between calls. PurgeMissingTokens instead
 * cuts a stretch out of the middle of the cache, following PlanContextShift, and leaves the cache
 * and its token list in step. Both rest on the longest run of tokens that the old and new text
 * share.
 */
#include "service/context_reuse.h"

#include <algorithm>
#include <cstdio>

#include "llama.h"

namespace lectern::service {

// Finds the longest contiguous run, not a subsequence with gaps. A cell holds the length of the
// common run ending at that pair of tokens, so two rows are enough; time grows with the product of
// both lengths. For 1 2 3 4 and 9 2 3 7 the best length is 2 with best_end 3, giving 2 3.
TokenList LongestCommonSubseq(const TokenList & a, const TokenList & b) {
    if (a.empty() || b.empty()) return {};
    std::vector<int32_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    int best = 0;
    size_t best_end = 0;  // one past the last token of the best run in a
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = 0;
        for (size_t j = 1; j <= b.size(); ++j) {
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : 0;
            // Strictly greater, so among runs of equal length the one that ends first in a wins.
            if (cur[j] > best) {
                best = cur[j];
                best_end = i;
            }
        }
        std::swap(prev, cur);
    }
    return TokenList(a.begin() + long(best_end) - best, a.begin() + long(best_end));
}

bool ArrStartWith(const TokenList & a, const TokenList & b) {
    if (b.size() > a.size()) return false;
    return std::equal(b.begin(), b.end(), a.begin());
}

// Gives the first match or -1. An empty b is found at 0 unless a is empty too.
int ArrFindIndexOf(const TokenList & a, const TokenList & b) {
    if (b.size() > a.size() || a.empty()) return -1;
    for (size_t start = 0; start + b.size() <= a.size(); ++start) {
        if (std::equal(b.begin(), b.end(), a.begin() + long(start))) return int(start);
    }
    return -1;
}

namespace {

// Rounds down: 0.6 of 2048 is 1228.
int frac(double f, int nctx) { return int(f * double(nctx)); }

void push_window(TokenList & window, int token) {
    window.push_back(token);
}

}  // namespace

// n_past should come in as 0: matching starts at index 0, and its final value is also the number
// of tokens cut from the front of embd_inp.
void ContextFastForward(const TokenList & current_context, TokenList & embd_inp, int & n_past,
                        TokenList & last_n_tokens, int nctx, TokenList & smartcontext, bool use_smartcontext,
                        bool require_full_prefix) {
    const size_t window_len = last_n_tokens.size();
    size_t appended = 0;
    if (!current_context.empty()) {
        for (size_t i = 0; i < current_context.size(); ++i) {
            if (i >= embd_inp.size() || current_context[i] != embd_inp[i]) {
                // In this mode the old context must be a prefix of the prompt as a whole. On a
                // mismatch the tokens pushed so far are taken off the window again and the prompt
                // stays uncut, so evaluation starts from position 0.
                if (require_full_prefix) {
                    last_n_tokens.resize(last_n_tokens.size() - appended);
                    n_past = 0;
                    smartcontext.clear();
                    return;
                }
                break;
            }
            ++n_past;
            push_window(last_n_tokens, current_context[i]);
            ++appended;
            // Holds back the last token of a prompt of two or more, so there is something left to
            // evaluate: with 5 tokens the loop stops at i = 3 and n_past is 4.
            if (!require_full_prefix && i + 2 >= embd_inp.size()) break;
        }
    }

    // Trim: the window keeps its length, the prompt loses what was reused.
    const size_t drop = std::min(appended, last_n_tokens.size());
    last_n_tokens.erase(last_n_tokens.begin(), last_n_tokens.begin() + long(drop));
    (void)window_len;
    const size_t used = std::min<size_t>(size_t(n_past), embd_inp.size());
    embd_inp.erase(embd_inp.begin(), embd_inp.begin() + long(used));

    if (!use_smartcontext) {
        smartcontext.clear();
        return;
    }

    const int R = int(embd_inp.size());
    bool tried = false;
    if (R >= frac(0.6, nctx) && !smartcontext.empty()) {
        tried = true;
        TokenList shared = LongestCommonSubseq(smartcontext, embd_inp);
        const int p = ArrFindIndexOf(embd_inp, shared);
        // The shared run must open the buffer and be long enough: more than 102 + 32 = 134 tokens
        // for nctx 2048. Dropping the p tokens before it makes the prompt start where the buffer
        // does.
        if (int(shared.size()) > frac(0.05, nctx) + 32 && ArrStartWith(smartcontext, shared) && p >= 0) {
            embd_inp.erase(embd_inp.begin(), embd_inp.begin() + p);
            printf("\n[Reusing Smart Context: %d allowance remaining]", p);
            // Kept apart because n_past grows inside the loop. The shortened prompt is now matched
            // against the old context from this position on, again holding back its last token.
            const int c0 = n_past;
            int matched = 0;
            for (size_t j = 0; size_t(c0) + j < current_context.size() && j < embd_inp.size(); ++j) {
                if (current_context[size_t(c0) + j] != embd_inp[j]) break;
                ++n_past;
                push_window(last_n_tokens, current_context[size_t(c0) + j]);
                ++matched;
                if (j + 2 >= embd_inp.size()) break;
                if (size_t(c0) + j + 1 >= current_context.size()) break;
            }
            last_n_tokens.erase(last_n_tokens.begin(), last_n_tokens.begin() + matched);
            embd_inp.erase(embd_inp.begin(), embd_inp.begin() + matched);
            return;
        }
        // A buffer that no longer fits is dropped, and control goes on so that a new one can be
        // made below.
        smartcontext.clear();
    }
    if (!tried) smartcontext.clear();
    // For nctx 2048 this asks for at least 1638 old tokens, at least 1228 still to evaluate, and
    // more than 1024 old ones not reused.
    if (int(current_context.size()) >= frac(0.8, nctx) && R >= frac(0.6, nctx) &&
        int(current_context.size()) - n_past > frac(0.5, nctx)) {
        // The older half is given up to make room for growth: of 1500 remaining tokens, 750 are
        // dropped and 750 become both buffer and prompt.
        const int a = int(float(R) * 0.5f);
        smartcontext.assign(embd_inp.begin() + a, embd_inp.end());
        embd_inp = smartcontext;
        printf("\n[New Smart Context Triggered! Buffered Token Allowance: %d]", a);
    }
}

// Looks for a block to remove so that the old context continues the new prompt. An empty plan
// means no shift.
ShiftPlan PlanContextShift(const TokenList & current_context, const TokenList & new_context_tokens, int genamt,
                           int nctx) {
    const int ctx_len = int(current_context.size());
    const int prompt_len = int(new_context_tokens.size());
    int s = 0;
    for (int i = 0; i < ctx_len && i < prompt_len; ++i) {
        if (current_context[size_t(i)] != new_context_tokens[size_t(i)]) break;
        ++s;
        // Everything but the last prompt token is already in place, so a shift would gain nothing.
        if (s + 1 >= prompt_len) return {};
    }
    if (prompt_len <= 5 || ctx_len <= 5) return {};
    if (prompt_len - s < nctx / 20 + 200) return {};
    // The run must be longer than m to justify a shift. With nctx 2048, genamt 200 and 1900 tokens
    // after the prefix, the second term is min(1126, 1616) = 1126, above the floor of 102 - 34 +
    // 150 = 218.
    const int m = std::max(nctx / 20 - nctx / 60 + 150,
                           std::min(frac(0.55, nctx), prompt_len - s - genamt - nctx / 60 - 50));
    const TokenList ctx_tail(current_context.begin() + s, current_context.end());
    const TokenList prompt_tail(new_context_tokens.begin() + s, new_context_tokens.end());
    const TokenList shared = LongestCommonSubseq(ctx_tail, prompt_tail);
    // The run has to start right after the common prefix in the prompt, or closing the gap would
    // not line the two up.
    if (int(shared.size()) <= m || !ArrStartWith(prompt_tail, shared)) return {};
    const int f = ArrFindIndexOf(current_context, shared);
    // The search covers the whole old context, so the first match may lie inside the prefix; then
    // there is no gap to cut.
    if (f <= s) return {};
    return {s, f - s};
}

void PurgeMissingTokens(llama_context * ctx, TokenList & current_context_tokens, const TokenList & new_context_tokens,
                        int genamt, int nctx) {
    const ShiftPlan plan = PlanContextShift(current_context_tokens, new_context_tokens, genamt, nctx);
    if (plan.count <= 0) return;
    const int s = plan.start, d = plan.count, f = s + d;
    // Removal comes first, because the later cells move onto the positions it frees. With s = 100
    // and d = 300, positions 100 to 399 go and position 400 becomes 100; the -1 means up to the
    // end.
    llama_kv_cache_seq_rm(ctx, 0, s, f);
    llama_kv_cache_seq_shift(ctx, 0, f, -1, -d);
    // The token list mirrors the shifted cache exactly: entries s .. f-1 go, later ones move down.
    current_context_tokens.erase(current_context_tokens.begin() + s, current_context_tokens.begin() + f);
    printf("\n[Context Shifting: Erased %d tokens at position %d]", d, s + 1);
}

}  // namespace lectern::service
