// Checks of rule arrays before a grammar is built from them, and the bounds of every expansion.
#include "llama/llama-grammar.h"

#include "llama/llama-grammar-detail.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

using namespace llama_grammar_detail;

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
        uint32_t prev = LLAMA_GRETYPE_ALT;  // kind of the previous element of the alternative
        size_t i = 0;
        for (const llama_grammar_element * pos = rules[r]; kind_of(pos) != LLAMA_GRETYPE_END; ++pos, ++i) {
            const uint32_t kind = kind_of(pos);
            switch (kind) {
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
                    error = format("rule %zu: unknown element kind %" PRIu32 " at element %zu", r, kind, i);
                    return false;
            }
            prev = kind;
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

    // Bounds of every expansion, worked out once per element: how many stacks expanding it can
    // give and how many steps that takes. A reference sums over the alternatives of its rule
    // (plus what follows it, when the rule can match the empty text), so a rule reached along
    // several ways counts once for each: an upper bound of the merged expansion, exact where the
    // ways end in different stacks. Ambiguous rules can make these grow exponentially with the
    // size of the grammar; the limits keep every later step bounded.
    std::vector<size_t> first_of(n_rules, 0);  // index of each rule's first element below
    size_t n_elements = 0;
    for (size_t r = 0; r < n_rules; ++r) {
        if (!reachable[r]) {
            continue;
        }
        first_of[r] = n_elements;
        const llama_grammar_element * pos = rules[r];
        while (pos->type != LLAMA_GRETYPE_END) {
            ++pos;
        }
        n_elements += size_t(pos - rules[r]) + 1;
    }
    std::vector<uint64_t> n_stacks(n_elements, 0), n_steps(n_elements, 0);
    std::vector<uint8_t> state(n_elements, 0);  // 0 new, 1 its parts are being worked out, 2 done
    const uint64_t cap_stacks = LLAMA_GRAMMAR_MAX_STACKS + 1, cap_steps = LLAMA_GRAMMAR_MAX_STEPS + 1;
    auto add_capped = [](uint64_t a, uint64_t b, uint64_t cap) { return std::min(cap, a + b); };
    std::vector<std::pair<size_t, size_t>> pending;  // (rule, element)
    for (size_t r = 0; r < n_rules; ++r) {
        if (!reachable[r]) {
            continue;
        }
        for (size_t i = 0; rules[r][i].type != LLAMA_GRETYPE_END; ++i) {
            pending.push_back({r, i});
            while (!pending.empty()) {
                const size_t wr = pending.back().first, wi = pending.back().second;
                const size_t x = first_of[wr] + wi;
                const llama_grammar_element * pos = rules[wr] + wi;
                if (state[x] == 2) {
                    pending.pop_back();
                    continue;
                }
                if (pos->type != LLAMA_GRETYPE_RULE_REF) {
                    n_stacks[x] = n_steps[x] = is_char_group_start(pos) ? 1 : 0;
                    state[x] = 2;
                    pending.pop_back();
                    continue;
                }
                const uint32_t sub = pos->value;
                if (state[x] == 0) {
                    // Without left recursion none of these is still being worked out.
                    state[x] = 1;
                    for (const llama_grammar_element * alt = rules[sub]; alt != nullptr; alt = next_alternative(alt)) {
                        pending.push_back({sub, size_t(alt - rules[sub])});
                    }
                    if (nullable[sub]) {
                        pending.push_back({wr, wi + 1});
                    }
                    continue;
                }
                uint64_t stacks = 0, steps = 1;
                for (const llama_grammar_element * alt = rules[sub]; alt != nullptr; alt = next_alternative(alt)) {
                    const size_t y = first_of[sub] + size_t(alt - rules[sub]);
                    stacks = add_capped(stacks, n_stacks[y], cap_stacks);
                    steps = add_capped(steps, n_steps[y], cap_steps);
                }
                if (nullable[sub]) {
                    stacks = add_capped(stacks, n_stacks[x + 1], cap_stacks);
                    steps = add_capped(steps, n_steps[x + 1], cap_steps);
                }
                n_stacks[x] = stacks;
                n_steps[x] = steps;
                state[x] = 2;
                pending.pop_back();
            }
            const size_t x = first_of[r] + i;
            if (n_stacks[x] > LLAMA_GRAMMAR_MAX_STACKS) {
                error = format("rule %zu can need more than %zu parse stacks at once", r, LLAMA_GRAMMAR_MAX_STACKS);
                return false;
            }
            if (n_steps[x] > LLAMA_GRAMMAR_MAX_STEPS) {
                error = format("expanding rule %zu can take more than %zu steps", r, LLAMA_GRAMMAR_MAX_STEPS);
                return false;
            }
        }
    }
    return true;
}

