// Grammar engine: stacks, UTF-8 carried across tokens, candidate filtering, accepting, copies,
// and the checks that keep a bad rule set from ever becoming a grammar.
#include "common/grammar-parser.h"
#include "llama/llama-grammar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using E = llama_grammar_element;
constexpr llama_gretype END = LLAMA_GRETYPE_END, ALT = LLAMA_GRETYPE_ALT, REF = LLAMA_GRETYPE_RULE_REF,
                        CHR = LLAMA_GRETYPE_CHAR, NOT = LLAMA_GRETYPE_CHAR_NOT, UPR = LLAMA_GRETYPE_CHAR_RNG_UPPER,
                        CALT = LLAMA_GRETYPE_CHAR_ALT;

llama_grammar * init_rules(const std::vector<std::vector<E>> & rules, size_t start = 0) {
    std::vector<const E *> ptrs;
    for (const auto & r : rules) {
        ptrs.push_back(r.empty() ? nullptr : r.data());
    }
    return llama_grammar_init(ptrs.data(), ptrs.size(), start);
}

llama_grammar * init_text(const char * text) {
    const auto state = grammar_parser::parse(text);
    EXPECT_FALSE(state.rules.empty()) << text;
    const auto rules = state.c_rules();
    return llama_grammar_init(const_cast<const E **>(rules.data()), rules.size(), state.name_ids.at("root"));
}

// A fake vocabulary: id = index into the texts; the last id is the end of sequence.
struct vocab {
    std::vector<std::string> texts;
    llama_token eos() const { return static_cast<llama_token>(texts.size()); }
    llama_grammar_piece_fn piece() const {
        return [this](llama_token t) { return t >= 0 && size_t(t) < texts.size() ? texts[t] : std::string(); };
    }
    // Which ids keep a finite logit (eos included as the last entry).
    std::vector<bool> allowed(const llama_grammar * g) const {
        std::vector<llama_token_data> data;
        for (llama_token i = 0; i <= eos(); ++i) {
            data.push_back({i, 0.0f, 0.0f});
        }
        llama_token_data_array arr = {data.data(), data.size(), false};
        llama_grammar_sample_impl(g, &arr, eos(), piece());
        std::vector<bool> out;
        for (const auto & d : data) {
            out.push_back(std::isfinite(d.logit));
        }
        return out;
    }
    bool accept(llama_grammar * g, llama_token t) const {
        std::string err;
        return llama_grammar_accept_impl(g, t, eos(), t == eos() ? std::string() : texts[t], err);
    }
};

bool allowed_text(const llama_grammar * g, const std::string & text) {
    vocab v{{text}};
    return v.allowed(g)[0];
}

