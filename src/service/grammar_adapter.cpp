#include "service/grammar_adapter.h"

#include <cstdio>
#include <vector>

#include "common/grammar-parser.h"
#include "llama/llama-grammar.h"
#include "service/generation_state.h"
#include "service/model_runtime.h"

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

// The grammar engine's own masking and acceptance, over the family's token texts. A sampled
// token has passed the mask, so acceptance cannot fail on it; an end-of-sequence token is drawn
// only where the grammar may end, and leaves it as it is.
void sample_grammar(const ModelRuntime & runtime, int n_vocab, llama_token_data_array * candidates,
                    const llama_grammar * grammar) {
    llama_grammar_sample_impl(grammar, candidates, runtime.eos(n_vocab),
                              [&runtime](llama_token id) { return runtime.token_text(id); });
}

void grammar_accept_token(const ModelRuntime & runtime, int n_vocab, llama_grammar * grammar, llama_token token) {
    const llama_token eos = runtime.eos(n_vocab);
    const std::string piece = token == eos ? std::string() : runtime.token_text(token);
    std::string error;
    llama_grammar_accept_impl(grammar, token, eos, piece, error);
}

}  // namespace lectern::service
