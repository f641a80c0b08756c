// Grammar-constrained sampling.
//
// A grammar tracks every way the text generated so far can continue as a list of parse stacks
// (llama-grammar-stacks.cpp; the rules are checked in llama-grammar-validate.cpp). Filtering the
// vocabulary descends character by character over groups of candidates, so most candidates are
// settled by their first code point.
#include "llama/llama-grammar.h"

#include "llama/llama-grammar-detail.h"
#include "llama/llama-log.h"
#include "llama/llama-sampling-internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

using namespace llama_grammar_detail;

// ---- UTF-8 ----

llama_partial_utf8 decode_utf8_append(const char * src, llama_partial_utf8 partial_start, std::vector<uint32_t> & out) {
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    const size_t base = out.size();
    // At most one code point per byte, plus the terminating 0.
    out.resize(base + strlen(src) + 1);
    uint32_t * const begin = out.data() + base;
    uint32_t * dst = begin;
    const uint8_t * pos = reinterpret_cast<const uint8_t *>(src);
    uint32_t value = partial_start.value;
    int n_remain = partial_start.remaining;

    auto invalid = [&]() -> llama_partial_utf8 {
        out.resize(base + 1);
        out[base] = 0;
        return {0, -1};
    };

    // Continue a sequence the previous text left open.
    while (*pos != 0 && n_remain > 0) {
        const uint8_t next = *pos;
        if ((next >> 6) != 2) {
            return invalid();
        }
        value = (value << 6) + (next & 0x3F);
        ++pos;
        --n_remain;
    }
    if (partial_start.remaining > 0 && n_remain == 0) {
        *dst++ = value;
    }

    while (*pos != 0) {
        const uint8_t first = *pos;
        if (first < 0x80) {
            value = first;
            n_remain = 0;
            *dst++ = value;
            ++pos;
            continue;
        }
        n_remain = lookup[first >> 4] - 1;
        if (n_remain < 0) {
            return invalid();
        }
        const uint8_t mask = static_cast<uint8_t>((1 << (7 - n_remain)) - 1);
        value = first & mask;
        ++pos;
        while (*pos != 0 && n_remain > 0) {
            value = (value << 6) + (*pos & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) {
            *dst++ = value;
        }
    }
    *dst++ = 0;
    out.resize(base + static_cast<size_t>(dst - begin));
    return {value, n_remain};
}

std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const char * src, size_t n_src,
                                                                 llama_partial_utf8 partial_start) {
    std::vector<uint32_t> code_points;
    code_points.reserve(n_src + 1);
    const llama_partial_utf8 partial = decode_utf8_append(src, partial_start, code_points);
    return {std::move(code_points), partial};
}

std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string & src,
                                                                 llama_partial_utf8 partial_start) {
    return decode_utf8(src.c_str(), src.size(), partial_start);
}

// ---- character tests ----

std::pair<bool, const llama_grammar_element *> llama_grammar_char_matches(const llama_grammar_element * pos,
                                                                         uint32_t chr) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;
    if (!(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT)) {
        llama_fatal(7925, "is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT");
    }
    bool found = false;
    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);
    return {found == is_positive_char, pos};
}

bool llama_grammar_partial_matches(const llama_grammar_element * pos, const llama_partial_utf8 & partial) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;
    if (!(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT)) {
        llama_fatal(7950, "is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT");
    }
    const uint32_t partial_value = partial.value;
    const int n_remain = partial.remaining;
    // An invalid sequence, or a two-byte lead that could only give a 7-bit code point.
    if (n_remain < 0 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }
    uint32_t low = partial_value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);
    return !is_positive_char;
}

