/* lectern legacy llama runtime (third generation): llama model files of the containers before GGUF
 * (unversioned GGML, GGMF v1, GGJT v1 to v3), evaluated on the v3 tensor library. */
#ifndef LLAMA_V3_H
#define LLAMA_V3_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef LECTERN_BUILD
#define LLAMA_V3_API __attribute__((visibility("default")))
#else
#define LLAMA_V3_API
#endif

#define LLAMA_V3_MAX_DEVICES 16

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t llama_v3_token;

struct llama_v3_model;
struct llama_v3_context;

enum llama_v3_log_level { LLAMA_V3_LOG_LEVEL_ERROR = 2, LLAMA_V3_LOG_LEVEL_WARN = 3, LLAMA_V3_LOG_LEVEL_INFO = 4 };
typedef void (*llama_v3_log_callback)(enum llama_v3_log_level level, const char * text, void * user_data);

enum llama_v3_ftype {
    LLAMA_V3_FTYPE_ALL_F32 = 0,
    LLAMA_V3_FTYPE_MOSTLY_F16 = 1,
    LLAMA_V3_FTYPE_MOSTLY_Q4_0 = 2,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1 = 3,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V3_FTYPE_MOSTLY_Q8_0 = 7,
    LLAMA_V3_FTYPE_MOSTLY_Q5_0 = 8,
    LLAMA_V3_FTYPE_MOSTLY_Q5_1 = 9,
    LLAMA_V3_FTYPE_MOSTLY_Q2_K = 10,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_S = 11,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_M = 12,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_L = 13,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_S = 14,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_M = 15,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_S = 16,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_M = 17,
    LLAMA_V3_FTYPE_MOSTLY_Q6_K = 18,
};

typedef void (*llama_v3_progress_callback)(float progress, void * ctx);

struct llama_v3_context_params {
    uint32_t seed;
    int32_t n_ctx;
    int32_t n_batch;
    int32_t n_gqa;
    float rms_norm_eps;
    int32_t n_gpu_layers;
    int32_t main_gpu;
    const float * tensor_split;
    float rope_freq_base;
    float rope_freq_scale;
    llama_v3_progress_callback progress_callback;
    void * progress_callback_user_data;
    bool low_vram;
    bool mul_mat_q;
    bool f16_kv;
    bool logits_all;
    bool vocab_only;
    bool use_mmap;
    bool use_mlock;
    bool embedding;
};

struct llama_v3_timings {
    double t_start_ms;
    double t_end_ms;
    double t_load_ms;
    double t_sample_ms;
    double t_p_eval_ms;
    double t_eval_ms;
    int32_t n_sample;
    int32_t n_p_eval;
    int32_t n_eval;
};

/* Logging: every message of the runtime goes to one process-wide callback (null: standard error). */
LLAMA_V3_API void llama_v3_log_set(llama_v3_log_callback callback, void * user_data);

LLAMA_V3_API struct llama_v3_context_params llama_v3_context_default_params(void);
LLAMA_V3_API int llama_v3_max_devices(void);
LLAMA_V3_API bool llama_v3_mmap_supported(void);
LLAMA_V3_API bool llama_v3_mlock_supported(void);
LLAMA_V3_API void llama_v3_backend_init(bool numa);
LLAMA_V3_API void llama_v3_backend_free(void);
LLAMA_V3_API int64_t llama_v3_time_us(void);
LLAMA_V3_API const char * llama_v3_ftype_name(enum llama_v3_ftype ftype);

/* Models and contexts; the loaders return null (after a logged reason) on any failure. */
LLAMA_V3_API struct llama_v3_model * llama_v3_load_model_from_file(const char * path, struct llama_v3_context_params params);
LLAMA_V3_API void llama_v3_free_model(struct llama_v3_model * model);
LLAMA_V3_API struct llama_v3_context * llama_v3_new_context_with_model(struct llama_v3_model * model,
                                                                       struct llama_v3_context_params params);
