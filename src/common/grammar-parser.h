// Reader and printer of the grammar rule language.
//
//   root  ::= item ("," item)*      # rules: name ::= alternatives, one per line
//   item  ::= [a-z]+ | "\x41"       # literals, classes, groups, references, * + ?
//
// Groups and repetitions become generated rules (name_N), so the element arrays hold only
// characters, classes, references and alternative separators.
#pragma once

#include "llama.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace grammar_parser {

struct parse_state {
    std::map<std::string, uint32_t> name_ids;               // every rule name with its symbol id
    std::vector<std::vector<llama_grammar_element>> rules;  // index = symbol id

    // The first element of every rule in id order (null for a rule without elements), for
    // llama_grammar_init; valid while the state is neither changed nor destroyed.
    std::vector<const llama_grammar_element *> c_rules() const;
};

// Deepest nesting of parenthesised groups a text may use.
constexpr int max_nesting_depth = 512;

// Reads a whole grammar text. On any error it writes one message to standard error and returns
// an empty state (no names, no rules). Names that are used but never defined are an error.
parse_state parse(const char * src);

// Reads one or more alternatives into the rule rule_id; rule_name is the base of the names of
// rules generated inside; nested lets newlines separate items. Throws std::runtime_error on a
// syntax error.
const char * parse_alternates(parse_state & state, const char * src, const std::string & rule_name, uint32_t rule_id,
                              bool is_nested);

// Writes every rule as one line of the rule language; errors go to standard error.
void print_grammar(FILE * file, const parse_state & state);

}  // namespace grammar_parser