namespace {

// The filter works on positions into one candidate array: at recursion depth d every candidate
// still under test has matched its first d code points, so chars[d] is the one to test next and
// nothing but a 4-byte position is copied between levels.
//
// At each depth the candidates are grouped by the stacks their next code point matches; a group
// goes on once, against the merged stacks those lead to. A candidate thus meets each stack at
// most once per depth, however many ways of the grammar lead there, and a whole vocabulary that
// keeps matching the same stacks (the inside of a string, say) goes on as one group.
//
// Every expansion is charged to one budget for the whole check; a stack whose expansion would
// go past it, or past the limits of one expansion, takes no text further, and a group that
// would go on with more than LLAMA_GRAMMAR_MAX_STACKS stacks is rejected (accepting it would
// fail). Either way the budget is marked exhausted: the check was cut short.
struct filter_input {
    const llama_grammar_rules & rules;
    const llama_grammar_candidate * cands;
    llama_grammar_budget * budget;
};

// The distinct stacks of a list, in a fixed order.
std::vector<const llama_grammar_stack *> distinct_stacks(const llama_grammar_stacks & stacks) {
    std::vector<const llama_grammar_stack *> distinct;
    distinct.reserve(stacks.size());
    for (const auto & stack : stacks) {
        distinct.push_back(&stack);
    }
    if (distinct.size() > 1) {
        std::stable_sort(distinct.begin(), distinct.end(),
                         [](const llama_grammar_stack * a, const llama_grammar_stack * b) { return *a < *b; });
        distinct.erase(std::unique(distinct.begin(), distinct.end(),
                                   [](const llama_grammar_stack * a, const llama_grammar_stack * b) { return *a == *b; }),
                       distinct.end());
    }
    return distinct;
}

// Replaces list by the positions that no stack accepts. stacks: distinct, not empty.
void filter_level(const filter_input & in, const std::vector<const llama_grammar_stack *> & stacks,
                  std::vector<uint32_t> & list, size_t depth) {
    const size_t n = stacks.size();
    std::vector<uint32_t> rejects;

    // The stacks each code point matches; candidates whose code points match the same stacks
    // form one group. Most texts are ASCII: the group of each ASCII code point is worked out once.
    struct group {
        std::vector<uint32_t> stacks;  // indices of the matching stacks
        std::vector<uint32_t> cands;
    };
    std::vector<group> groups;
    int32_t ascii_group[128];
    std::fill(std::begin(ascii_group), std::end(ascii_group), -2);  // -2 not known, -1 matches nothing
    std::vector<uint32_t> matching;
    auto group_of = [&](uint32_t chr) -> int32_t {
        matching.clear();
        for (size_t s = 0; s < n; ++s) {
            if (!stacks[s]->empty() && llama_grammar_char_matches(stacks[s]->back(), chr).first) {
                matching.push_back(static_cast<uint32_t>(s));
            }
        }
        if (matching.empty()) {
            return -1;
        }
        for (size_t g = 0; g < groups.size(); ++g) {
            if (groups[g].stacks == matching) {
                return static_cast<int32_t>(g);
            }
        }
        groups.push_back({matching, {}});
        return static_cast<int32_t>(groups.size() - 1);
    };
    uint32_t last_chr = 0;  // the last code point above ASCII and its group
    int32_t last_group = -2;
    for (const uint32_t i : list) {
        const llama_grammar_candidate & tok = in.cands[i];
        const uint32_t chr = tok.chars[depth];
        if (chr == 0) {
            // The text ends here: it passes when it ended on a whole code point (a way that is
            // complete, or one that goes on), or when an open sequence can still become one.
            bool pass = tok.partial.remaining == 0;
            for (size_t s = 0; s < n && !pass; ++s) {
                pass = !stacks[s]->empty() && llama_grammar_partial_matches(stacks[s]->back(), tok.partial);
            }
            if (!pass) {
                rejects.push_back(i);
            }
            continue;
        }
        int32_t g;
        if (chr < 128) {
            if (ascii_group[chr] == -2) {
                ascii_group[chr] = group_of(chr);
            }
            g = ascii_group[chr];
        } else {
            if (last_group == -2 || chr != last_chr) {
                last_chr = chr;
                last_group = group_of(chr);
            }
            g = last_group;
        }
        if (g < 0) {
            rejects.push_back(i);
        } else {
            groups[size_t(g)].cands.push_back(i);
        }
    }

    // Where each stack goes after its character, worked out when first needed; a stack whose
    // expansion would need more than a grammar may have, or more than is left of the budget,
    // rejects every candidate that reaches it.
    std::vector<llama_grammar_stacks> after(n);
    std::vector<int8_t> after_state(n, 0);  // 0 not yet, 1 done, -1 over the limit
    auto after_of = [&](uint32_t s) -> const llama_grammar_stacks * {
        if (after_state[s] == 0) {
            const llama_grammar_stack & stack = *stacks[s];
            const llama_grammar_element * pos_after = char_group_end(stack.back());
            llama_grammar_stack stack_after = without_top(stack);
            if (!is_end_of_sequence(pos_after)) {
                stack_after.push_back(pos_after);
            }
            after_state[s] = llama_grammar_expand_each(in.rules, stack_after, after[s], in.budget) ? 1 : -1;
            if (after_state[s] < 0) {
                in.budget->exhausted = true;
                llama_grammar_stacks().swap(after[s]);
            }
        }
        return after_state[s] > 0 ? &after[s] : nullptr;
    };
    for (group & grp : groups) {
        std::vector<const llama_grammar_stack *> next;
        bool cut = false;  // a stack of the group has no known continuation: accepting would fail
        for (const uint32_t s : grp.stacks) {
            const llama_grammar_stacks * a = after_of(s);
            if (!a) {
                cut = true;
                break;
            }
            for (const auto & stack : *a) {
                next.push_back(&stack);
            }
        }
        if (cut || next.empty()) {
            rejects.insert(rejects.end(), grp.cands.begin(), grp.cands.end());
            continue;
        }
        if (grp.stacks.size() > 1 || next.size() > 1) {
            std::sort(next.begin(), next.end(),
                      [](const llama_grammar_stack * a, const llama_grammar_stack * b) { return *a < *b; });
            next.erase(std::unique(next.begin(), next.end(),
                                   [](const llama_grammar_stack * a, const llama_grammar_stack * b) { return *a == *b; }),
                       next.end());
        }
        if (next.size() > LLAMA_GRAMMAR_MAX_STACKS) {
            in.budget->exhausted = true;
            rejects.insert(rejects.end(), grp.cands.begin(), grp.cands.end());
            continue;
        }
        filter_level(in, next, grp.cands, depth + 1);
        rejects.insert(rejects.end(), grp.cands.begin(), grp.cands.end());
    }
    list.swap(rejects);
}

void filter_stacks(const filter_input & in, const llama_grammar_stacks & stacks, std::vector<uint32_t> & list) {
    if (!(!stacks.empty())) {
        llama_fatal(8140, "!stacks.empty()");
    }
    filter_level(in, distinct_stacks(stacks), list, 0);
}

}  // namespace