bool has_empty_stack(const llama_grammar * g) {
    for (const auto & s : g->stacks) {
        if (s.empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(GrammarDecodeUtf8, Table) {
    struct tcase {
        const char * name;
        std::string text;
        llama_partial_utf8 carry_in;
        std::vector<uint32_t> cps;
        int remaining;
    };
    const tcase cases[] = {
        {"ascii", "abc", {0, 0}, {'a', 'b', 'c', 0}, 0},
        {"two-byte", "\xC3\xA9", {0, 0}, {0xE9, 0}, 0},
        {"four-byte", "\xF0\x9F\x98\x80", {0, 0}, {0x1F600, 0}, 0},
        {"open two-byte", "a\xC3", {0, 0}, {'a', 0}, 1},
        {"open three-byte", "\xE2\x82", {0, 0}, {0}, 1},
        {"carry completed", "\xA9z", {3, 1}, {0xE9, 'z', 0}, 0},
        {"carry still open", "\x82", {2, 2}, {0}, 1},
        {"carry broken", "z", {3, 1}, {0}, -1},
        {"stray continuation", "a\x80", {0, 0}, {0}, -1},
        {"empty keeps carry", "", {3, 1}, {0}, 1},
        {"invalid carry restarts", "a", {0, -1}, {'a', 0}, 0},
        {"stops at NUL", std::string("a\0b", 3), {0, 0}, {'a', 0}, 0},
    };
    for (const auto & t : cases) {
        const auto r = decode_utf8(t.text, t.carry_in);
        EXPECT_EQ(r.first, t.cps) << t.name;
        EXPECT_EQ(r.second.remaining, t.remaining) << t.name;
    }
    const auto open = decode_utf8(std::string("\xE2\x82"), {0, 0});
    EXPECT_EQ(open.second.value, (0x2u << 6) | 0x02u);  // bits so far of U+20xx
    const auto empty = decode_utf8(std::string(), {3, 1});
    EXPECT_EQ(empty.second.value, 3u);
}

TEST(Grammar, LiteralAb) {
    const std::vector<std::vector<E>> rules = {{{CHR, 'a'}, {CHR, 'b'}, {END, 0}}};
    llama_grammar * g = init_rules(rules);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->stacks.size(), 1u);
    ASSERT_EQ(g->stacks[0].size(), 1u);
    EXPECT_EQ(g->stacks[0][0], g->rules[0].data());
    EXPECT_NE(g->stacks[0][0], rules[0].data());  // points into the grammar's own copy

    const vocab v{{"a", "ab", "abc", "b", "", std::string("\0a", 2)}};
    EXPECT_EQ(v.allowed(g), (std::vector<bool>{true, true, false, false, false, false, false}));

    ASSERT_TRUE(v.accept(g, 1));
    ASSERT_EQ(g->stacks.size(), 1u);
    EXPECT_TRUE(g->stacks[0].empty());
    EXPECT_EQ(v.allowed(g), (std::vector<bool>{false, false, false, false, false, false, true}));
    EXPECT_TRUE(v.accept(g, v.eos()));
    EXPECT_EQ(g->stacks.size(), 1u);
    llama_grammar_free(g);
}

TEST(Grammar, UnacceptableTokenLeavesGrammarUnchanged) {
    llama_grammar * g = init_text("root ::= \"ab\"");
    const vocab v{{"a", "x"}};
    ASSERT_TRUE(v.accept(g, 0));
    const auto stacks = g->stacks;
    std::string err;
    EXPECT_FALSE(llama_grammar_accept_impl(g, 1, v.eos(), "x", err));
    EXPECT_NE(err.find("x"), std::string::npos);
    EXPECT_EQ(g->stacks, stacks);
    EXPECT_FALSE(llama_grammar_accept_impl(g, v.eos(), v.eos(), "", err));  // not complete yet
    EXPECT_EQ(g->stacks, stacks);
    llama_grammar_free(g);
}

TEST(Grammar, PartialUtf8AgainstClasses) {
    struct tcase { const char * grammar; std::string text; bool pass; };
    const tcase cases[] = {
        {"root ::= [\\u00C0-\\u00FF]", "\xC3", true},
        {"root ::= [\\u00C0-\\u00FF]", "\xC0", false},  // could only be an overlong 7-bit form
        {"root ::= [\\u00C0-\\u00FF]", "\xC1", false},
        {"root ::= [\\u0080-\\u00FF]", "\xC1", false},
        {"root ::= [\\u00C0-\\u00FF]", "\xC4", false},  // U+0100..U+013F
        {"root ::= [\\u0800-\\u0FFF]", "\xE0", true},
        {"root ::= [\\u0100-\\u07FF]", "\xE0", false},  // 0xE0 opens U+0800..U+0FFF
        {"root ::= [\\u1000-\\u2000]", "\xE0", false},
        {"root ::= [a\\u00E9]", "\xC3", true},          // single member inside the range
        {"root ::= [^\\u00C0-\\u00FF]", "\xC3", false},  // every completion is excluded
        {"root ::= [^a]", "\xC3", true},
        {"root ::= [^\\u00C5]", "\xC3", false},          // one member intersects
        {"root ::= \"a\" [\\u00E9]", "a\xC3", true},
        {"root ::= \"a\"", "\x80", false},               // invalid bytes never pass
    };
    for (const auto & t : cases) {
        llama_grammar * g = init_text(t.grammar);
        ASSERT_NE(g, nullptr) << t.grammar;
        EXPECT_EQ(allowed_text(g, t.text), t.pass) << t.grammar << " / " << t.text.size() << " bytes";
        llama_grammar_free(g);
    }
}

TEST(Grammar, CharacterCarriedAcrossTokens) {
    llama_grammar * g = init_text("root ::= \"\xC3\xA9x\"");
    const vocab v{{"\xC3", "\xA9x", "x", "\xA9"}};
    EXPECT_EQ(v.allowed(g), (std::vector<bool>{true, false, false, false, false}));
    ASSERT_TRUE(v.accept(g, 0));
    EXPECT_EQ(g->partial.remaining, 1);
    // continuation bytes complete the character; a non-continuation byte breaks it
    EXPECT_EQ(v.allowed(g), (std::vector<bool>{false, true, false, true, false}));
    ASSERT_TRUE(v.accept(g, 1));
    EXPECT_EQ(g->partial.remaining, 0);
    EXPECT_TRUE(has_empty_stack(g));
    llama_grammar_free(g);
}

TEST(Grammar, EmptyAlternativesLetTheStackContinue) {
    llama_grammar * g = init_text("root ::= \"a\"? \"b\"");
    const vocab v{{"b", "ab", "a", "c", "bb"}};
    EXPECT_EQ(v.allowed(g), (std::vector<bool>{true, true, true, false, false, false}));
    llama_grammar_free(g);
}

TEST(Grammar, CopyIsIndependent) {
    llama_grammar * g = init_text("root ::= (\"a\" | \"b\") \"c\"");
    llama_grammar * c = llama_grammar_copy(g);
    const vocab v{{"a", "b", "c"}};
    ASSERT_TRUE(v.accept(g, 0));
    llama_grammar_free(g);  // the copy must not point into the source
    for (const auto & stack : c->stacks) {
        for (const E * p : stack) {
            bool inside = false;
            for (const auto & r : c->rules) {
                inside = inside || (p >= r.data() && p < r.data() + r.size());
            }
            EXPECT_TRUE(inside);
        }
    }
    EXPECT_EQ(v.allowed(c), (std::vector<bool>{true, true, false, false}));
    ASSERT_TRUE(v.accept(c, 1));
    EXPECT_EQ(v.allowed(c), (std::vector<bool>{false, false, true, false}));
    llama_grammar_free(c);
}

TEST(Grammar, InitRefusesBadRules) {
    struct tcase { const char * name; std::vector<std::vector<E>> rules; size_t start; };
    const tcase cases[] = {
        {"start out of range", {{{CHR, 'a'}, {END, 0}}}, 1},
        {"start undefined", {{}, {{CHR, 'a'}, {END, 0}}}, 0},
        {"reference out of range", {{{REF, 5}, {END, 0}}}, 0},
        {"reference to undefined rule", {{{REF, 1}, {END, 0}}, {}}, 0},
        {"direct left recursion", {{{REF, 0}, {CHR, 'a'}, {ALT, 0}, {CHR, 'b'}, {END, 0}}}, 0},
        {"left recursion through another rule",
         {{{REF, 1}, {END, 0}}, {{REF, 2}, {CHR, 'x'}, {END, 0}}, {{REF, 1}, {ALT, 0}, {CHR, 'y'}, {END, 0}}}, 0},
        {"left recursion behind an empty rule",
         {{{REF, 1}, {REF, 0}, {CHR, 'x'}, {ALT, 0}, {CHR, 'y'}, {END, 0}}, {{END, 0}}}, 0},
        {"left recursion behind a rule that can be empty",
         {{{REF, 1}, {REF, 0}, {ALT, 0}, {CHR, 'y'}, {END, 0}}, {{CHR, 'q'}, {ALT, 0}, {REF, 2}, {END, 0}}, {{END, 0}}}, 0},
        {"unknown element kind", {{{static_cast<llama_gretype>(9), 0}, {END, 0}}}, 0},
        {"class member without class", {{{CALT, 'a'}, {END, 0}}}, 0},
        {"range end after a reference", {{{REF, 1}, {UPR, 'z'}, {END, 0}}, {{CHR, 'a'}, {END, 0}}}, 0},
        {"two range ends", {{{CHR, 'a'}, {UPR, 'c'}, {UPR, 'd'}, {END, 0}}}, 0},
    };
    for (const auto & t : cases) {
        testing::internal::CaptureStderr();
        llama_grammar * g = init_rules(t.rules, t.start);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g, nullptr) << t.name;
        EXPECT_NE(err.find("llama_grammar_init: invalid grammar: "), std::string::npos) << t.name << ": " << err;
        llama_grammar_free(g);
    }
    // the same shapes made sound are accepted
    const tcase good[] = {
        {"right recursion", {{{CHR, 'a'}, {REF, 0}, {ALT, 0}, {END, 0}}}, 0},
        {"recursion after a character", {{{REF, 1}, {CHR, 'x'}, {REF, 0}, {ALT, 0}, {CHR, 'y'}, {END, 0}}, {{END, 0}}}, 0},
        {"unused undefined rule", {{{CHR, 'a'}, {END, 0}}, {}}, 0},
        {"class with ranges", {{{NOT, 'a'}, {UPR, 'c'}, {CALT, 'x'}, {CALT, '0'}, {UPR, '9'}, {END, 0}}}, 0},
    };
    for (const auto & t : good) {
        llama_grammar * g = init_rules(t.rules, t.start);
        EXPECT_NE(g, nullptr) << t.name;
        llama_grammar_free(g);
    }
}

TEST(Grammar, RepeatedEmptyMatchesAreRefused) {
    // A star over something that can match nothing would expand without end.
    for (const char * text : {"root ::= ( \"\" )*", "root ::= ( \"a\"? )* \"b\"", "root ::= x+\nx ::= [a-z]*"}) {
        const auto state = grammar_parser::parse(text);
        ASSERT_FALSE(state.rules.empty()) << text;
        const auto rules = state.c_rules();
        testing::internal::CaptureStderr();
        llama_grammar * g = llama_grammar_init(const_cast<const E **>(rules.data()), rules.size(), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("left-recursive"), std::string::npos) << text;
        EXPECT_EQ(g, nullptr) << text;
    }
}

TEST(Grammar, LongRuleChainsNeedNoDeepRecursion) {
    // r_i ::= r_{i+1} for 200000 rules, the last one "a": expansion and checks must not recurse.
    const size_t n = 200000;
    std::vector<std::vector<E>> rules(n);
    for (size_t i = 0; i + 1 < n; ++i) {
        rules[i] = {{REF, static_cast<uint32_t>(i + 1)}, {END, 0}};
    }
    rules[n - 1] = {{CHR, 'a'}, {END, 0}};
    llama_grammar * g = init_rules(rules);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->stacks.size(), 1u);
    EXPECT_TRUE(allowed_text(g, "a"));
    llama_grammar_free(g);
}

