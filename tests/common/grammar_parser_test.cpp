// The grammar rule language: element arrays, generated rules, printing and error messages.
#include "common/grammar-parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Must stand in the global namespace, where the element type lives: the vector comparisons inside
// EXPECT_EQ find it by argument-dependent lookup, which would miss it in the unnamed namespace
// below.
bool operator==(const llama_grammar_element & a, const llama_grammar_element & b) {
    return a.type == b.type && a.value == b.value;
}

namespace {

using E = llama_grammar_element;
constexpr llama_gretype END = LLAMA_GRETYPE_END, ALT = LLAMA_GRETYPE_ALT, REF = LLAMA_GRETYPE_RULE_REF,
                        CHR = LLAMA_GRETYPE_CHAR, NOT = LLAMA_GRETYPE_CHAR_NOT, UPR = LLAMA_GRETYPE_CHAR_RNG_UPPER,
                        CALT = LLAMA_GRETYPE_CHAR_ALT;

std::string printed(const grammar_parser::parse_state & state) {
    char * buf = nullptr;
    size_t len = 0;
    FILE * f = open_memstream(&buf, &len);
    grammar_parser::print_grammar(f, state);
    // buf and len are only certain to be up to date after a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to this function, which copies and
    // frees it.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

// Parses and returns what went to standard error.
std::string parse_error(const std::string & text, grammar_parser::parse_state * state_out = nullptr) {
    // A failed parse shows itself in two ways, both checked here: a message on standard error and
    // a state with neither rules nor names.
    testing::internal::CaptureStderr();
    auto state = grammar_parser::parse(text.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(state.rules.empty()) << text;
    EXPECT_TRUE(state.name_ids.empty()) << text;
    if (state_out) {
        *state_out = state;
    }
    return err;
}

}  // namespace

// Ids are given in order of first appearance, and a generated name carries its own id as suffix.
// The star makes root_1, the group root_2, x gets 3 when it is first referenced inside the group,
// and the question mark wraps the group as root_4.
TEST(GrammarParser, WorkedExample) {
    const auto state = grammar_parser::parse("root ::= \"a\" [b-c]* ( \"d\" | x )?\nx ::= \"e\"\n");
    const std::map<std::string, uint32_t> names = {{"root", 0}, {"root_1", 1}, {"root_2", 2}, {"x", 3}, {"root_4", 4}};
    EXPECT_EQ(state.name_ids, names);
    // The outer index is the rule id. A star becomes "item, itself, or nothing" (rule 1), a
    // question mark "item or nothing" (rule 4); the empty alternative is an ALT directly followed
    // by END.
    const std::vector<std::vector<E>> rules = {
        {{CHR, 'a'}, {REF, 1}, {REF, 4}, {END, 0}},
        {{CHR, 'b'}, {UPR, 'c'}, {REF, 1}, {ALT, 0}, {END, 0}},
        {{CHR, 'd'}, {ALT, 0}, {REF, 3}, {END, 0}},
        {{CHR, 'e'}, {END, 0}},
        {{REF, 2}, {ALT, 0}, {END, 0}},
    };
    EXPECT_EQ(state.rules, rules);
    EXPECT_EQ(printed(state),
              "root ::= [a] root_1 root_4 \n"
              "root_1 ::= [b-c] root_1 | \n"
              "root_2 ::= [d] | x \n"
              "x ::= [e] \n"
              "root_4 ::= root_2 | \n");
    const auto c = state.c_rules();
    ASSERT_EQ(c.size(), 5u);
    // The C view points into the state's own vectors, so it is usable only while the state lives
    // and its rules are not changed.
    EXPECT_EQ(c[3], state.rules[3].data());
}

TEST(GrammarParser, ElementTable) {
    struct tcase { const char * name; const char * text; std::vector<E> root; };
    // In a character class the first character is CHR, or NOT when negated, each later one is
    // CALT, and UPR closes a range begun by the element before it. A dash with nothing after it is
    // an ordinary character, and an empty class adds no element.
    const tcase cases[] = {
        {"empty literal", "root ::= \"\"", {{END, 0}}},
        {"class with trailing dash", "root ::= [a-]", {{CHR, 'a'}, {CALT, '-'}, {END, 0}}},
        {"negated class with ranges", "root ::= [^a-cx0-9]",
         {{NOT, 'a'}, {UPR, 'c'}, {CALT, 'x'}, {CALT, '0'}, {UPR, '9'}, {END, 0}}},
        {"empty class", "root ::= [] \"a\"", {{CHR, 'a'}, {END, 0}}},
        {"escapes", "root ::= \"\\n\\r\\t\\\\\\\"\\[\\]\\x41\\u00e9\\U0001F600\"",
         {{CHR, 10}, {CHR, 13}, {CHR, 9}, {CHR, '\\'}, {CHR, '"'}, {CHR, '['}, {CHR, ']'}, {CHR, 'A'}, {CHR, 0xE9},
          {CHR, 0x1F600}, {END, 0}}},
        {"raw UTF-8", "root ::= \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
         {{CHR, 0xE9}, {CHR, 0x20AC}, {CHR, 0x1F600}, {END, 0}}},
        {"stray continuation byte", "root ::= \"\x80\"", {{CHR, 0x00}, {END, 0}}},
        {"bar at line end continues", "root ::= \"a\" |\n  \"b\"", {{CHR, 'a'}, {ALT, 0}, {CHR, 'b'}, {END, 0}}},
        {"comments and blanks", "# lead\n\nroot ::= \"a\"   # trailing\n\n# end", {{CHR, 'a'}, {END, 0}}},
        {"CRLF line ends", "root ::= \"a\"\r\nx ::= \"b\"\r", {{CHR, 'a'}, {END, 0}}},
    };
    for (const auto & t : cases) {
        const auto state = grammar_parser::parse(t.text);
        // Must be an ASSERT: the next line reads rules[0], which does not exist after a failed
        // parse. Only that first rule is compared, so the x rule of the CRLF case just has to
        // parse.
        ASSERT_FALSE(state.rules.empty()) << t.name;
        EXPECT_EQ(state.rules[0], t.root) << t.name;
    }
}

// 0xBF without its top bit is 0x3F; the table above has the matching case of 0x80 giving 0.
TEST(GrammarParser, StrayContinuationByteKeepsLowSevenBits) {
    const auto state = grammar_parser::parse("root ::= \"\xBF\"");
    ASSERT_FALSE(state.rules.empty());
    EXPECT_EQ(state.rules[0][0].value, 0x3Fu);
}

TEST(GrammarParser, NestedGroupsAllowNewlinesAndComments) {
    const auto state = grammar_parser::parse("root ::= (\n  \"a\" # first\n  \"b\"\n  | \"c\"\n)\n");
    // One rule for root and one for the group; line breaks inside the parentheses do not end the
    // rule.
    ASSERT_EQ(state.rules.size(), 2u);
    EXPECT_EQ(state.rules[1], (std::vector<E>{{CHR, 'a'}, {CHR, 'b'}, {ALT, 0}, {CHR, 'c'}, {END, 0}}));
}

// The second star wraps the rule made by the first: a_1 repeats "x", a_2 repeats a_1, and a refers
// only to a_2. A plus differs from a star in its last alternative, which is the item again instead
// of nothing, so at least one match is required.
TEST(GrammarParser, RepeatedOperatorsWrapAgain) {
    const auto state = grammar_parser::parse("a ::= \"x\"**");
    EXPECT_EQ(printed(state),
              "a ::= a_2 \n"
              "a_1 ::= [x] a_1 | \n"
              "a_2 ::= a_1 a_2 | \n");
    const auto plus = grammar_parser::parse("root ::= [a-z]+");
    EXPECT_EQ(printed(plus), "root ::= root_1 \nroot_1 ::= [a-z] root_1 | [a-z] \n");
}

// These texts give the same empty state as a failed parse; only the silent standard error tells
// the two apart.
TEST(GrammarParser, EmptyTexts) {
    for (const char * text : {"", "   \n\t\n", "# only a comment\n# another"}) {
        testing::internal::CaptureStderr();
        const auto state = grammar_parser::parse(text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(state.rules.empty());
    }
}

TEST(GrammarParser, PrintsEmptyRuleAndNonAscii) {
    EXPECT_EQ(printed(grammar_parser::parse("root ::= \"\"")), "root ::= \n");
    EXPECT_EQ(printed(grammar_parser::parse("root ::= [^\\u00e9\\x1f]")), "root ::= [^<U+00E9><U+001F>] \n");
}

// Messages with "at" quote all the text left from the point of failure. An underscore is not part
// of a name, so "ro_ot" ends at "ro" and the parser complains about "_ot". In "[]*" the empty
// class adds no element, which leaves the star nothing to repeat. Undefined names carry no
// position: a rule may be used before it is defined, as x is in the worked example.
TEST(GrammarParser, ErrorTable) {
    struct tcase { const char * text; const char * message; };
    const tcase cases[] = {
        {"root ::= \"a\"\n| \"b\"", "expecting name at | \"b\""},
        {"::= \"a\"", "expecting name at ::= \"a\""},
        {"root := \"a\"", "expecting ::= at := \"a\""},
        {"ro_ot ::= \"a\"", "expecting ::= at _ot ::= \"a\""},
        {"root ::= \"a\" x_y\nx ::= \"b\"", "expecting newline or end at _y\nx ::= \"b\""},
        {"root ::= ( \"a\" ", "expecting ')' at "},
        {"root ::= ( \"a\" ]", "expecting ')' at ]"},
        {"root ::= []*", "expecting preceding item to */+/? at *"},
        {"root ::= * \"a\"", "expecting preceding item to */+/? at * \"a\""},
        {"root ::= \"\\q\"", "unknown escape at \\q\""},
        {"root ::= \"\\x4\"", "expecting 2 hex chars at 4\""},
        {"root ::= \"\\u12\"", "expecting 4 hex chars at 12\""},
        {"root ::= \"\\U0001F60\"", "expecting 8 hex chars at 0001F60\""},
        {"root ::= \"abc", "unexpected end of input"},
        {"root ::= [a-", "unexpected end of input"},
        {"root ::= x\n", "Undefined rule identifier 'x'"},
        {"root ::= a | b\na ::= \"1\"", "Undefined rule identifier 'b'"},
    };
    for (const auto & t : cases) {
        EXPECT_EQ(parse_error(t.text), std::string("parse: error parsing grammar: ") + t.message + "\n") << t.text;
    }
}

TEST(GrammarParser, NestingDepthIsLimited) {
    auto nested = [](int depth) {
        return "root ::= " + std::string(depth, '(') + "\"a\"" + std::string(depth, ')');
    };
    const auto ok = grammar_parser::parse(nested(grammar_parser::max_nesting_depth).c_str());
    // Each group adds one generated rule, and root is the one extra.
    EXPECT_EQ(ok.rules.size(), static_cast<size_t>(grammar_parser::max_nesting_depth) + 1);

    const std::string err = parse_error(nested(grammar_parser::max_nesting_depth + 1));
    // The error is raised at the first parenthesis past the limit, here the innermost, so the
    // quoted rest starts with ("a"). Searching with rfind from position 0 makes this a prefix
    // test, which leaves out the long run of closing parentheses.
    EXPECT_EQ(err.rfind("parse: error parsing grammar: nesting deeper than 512 levels at (\"a\")", 0), 0u) << err;
    // far deeper than any stack could take
    EXPECT_NE(parse_error(std::string(1000000, '(').insert(0, "root ::= ")).find("nesting deeper"), std::string::npos);
}

// The states are filled by hand to hold element orders the printer must reject. Rules print in
// index order, so root's line is already out when rule 1 fails, and the bad rule adds no text of
// its own.
TEST(GrammarParser, PrintErrorsStopPrinting) {
    grammar_parser::parse_state state;
    state.name_ids = {{"root", 0}, {"bad", 1}};
    state.rules = {{{CHR, 'a'}, {END, 0}}, {{CHR, 'b'}}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed(state), "root ::= [a] \n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nprint_grammar: error printing grammar: malformed rule, does not end with LLAMA_GRETYPE_END: 1\n");

    struct tcase { std::vector<E> rule; const char * message; };
    // The number pairs are rule index and element index: in the first case the END at 0,1 comes
    // too early because another element follows. A reference to id 7, which has no name, surfaces
    // as the text of the standard library's map::at exception.
    const tcase cases[] = {
        {{{CHR, 'a'}, {END, 0}, {END, 0}}, "unexpected end of rule: 0,1"},
        {{{UPR, 'a'}, {END, 0}}, "LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: 0,0"},
        {{{REF, 0}, {CALT, 'a'}, {END, 0}}, "LLAMA_GRETYPE_CHAR_ALT without preceding char: 0,1"},
        {{{REF, 7}, {END, 0}}, "map::at"},
    };
    for (const auto & t : cases) {
        grammar_parser::parse_state s;
        s.name_ids = {{"root", 0}};
        s.rules = {t.rule};
        testing::internal::CaptureStderr();
        printed(s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("\nprint_grammar: error printing grammar: ") + t.message + "\n");
    }
}
