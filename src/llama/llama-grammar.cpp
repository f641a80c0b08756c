// Grammar-constrained sampling.
//
// A grammar tracks every way the text generated so far can continue as a list of parse stacks.
// Filtering the vocabulary works stack by stack on the survivors of the previous stack and
// descends character by character, so most candidates are settled by their first code point.
#include "llama/llama-grammar.h"

#include "llama/llama-sampling-internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

void llama_fatal(int line, const char * cond) { ggml_assert_fail("llama", line, cond); }

// An element that ends an alternative.
inline bool is_end_of_sequence(const llama_grammar_element * pos) {
    return pos->type == LLAMA_GRETYPE_END || pos->type == LLAMA_GRETYPE_ALT;
}

// The first element of the alternative after the one that pos is in, or nullptr after the last.
inline const llama_grammar_element * next_alternative(const llama_grammar_element * pos) {
    while (!is_end_of_sequence(pos)) {
        ++pos;
    }
    return pos->type == LLAMA_GRETYPE_ALT ? pos + 1 : nullptr;
}

inline bool is_char_group_start(const llama_grammar_element * pos) {
    return pos->type == LLAMA_GRETYPE_CHAR || pos->type == LLAMA_GRETYPE_CHAR_NOT;
}

// The position after the character group that starts at pos.
inline const llama_grammar_element * char_group_end(const llama_grammar_element * pos) {
    do {
        pos += pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER ? 2 : 1;
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);
    return pos;
}

std::string format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char * fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return buf;
}

}  // namespace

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

// ---- stacks ----

void llama_grammar_expand_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack,
                                llama_grammar_stacks & out) {
    if (stack.empty() || is_char_group_start(stack.back())) {
        out.push_back(stack);
        return;
    }
    // Depth-first over an explicit work list, so a long chain of rules cannot exhaust the call
    // stack; alternatives are pushed in reverse to come out in rule order.
    std::vector<llama_grammar_stack> todo;
    todo.push_back(stack);
    while (!todo.empty()) {
        llama_grammar_stack cur = std::move(todo.back());
        todo.pop_back();
        if (cur.empty()) {
            out.push_back(std::move(cur));
            continue;
        }
        const llama_grammar_element * pos = cur.back();
        switch (pos->type) {
            case LLAMA_GRETYPE_CHAR:
            case LLAMA_GRETYPE_CHAR_NOT:
                out.push_back(std::move(cur));
                break;
            case LLAMA_GRETYPE_RULE_REF: {
                const size_t first_new = todo.size();
                for (const llama_grammar_element * subpos = rules[pos->value].data(); subpos != nullptr;
                     subpos = next_alternative(subpos)) {
                    llama_grammar_stack next(cur.begin(), cur.end() - 1);
                    if (!is_end_of_sequence(pos + 1)) {
                        next.push_back(pos + 1);  // where to go on after the referenced rule
                    }
                    if (!is_end_of_sequence(subpos)) {
                        next.push_back(subpos);  // the alternative is not empty
                    }
                    todo.push_back(std::move(next));
                }
                std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first_new), todo.end());
                break;
            }
            default:
                llama_fatal(8043, "false");
        }
    }
}

llama_grammar_stacks llama_grammar_accept_codepoint(const llama_grammar_rules & rules,
                                                    const llama_grammar_stacks & stacks, uint32_t chr) {
    llama_grammar_stacks new_stacks;
    for (const auto & stack : stacks) {
        if (stack.empty()) {
            continue;
        }
        const auto match = llama_grammar_char_matches(stack.back(), chr);
        if (match.first) {
            const llama_grammar_element * pos = match.second;
            llama_grammar_stack new_stack(stack.begin(), stack.end() - 1);
            if (!is_end_of_sequence(pos)) {
                new_stack.push_back(pos);
            }
            llama_grammar_expand_stack(rules, new_stack, new_stacks);
        }
    }
    return new_stacks;
}