TEST(GrammarDeathTest, InvariantChecks) {
    const E rng_only[] = {{UPR, 'a'}, {END, 0}};
    EXPECT_DEATH(llama_grammar_char_matches(rng_only, 'a'),
                 "llama:7925: is_positive_char \\|\\| pos->type == LLAMA_GRETYPE_CHAR_NOT");
    EXPECT_DEATH(llama_grammar_partial_matches(rng_only, {3, 1}), "llama:7950: ");
    const llama_grammar_rules rules;
    EXPECT_DEATH(llama_grammar_filter_candidates(rules, {}, {}), "llama:8140: !stacks.empty\\(\\)");
    llama_token_data_array arr = {nullptr, 0, false};
    EXPECT_DEATH(llama_sample_grammar(nullptr, &arr, nullptr), "llama:8651: ctx");
}

// Constrained generation over a small vocabulary, checked against an independent matcher: at
// every step a token keeps its logit exactly when the text so far plus the token is still a
// prefix of the language, and the end of sequence exactly when the text is complete.
TEST(Grammar, FilterAgreesWithAnIndependentMatcher) {
    const char * text =
        "root ::= \"[\" ( num ( \",\" ws num )* )? \"]\"\n"
        "num ::= \"-\"? [1-9] [0-9]* | \"0\"\n"
        "ws ::= \" \"?\n";
    const std::regex complete(R"(\[((-?[1-9][0-9]*|0)(, ?(-?[1-9][0-9]*|0))*)?\])");
    // A prefix is a text of the language cut anywhere: after the bracket (and a minus sign), or
    // after a number optionally followed by the comma, its blank and a minus sign.
    const std::regex prefix(
        R"(|\[-?|\[(-?[1-9][0-9]*|0)(, ?(-?[1-9][0-9]*|0))*(, ?-?)?|\[((-?[1-9][0-9]*|0)(, ?(-?[1-9][0-9]*|0))*)?\])");
    const vocab v{{"[", "]", ",", " ", "-", "0", "1", "7", "12", "05", "3,", ", ", ",-", "[1", "]]", "a", "[]", "-0",
                   "9]", "\xC3\xA9", "00"}};
    std::mt19937 rng(2024);
    int completed = 0;
    for (int run = 0; run < 40; ++run) {
        llama_grammar * g = init_text(text);
        ASSERT_NE(g, nullptr);
        std::string out;
        for (int step = 0; step < 30; ++step) {
            const auto allowed = v.allowed(g);
            std::vector<llama_token> choices;
            for (llama_token t = 0; t < v.eos(); ++t) {
                const bool want = std::regex_match(out + v.texts[t], prefix);
                ASSERT_EQ(allowed[t], want) << "after '" << out << "' token '" << v.texts[t] << "'";
                if (allowed[t]) {
                    choices.push_back(t);
                }
            }
            ASSERT_EQ(allowed[v.eos()], std::regex_match(out, complete)) << out;
            if (allowed[v.eos()]) {
                choices.push_back(v.eos());
            }
            ASSERT_FALSE(choices.empty()) << out;
            const llama_token t = choices[rng() % choices.size()];
            ASSERT_TRUE(v.accept(g, t));
            if (t == v.eos()) {
                break;
            }
            out += v.texts[t];
        }
        if (std::regex_match(out, complete)) {
            ++completed;
        }
        llama_grammar_free(g);
    }
    EXPECT_GT(completed, 0);
}

