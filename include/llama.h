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

typedef bool (*ggml_backend_sched_eval_callback)(struct ggml_tensor * t, bool ask, void * user_data);

struct llama_context_params {
    uint32_t seed;            /* random seed; 0xFFFFFFFF: from the clock */
    uint32_t n_ctx;           /* context length; 0: the model's training length */
    uint32_t n_batch;         /* largest batch one decode accepts */
    uint32_t n_threads;       /* threads for batches of fewer than 32 tokens */
    uint32_t n_threads_batch; /* threads for larger batches */
    int8_t   rope_scaling_type;

    float    rope_freq_base;
    float    rope_freq_scale;
    float    yarn_ext_factor;
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    uint32_t yarn_orig_ctx;

    ggml_backend_sched_eval_callback cb_eval;
    void * cb_eval_user_data;

    enum ggml_type type_k;
    enum ggml_type type_v;

    bool mul_mat_q;
    bool logits_all;
    bool embedding;
    bool offload_kqv;
};

typedef struct llama_batch {
    int32_t n_tokens;
    llama_token  *  token;
    float        *  embd;
    llama_pos    *  pos;
    int32_t      *  n_seq_id;
    llama_seq_id ** seq_id;
    int8_t       *  logits;
    llama_pos    all_pos_0;
    llama_pos    all_pos_1;
    llama_seq_id all_seq_id;
} llama_batch;

struct llama_kv_cache_view_cell {
    llama_pos pos;
};

struct llama_kv_cache_view {
    int32_t n_cells;
    int32_t n_max_seq;
    int32_t token_count;
    int32_t used_cells;
    int32_t max_contiguous;
    int32_t max_contiguous_idx;
    struct llama_kv_cache_view_cell * cells;
    llama_seq_id * cells_sequences;
};

LLAMA_API struct llama_context_params llama_context_default_params(void);
LLAMA_API struct llama_context * llama_new_context_with_model(struct llama_model * model,
                                                              struct llama_context_params params);
LLAMA_API void llama_free(struct llama_context * ctx);
LLAMA_API const struct llama_model * llama_get_model(const struct llama_context * ctx);
LLAMA_API int llama_n_ctx(const struct llama_context * ctx);
LLAMA_API int llama_n_batch(const struct llama_context * ctx);
LLAMA_API void llama_set_n_threads(struct llama_context * ctx, uint32_t n_threads, uint32_t n_threads_batch);

LLAMA_API struct llama_batch llama_batch_get_one(llama_token * tokens, int32_t n_tokens, llama_pos pos_0,
                                                 llama_seq_id seq_id);
LLAMA_API struct llama_batch llama_batch_init(int32_t n_tokens, int32_t embd, int32_t n_seq_max);
LLAMA_API void llama_batch_free(struct llama_batch batch);

LLAMA_API int32_t llama_decode(struct llama_context * ctx, struct llama_batch batch);
LLAMA_API int llama_eval(struct llama_context * ctx, llama_token * tokens, int32_t n_tokens, int n_past);
LLAMA_API int llama_eval_embd(struct llama_context * ctx, float * embd, int32_t n_tokens, int n_past);
LLAMA_API float * llama_get_logits(struct llama_context * ctx);
LLAMA_API float * llama_get_logits_ith(struct llama_context * ctx, int32_t i);
LLAMA_API float * llama_get_embeddings(struct llama_context * ctx);

LLAMA_API void llama_kv_cache_clear(struct llama_context * ctx);
LLAMA_API void llama_kv_cache_seq_rm(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
LLAMA_API void llama_kv_cache_seq_cp(struct llama_context * ctx, llama_seq_id seq_id_src, llama_seq_id seq_id_dst,
                                     llama_pos p0, llama_pos p1);
LLAMA_API void llama_kv_cache_seq_keep(struct llama_context * ctx, llama_seq_id seq_id);
LLAMA_API void llama_kv_cache_seq_shift(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                        llama_pos delta);
LLAMA_API void llama_kv_cache_seq_div(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                      int d);
LLAMA_API int llama_get_kv_cache_token_count(const struct llama_context * ctx);
LLAMA_API int llama_get_kv_cache_used_cells(const struct llama_context * ctx);
LLAMA_API struct llama_kv_cache_view llama_kv_cache_view_init(const struct llama_context * ctx, int32_t n_max_seq);
LLAMA_API void llama_kv_cache_view_update(const struct llama_context * ctx, struct llama_kv_cache_view * view);
LLAMA_API void llama_kv_cache_view_free(struct llama_kv_cache_view * view);
LLAMA_API void printcache(struct llama_context * ctx);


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