/* A context that owns its model (freed with it). */
LLAMA_V3_API struct llama_v3_context * llama_v3_init_from_file(const char * path, struct llama_v3_context_params params);
LLAMA_V3_API void llama_v3_free(struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_model_type(const struct llama_v3_model * model, char * buf, size_t buf_size);
LLAMA_V3_API int llama_v3_get_kv_cache_token_count(const struct llama_v3_context * ctx);

/* Evaluation: 0 on success, 1 on failure ("failed to eval" logged). */
LLAMA_V3_API int llama_v3_eval(struct llama_v3_context * ctx, const llama_v3_token * tokens, int n_tokens, int n_past,
                               int n_threads);
LLAMA_V3_API int llama_v3_eval_embd(struct llama_v3_context * ctx, const float * embd, int n_tokens, int n_past,
                                    int n_threads);

/* Evaluates one beginning-of-sequence token at position 511 on one thread and writes the graph
 * to fname in the v3 graph file format: 0 on success, 1 on failure. */
LLAMA_V3_API int llama_v3_eval_export(struct llama_v3_context * ctx, const char * fname);

LLAMA_V3_API int llama_v3_n_vocab_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_ctx_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_embd_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_vocab(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_ctx(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_embd(const struct llama_v3_context * ctx);
LLAMA_V3_API float * llama_v3_get_logits(struct llama_v3_context * ctx);
LLAMA_V3_API float * llama_v3_get_embeddings(struct llama_v3_context * ctx);

LLAMA_V3_API struct llama_v3_timings llama_v3_get_timings(struct llama_v3_context * ctx);
LLAMA_V3_API void llama_v3_print_timings(struct llama_v3_context * ctx);
LLAMA_V3_API void llama_v3_reset_timings(struct llama_v3_context * ctx);
LLAMA_V3_API const char * llama_v3_print_system_info(void);

/* Tokenizer and vocabulary. */
LLAMA_V3_API int llama_v3_tokenize_with_model(const struct llama_v3_model * model, const char * text,
                                              llama_v3_token * tokens, int n_max_tokens, bool add_bos);
LLAMA_V3_API int llama_v3_tokenize(struct llama_v3_context * ctx, const char * text, llama_v3_token * tokens,
                                   int n_max_tokens, bool add_bos);
LLAMA_V3_API int llama_v3_get_vocab_from_model(const struct llama_v3_model * model, const char ** strings,
                                               float * scores, int capacity);
LLAMA_V3_API int llama_v3_get_vocab(const struct llama_v3_context * ctx, const char ** strings, float * scores,
                                    int capacity);
LLAMA_V3_API const char * llama_v3_token_to_str_with_model(const struct llama_v3_model * model, llama_v3_token token);
LLAMA_V3_API const char * llama_v3_token_to_str(const struct llama_v3_context * ctx, llama_v3_token token);
LLAMA_V3_API llama_v3_token llama_v3_token_bos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_eos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_nl(void);

/* State data and session files. A state blob restores only into a context of the same model and
 * settings; a blob or file that does not fit is refused (0 or false, logged) with the context
 * unchanged. Saving returns false (logged) when the file cannot be opened or written.
 * seed -1: the current time. */
LLAMA_V3_API void llama_v3_set_rng_seed(struct llama_v3_context * ctx, int seed);
LLAMA_V3_API size_t llama_v3_get_state_size(const struct llama_v3_context * ctx);
/* dst must hold llama_v3_get_state_size bytes; returns the bytes written. */
LLAMA_V3_API size_t llama_v3_copy_state_data(struct llama_v3_context * ctx, uint8_t * dst);
/* Returns the bytes read, 0 when the blob does not fit the context. */
LLAMA_V3_API size_t llama_v3_set_state_data(struct llama_v3_context * ctx, const uint8_t * src);
LLAMA_V3_API bool llama_v3_load_session_file(struct llama_v3_context * ctx, const char * path_session,
                                             llama_v3_token * tokens_out, size_t n_token_capacity,
                                             size_t * n_token_count_out);
LLAMA_V3_API bool llama_v3_save_session_file(struct llama_v3_context * ctx, const char * path_session,
                                             const llama_v3_token * tokens, size_t n_token_count);

/* LoRA adapters: adds scale*B*A of every pair of the adapter to the model's weights, starting from
 * the base model's weights when a path is given (null: the loaded ones). The weights must not be
 * memory-mapped. 0 on success, 1 on failure (logged); an adapter that fails its checks changes
 * nothing. */
LLAMA_V3_API int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora,
                                               const char * path_base_model, int n_threads);
LLAMA_V3_API int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                                     const char * path_base_model, int n_threads);

/* Model quantizer: rewrites a legacy llama file as GGJT v3 with its weights in the target's types.
 * nthread 0 or less: the hardware thread count. 0 on success, 1 on failure (logged). */
struct llama_v3_model_quantize_params {
    int nthread;
    enum llama_v3_ftype ftype;
    bool allow_requantize;       /* quantized input tensors are converted to floats first */
    bool quantize_output_tensor; /* "output.weight" too */
};
LLAMA_V3_API struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void);
LLAMA_V3_API int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                                         const struct llama_v3_model_quantize_params * params);