namespace {

bool has_duplicates(const llama_grammar_stacks & stacks) {
    llama_grammar_stacks sorted = stacks;
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// r_i ::= r_{i+1} "x" | r_{i+1} "y" for i < depth, r_depth ::= "z": 2^depth different stacks
// once r_0 is expanded. With a prefix the expansion happens only after that character.
std::vector<std::vector<E>> doubling_rules(uint32_t depth, bool behind_a_character) {
    std::vector<std::vector<E>> rules;
    const uint32_t first = behind_a_character ? 1 : 0;
    if (behind_a_character) rules.push_back({{CHR, 'a'}, {REF, 1}, {END, 0}});
    for (uint32_t i = 0; i < depth; ++i) {
        const uint32_t next = first + i + 1;
        rules.push_back({{REF, next}, {CHR, 'x'}, {ALT, 0}, {REF, next}, {CHR, 'y'}, {END, 0}});
    }
    rules.push_back({{CHR, 'z'}, {END, 0}});
    return rules;
}

}  // namespace

// Items made optional many times over ("x"????...) expand to the same few stacks along many
// ways; the ways are merged, so the stacks and the work grow with the grammar, not beyond it.
TEST(Grammar, NestedOptionalsAreMergedNotMultiplied) {
    auto text = [](int items) {
        std::string t = "root ::=";
        for (int i = 0; i < items; ++i) t += " \"x\"????????????";
        return t;
    };
    llama_grammar * g = init_text(text(6).c_str());
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->stacks.size(), 7u);  // the next "x" of each item, and the finished text
    EXPECT_FALSE(has_duplicates(g->stacks));
    const vocab v{{"x", "xxxxxx", "xxxxxxx", "y"}};
    EXPECT_EQ(v.allowed(g), (std::vector<bool>{true, true, false, false, true}));
    ASSERT_TRUE(v.accept(g, 0));
    EXPECT_EQ(g->stacks.size(), 6u);
    EXPECT_FALSE(has_duplicates(g->stacks));
    llama_grammar_free(g);

