// The grammar record of the legacy llama runtime. Its stack machine is the current runtime's
// (llama-grammar.h): the element kinds and layout are the same, so a grammar here is that engine's
// grammar built from a copy of the caller's rules.
#pragma once

#include "llama_v3.h"
#include "llama/llama-grammar.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// Carry of an unfinished UTF-8 sequence between two token texts.
struct llama_v3_partial_utf8 {
    uint32_t value;    // payload bits decoded so far
    int32_t n_remain;  // continuation bytes still missing; 0 none, -1 after an invalid sequence
};

struct llama_v3_grammar {
    std::unique_ptr<llama_grammar> impl;  // own rules, the parse stacks and the carry
};

// Decodes NUL-terminated bytes continuing the carry: the code points followed by one 0 entry,
// and the new carry. An invalid sequence gives [0] and the carry {0, -1}.
std::pair<std::vector<uint32_t>, llama_v3_partial_utf8> decode_utf8(const char * src,
                                                                    llama_v3_partial_utf8 partial_start);
