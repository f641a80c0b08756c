#include "service/grammar_adapter.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/grammar-parser.h"
#include "llama/llama-grammar.h"
#include "service/generation_state.h"
#include "service/token_by_format.h"

grammar_parser::parse_state parsed_grammar;

namespace lectern::service {

llama_grammar * g_grammar = nullptr;

void free_grammar() {
    if (g_grammar) llama_grammar_free(g_grammar);
    g_grammar = nullptr;
}

void LoadGrammar(const std::string & gammarstr) {
    free_grammar();
    if (gammarstr.empty()) return;
    parsed_grammar = grammar_parser::parse(gammarstr.c_str());
    const auto root = parsed_grammar.name_ids.find("root");
    // A grammar without rules did not parse; one without "root" cannot start.
    if (parsed_grammar.rules.empty() || root == parsed_grammar.name_ids.end()) {
        printf("\nIgnored invalid grammar sampler.");
        return;
    }
    if (g_loaded.debug_level == 1) grammar_parser::print_grammar(stderr, parsed_grammar);
    std::vector<const llama_grammar_element *> rules = parsed_grammar.c_rules();
    g_grammar = llama_grammar_init(rules.data(), rules.size(), size_t(root->second));
}

void sample_grammar(FileFormat file_format, int n_vocab, llama_token_data_array * candidates,
                    const llama_grammar * grammar) {
    bool allow_eos = false;
    for (const auto & stack : grammar->stacks) {
        if (stack.empty()) {
            allow_eos = true;
            break;
        }
    }
    const llama_token eos = GetEosTokenId(file_format, n_vocab);
    std::vector<std::pair<std::vector<uint32_t>, llama_partial_utf8>> decoded;
    std::vector<llama_grammar_candidate> grammar_candidates;
    decoded.reserve(candidates->size);
    grammar_candidates.reserve(candidates->size);
    for (size_t i = 0; i < candidates->size; ++i) {
        const llama_token id = candidates->data[i].id;
        const std::string piece = TokenToTextByFormat(id, file_format);
        if (id == eos) {
            if (!allow_eos) candidates->data[i].logit = -std::numeric_limits<float>::infinity();
        } else if (piece.empty() || piece[0] == 0) {
            candidates->data[i].logit = -std::numeric_limits<float>::infinity();
        } else {
            decoded.push_back(decode_utf8(piece, grammar->partial));
            grammar_candidates.push_back({i, decoded.back().first.data(), decoded.back().second});
        }
    }
    const auto rejects = llama_grammar_filter_candidates(grammar->rules, grammar->stacks, grammar_candidates);
    for (const auto & reject : rejects) {
        candidates->data[reject.index].logit = -std::numeric_limits<float>::infinity();
    }
}

void grammar_accept_token(FileFormat file_format, int n_vocab, llama_grammar * grammar, llama_token token) {
    if (token == GetEosTokenId(file_format, n_vocab)) {
        for (const auto & stack : grammar->stacks) {
            if (stack.empty()) return;
        }
    }
    const std::string piece = TokenToTextByFormat(token, file_format);
    const auto decoded = decode_utf8(piece, grammar->partial);
    const auto & code_points = decoded.first;
    for (auto it = code_points.begin(), end = code_points.end() - 1; it != end; ++it) {
        grammar->stacks = llama_grammar_accept_codepoint(grammar->rules, grammar->stacks, *it);
    }
    grammar->partial = decoded.second;
}

}  // namespace lectern::service