std::vector<llama_grammar_candidate> llama_grammar_filter_candidates(const llama_grammar_rules & rules,
                                                                    const llama_grammar_stacks & stacks,
                                                                    const std::vector<llama_grammar_candidate> & candidates,
                                                                    llama_grammar_budget * budget) {
    if (!(!stacks.empty())) {
        llama_fatal(8140, "!stacks.empty()");
    }
    if (candidates.empty()) {
        return {};
    }
    std::vector<uint32_t> list(candidates.size());
    for (size_t i = 0; i < list.size(); ++i) {
        list[i] = static_cast<uint32_t>(i);
    }
    llama_grammar_budget own;
    filter_stacks({rules, candidates.data(), budget ? budget : &own}, stacks, list);
    std::vector<llama_grammar_candidate> rejects;
    rejects.reserve(list.size());
    for (const uint32_t i : list) {
        rejects.push_back(candidates[i]);
    }
    return rejects;
}

// ---- grammar objects ----

llama_grammar * llama_grammar_build(const llama_grammar_element ** rules, size_t n_rules, size_t start_rule_index,
                                   std::string & error) {
    if (!llama_grammar_validate(rules, n_rules, start_rule_index, error)) {
        return nullptr;
    }
    auto * grammar = new llama_grammar{llama_grammar_rules(n_rules), {}, {0, 0}};
    for (size_t i = 0; i < n_rules; ++i) {
        if (rules[i]) {
            // Rules the start never reaches were not checked: their kinds are read as numbers.
            for (const llama_grammar_element * pos = rules[i]; kind_of(pos) != LLAMA_GRETYPE_END; ++pos) {
                grammar->rules[i].push_back(*pos);
            }
        }
        grammar->rules[i].push_back({LLAMA_GRETYPE_END, 0});
    }
    // One way per alternative of the start rule, pointing into the grammar's own rules.
    if (!llama_grammar_start_stacks(grammar->rules, start_rule_index, grammar->stacks)) {
        error = format("the start rule needs more than %zu parse stacks or %zu steps", LLAMA_GRAMMAR_MAX_STACKS,
                       LLAMA_GRAMMAR_MAX_STEPS);
        delete grammar;
        return nullptr;
    }
    return grammar;
}

