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
#include <memory>
#include <unordered_map>

namespace {

void llama_fatal(int line, const char * cond) { ggml_assert_fail("llama", line, cond); }

// The kind of an element of the caller's arrays, read as the number it is: until the checks have
// seen it, it may be no kind at all.
static_assert(sizeof(llama_gretype) == sizeof(uint32_t), "an element kind is a 32-bit word");
inline uint32_t kind_of(const llama_grammar_element * pos) {
    uint32_t kind;
    memcpy(&kind, &pos->type, sizeof(kind));
    return kind;
}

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
//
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

// A plain list that only counts: repeats stay (the filter merges what it meets).
struct plain_sink {
    llama_grammar_stacks & out;
    size_t added = 0;
    bool add(llama_grammar_stack && s) {
        if (++added > LLAMA_GRAMMAR_MAX_STACKS) {
            return false;
        }
        out.push_back(std::move(s));
        return true;
    }
    size_t size() const { return out.size(); }
    void truncate(size_t mark) {
        added -= out.size() - mark;
        out.resize(mark);
    }
};

// The stack without its top, with room for the two entries an expansion step may push.
llama_grammar_stack without_top(const llama_grammar_stack & stack) {
    llama_grammar_stack s;
    s.reserve(stack.size() + 1);
    s.assign(stack.begin(), stack.end() - 1);
    return s;
}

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
            if (++steps > LLAMA_GRAMMAR_MAX_STEPS) {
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

llama_grammar_stacks llama_grammar_accept_codepoint(const llama_grammar_rules & rules,
                                                    const llama_grammar_stacks & stacks, uint32_t chr) {
    llama_grammar_stacks new_stacks;
    if (!accept_codepoint_into(rules, stacks, chr, new_stacks)) {
        new_stacks.clear();
    }
    return new_stacks;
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
struct filter_input {
    const llama_grammar_rules & rules;
    const llama_grammar_candidate * cands;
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
    // expansion would need more than a grammar may have takes no text further.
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
            plain_sink sink{after[s]};
            after_state[s] = expand_into(in.rules, stack_after, sink) ? 1 : -1;
        }
        return after_state[s] > 0 ? &after[s] : nullptr;
    };
    for (group & grp : groups) {
        std::vector<const llama_grammar_stack *> next;
        for (const uint32_t s : grp.stacks) {
            if (const llama_grammar_stacks * a = after_of(s)) {
                for (const auto & stack : *a) {
                    next.push_back(&stack);
                }
            }
        }
        if (next.empty()) {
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
    filter_stacks({rules, candidates.data()}, stacks, list);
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
            // Rules the start never reaches were not checked: their kinds are read as numbers.
            for (const llama_grammar_element * pos = rules[i]; kind_of(pos) != LLAMA_GRETYPE_END; ++pos) {
                grammar->rules[i].push_back(*pos);
            }
        }
        grammar->rules[i].push_back({LLAMA_GRETYPE_END, 0});
    }
    // One stack per alternative of the start rule, pointing into the grammar's own rules.
    stack_list stacks(grammar->stacks);
    for (const llama_grammar_element * pos = grammar->rules[start_rule_index].data(); pos != nullptr;
         pos = next_alternative(pos)) {
        llama_grammar_stack stack;
        if (!is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        if (!expand_into(grammar->rules, stack, stacks)) {
            llama_log_error("%s: invalid grammar: the start rule needs more than %zu parse stacks or %zu steps\n",
                            __func__, LLAMA_GRAMMAR_MAX_STACKS, LLAMA_GRAMMAR_MAX_STEPS);
            delete grammar;
            return nullptr;
        }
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
    filter_stacks({grammar->rules, cands.data()}, grammar->stacks, list);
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
        llama_grammar_stacks next;
        if (!accept_codepoint_into(grammar->rules, stacks, *it, next)) {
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
