// Grammar-constrained sampling: parse stacks over rule element arrays, code points carried across
// token boundaries, candidate filtering.
#pragma once

#include "llama.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Carry of an unfinished UTF-8 sequence between two texts.
struct llama_partial_utf8 {
    uint32_t value;  // payload bits decoded so far
    int remaining;   // continuation bytes still missing; 0 none, -1 an invalid sequence was seen
};

using llama_grammar_rule   = std::vector<llama_grammar_element>;
using llama_grammar_rules  = std::vector<llama_grammar_rule>;
// One way the text so far can continue: the top (last entry) is the next character element to
// match, the entries below are where to go on after the rule being matched ends.
using llama_grammar_stack  = std::vector<const llama_grammar_element *>;
using llama_grammar_stacks = std::vector<llama_grammar_stack>;

// The most parse stacks a grammar may need at once, and the most steps the expansion of one
// stack may take. A grammar whose rules can need more is refused when it is built, and a text
// that would need more is not accepted: past these, ambiguous rules would make the time and
// memory of each step grow exponentially with the size of the grammar.
constexpr size_t LLAMA_GRAMMAR_MAX_STACKS = 65536;
constexpr size_t LLAMA_GRAMMAR_MAX_STEPS = size_t(1) << 22;

// What one check of a candidate list may spend over all its expansions: the stacks it makes,
// their entries (together its memory) and the expansion steps (its time). Every stack may lead
// to LLAMA_GRAMMAR_MAX_STACKS others, and each of those again at the next character, so without
// a bound of its own a long piece multiplies them far beyond what any single step holds.
struct llama_grammar_budget {
    size_t stacks = size_t(1) << 18;
    size_t entries = size_t(1) << 22;
    size_t steps = size_t(1) << 23;
    bool exhausted = false;  // some expansion was cut short
};

struct llama_grammar {
    llama_grammar_rules rules;    // own copy of every rule, each ending with LLAMA_GRETYPE_END
    llama_grammar_stacks stacks;  // never empty after creation or a successful accept
    llama_partial_utf8 partial;   // carry of the last accepted token text
};

// One candidate as the filter sees it.
struct llama_grammar_candidate {
    size_t index;            // position in the caller's list
    const uint32_t * chars;  // code points not yet matched, ended by a 0 entry
    llama_partial_utf8 partial;
};

// Decodes NUL-terminated bytes (n_src is only a capacity hint), continuing the carry. The code
// points are followed by one 0 entry; an invalid sequence gives [0] with carry {0, -1}.
std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const char * src, size_t n_src,
                                                                 llama_partial_utf8 partial_start);
std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string & src,
                                                                 llama_partial_utf8 partial_start);
// The same, appending to out (which may hold earlier texts' code points).
llama_partial_utf8 decode_utf8_append(const char * src, llama_partial_utf8 partial_start, std::vector<uint32_t> & out);

// Brings a stack to the form whose top is a character element, appending every result that out
// does not hold yet (in the order of a depth-first expansion). False when that would take more
// than LLAMA_GRAMMAR_MAX_STACKS stacks in out or LLAMA_GRAMMAR_MAX_STEPS steps.
bool llama_grammar_expand_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack,
                                llama_grammar_stacks & out);
// Whether the character group at pos matches chr, and the position after the group.
std::pair<bool, const llama_grammar_element *> llama_grammar_char_matches(const llama_grammar_element * pos,
                                                                         uint32_t chr);
// Whether an unfinished sequence can still complete to a code point the group at pos accepts.
bool llama_grammar_partial_matches(const llama_grammar_element * pos, const llama_partial_utf8 & partial);

// The same expansion appending every result, also those out already holds (the filter merges
// the stacks it meets itself). False past the same limits, or when it would spend more than is
// left of the budget (what it made is then charged to it; the budget is marked exhausted).
bool llama_grammar_expand_each(const llama_grammar_rules & rules, const llama_grammar_stack & stack,
                               llama_grammar_stacks & out, llama_grammar_budget * budget = nullptr);
// The stacks a grammar starts with: one way per alternative of the start rule, each stack once.
// False when they would take more than the limits allow.
bool llama_grammar_start_stacks(const llama_grammar_rules & rules, size_t start_rule_index, llama_grammar_stacks & out);
// The stacks after one code point, each once, appended to out; false when more than
// LLAMA_GRAMMAR_MAX_STACKS would be needed.
bool llama_grammar_accept_codepoint_into(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                         uint32_t chr, llama_grammar_stacks & out);

// The stacks after one code point, each once (empty when no stack accepts it, or when more than
// LLAMA_GRAMMAR_MAX_STACKS would be needed).
llama_grammar_stacks llama_grammar_accept_codepoint(const llama_grammar_rules & rules,
                                                    const llama_grammar_stacks & stacks, uint32_t chr);
// The candidates that no stack can accept, and those whose check would spend more than the
// budget (which is then marked exhausted).
std::vector<llama_grammar_candidate> llama_grammar_filter_candidates(const llama_grammar_rules & rules,
                                                                    const llama_grammar_stacks & stacks,
                                                                    const std::vector<llama_grammar_candidate> & candidates,
                                                                    llama_grammar_budget * budget = nullptr);

// Checks rule arrays before a grammar is built from them: the start index, every reference (to
// an existing rule), the placement of class members and ranges, and left recursion (also through
// other rules and through rules that can match the empty text). On failure error says why.
bool llama_grammar_validate(const llama_grammar_element ** rules, size_t n_rules, size_t start_rule_index,
                            std::string & error);

// The bytes of a token, as the vocabulary gives them.
using llama_grammar_piece_fn = std::function<std::string(llama_token)>;

// Checks the rule arrays (llama_grammar_validate) and builds a grammar over its own copy of
// them; null with error set when they are refused.
llama_grammar * llama_grammar_build(const llama_grammar_element ** rules, size_t n_rules, size_t start_rule_index,
                                   std::string & error);

// The filter over any candidate list of n entries: id_at gives the id at a list position, and
// reject is called for every position the grammar cannot accept (the end-of-sequence id while no
// parse is complete, empty texts, and texts no stack can continue), in no particular order. A
// candidate is let through only when accepting it cannot fail; one whose check would go past
// the bounds of a step (a piece after which more than LLAMA_GRAMMAR_MAX_STACKS ways would be
// open, or a check past its llama_grammar_budget) is rejected too, and the result is then false.
bool llama_grammar_reject_candidates(const llama_grammar * grammar, size_t n_candidates, llama_token eos,
                                     const std::function<llama_token(size_t)> & id_at,
                                     const llama_grammar_piece_fn & piece, const std::function<void(size_t)> & reject);

// Context-free cores of llama_sample_grammar and llama_grammar_accept_token. The sampler logs a
// warning when a bound cut the check short.
void llama_grammar_sample_impl(const llama_grammar * grammar, llama_token_data_array * candidates, llama_token eos,
                               const llama_grammar_piece_fn & piece);
// False (with the grammar unchanged and error set) when the grammar cannot accept the token.
bool llama_grammar_accept_impl(llama_grammar * grammar, llama_token token, llama_token eos, const std::string & piece,
                               std::string & error);
