// Recursive-descent reader of the grammar rule language. Grammar texts arrive with requests, so
// the reader refuses what the grammar engine cannot use (undefined names, nesting beyond a fixed
// depth) instead of handing it on.
#include "common/grammar-parser.h"

#include <stdexcept>
#include <utility>

namespace grammar_parser {

namespace {

// Returns the id of a name, creating it on first sight, so a rule may be referenced before it is
// defined. emplace leaves an existing entry alone, and next_id is then discarded. A new id equals
// the number of names so far, which makes the first rule of a text 0.
uint32_t get_symbol_id(parse_state & state, const char * src, size_t len) {
    const uint32_t next_id = static_cast<uint32_t>(state.name_ids.size());
    auto result = state.name_ids.emplace(std::string(src, len), next_id);
    return result.first->second;
}

// Makes names such as root_1 for groups and repetitions. They cannot clash with names from the
// text, because is_word_char does not accept '_'. Allowing it there would let a user rule take a
// generated name and upset the numbering by map size.
uint32_t generate_symbol_id(parse_state & state, const std::string & base_name) {
    const uint32_t next_id = static_cast<uint32_t>(state.name_ids.size());
    state.name_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

void add_rule(parse_state & state, uint32_t rule_id, const std::vector<llama_grammar_element> & rule) {
    if (state.rules.size() <= rule_id) {
        // Ids can arrive out of order, since a reference or an inner rule may get a higher id
        // first. The slots skipped stay empty, which parse later reads as "not defined".
        state.rules.resize(rule_id + 1);
    }
    // A second definition of the same name replaces the first.
    state.rules[rule_id] = rule;
}

bool is_word_char(char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || ('0' <= c && c <= '9'); }

// One character of the source as UTF-8; continuation bytes are not checked.
std::pair<uint32_t, const char *> decode_utf8(const char * src) {
    // The top four bits of the lead byte select the sequence length.
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t first = static_cast<uint8_t>(*src);
    const int len = lookup[first >> 4];
    // Strips the length bits from the lead byte. For C3 A9 the length is 2 and the mask 0x3F, so 3
    // remains; then (3 << 6) + 0x29 gives 0xE9.
    const uint8_t mask = static_cast<uint8_t>((1 << (8 - len)) - 1);
    uint32_t value = first & mask;
    const char * end = src + len;
    const char * pos = src + 1;
    // Also stops at the terminating zero, so a sequence cut short does not read past the end of
    // the text.
    for (; pos < end && *pos; ++pos) {
        value = (value << 6) + (static_cast<uint8_t>(*pos) & 0x3F);
    }
    return {value, pos};
}

// Requires exactly size digits. "41" gives 4, then (4 << 4) + 1 = 65; the longest form, 8 digits,
// just fills 32 bits.
std::pair<uint32_t, const char *> parse_hex(const char * src, int size) {
    const char * pos = src;
    const char * end = src + size;
    uint32_t value = 0;
    for (; pos < end && *pos; ++pos) {
        value <<= 4;
        const char c = *pos;
        if ('a' <= c && c <= 'f') {
            value += c - 'a' + 10;
        } else if ('A' <= c && c <= 'F') {
            value += c - 'A' + 10;
        } else if ('0' <= c && c <= '9') {
            value += c - '0';
        } else {
            break;
        }
    }
    if (pos != end) {
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    }
    return {value, pos};
}

// With newline_ok false it stops in front of a line break, which is how a top-level rule ends. A
// comment is skipped up to its line break but not over it, so a comment does not join two rules.
const char * parse_space(const char * src, bool newline_ok) {
    const char * pos = src;
    while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') {
                ++pos;
            }
        } else {
            ++pos;
        }
    }
    return pos;
}

const char * parse_name(const char * src) {
    const char * pos = src;
    while (is_word_char(*pos)) {
        ++pos;
    }
    if (pos == src) {
        throw std::runtime_error(std::string("expecting name at ") + src);
    }
    return pos;
}

// Yields one code point and the position after it. At the end of the text it throws, and this is
// what stops the loops over a literal or class that is not closed.
std::pair<uint32_t, const char *> parse_char(const char * src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x': return parse_hex(src + 2, 2);
            case 'u': return parse_hex(src + 2, 4);
            case 'U': return parse_hex(src + 2, 8);
            case 't': return {'\t', src + 2};
            case 'r': return {'\r', src + 2};
            case 'n': return {'\n', src + 2};
            case '\\':
            case '"':
            case '[':
            case ']':
                return {static_cast<uint8_t>(src[1]), src + 2};
            default:
                throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    } else if (*src) {
        return decode_utf8(src);
    }
    throw std::runtime_error("unexpected end of input");
}