namespace {

// The filter works on positions into one candidate array: at recursion depth d every candidate
// still under test has matched its first d code points, so chars[d] is the one to test next and
// nothing but a 4-byte position is copied between levels.
struct filter_input {
    const llama_grammar_rules & rules;
    const llama_grammar_candidate * cands;
};

void filter_stacks(const filter_input & in, const llama_grammar_stacks & stacks, std::vector<uint32_t> & list,
                   size_t depth);

// Appends to rejects the positions of list that this stack cannot accept.
void filter_for_stack(const filter_input & in, const llama_grammar_stack & stack, const std::vector<uint32_t> & list,
                      size_t depth, std::vector<uint32_t> & rejects) {
    if (stack.empty()) {
        // This way is complete: only a text that ended exactly here passes.
        for (const uint32_t i : list) {
            const llama_grammar_candidate & tok = in.cands[i];
            if (tok.chars[depth] != 0 || tok.partial.remaining != 0) {
                rejects.push_back(i);
            }
        }
        return;
    }
    const llama_grammar_element * stack_pos = stack.back();
    // Most texts start with ASCII and share their first characters: the group's answer for
    // each ASCII code point is worked out once per call (-1 not yet known).
    int8_t ascii_match[128];
    memset(ascii_match, -1, sizeof(ascii_match));
    std::vector<uint32_t> next;
    for (const uint32_t i : list) {
        const llama_grammar_candidate & tok = in.cands[i];
        const uint32_t chr = tok.chars[depth];
        bool matched;
        if (chr == 0) {
            if (tok.partial.remaining != 0 && !llama_grammar_partial_matches(stack_pos, tok.partial)) {
                rejects.push_back(i);
            }
            continue;
        }
        if (chr < 128) {
            int8_t & known = ascii_match[chr];
            if (known < 0) {
                known = llama_grammar_char_matches(stack_pos, chr).first ? 1 : 0;
            }
            matched = known != 0;
        } else {
            matched = llama_grammar_char_matches(stack_pos, chr).first;
        }
        if (matched) {
            next.push_back(i);
        } else {
            rejects.push_back(i);
        }
    }
    if (next.empty()) {
        return;
    }
    const llama_grammar_element * stack_pos_after = char_group_end(stack_pos);
    llama_grammar_stack stack_after(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(stack_pos_after)) {
        stack_after.push_back(stack_pos_after);
    }
    llama_grammar_stacks next_stacks;
    llama_grammar_expand_stack(in.rules, stack_after, next_stacks);
    filter_stacks(in, next_stacks, next, depth + 1);
    rejects.insert(rejects.end(), next.begin(), next.end());
}

// Replaces list by the positions that no stack accepts, keeping the order in which the
// stacks reject them.
void filter_stacks(const filter_input & in, const llama_grammar_stacks & stacks, std::vector<uint32_t> & list,
                   size_t depth) {
    if (!(!stacks.empty())) {
        llama_fatal(8140, "!stacks.empty()");
    }
    // Ambiguous grammars repeat stacks; a repeated stack rejects exactly what it rejected the
    // first time, so it is applied once.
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
    std::vector<uint32_t> rejects;
    for (size_t s = 0; s < distinct.size() && !list.empty(); ++s) {
        rejects.clear();
        filter_for_stack(in, *distinct[s], list, depth, rejects);
        list.swap(rejects);
    }
}

}  // namespace

std::vector<llama_grammar_candidate> llama_grammar_filter_candidates(const llama_grammar_rules & rules,
                                                                    const llama_grammar_stacks & stacks,
                                                                    const std::vector<llama_grammar_candidate> & candidates) {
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
    filter_stacks({rules, candidates.data()}, stacks, list, 0);
    std::vector<llama_grammar_candidate> rejects;
    rejects.reserve(list.size());
    for (const uint32_t i : list) {
        rejects.push_back(candidates[i]);
    }
    return rejects;
}

// ---- validation ----

