// Connects the grammar engine to the service for every model family: token texts and the
// end-of-sequence id come from the loaded family's record.
#pragma once

#include <string>

#include "llama.h"

struct llama_grammar;

namespace lectern::service {

struct ModelRuntime;

extern llama_grammar * g_grammar;

// Replaces the grammar in use: an empty or unusable text leaves none.
void LoadGrammar(const std::string & gammarstr);

// Masks every candidate the grammar cannot accept next.
void sample_grammar(const ModelRuntime & runtime, int n_vocab, llama_token_data_array * candidates,
                    const llama_grammar * grammar);

// Advances the grammar over a sampled token.
void grammar_accept_token(const ModelRuntime & runtime, int n_vocab, llama_grammar * grammar, llama_token token);

void free_grammar();

}  // namespace lectern::service
