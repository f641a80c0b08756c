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


/* ---- grammar ---- */


/* ---- sampling ---- */


/* ---- beam search ---- */


/* ---- timings and system information ---- */


/* ---- model quantizer and LoRA ---- */


#ifdef __cplusplus
}
#endif

#endif /* LLAMA_H */
