/* lectern GGUF model runtime: models, contexts, decoding, vocabulary, sampling and grammars. */
#ifndef LLAMA_H
#define LLAMA_H

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(LECTERN_BUILD)
#define LLAMA_API __attribute__((visibility("default")))
#else
#define LLAMA_API
#endif

#define LLAMA_DEFAULT_SEED 0xFFFFFFFF

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t llama_pos;
typedef int32_t llama_token;
typedef int32_t llama_seq_id;

struct llama_model;
struct llama_context;

typedef struct llama_token_data {
    llama_token id; /* token id */
    float logit;    /* log-odds of the token */
    float p;        /* probability of the token */
} llama_token_data;

typedef struct llama_token_data_array {
    llama_token_data * data;
    size_t size;
    bool sorted;
} llama_token_data_array;

/* ---- logging ---- */


/* ---- model and context parameters ---- */


/* ---- model loading and metadata ---- */


/* ---- context, cache and decoding ---- */


/* ---- state and session files ---- */


/* ---- vocabulary and tokenization ---- */

/* In C++ both enumerations take every int value: types come from model files, which may hold
 * values this library does not know. */
#ifdef __cplusplus
#define LLAMA_ENUM_INT : int
#else
#define LLAMA_ENUM_INT
#endif

enum llama_vocab_type LLAMA_ENUM_INT {
    LLAMA_VOCAB_TYPE_SPM = 0, /* SentencePiece-style: scores, byte-fallback tokens */
    LLAMA_VOCAB_TYPE_BPE = 1, /* byte-level byte-pair encoding with ranked merges */
};

enum llama_token_type LLAMA_ENUM_INT {
    LLAMA_TOKEN_TYPE_UNDEFINED    = 0,
    LLAMA_TOKEN_TYPE_NORMAL       = 1,
    LLAMA_TOKEN_TYPE_UNKNOWN      = 2,
    LLAMA_TOKEN_TYPE_CONTROL      = 3,
    LLAMA_TOKEN_TYPE_USER_DEFINED = 4,
    LLAMA_TOKEN_TYPE_UNUSED       = 5,
    LLAMA_TOKEN_TYPE_BYTE         = 6,
};

/* Turns text_len bytes of text into token ids. Returns the number of ids written, or minus the
 * number needed when it exceeds n_max_tokens (then nothing is written). add_bos puts the
 * beginning-of-sequence token first; special turns the texts of special tokens into their ids.
 * Text the vocabulary cannot tokenize is logged and gives 0. */
LLAMA_API int32_t llama_tokenize(const struct llama_model * model, const char * text, int32_t text_len,
                                 llama_token * tokens, int32_t n_max_tokens, bool add_bos, bool special);

/* Writes the bytes a token stands for (no terminator). Returns their number, 0 for a token
 * without text, or minus the number needed when length is too small (then nothing is written). */
LLAMA_API int32_t llama_token_to_piece(const struct llama_model * model, llama_token token, char * buf, int32_t length);
/* The older form, used for every vocabulary once the older byte-pair tokenizer is switched on. */
LLAMA_API int32_t llama_token_to_piece_old(const struct llama_model * model, llama_token token, char * buf, int32_t length);

/* Stored text, score and type of a token; an id outside the vocabulary gives "", 0 and
 * LLAMA_TOKEN_TYPE_UNDEFINED. */
LLAMA_API const char * llama_token_get_text(const struct llama_model * model, llama_token token);
LLAMA_API float llama_token_get_score(const struct llama_model * model, llama_token token);
LLAMA_API enum llama_token_type llama_token_get_type(const struct llama_model * model, llama_token token);

LLAMA_API llama_token llama_token_bos(const struct llama_model * model); /* beginning of sequence */
LLAMA_API llama_token llama_token_eos(const struct llama_model * model); /* end of sequence */
LLAMA_API llama_token llama_token_nl(const struct llama_model * model);  /* newline */
/* -1 when the model does not say, 0 no, 1 yes */
LLAMA_API int32_t llama_add_bos_token(const struct llama_model * model);
LLAMA_API int32_t llama_add_eos_token(const struct llama_model * model);
/* infill and end-of-turn tokens */
LLAMA_API llama_token llama_token_prefix(const struct llama_model * model);
LLAMA_API llama_token llama_token_middle(const struct llama_model * model);
LLAMA_API llama_token llama_token_suffix(const struct llama_model * model);
LLAMA_API llama_token llama_token_eot(const struct llama_model * model);



/* ---- grammar ---- */


/* ---- sampling ---- */


/* ---- beam search ---- */


/* ---- timings and system information ---- */


/* ---- model quantizer and LoRA ---- */


#ifdef __cplusplus
}
#endif

#endif /* LLAMA_H */