    g = init_text(text(40).c_str());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->stacks.size(), 41u);
    const vocab w{{std::string(40, 'x'), std::string(41, 'x')}};
    EXPECT_EQ(w.allowed(g), (std::vector<bool>{true, false, true}));
    ASSERT_TRUE(w.accept(g, 0));
    EXPECT_TRUE(has_empty_stack(g));
    llama_grammar_free(g);

    // An ambiguous alternation keeps one stack per way the text can continue.
    g = init_text("root ::= (\"a\" | \"a\" | \"ab\")+ \"c\"");
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(has_duplicates(g->stacks));
    const vocab u{{"aaa", "abac", "ac", "c", "abb"}};
    EXPECT_EQ(u.allowed(g), (std::vector<bool>{true, true, true, false, false, false}));
    ASSERT_TRUE(u.accept(g, 0));
    EXPECT_FALSE(has_duplicates(g->stacks));
    llama_grammar_free(g);
}

// A grammar whose rules can need more than LLAMA_GRAMMAR_MAX_STACKS stacks at once is refused
// when it is built, wherever in the rules that expansion lies; one just within the limit works.
TEST(Grammar, GrammarsPastTheStackLimitAreRefused) {
    static_assert(LLAMA_GRAMMAR_MAX_STACKS == 65536, "the limit the cases below are sized for");
    for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "behind a character" : "at the start");
        testing::internal::CaptureStderr();
        llama_grammar * g = init_rules(doubling_rules(17, behind));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g, nullptr);
        EXPECT_NE(err.find("llama_grammar_init: invalid grammar: "), std::string::npos) << err;
        EXPECT_NE(err.find("more than 65536 parse stacks"), std::string::npos) << err;
        llama_grammar_free(g);
    }
    llama_grammar * g = init_rules(doubling_rules(15, true));
    ASSERT_NE(g, nullptr);
    const vocab v{{"az", "azxy", "azyyxyx", "azq"}};
    EXPECT_EQ(v.allowed(g), (std::vector<bool>{true, true, true, false, false}));
    ASSERT_TRUE(v.accept(g, 0));
    EXPECT_EQ(g->stacks.size(), 1u << 15);
    llama_grammar_free(g);
}

