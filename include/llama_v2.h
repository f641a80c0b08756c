/* lectern legacy llama runtime (second generation): llama model files of every era before GGUF
 * (unversioned GGML, GGMF v1, GGJT v1 and v2, also split into part files), evaluated on the v2
 * tensor library. */
#ifndef LLAMA_V2_H
#define LLAMA_V2_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef LECTERN_BUILD
#define LLAMA_V2_API __attribute__((visibility("default")))
#else
#define LLAMA_V2_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t llama_v2_token;

struct llama_v2_context;

/* The whole-file weight type a model file declares. */
enum llama_v2_ftype {
    LLAMA_V2_FTYPE_ALL_F32 = 0,
    LLAMA_V2_FTYPE_MOSTLY_F16 = 1,
    LLAMA_V2_FTYPE_MOSTLY_Q4_0 = 2,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1 = 3,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V2_FTYPE_MOSTLY_Q4_2 = 5,
    LLAMA_V2_FTYPE_MOSTLY_Q4_3 = 6,
    LLAMA_V2_FTYPE_MOSTLY_Q8_0 = 7,
    LLAMA_V2_FTYPE_MOSTLY_Q5_0 = 8,
    LLAMA_V2_FTYPE_MOSTLY_Q5_1 = 9,
};

/* Load progress in [0, 1]. */
typedef void (*llama_v2_progress_callback)(float progress, void * ctx);

struct llama_v2_context_params {
    int32_t n_ctx;        /* context length in tokens */
    int32_t n_gpu_layers; /* layers whose weight matrices go to the GPU */
    int32_t seed;         /* generator seed; negative: the current time */
    bool f16_kv;          /* 16-bit cache elements (else 32-bit) */
    bool logits_all;      /* keep the logits of every evaluated token */
    bool vocab_only;      /* hyper-parameters and vocabulary only */
    bool use_mmap;        /* map the model file when its layout allows */
    bool use_mlock;       /* lock the weights in memory */
    bool embedding;       /* keep the last token's final hidden state */
    llama_v2_progress_callback progress_callback;
    void * progress_callback_user_data;
};

LLAMA_V2_API struct llama_v2_context_params llama_v2_context_default_params(void);

/* Loads a model (whole or in part files) and makes its context; NULL on failure. */
LLAMA_V2_API struct llama_v2_context * llama_v2_init_from_file(const char * path_model,
                                                               struct llama_v2_context_params params);
/* Evaluates n_tokens ids at cache position n_past on n_threads threads; 0 on success, 1 on failure. */
LLAMA_V2_API int llama_v2_eval(struct llama_v2_context * ctx, const llama_v2_token * tokens, int n_tokens,
                               int n_past, int n_threads);
/* Releases a context; NULL is ignored. */
LLAMA_V2_API void llama_v2_free(struct llama_v2_context * ctx);

/* Rewrites a model (whole or in part files) as one GGJT file with its weight matrices quantized to
 * the block type of ftype, on nthread threads (0 or less: one per hardware thread). The output
 * takes its name only once it is complete. 0 on success, 1 on failure. */
LLAMA_V2_API int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, enum llama_v2_ftype ftype,
                                         int nthread);

/* Merges a LoRA adapter file ('ggla' version 1) into the context's weights: each weight named by
 * the adapter becomes W + (alpha / r) * B * A. With path_base_model (may be NULL) the sum starts
 * from that model's copy of the weight and is stored in the context weight's type. The weights
 * must be writable (loaded without memory mapping, on the CPU). Every record and pair is checked
 * before the first weight changes; a refused adapter leaves the weights untouched. 0 on success,
 * 1 on failure. */
LLAMA_V2_API int llama_v2_apply_lora_from_file(struct llama_v2_context * ctx, const char * path_lora,
                                               const char * path_base_model, int n_threads);

/* ---- tokens ---- */

typedef struct llama_v2_token_data {
    llama_v2_token id; /* token id */
    float logit;       /* log-odds of the token */
    float p;           /* probability of the token */
} llama_v2_token_data;

typedef struct llama_v2_token_data_array {
    llama_v2_token_data * data;
    size_t size;
    bool sorted; /* the records are in descending logit order */
} llama_v2_token_data_array;

/* Merge tokenizer: the ids of text (BOS first when add_bos) into tokens. Returns the count, or the
 * negated count when more than n_max_tokens are needed (nothing written). "" gives 0. */