/* ---- Samplers ----
 * A candidate list is rewritten in place (reordered, rescaled, cut by lowering size); records
 * past size are left as they are. The context may be null except where noted; it collects the
 * time spent in t_sample_us and, for the functions that pick a token, the count of samples. */
typedef struct llama_v3_token_data {
    llama_v3_token id;
    float logit;
    float p;
} llama_v3_token_data;

typedef struct llama_v3_token_data_array {
    llama_v3_token_data * data;
    size_t size;
    bool sorted; /* ordered by logit, highest first */
} llama_v3_token_data_array;

LLAMA_V3_API void llama_v3_sample_softmax(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates);
LLAMA_V3_API void llama_v3_sample_top_k(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, int k,
                                        size_t min_keep);
LLAMA_V3_API void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                                        size_t min_keep);
LLAMA_V3_API void llama_v3_sample_tail_free(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                            float z, size_t min_keep);
LLAMA_V3_API void llama_v3_sample_typical(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                                          size_t min_keep);
LLAMA_V3_API void llama_v3_sample_temperature(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              float temp);
LLAMA_V3_API void llama_v3_sample_repetition_penalty(struct llama_v3_context * ctx,
                                                     llama_v3_token_data_array * candidates,
                                                     const llama_v3_token * last_tokens, size_t last_tokens_size,
                                                     float penalty);
LLAMA_V3_API void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * ctx,
                                                                   llama_v3_token_data_array * candidates,
                                                                   const llama_v3_token * last_tokens,
                                                                   size_t last_tokens_size, float alpha_frequency,
                                                                   float alpha_presence);
/* ctx not null; the list holds one record per vocabulary id, in id order. The guidance
 * context's logits are replaced by their log-softmax. */
LLAMA_V3_API void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx,
                                                           llama_v3_token_data_array * candidates,
                                                           struct llama_v3_context * guidance_ctx, float scale);
/* The pickers need a non-empty list; the last three need a context. */
LLAMA_V3_API llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context * ctx,
                                                         llama_v3_token_data_array * candidates);
LLAMA_V3_API llama_v3_token llama_v3_sample_token(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context * ctx,
                                                           llama_v3_token_data_array * candidates, float tau, float eta,
                                                           int m, float * mu);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx,
                                                              llama_v3_token_data_array * candidates, float tau,
                                                              float eta, float * mu);

/* ---- Grammar ----
 * Rules arrive compiled into element arrays: alternatives separated by ALT, ended by END. */
enum llama_v3_gretype {
    LLAMA_V3_GRETYPE_END = 0,
    LLAMA_V3_GRETYPE_ALT = 1,
    LLAMA_V3_GRETYPE_RULE_REF = 2,
    LLAMA_V3_GRETYPE_CHAR = 3,
    LLAMA_V3_GRETYPE_CHAR_NOT = 4,
    LLAMA_V3_GRETYPE_CHAR_RNG_UPPER = 5,
    LLAMA_V3_GRETYPE_CHAR_ALT = 6,
};

typedef struct llama_v3_grammar_element {
    enum llama_v3_gretype type;
    uint32_t value; /* code point or rule index */
} llama_v3_grammar_element;

struct llama_v3_grammar;

/* Null (after a logged reason) when the rules are malformed or left-recursive. The grammar keeps
 * its own copy of the rules. */
LLAMA_V3_API struct llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules, size_t n_rules,
                                                             size_t start_rule_index);
LLAMA_V3_API void llama_v3_grammar_free(struct llama_v3_grammar * grammar);
/* Sets the logit of every candidate the grammar cannot accept to minus infinity. */
LLAMA_V3_API void llama_v3_sample_grammar(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                          const struct llama_v3_grammar * grammar);
/* Advances the grammar over the chosen token; a token the grammar cannot accept is logged and
 * leaves the grammar unchanged. */
LLAMA_V3_API void llama_v3_grammar_accept_token(struct llama_v3_context * ctx, struct llama_v3_grammar * grammar,
                                                llama_v3_token token);

#ifdef __cplusplus
}
#endif

#endif
