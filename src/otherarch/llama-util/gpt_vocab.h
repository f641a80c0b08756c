// The vocabulary record of the GPT-J, GPT-2, GPT-NeoX, MPT and RWKV runtimes, the GPT-2 style word
// splitter, the greedy longest-match tokenizer over it, and a reader for flat JSON vocabularies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#define LECTERN_GPT_VOCAB_API __attribute__((visibility("default")))

struct gpt_vocab {
    using id = int32_t;
    using token = std::string;

    std::map<token, id> token_to_id;
    std::map<id, token> id_to_token;
    std::vector<std::string> special_tokens;  // kept whole by the tokenizer, in registration order

    void add_special_token(const std::string & token);
};

// Appends the words of text as GPT-2's pre-tokenizer splits them: contractions, letter runs,
// digit runs and runs of other characters (each optionally led by one blank), and whitespace
// runs that leave their last blank to the word after them.
LECTERN_GPT_VOCAB_API void gpt_split_words(std::string text, std::vector<std::string> & words);

// Splits text into words (special tokens kept whole) and covers each word from its first byte
// with the longest entries of token_to_id. Bytes no entry covers are reported and skipped.
LECTERN_GPT_VOCAB_API std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text);

// Reads a file holding one JSON object of token texts to integer ids. A file that cannot be opened
// gives an empty map (reported); callers treat an empty map as a failed load.
LECTERN_GPT_VOCAB_API std::map<std::string, int32_t> json_parse(const std::string & fname);