bool llama_grammar_validate(const llama_grammar_element ** rules, size_t n_rules, size_t start_rule_index,
                            std::string & error) {
    if (start_rule_index >= n_rules) {
        error = format("start rule index %zu is out of range (%zu rules)", start_rule_index, n_rules);
        return false;
    }
    if (!rules[start_rule_index]) {
        error = format("start rule %zu is undefined", start_rule_index);
        return false;
    }

    // Rules reachable from the start; only these can ever be expanded.
    std::vector<uint8_t> reachable(n_rules, 0);
    std::vector<size_t> todo{start_rule_index};
    reachable[start_rule_index] = 1;
    while (!todo.empty()) {
        const size_t r = todo.back();
        todo.pop_back();
        llama_gretype prev = LLAMA_GRETYPE_ALT;  // kind of the previous element of the alternative
        size_t i = 0;
        for (const llama_grammar_element * pos = rules[r]; pos->type != LLAMA_GRETYPE_END; ++pos, ++i) {
            switch (pos->type) {
                case LLAMA_GRETYPE_ALT:
                    break;
                case LLAMA_GRETYPE_RULE_REF:
                    if (pos->value >= n_rules || !rules[pos->value]) {
                        error = format("rule %zu refers to undefined rule %" PRIu32, r, pos->value);
                        return false;
                    }
                    if (!reachable[pos->value]) {
                        reachable[pos->value] = 1;
                        todo.push_back(pos->value);
                    }
                    break;
                case LLAMA_GRETYPE_CHAR:
                case LLAMA_GRETYPE_CHAR_NOT:
                    break;
                case LLAMA_GRETYPE_CHAR_ALT:
                    if (prev != LLAMA_GRETYPE_CHAR && prev != LLAMA_GRETYPE_CHAR_NOT && prev != LLAMA_GRETYPE_CHAR_ALT &&
                        prev != LLAMA_GRETYPE_CHAR_RNG_UPPER) {
                        error = format("rule %zu: class member without a class at element %zu", r, i);
                        return false;
                    }
                    break;
                case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                    if (prev != LLAMA_GRETYPE_CHAR && prev != LLAMA_GRETYPE_CHAR_NOT && prev != LLAMA_GRETYPE_CHAR_ALT) {
                        error = format("rule %zu: range end without a preceding character at element %zu", r, i);
                        return false;
                    }
                    break;
                default:
                    error = format("rule %zu: unknown element kind %u at element %zu", r,
                                   static_cast<unsigned>(pos->type), i);
                    return false;
            }
            prev = pos->type;
        }
    }

    // Rules that can match the empty text: an alternative of only such rules (or none at all).
    // Worklist form, linear in the size of the rules.
    std::vector<uint8_t> nullable(n_rules, 0);
    std::vector<size_t> alt_rule;                     // rule of each alternative
    std::vector<int64_t> alt_pending;                 // references not yet known to be nullable
    std::vector<std::vector<size_t>> occurrences(n_rules);  // alternatives referring to each rule
    std::vector<size_t> work;
    for (size_t r = 0; r < n_rules; ++r) {
        if (!reachable[r]) {
            continue;
        }
        const llama_grammar_element * pos = rules[r];
        while (true) {
            const size_t alt = alt_rule.size();
            alt_rule.push_back(r);
            int64_t pending = 0;
            bool has_char = false;
            for (; !is_end_of_sequence(pos); ++pos) {
                if (pos->type == LLAMA_GRETYPE_RULE_REF) {
                    ++pending;
                    occurrences[pos->value].push_back(alt);
                } else {
                    has_char = true;
                }
            }
            alt_pending.push_back(has_char ? std::numeric_limits<int64_t>::max() : pending);
            if (!has_char && pending == 0 && !nullable[r]) {
                nullable[r] = 1;
                work.push_back(r);
            }
            if (pos->type == LLAMA_GRETYPE_END) {
                break;
            }
            ++pos;
        }
    }
    while (!work.empty()) {
        const size_t x = work.back();
        work.pop_back();
        for (const size_t alt : occurrences[x]) {
            if (--alt_pending[alt] == 0 && !nullable[alt_rule[alt]]) {
                nullable[alt_rule[alt]] = 1;
                work.push_back(alt_rule[alt]);
            }
        }
    }

    // Left edges: r -> x when x can be the first thing r expands to without matching a character.
    std::vector<std::vector<uint32_t>> left(n_rules);
    for (size_t r = 0; r < n_rules; ++r) {
        if (!reachable[r]) {
            continue;
        }
        const llama_grammar_element * pos = rules[r];
        while (true) {
            bool blocked = false;
            for (; !is_end_of_sequence(pos); ++pos) {
                if (blocked) {
                    continue;
                }
                if (pos->type == LLAMA_GRETYPE_RULE_REF) {
                    left[r].push_back(pos->value);
                    blocked = !nullable[pos->value];
                } else {
                    blocked = true;
                }
            }
            if (pos->type == LLAMA_GRETYPE_END) {
                break;
            }
            ++pos;
        }
    }
    // A cycle of left edges makes the expansion recurse without end.
    std::vector<uint8_t> color(n_rules, 0);  // 0 new, 1 on the path, 2 done
    std::vector<std::pair<size_t, size_t>> path;
    for (size_t root = 0; root < n_rules; ++root) {
        if (!reachable[root] || color[root] != 0) {
            continue;
        }
        path.push_back({root, 0});
        color[root] = 1;
        while (!path.empty()) {
            auto & top = path.back();
            if (top.second < left[top.first].size()) {
                const uint32_t next = left[top.first][top.second++];
                if (color[next] == 1) {
                    error = format("rule %" PRIu32 " is left-recursive", next);
                    return false;
                }
                if (color[next] == 0) {
                    color[next] = 1;
                    path.push_back({next, 0});
                }
            } else {
                color[top.first] = 2;
                path.pop_back();
            }
        }
    }
    return true;
}

