// The vocabulary of a GGUF model and the tokenizers over it.
#pragma once

#include "llama.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Hash of a merge pair.
struct llama_merge_pair_hash {
    size_t operator()(const std::pair<std::string, std::string> & p) const {
        const size_t h = std::hash<std::string>()(p.first);
        return h ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
};

struct llama_vocab {
    using id    = int32_t;
    using token = std::string;
    using ttype = llama_token_type;

    struct token_data {
        token text;
        float score;
        ttype type;
    };

    enum llama_vocab_type type = LLAMA_VOCAB_TYPE_SPM;

    std::unordered_map<token, id> token_to_id;
    std::vector<token_data>       id_to_token;

    // Tokens that no split into two known tokens produces; cut out of text before tokenizing.
    std::unordered_map<token, id> special_token_cache;

    // Merge rank of each (left, right) pair of byte-level texts; lower ranks merge first.
    // Hashed: it is looked up for every candidate pair while tokenizing.
    std::unordered_map<std::pair<std::string, std::string>, int, llama_merge_pair_hash> merge_ranks;

    id bos_id = 1;
    id eos_id = 2;
    id unk_id = 0;
    id sep_id = -1;
    id pad_id = -1;

    int32_t add_bos = -1;  // -1 not stated, 0 no, 1 yes
    int32_t add_eos = -1;

    id linefeed_id = 13;
    id prefix_id   = 32007;
    id middle_id   = 32009;
    id suffix_id   = 32008;
    id eot_id      = 32010;

    // Rank of a merge pair (space and newline are looked up in their byte-level form), -1 when absent.
    int find_bpe_rank(std::string token_left, std::string token_right) const;
};

// Process-wide: byte-pair texts go through the older tokenizer and token texts come back as
// stored. Set when a vocabulary holds texts without code points or for GGUF version 1 files;
// never cleared.
extern bool use_old_bpe_tokenizer;

// The vocabulary of a loaded model (defined with the model record).
const llama_vocab & llama_model_get_vocab(const struct llama_model * model);

// ---- tokenizers (errors are raised as exceptions) ----

// Text to ids: optional BOS, optional special-token splitting, then the vocabulary's tokenizer.
std::vector<llama_vocab::id> llama_tokenize_text(const llama_vocab & vocab, const std::string & raw_text,
                                                 bool add_bos, bool special);

// llama_tokenize over a vocabulary: ids into tokens[0..n_max), or minus the count needed.
int32_t llama_tokenize_internal(const llama_vocab & vocab, const char * text, int32_t text_len,
                                llama_token * tokens, int32_t n_max_tokens, bool add_bos, bool special);

// SentencePiece-style texts at least this long are merged word by word where the vocabulary
// makes that give the same ids (it keeps the merge queue small on long prompts).
extern size_t llama_spm_split_min_bytes;

// The token that stands for one raw byte.
llama_vocab::id llama_vocab_byte_to_token(const llama_vocab & vocab, uint8_t ch);

// Byte-pair pre-tokenizers, exposed for tests: the words of a text.
std::vector<std::string> bpe_gpt2_pretokenize(const std::string & text);      // byte-level words
std::vector<std::string> bpe_gpt2_preprocess_old(const std::string & text);   // raw words

// ---- token text ----

int32_t llama_token_to_piece_internal(const llama_vocab & vocab, llama_token token, char * buf, int32_t length);
int32_t llama_token_to_piece_old_internal(const llama_vocab & vocab, llama_token token, char * buf, int32_t length);
// The raw bytes a normal byte-pair token stands for.
std::string decode_bpe_token_text(const std::string & text);
// The piece of a token as a string (grows its buffer once when the piece is long).
std::string llama_token_to_piece_string(const llama_vocab & vocab, llama_token token);
std::string llama_token_to_piece_string(const struct llama_model * model, llama_token token);
std::string llama_token_to_piece_string(const struct llama_context * ctx, llama_token token);

// Stored text, score and type of a token; an id outside the vocabulary gives "", 0 and UNDEFINED.
const char * llama_vocab_get_text(const llama_vocab & vocab, llama_token token);
float llama_vocab_get_score(const llama_vocab & vocab, llama_token token);
llama_token_type llama_vocab_get_type(const llama_vocab & vocab, llama_token token);