// Declared early because parse_sequence and this function call each other for groups.
const char * parse_alternates_at(parse_state & state, const char * src, const std::string & rule_name,
                                 uint32_t rule_id, bool is_nested, int depth);

// Appends items to out_elements until it meets a character that starts none, such as '|', ')' or a
// line break; the caller decides whether that character is allowed. is_nested lets line breaks
// separate items inside a group.
const char * parse_sequence(parse_state & state, const char * src, const std::string & rule_name,
                            std::vector<llama_grammar_element> & out_elements, bool is_nested, int depth) {
    // Index where the latest item begins. A repetition sign applies to everything from here to the
    // end of the list.
    size_t last_sym_start = out_elements.size();
    const char * pos = src;
    while (*pos) {
        if (*pos == '"') {  // literal
            ++pos;
            // The whole literal is one item, so "ab"* repeats both characters and not just the b.
            last_sym_start = out_elements.size();
            while (*pos != '"') {
                const auto char_pair = parse_char(pos);
                pos = char_pair.second;
                out_elements.push_back({LLAMA_GRETYPE_CHAR, char_pair.first});
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '[') {  // class
            ++pos;
            llama_gretype start_type = LLAMA_GRETYPE_CHAR;
            if (*pos == '^') {
                ++pos;
                start_type = LLAMA_GRETYPE_CHAR_NOT;
            }
            // Marks the class as one item, and also serves below to recognize its first character.
            last_sym_start = out_elements.size();
            while (*pos != ']') {
                const auto char_pair = parse_char(pos);
                pos = char_pair.second;
                // The first character carries CHAR or CHAR_NOT and later ones CHAR_ALT. [a-z0]
                // becomes CHAR a, CHAR_RNG_UPPER z, CHAR_ALT 0.
                const llama_gretype type = last_sym_start < out_elements.size() ? LLAMA_GRETYPE_CHAR_ALT : start_type;
                out_elements.push_back({type, char_pair.first});
                // A '-' right before the closing bracket is an ordinary character: [a-] matches a
                // or '-'.
                if (pos[0] == '-' && pos[1] != ']') {
                    const auto endchar_pair = parse_char(pos + 1);
                    pos = endchar_pair.second;
                    out_elements.push_back({LLAMA_GRETYPE_CHAR_RNG_UPPER, endchar_pair.first});
                }
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (is_word_char(*pos)) {  // rule reference
            const char * name_end = parse_name(pos);
            // The name may still be undefined here; parse checks that once the whole text has been
            // read.
            const uint32_t ref_rule_id = get_symbol_id(state, pos, static_cast<size_t>(name_end - pos));
            pos = parse_space(name_end, is_nested);
            last_sym_start = out_elements.size();
            out_elements.push_back({LLAMA_GRETYPE_RULE_REF, ref_rule_id});
        } else if (*pos == '(') {  // group
            // Each group adds a level of recursion, so this bounds stack use. Depth starts at 0,
            // so 512 nested groups pass and the 513th is refused.
            if (depth >= max_nesting_depth) {
                throw std::runtime_error("nesting deeper than " + std::to_string(max_nesting_depth) + " levels at " +
                                         pos);
            }
            pos = parse_space(pos + 1, true);
            const uint32_t sub_rule_id = generate_symbol_id(state, rule_name);
            pos = parse_alternates_at(state, pos, rule_name, sub_rule_id, true, depth + 1);
            // Set after the inner parse, so that a following repetition covers just the reference
            // to the group.
            last_sym_start = out_elements.size();
            out_elements.push_back({LLAMA_GRETYPE_RULE_REF, sub_rule_id});
            if (*pos != ')') {
                throw std::runtime_error(std::string("expecting ')' at ") + pos);
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') {  // repetition of the last item
            // Nothing to repeat: the sign comes first in the sequence or follows an empty literal.
            if (last_sym_start == out_elements.size()) {
                throw std::runtime_error(std::string("expecting preceding item to */+/? at ") + pos);
            }
            // S* -> R ::= S R |    S+ -> R ::= S R | S    S? -> R ::= S |
            const uint32_t sub_rule_id = generate_symbol_id(state, rule_name);
            // Moves the item into a rule of its own. For root ::= "ab"+ that rule is CHAR a, CHAR
            // b, RULE_REF to itself, ALT, CHAR a, CHAR b, END, and root keeps a single reference
            // to it.
            std::vector<llama_grammar_element> sub_rule(out_elements.begin() + static_cast<std::ptrdiff_t>(last_sym_start),
                                                        out_elements.end());
            if (*pos == '*' || *pos == '+') {
                sub_rule.push_back({LLAMA_GRETYPE_RULE_REF, sub_rule_id});
            }
            sub_rule.push_back({LLAMA_GRETYPE_ALT, 0});
            if (*pos == '+') {
                // The second copy makes one occurrence mandatory. It is read from out_elements, so
                // this must come before the resize below.
                sub_rule.insert(sub_rule.end(), out_elements.begin() + static_cast<std::ptrdiff_t>(last_sym_start),
                                out_elements.end());
            }
            sub_rule.push_back({LLAMA_GRETYPE_END, 0});
            add_rule(state, sub_rule_id, sub_rule);
            out_elements.resize(last_sym_start);
            // The reference takes the item's place at last_sym_start, so a further sign, as in
            // "a"*?, wraps the repeated item.
            out_elements.push_back({LLAMA_GRETYPE_RULE_REF, sub_rule_id});
            pos = parse_space(pos + 1, is_nested);
        } else {
            break;
        }
    }
    return pos;
}

// Collects the alternatives in one flat list, separated by ALT and closed by END. An empty
// alternative is valid: "a" | gives CHAR a, ALT, END. Because of the END, a defined rule is not
// empty.
const char * parse_alternates_at(parse_state & state, const char * src, const std::string & rule_name,
                                 uint32_t rule_id, bool is_nested, int depth) {
    std::vector<llama_grammar_element> rule;
    const char * pos = parse_sequence(state, src, rule_name, rule, is_nested, depth);
    while (*pos == '|') {
        rule.push_back({LLAMA_GRETYPE_ALT, 0});
        // Line breaks are accepted after '|' even at top level, so a long rule can continue on the
        // next line if the '|' ends the current one.
        pos = parse_space(pos + 1, true);
        pos = parse_sequence(state, pos, rule_name, rule, is_nested, depth);
    }
    rule.push_back({LLAMA_GRETYPE_END, 0});
    add_rule(state, rule_id, rule);
    return pos;
}

const char * parse_rule(parse_state & state, const char * src) {
    const char * name_end = parse_name(src);
    const char * pos = parse_space(name_end, false);
    const size_t name_len = static_cast<size_t>(name_end - src);
    // Taken before the body is read, so a reference to the rule inside its own body resolves to
    // the same id.
    const uint32_t rule_id = get_symbol_id(state, src, name_len);
    const std::string name(src, name_len);

    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    // The body may start on the line after ::=.
    pos = parse_space(pos + 3, true);
    pos = parse_alternates_at(state, pos, name, rule_id, false, 0);

    if (*pos == '\r') {
        // Counts "\r\n" as one line end.
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        ++pos;
    } else if (*pos) {
        // Reached when the body stopped at something that starts no item, such as a stray ')'.
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    return parse_space(pos, true);
}

// Tells which elements belong inside brackets; print_rule uses it to check continuations and to
// place the closing bracket.
bool is_char_element(const llama_grammar_element & elem) {
    switch (elem.type) {
        case LLAMA_GRETYPE_CHAR:
        case LLAMA_GRETYPE_CHAR_NOT:
        case LLAMA_GRETYPE_CHAR_ALT:
        case LLAMA_GRETYPE_CHAR_RNG_UPPER:
            return true;
        default:
            return false;
    }
}

void print_grammar_char(FILE * file, uint32_t c) {
    if (0x20 <= c && c <= 0x7f) {
        fprintf(file, "%c", static_cast<char>(c));
    } else {
        // Pads to four hex digits: 0xE9 is written as <U+00E9>.
        fprintf(file, "<U+%04X>", c);
    }
}

// Literals are printed as classes of one character, so "ab" comes out as [a] [b]. A missing name
// makes at() throw, which print_grammar catches.
void print_rule(FILE * file, uint32_t rule_id, const std::vector<llama_grammar_element> & rule,
                const std::map<uint32_t, std::string> & symbol_id_names) {
    // The final END also guarantees that rule[i + 1] exists in the lookahead at the bottom of the
    // loop.
    if (rule.empty() || rule.back().type != LLAMA_GRETYPE_END) {
        throw std::runtime_error("malformed rule, does not end with LLAMA_GRETYPE_END: " + std::to_string(rule_id));
    }
    fprintf(file, "%s ::= ", symbol_id_names.at(rule_id).c_str());
    for (size_t i = 0, end = rule.size() - 1; i < end; ++i) {
        const llama_grammar_element elem = rule[i];
        switch (elem.type) {
            case LLAMA_GRETYPE_END:
                throw std::runtime_error("unexpected end of rule: " + std::to_string(rule_id) + "," + std::to_string(i));
            case LLAMA_GRETYPE_ALT:
                fprintf(file, "| ");
                break;
            case LLAMA_GRETYPE_RULE_REF:
                fprintf(file, "%s ", symbol_id_names.at(elem.value).c_str());
                break;
            case LLAMA_GRETYPE_CHAR:
                fprintf(file, "[");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_NOT:
                fprintf(file, "[^");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                fprintf(file, "-");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_ALT:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("LLAMA_GRETYPE_CHAR_ALT without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                print_grammar_char(file, elem.value);
                break;
        }
        // Closes the bracket unless the next element continues the class. For [a-z0] the pieces
        // are "[a", "-z", "0" and "] ".
        if (is_char_element(elem)) {
            switch (rule[i + 1].type) {
                case LLAMA_GRETYPE_CHAR_ALT:
                case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                    break;
                default:
                    fprintf(file, "] ");
            }
        }
    }
    fprintf(file, "\n");
}

}  // namespace

const char * parse_alternates(parse_state & state, const char * src, const std::string & rule_name, uint32_t rule_id,
                              bool is_nested) {
    // Starts a fresh depth count. Names left undefined are not reported here, since that check
    // belongs to parse.
    return parse_alternates_at(state, src, rule_name, rule_id, is_nested, 0);
}

// Reads rule after rule into one state; an exception from any of the readers ends up in the
// handler below. A text holding just blanks and comments also gives an empty state, so that result
// alone does not prove an error.
parse_state parse(const char * src) {
    try {
        parse_state state;
        const char * pos = parse_space(src, true);
        while (*pos) {
            pos = parse_rule(state, pos);
        }
        // A name that is used but never defined would leave a rule the engine cannot expand.
        std::vector<const std::string *> names(state.name_ids.size(), nullptr);
        // Inverts the map so that the error can name the rule behind an id.
        for (const auto & kv : state.name_ids) {
            names[kv.second] = &kv.first;
        }
        for (size_t id = 0; id < names.size(); ++id) {
            // An undefined name shows up in two ways: its id lies beyond the last stored rule, or
            // add_rule left an empty slot for it.
            if (id >= state.rules.size() || state.rules[id].empty()) {
                throw std::runtime_error("Undefined rule identifier '" + *names[id] + "'");
            }
        }
        return state;
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", __func__, err.what());
        // The partly filled state is dropped, so the caller does not receive half a grammar.
        return parse_state();
    }
}

// Rules appear in id order, so generated ones stand among the named ones. If one is malformed, the
// lines already written stay in the file and the rest are left out.
void print_grammar(FILE * file, const parse_state & state) {
    try {
        std::map<uint32_t, std::string> symbol_id_names;
        for (const auto & kv : state.name_ids) {
            symbol_id_names[kv.second] = kv.first;
        }
        for (size_t i = 0, end = state.rules.size(); i < end; ++i) {
            print_rule(file, static_cast<uint32_t>(i), state.rules[i], symbol_id_names);
        }
    } catch (const std::exception & err) {
        fprintf(stderr, "\n%s: error printing grammar: %s\n", __func__, err.what());
    }
}

std::vector<const llama_grammar_element *> parse_state::c_rules() const {
    std::vector<const llama_grammar_element *> ret;
    ret.reserve(rules.size());
    for (const auto & rule : rules) {
        // A state that parse filled has no empty rules; null can occur when rules were added
        // through parse_alternates and some id is still undefined.
        ret.push_back(rule.empty() ? nullptr : rule.data());
    }
    return ret;
}

}  // namespace grammar_parser