extern "C" LLAMA_API struct llama_grammar * llama_grammar_init(const llama_grammar_element ** rules, size_t n_rules,
                                                               size_t start_rule_index) {
    std::string error;
    llama_grammar * grammar = llama_grammar_build(rules, n_rules, start_rule_index, error);
    if (!grammar) {
        llama_log_error("%s: invalid grammar: %s\n", __func__, error.c_str());
    }
    return grammar;
}

extern "C" LLAMA_API void llama_grammar_free(struct llama_grammar * grammar) { delete grammar; }

extern "C" LLAMA_API struct llama_grammar * llama_grammar_copy(const struct llama_grammar * grammar) {
    auto * result = new llama_grammar{grammar->rules, grammar->stacks, grammar->partial};
    // Redirect every stack entry from the source's rules to the same element of the copy's.
    struct range {
        const llama_grammar_element * begin;
        const llama_grammar_element * end;
        size_t rule;
    };
    std::vector<range> ranges;
    ranges.reserve(grammar->rules.size());
    for (size_t r = 0; r < grammar->rules.size(); ++r) {
        const auto & rule = grammar->rules[r];
        ranges.push_back({rule.data(), rule.data() + rule.size(), r});
    }
    std::sort(ranges.begin(), ranges.end(), [](const range & a, const range & b) {
        return std::less<const llama_grammar_element *>()(a.begin, b.begin);
    });
    for (auto & stack : result->stacks) {
        for (auto & entry : stack) {
            auto it = std::upper_bound(ranges.begin(), ranges.end(), entry, [](const llama_grammar_element * p, const range & rg) {
                return std::less<const llama_grammar_element *>()(p, rg.begin);
            });
            if (it == ranges.begin()) {
                continue;
            }
            --it;
            if (!std::less<const llama_grammar_element *>()(entry, it->end)) {
                continue;
            }
            entry = result->rules[it->rule].data() + (entry - it->begin);
        }
    }
    return result;
}

// ---- sampling and accepting ----

bool llama_grammar_reject_candidates(const llama_grammar * grammar, size_t n_candidates, llama_token eos,
                                     const std::function<llama_token(size_t)> & id_at,
                                     const llama_grammar_piece_fn & piece, const std::function<void(size_t)> & reject) {
    bool allow_eos = false;
    for (const auto & stack : grammar->stacks) {
        if (stack.empty()) {
            allow_eos = true;
            break;
        }
    }

    // Every candidate's code points go into one buffer; the pointers are set once it stops
    // growing. The buffers span the vocabulary and are needed on every step, so each thread
    // keeps its own rather than faulting in fresh pages each time.
    struct scratch_buffers {
        std::vector<uint32_t> code_points;
        std::vector<size_t> offsets;
        std::vector<llama_grammar_candidate> cands;
        std::vector<uint32_t> list;
    };
    thread_local scratch_buffers scratch;
    auto & code_points = scratch.code_points;
    auto & offsets = scratch.offsets;
    auto & cands = scratch.cands;
    auto & list = scratch.list;
    code_points.clear();
    offsets.clear();
    cands.clear();
    list.clear();

    for (size_t i = 0; i < n_candidates; ++i) {
        const llama_token id = id_at(i);
        if (id == eos) {
            if (!allow_eos) {
                reject(i);
            }
            continue;
        }
        const std::string text = piece(id);
        if (text.empty() || text[0] == 0) {
            reject(i);
            continue;
        }
        offsets.push_back(code_points.size());
        const llama_partial_utf8 partial = decode_utf8_append(text.c_str(), grammar->partial, code_points);
        list.push_back(static_cast<uint32_t>(cands.size()));
        cands.push_back({i, nullptr, partial});
    }
    if (cands.empty()) {
        return true;
    }
    for (size_t j = 0; j < cands.size(); ++j) {
        cands[j].chars = code_points.data() + offsets[j];
    }
    llama_grammar_budget budget;
    filter_stacks({grammar->rules, cands.data(), &budget}, grammar->stacks, list);
    for (const uint32_t j : list) {
        reject(cands[j].index);
    }
    return !budget.exhausted;
}

