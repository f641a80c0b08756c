// libFuzzer target for grammar texts: every input is parsed; a grammar with a root rule is
// printed and built, filters a small vocabulary (ASCII, whole and cut UTF-8 sequences) and
// accepts up to eight of the tokens it allows, in a copy as well.
//
// Built and run by tests/fuzz/build.sh (needs clang); seeds in tests/fuzz/corpus-grammar.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/grammar-parser.h"
#include "llama/llama-grammar.h"

namespace lectern_fuzz::grammar {

int one_input(const uint8_t * data, size_t size) {
    static const std::vector<std::string> vocab = {
        "a", "b", "x", "ab", "xx", "xxxx", " ", "\n", "{", "}", "[", "]", "\"", ",", ":", "0", "12", "-",
        "true", "null", "\\", "\xC3", "\xA9", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2", "(", ")", "z"};
    static FILE * sink = fopen("/dev/null", "w");
    const std::string text(reinterpret_cast<const char *>(data), size);
    const grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
    const auto root = state.name_ids.find("root");
    if (state.rules.empty() || root == state.name_ids.end()) return 0;
    if (sink) grammar_parser::print_grammar(sink, state);
    std::vector<const llama_grammar_element *> rules = state.c_rules();
    llama_grammar * g = llama_grammar_init(rules.data(), rules.size(), root->second);
    if (!g) return 0;
    const llama_token eos = llama_token(vocab.size());
    const auto piece = [](llama_token t) { return size_t(t) < vocab.size() ? vocab[size_t(t)] : std::string(); };
    llama_grammar * copy = llama_grammar_copy(g);
    for (int step = 0; step < 8; ++step) {
        std::vector<llama_token_data> cands;
        for (llama_token t = 0; t <= eos; ++t) cands.push_back({t, 0.0f, 0.0f});
        llama_token_data_array arr = {cands.data(), cands.size(), false};
        llama_grammar_sample_impl(g, &arr, eos, piece);
        llama_token pick = -1;
        for (const auto & c : cands) {
            if (std::isfinite(c.logit) && c.id != eos) {
                pick = c.id;
                if ((size_t(step) + size) % 3 == 0) break;  // vary which allowed token is taken
            }
        }
        if (pick < 0) break;
        std::string error;
        if (!llama_grammar_accept_impl(g, pick, eos, piece(pick), error)) break;
        (void) llama_grammar_accept_impl(copy, pick, eos, piece(pick), error);
    }
    llama_grammar_free(copy);
    llama_grammar_free(g);
    return 0;
}

}  // namespace lectern_fuzz::grammar

#ifndef LECTERN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    return lectern_fuzz::grammar::one_input(data, size);
}
#endif