LLAMA_V2_API int llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                                   int n_max_tokens, bool add_bos);
/* The older longest-piece search, with the same buffer convention. */
LLAMA_V2_API int legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                                          int n_max_tokens, bool add_bos);
/* The text of a token id, owned by the context; NULL for an id outside the vocabulary. */
LLAMA_V2_API const char * llama_v2_token_to_str(const struct llama_v2_context * ctx, llama_v2_token token);
LLAMA_V2_API llama_v2_token llama_v2_token_bos(void);
LLAMA_V2_API llama_v2_token llama_v2_token_eos(void);
LLAMA_V2_API llama_v2_token llama_v2_token_nl(void);

/* ---- samplers: ctx may be NULL except for the draws, which use its generator ---- */

LLAMA_V2_API void llama_v2_sample_softmax(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates);
LLAMA_V2_API void llama_v2_sample_top_k(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, int k,
                                        size_t min_keep);
LLAMA_V2_API void llama_v2_sample_top_p(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                                        size_t min_keep);
LLAMA_V2_API void llama_v2_sample_tail_free(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                            float z, size_t min_keep);
LLAMA_V2_API void llama_v2_sample_typical(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                          float p, size_t min_keep);
LLAMA_V2_API void llama_v2_sample_temperature(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                              float temp);
LLAMA_V2_API void llama_v2_sample_repetition_penalty(struct llama_v2_context * ctx,
                                                     llama_v2_token_data_array * candidates,
                                                     const llama_v2_token * last_tokens, size_t last_tokens_size,
                                                     float penalty);
LLAMA_V2_API void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context * ctx,
                                                                   llama_v2_token_data_array * candidates,
                                                                   const llama_v2_token * last_tokens,
                                                                   size_t last_tokens_size, float alpha_frequency,
                                                                   float alpha_presence);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context * ctx,
                                                         llama_v2_token_data_array * candidates);
LLAMA_V2_API llama_v2_token llama_v2_sample_token(struct llama_v2_context * ctx,
                                                  llama_v2_token_data_array * candidates);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context * ctx,
                                                           llama_v2_token_data_array * candidates, float tau,
                                                           float eta, int m, float * mu);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_mirostat_v2(struct llama_v2_context * ctx,
                                                              llama_v2_token_data_array * candidates, float tau,
                                                              float eta, float * mu);

/* ---- state and session files ---- */

#define LLAMA_V2_SESSION_MAGIC   0x6767736Eu /* 'ggsn' */
#define LLAMA_V2_SESSION_VERSION 1
#define LLAMA_V2_MAX_RNG_STATE   (64 * 1024)

/* Reseeds the generator; a negative seed: the current time. */
LLAMA_V2_API void llama_v2_set_rng_seed(struct llama_v2_context * ctx, int seed);
/* An upper bound of the bytes llama_v2_copy_state_data writes. */
LLAMA_V2_API size_t llama_v2_get_state_size(const struct llama_v2_context * ctx);
LLAMA_V2_API size_t llama_v2_copy_state_data(struct llama_v2_context * ctx, uint8_t * dst);
/* Restores a blob; 0 (context untouched) when it does not fit this context. */
LLAMA_V2_API size_t llama_v2_set_state_data(struct llama_v2_context * ctx, const uint8_t * src);
LLAMA_V2_API bool llama_v2_load_session_file(struct llama_v2_context * ctx, const char * path_session,
                                             llama_v2_token * tokens_out, size_t n_token_capacity,
                                             size_t * n_token_count_out);
LLAMA_V2_API bool llama_v2_save_session_file(struct llama_v2_context * ctx, const char * path_session,
                                             const llama_v2_token * tokens, size_t n_token_count);

/* ---- queries, timings and system information ---- */

LLAMA_V2_API int llama_v2_get_kv_cache_token_count(const struct llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_vocab(const struct llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_ctx(const struct llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_embd(const struct llama_v2_context * ctx);
/* The last pass's logits: n_vocab floats, or n_tokens x n_vocab with logits_all. */
LLAMA_V2_API float * llama_v2_get_logits(struct llama_v2_context * ctx);
/* The last token's embedding (n_embd floats); NULL without embedding output. */
LLAMA_V2_API float * llama_v2_get_embeddings(struct llama_v2_context * ctx);
LLAMA_V2_API void llama_v2_print_timings(struct llama_v2_context * ctx);
LLAMA_V2_API void llama_v2_reset_timings(struct llama_v2_context * ctx);
/* The tensor library's build features; the text is rebuilt (and overwritten) on every call. */
LLAMA_V2_API const char * llama_v2_print_system_info(void);
LLAMA_V2_API bool llama_v2_mmap_supported(void);
LLAMA_V2_API bool llama_v2_mlock_supported(void);

#ifdef __cplusplus
}
#endif

#endif /* LLAMA_V2_H */