void llama_grammar_sample_impl(const llama_grammar * grammar, llama_token_data_array * candidates, llama_token eos,
                               const llama_grammar_piece_fn & piece) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    llama_token_data * data = candidates->data;
    const bool complete = llama_grammar_reject_candidates(
        grammar, candidates->size, eos, [data](size_t i) { return data[i].id; }, piece,
        [data, neg_inf](size_t i) { data[i].logit = neg_inf; });
    if (!complete) {
        llama_log_warn("%s: the grammar's check of the candidates reached its bound; the candidates it could not "
                       "finish are rejected\n", "llama_sample_grammar");
    }
}

bool llama_grammar_accept_impl(llama_grammar * grammar, llama_token token, llama_token eos, const std::string & piece,
                               std::string & error) {
    if (token == eos) {
        for (const auto & stack : grammar->stacks) {
            if (stack.empty()) {
                return true;
            }
        }
        error = "end of sequence is not allowed before the grammar is complete";
        return false;
    }
    const auto decoded = decode_utf8(piece, grammar->partial);
    llama_grammar_stacks stacks = grammar->stacks;
    for (const uint32_t * it = decoded.first.data(); *it != 0; ++it) {
        llama_grammar_stacks next;
        if (!llama_grammar_accept_codepoint_into(grammar->rules, stacks, *it, next)) {
            error = format("more than %zu parse stacks would be needed after accepting piece: ", LLAMA_GRAMMAR_MAX_STACKS) +
                    piece;
            return false;
        }
        stacks = std::move(next);
        if (stacks.empty()) {
            break;
        }
    }
    if (stacks.empty()) {
        error = "unexpected empty grammar stack after accepting piece: " + piece;
        return false;
    }
    grammar->stacks = std::move(stacks);
    grammar->partial = decoded.second;
    return true;
}

extern "C" LLAMA_API void llama_sample_grammar(struct llama_context * ctx, llama_token_data_array * candidates,
                                               const struct llama_grammar * grammar) {
    if (!ctx) {
        llama_fatal(8651, "ctx");
    }
    const int64_t t_start = ggml_time_us();
    llama_grammar_sample_impl(grammar, candidates, llama_context_token_eos(ctx),
                              [ctx](llama_token t) { return llama_context_token_piece(ctx, t); });
    llama_context_add_sample_time(ctx, ggml_time_us() - t_start);
}

extern "C" LLAMA_API void llama_grammar_accept_token(struct llama_context * ctx, struct llama_grammar * grammar,
                                                     llama_token token) {
    if (!ctx) {
        llama_fatal(__LINE__, "ctx");
    }
    const int64_t t_start = ggml_time_us();
    const llama_token eos = llama_context_token_eos(ctx);
    const std::string piece = token == eos ? std::string() : llama_context_token_piece(ctx, token);
    std::string error;
    if (!llama_grammar_accept_impl(grammar, token, eos, piece, error)) {
        llama_log_error("%s: %s\n", __func__, error.c_str());
        return;
    }
    if (token != eos) {
        llama_context_add_sample_time(ctx, ggml_time_us() - t_start);
    }
}
