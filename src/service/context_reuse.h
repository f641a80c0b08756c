// Deciding how much of the model's current context a new prompt can keep.
#pragma once

#include <cstdint>
#include <vector>

struct llama_context;

namespace lectern::service {

using TokenList = std::vector<int>;

// Longest run of consecutive tokens found in both lists, copied from a; ties keep the run that
// ends earliest in a. Uses two rolling rows, so memory stays linear in |b|.
TokenList LongestCommonSubseq(const TokenList & a, const TokenList & b);
bool ArrStartWith(const TokenList & a, const TokenList & b);
int ArrFindIndexOf(const TokenList & a, const TokenList & b);

// Reuse by prefix (and smart context): removes the reused tokens from the front of the prompt,
// raises n_past by their number and keeps the recent-token window at its length.
void ContextFastForward(const TokenList & current_context, TokenList & embd_inp, int & n_past,
                        TokenList & last_n_tokens, int nctx, TokenList & smartcontext, bool use_smartcontext,
                        bool require_full_prefix);

// Context shifting for GGUF: where a prompt's older part was cut away, erases that stretch of the
// cache and moves the rest down. Returns the erased length d and its start s, or d = 0 when the
// conditions are not met; the caller does the cache edit.
struct ShiftPlan {
    int start = 0;
    int count = 0;
};
ShiftPlan PlanContextShift(const TokenList & current_context, const TokenList & new_context_tokens,
                           int genamt, int nctx);
void PurgeMissingTokens(llama_context * ctx, TokenList & current_context_tokens,
                        const TokenList & new_context_tokens, int genamt, int nctx);

}  // namespace lectern::service
