// What the grammar's files share: reading rule element arrays (where alternatives and character
// groups end, the kind of an element not yet checked), a stack without its top, message
// formatting and the runtime's fatal assertion.
#pragma once

#include "llama/llama-grammar.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace llama_grammar_detail {


inline void llama_fatal(int line, const char * cond) { ggml_assert_fail("llama", line, cond); }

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

inline std::string format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char * fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return buf;
}


// The stack without its top, with room for the two entries an expansion step may push.
inline llama_grammar_stack without_top(const llama_grammar_stack & stack) {
    llama_grammar_stack s;
    s.reserve(stack.size() + 1);
    s.assign(stack.begin(), stack.end() - 1);
    return s;
}

}  // namespace llama_grammar_detail