// ---- grammar objects ----

extern "C" LLAMA_API struct llama_grammar * llama_grammar_init(const llama_grammar_element ** rules, size_t n_rules,
                                                               size_t start_rule_index) {
    std::string error;
    if (!llama_grammar_validate(rules, n_rules, start_rule_index, error)) {
        llama_log_error("%s: invalid grammar: %s\n", __func__, error.c_str());
        return nullptr;
    }
    auto * grammar = new llama_grammar{llama_grammar_rules(n_rules), {}, {0, 0}};
    for (size_t i = 0; i < n_rules; ++i) {
        if (rules[i]) {
            for (const llama_grammar_element * pos = rules[i]; pos->type != LLAMA_GRETYPE_END; ++pos) {
                grammar->rules[i].push_back(*pos);
            }
        }
        grammar->rules[i].push_back({LLAMA_GRETYPE_END, 0});
    }
    // One stack per alternative of the start rule, pointing into the grammar's own rules.
    for (const llama_grammar_element * pos = grammar->rules[start_rule_index].data(); pos != nullptr;
         pos = next_alternative(pos)) {
        llama_grammar_stack stack;
        if (!is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        llama_grammar_expand_stack(grammar->rules, stack, grammar->stacks);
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

void llama_grammar_sample_impl(const llama_grammar * grammar, llama_token_data_array * candidates, llama_token eos,
                               const llama_grammar_piece_fn & piece) {
    bool allow_eos = false;
    for (const auto & stack : grammar->stacks) {
        if (stack.empty()) {
            allow_eos = true;
            break;
        }
    }
    const float neg_inf = -std::numeric_limits<float>::infinity();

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

    for (size_t i = 0; i < candidates->size; ++i) {
        llama_token_data & cand = candidates->data[i];
        if (cand.id == eos) {
            if (!allow_eos) {
                cand.logit = neg_inf;
            }
            continue;
        }
        const std::string text = piece(cand.id);
        if (text.empty() || text[0] == 0) {
            cand.logit = neg_inf;
            continue;
        }
        offsets.push_back(code_points.size());
        const llama_partial_utf8 partial = decode_utf8_append(text.c_str(), grammar->partial, code_points);
        list.push_back(static_cast<uint32_t>(cands.size()));
        cands.push_back({i, nullptr, partial});
    }
    if (cands.empty()) {
        return;
    }
    for (size_t j = 0; j < cands.size(); ++j) {
        cands[j].chars = code_points.data() + offsets[j];
    }
    filter_stacks({grammar->rules, cands.data()}, grammar->stacks, list, 0);
    for (const uint32_t j : list) {
        candidates->data[cands[j].index].logit = neg_inf;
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
        stacks = llama_grammar_accept_codepoint(grammar->rules, stacks, *it);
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