// Stacks that multiply with the text (each "a" doubles them here) stop at the limit: the piece
// that would need more is refused with a message and the grammar stays as it was.
TEST(Grammar, TextThatNeedsTooManyStacksIsRefused) {
    llama_grammar * g = init_text("root ::= s\ns ::= \"a\" s \"b\" | \"a\" s \"c\" | \"d\"");
    ASSERT_NE(g, nullptr);
    std::string err;
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(llama_grammar_accept_impl(g, 0, -1, "a", err)) << i << ": " << err;
    EXPECT_EQ(g->stacks.size(), 3u << 14);
    const auto before = g->stacks;
    EXPECT_FALSE(llama_grammar_accept_impl(g, 0, -1, "a", err));
    EXPECT_NE(err.find("more than 65536 parse stacks"), std::string::npos) << err;
    EXPECT_TRUE(g->stacks == before);
    EXPECT_TRUE(llama_grammar_accept_impl(g, 0, -1, "dbcb", err)) << err;
    EXPECT_TRUE(llama_grammar_accept_codepoint(g->rules, before, 'a').empty());
    llama_grammar_free(g);
}

// An empty alternative beside a character and three self-references: every character lets the
// ways to go on multiply. Sampling and accepting stay within the grammar's bounds on every step:
// a token whose check would need more is refused (a generation with nothing left ends), the
// stacks never pass their limit, and the memory of a step stays small.
TEST(Grammar, ExplodingAmbiguityStaysWithinItsBounds) {
    llama_grammar * g = init_text("root ::= \"\" | [^\\n] root root root");
    ASSERT_NE(g, nullptr);
    // A vocabulary like a model's: single characters and pieces of up to eight.
    vocab v;
    std::mt19937 rng(7);
    for (char c = ' '; c <= '~'; ++c) v.texts.push_back(std::string(1, c));
    for (int i = 0; i < 400; ++i) {
        std::string t;
        for (size_t n = 2 + rng() % 7; t.size() < n;) t += char('a' + rng() % 26);
        v.texts.push_back(t);
    }
    v.texts.push_back("\n");
    static int bound_warnings;
    bound_warnings = 0;
    llama_log_set(
        [](enum llama_log_level, const char * text, void *) {
            if (strstr(text, "reached its bound")) ++bound_warnings;
        },
        nullptr);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const long rss_before_kb = ru.ru_maxrss;
    int accepted = 0;
    for (int step = 0; step < 12; ++step) {
        const std::vector<bool> ok = v.allowed(g);
        // The longest allowed piece, as a sampler that favours long pieces would take it.
        llama_token pick = -1;
        for (llama_token t = 0; t < v.eos(); ++t) {
            if (ok[size_t(t)] && (pick < 0 || v.texts[size_t(t)].size() > v.texts[size_t(pick)].size())) pick = t;
        }
        EXPECT_FALSE(ok[size_t(v.eos()) - 1]) << "a line break is never allowed";
        if (pick < 0) break;  // nothing can be drawn: the request ends here
        std::string err;
        ASSERT_TRUE(llama_grammar_accept_impl(g, pick, v.eos(), v.texts[size_t(pick)], err))
            << "the filter allowed a piece the grammar then refused: " << err;
        ++accepted;
        ASSERT_LE(g->stacks.size(), LLAMA_GRAMMAR_MAX_STACKS);
    }
    llama_log_set(nullptr, nullptr);
    EXPECT_GT(accepted, 0);
    EXPECT_GT(bound_warnings, 0) << "the pieces of this vocabulary reach the bounds";
    getrusage(RUSAGE_SELF, &ru);
    EXPECT_LT(ru.ru_maxrss - rss_before_kb, 512L * 1024) << "kB of peak memory for the steps";
    llama_grammar_free(g);
}
