// Parse stacks: expansion to a character at the top, with identical stacks merged, and the stacks
// after a code point. Bounded by LLAMA_GRAMMAR_MAX_STACKS and LLAMA_GRAMMAR_MAX_STEPS.
#include "llama/llama-grammar.h"

#include "llama/llama-grammar-detail.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

using namespace llama_grammar_detail;

// Ambiguous rules reach the same stack along many ways: an item made optional twice over expands
// to its character once through each level, and the empty ways all lead to the same
// continuation. Each distinct stack is kept once (the first time it comes up, so the order is
// that of the plain depth-first expansion with repeats left out) and expanded once; what rules
// can need beyond that is refused when the grammar is built (llama_grammar_validate).

namespace {

// Stacks compared from the top down: stacks of one grammar share their bottoms.
bool same_stack(const llama_grammar_stack & a, const llama_grammar_stack & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

size_t stack_hash(const llama_grammar_stack & s) {
    uint64_t h = 0xcbf29ce484222325ull ^ s.size();
    for (const llama_grammar_element * p : s) {
        h = (h ^ reinterpret_cast<uintptr_t>(p)) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    return static_cast<size_t>(h);
}

// A list of stacks that takes each stack once, up to LLAMA_GRAMMAR_MAX_STACKS of them. Short
// lists are searched in place; longer ones through an index of their hashes.
class stack_list {
public:
    explicit stack_list(llama_grammar_stacks & out) : out_(out) {}

    // False when the stack is new and the list is full.
    bool add(llama_grammar_stack && s) {
        if (!index_ && out_.size() <= kScanned) {
            for (const auto & t : out_) {
                if (same_stack(t, s)) {
                    return true;
                }
            }
            out_.push_back(std::move(s));
            return true;
        }
        const size_t h = stack_hash(s);
        if (contains(s, h)) {
            return true;
        }
        if (out_.size() >= LLAMA_GRAMMAR_MAX_STACKS) {
            return false;
        }
        out_.push_back(std::move(s));
        index_->emplace(h, out_.size() - 1);
        return true;
    }

    // The list is bounded by its own size alone.
    bool step() { return true; }

    // Takes back every stack added since size() was mark.
    size_t size() const { return out_.size(); }
    void truncate(size_t mark) {
        if (index_) {
            for (size_t i = mark; i < out_.size(); ++i) {
                const auto range = index_->equal_range(stack_hash(out_[i]));
                for (auto it = range.first; it != range.second; ++it) {
                    if (it->second == i) {
                        index_->erase(it);
                        break;
                    }
                }
            }
        }
        out_.resize(mark);
    }

private:
    static constexpr size_t kScanned = 16;

    bool contains(const llama_grammar_stack & s, size_t h) {
        if (!index_) {
            index_.reset(new std::unordered_multimap<size_t, size_t>());
            for (size_t i = 0; i < out_.size(); ++i) {
                index_->emplace(stack_hash(out_[i]), i);
            }
        }
        const auto range = index_->equal_range(h);
        for (auto it = range.first; it != range.second; ++it) {
            if (same_stack(out_[it->second], s)) {
                return true;
            }
        }
        return false;
    }

    llama_grammar_stacks & out_;
    std::unique_ptr<std::unordered_multimap<size_t, size_t>> index_;  // hash to position in out_
};

// A plain list that only counts: repeats stay (the filter merges what it meets). With a budget,
// every stack, entry and step is charged to it as well; what a cut expansion made stays charged.
struct plain_sink {
    llama_grammar_stacks & out;
    llama_grammar_budget * budget = nullptr;
    size_t added = 0;
    bool add(llama_grammar_stack && s) {
        if (++added > LLAMA_GRAMMAR_MAX_STACKS) {
            return false;
        }
        if (budget) {
            if (budget->stacks == 0 || budget->entries < s.size()) {
                budget->exhausted = true;
                return false;
            }
            budget->stacks -= 1;
            budget->entries -= s.size();
        }
        out.push_back(std::move(s));
        return true;
    }
    bool step() {
        if (!budget) {
            return true;
        }
        if (budget->steps == 0) {
            budget->exhausted = true;
            return false;
        }
        budget->steps -= 1;
        return true;
    }
    size_t size() const { return out.size(); }
    void truncate(size_t mark) {
        added -= out.size() - mark;
        out.resize(mark);
    }
};

// Steps the plain expansion may take; a larger expansion starts over with merging.
constexpr size_t kPlainSteps = 64;

enum class expanded { done, too_long, full };

// The plain depth-first expansion: alternatives are pushed in reverse to come out in rule order,
// over an explicit work list so a long chain of rules cannot exhaust the call stack. too_long
// when it would take more than kPlainSteps steps (what it added is then to be taken back).
template <typename Sink>
expanded expand_plain(const llama_grammar_rules & rules, const llama_grammar_stack & stack, Sink & sink) {
    std::vector<llama_grammar_stack> todo;
    todo.push_back(stack);
    size_t steps = 0;
    while (!todo.empty()) {
        if (++steps > kPlainSteps) {
            return expanded::too_long;
        }
        if (!sink.step()) {
            return expanded::full;
        }
        llama_grammar_stack cur = std::move(todo.back());
        todo.pop_back();
        if (cur.empty()) {
            if (!sink.add(std::move(cur))) {
                return expanded::full;
            }
            continue;
        }
        const llama_grammar_element * pos = cur.back();
        switch (pos->type) {
            case LLAMA_GRETYPE_CHAR:
            case LLAMA_GRETYPE_CHAR_NOT:
                if (!sink.add(std::move(cur))) {
                    return expanded::full;
                }
                break;
            case LLAMA_GRETYPE_RULE_REF: {
                const size_t first_new = todo.size();
                for (const llama_grammar_element * subpos = rules[pos->value].data(); subpos != nullptr;
                     subpos = next_alternative(subpos)) {
                    llama_grammar_stack next = without_top(cur);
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
    return expanded::done;
}

// The merging expansion. Every stack met on the way is a node (its top and the node below it),
// made once for each distinct content, so a stack met again is recognised by its node alone and
// not expanded a second time; a stack costs one node, whatever its depth.
class merging_expander {
public:
    explicit merging_expander(const llama_grammar_rules & rules) : rules_(rules) {}

    template <typename Sink> bool expand(const llama_grammar_stack & stack, Sink & sink) {
        int32_t id = kEmpty;
        for (const llama_grammar_element * p : stack) {
            id = node(p, id);
        }
        std::vector<int32_t> todo{id};
        size_t steps = 0;
        while (!todo.empty()) {
            const int32_t cur = todo.back();
            todo.pop_back();
            if (cur == kEmpty) {
                if (!empty_seen_) {
                    empty_seen_ = true;
                    if (!sink.add(llama_grammar_stack())) {
                        return false;
                    }
                }
                continue;
            }
            if (seen_[size_t(cur)]) {
                continue;
            }
            seen_[size_t(cur)] = true;
            if (++steps > LLAMA_GRAMMAR_MAX_STEPS || !sink.step()) {
                return false;
            }
            const llama_grammar_element * pos = nodes_[size_t(cur)].top;
            switch (pos->type) {
                case LLAMA_GRETYPE_CHAR:
                case LLAMA_GRETYPE_CHAR_NOT:
                    if (!sink.add(contents(cur))) {
                        return false;
                    }
                    break;
                case LLAMA_GRETYPE_RULE_REF: {
                    const int32_t below = nodes_[size_t(cur)].below;
                    const size_t first_new = todo.size();
                    for (const llama_grammar_element * subpos = rules_[pos->value].data(); subpos != nullptr;
                         subpos = next_alternative(subpos)) {
                        int32_t next = below;
                        if (!is_end_of_sequence(pos + 1)) {
                            next = node(pos + 1, next);
                        }
                        if (!is_end_of_sequence(subpos)) {
                            next = node(subpos, next);
                        }
                        todo.push_back(next);
                    }
                    std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first_new), todo.end());
                    break;
                }
                default:
                    llama_fatal(8043, "false");
            }
        }
        return true;
    }

private:
    static constexpr int32_t kEmpty = -1;

    struct stack_node {
        const llama_grammar_element * top;
        int32_t below;
    };
    struct key_hash {
        size_t operator()(const std::pair<const llama_grammar_element *, int32_t> & k) const {
            return std::hash<const void *>()(k.first) * 31u + std::hash<int32_t>()(k.second);
        }
    };

    int32_t node(const llama_grammar_element * top, int32_t below) {
        const auto ins = ids_.emplace(std::make_pair(top, below), int32_t(nodes_.size()));
        if (ins.second) {
            nodes_.push_back({top, below});
            seen_.push_back(false);
        }
        return ins.first->second;
    }

    llama_grammar_stack contents(int32_t id) const {
        llama_grammar_stack s;
        for (; id != kEmpty; id = nodes_[size_t(id)].below) {
            s.push_back(nodes_[size_t(id)].top);
        }
        std::reverse(s.begin(), s.end());
        return s;
    }

    const llama_grammar_rules & rules_;
    std::vector<stack_node> nodes_;
    std::vector<bool> seen_;
    bool empty_seen_ = false;
    std::unordered_map<std::pair<const llama_grammar_element *, int32_t>, int32_t, key_hash> ids_;
};

// Expands one stack into the sink: small expansions the plain way, larger ones merging. False
// when the expansion needs more stacks or steps than allowed.
template <typename Sink>
bool expand_into(const llama_grammar_rules & rules, const llama_grammar_stack & stack, Sink & sink) {
    if (stack.empty() || is_char_group_start(stack.back())) {
        return sink.add(llama_grammar_stack(stack));
    }
    const size_t mark = sink.size();
    switch (expand_plain(rules, stack, sink)) {
        case expanded::done: return true;
        case expanded::full: return false;
        case expanded::too_long: break;
    }
    sink.truncate(mark);
    merging_expander expander(rules);
    return expander.expand(stack, sink);
}

// Code-point acceptance into out; false when more stacks than allowed would be needed.
bool accept_codepoint_into(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks, uint32_t chr,
                           llama_grammar_stacks & out) {
    stack_list list(out);
    for (const auto & stack : stacks) {
        if (stack.empty()) {
            continue;
        }
        const auto match = llama_grammar_char_matches(stack.back(), chr);
        if (match.first) {
            const llama_grammar_element * pos = match.second;
            llama_grammar_stack new_stack = without_top(stack);
            if (!is_end_of_sequence(pos)) {
                new_stack.push_back(pos);
            }
            if (!expand_into(rules, new_stack, list)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool llama_grammar_expand_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack,
                                llama_grammar_stacks & out) {
    stack_list list(out);
    return expand_into(rules, stack, list);
}

bool llama_grammar_expand_each(const llama_grammar_rules & rules, const llama_grammar_stack & stack,
                               llama_grammar_stacks & out, llama_grammar_budget * budget) {
    plain_sink sink{out, budget};
    return expand_into(rules, stack, sink);
}

bool llama_grammar_start_stacks(const llama_grammar_rules & rules, size_t start_rule_index, llama_grammar_stacks & out) {
    stack_list list(out);
    for (const llama_grammar_element * pos = rules[start_rule_index].data(); pos != nullptr; pos = next_alternative(pos)) {
        llama_grammar_stack stack;
        if (!is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        if (!expand_into(rules, stack, list)) {
            return false;
        }
    }
    return true;
}

bool llama_grammar_accept_codepoint_into(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                         uint32_t chr, llama_grammar_stacks & out) {
    return accept_codepoint_into(rules, stacks, chr, out);
}

llama_grammar_stacks llama_grammar_accept_codepoint(const llama_grammar_rules & rules,
                                                    const llama_grammar_stacks & stacks, uint32_t chr) {
    llama_grammar_stacks new_stacks;
    if (!accept_codepoint_into(rules, stacks, chr, new_stacks)) {
        new_stacks.clear();
    }
    return new_stacks;
}

