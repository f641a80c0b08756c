// Connects the grammar engine to the service for every tokenizer family.
#pragma once

#include <string>

#include "llama.h"
#include "service/file_format.h"

struct llama_grammar;

namespace lectern::service {

extern llama_grammar * g_grammar;

// Replaces the grammar in use: an empty or unusable text leaves none.
void LoadGrammar(const std::string & gammarstr);

// Masks every candidate the grammar cannot accept next.
void sample_grammar(FileFormat file_format, int n_vocab, llama_token_data_array * candidates,
                    const llama_grammar * grammar);

// Advances the grammar over a sampled token.
void grammar_accept_token(FileFormat file_format, int n_vocab, llama_grammar * grammar, llama_token token);

void free_grammar();

}  // namespace lectern::service
