/* lectern GGUF model runtime: models, contexts, decoding, vocabulary, sampling and grammars. */
#ifndef LLAMA_H
#define LLAMA_H

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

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

enum llama_log_level {
    LLAMA_LOG_LEVEL_ERROR = 2,
    LLAMA_LOG_LEVEL_WARN  = 3,
    LLAMA_LOG_LEVEL_INFO  = 4,
};

/* Receives every message of the runtime, whole, with its own line ends (or none). */
typedef void (*llama_log_callback)(enum llama_log_level level, const char * text, void * user_data);

/* Replaces the log callback; null restores the standard-error writer (user_data is kept either way). */
LLAMA_API void llama_log_set(llama_log_callback log_callback, void * user_data);

/* ---- model and context parameters ---- */

#define LLAMA_MAX_DEVICES 16
#define LLAMA_MAX_EXPERTS 8

enum llama_rope_scaling_type {
    LLAMA_ROPE_SCALING_UNSPECIFIED = -1,
    LLAMA_ROPE_SCALING_NONE        = 0,
    LLAMA_ROPE_SCALING_LINEAR      = 1,
    LLAMA_ROPE_SCALING_YARN        = 2,
    LLAMA_ROPE_SCALING_MAX_VALUE   = LLAMA_ROPE_SCALING_YARN,
};

enum llama_split_mode {
    LLAMA_SPLIT_NONE  = 0, /* offloaded layers on main_gpu only */
    LLAMA_SPLIT_LAYER = 1, /* whole layers spread over the devices */
    LLAMA_SPLIT_ROW   = 2, /* weight matrices split by rows over the devices */
};

/* Model file types; bit LLAMA_FTYPE_GUESSED marks a type guessed from the tensors. */
enum llama_ftype {
    LLAMA_FTYPE_ALL_F32              = 0,
    LLAMA_FTYPE_MOSTLY_F16           = 1,
    LLAMA_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_FTYPE_MOSTLY_Q5_1          = 9,
    LLAMA_FTYPE_MOSTLY_Q2_K          = 10,
    LLAMA_FTYPE_MOSTLY_Q3_K_S        = 11,
    LLAMA_FTYPE_MOSTLY_Q3_K_M        = 12,
    LLAMA_FTYPE_MOSTLY_Q3_K_L        = 13,
    LLAMA_FTYPE_MOSTLY_Q4_K_S        = 14,
    LLAMA_FTYPE_MOSTLY_Q4_K_M        = 15,
    LLAMA_FTYPE_MOSTLY_Q5_K_S        = 16,
    LLAMA_FTYPE_MOSTLY_Q5_K_M        = 17,
    LLAMA_FTYPE_MOSTLY_Q6_K          = 18,
    LLAMA_FTYPE_MOSTLY_IQ2_XXS       = 19,
    LLAMA_FTYPE_MOSTLY_IQ2_XS        = 20,
    LLAMA_FTYPE_MOSTLY_Q2_K_S        = 21,
    LLAMA_FTYPE_MOSTLY_Q3_K_XS       = 22,
    LLAMA_FTYPE_GUESSED              = 1024,
};

/* Load progress from 0 to 1; returning false stops the load. */
typedef bool (*llama_progress_callback)(float progress, void * ctx);

enum llama_model_kv_override_type {
    LLAMA_KV_OVERRIDE_INT   = 0,
    LLAMA_KV_OVERRIDE_FLOAT = 1,
    LLAMA_KV_OVERRIDE_BOOL  = 2,
};

/* One metadata override; an array of them ends with an entry whose key is empty. */
struct llama_model_kv_override {
    char key[128];
    enum llama_model_kv_override_type tag;
    union {
        int64_t int_value;
        double  float_value;
        bool    bool_value;
    };
};

struct llama_model_params {
    int32_t n_gpu_layers;            /* layers to place on GPUs */
    enum llama_split_mode split_mode; /* how to spread the model over several GPUs */
    int32_t main_gpu;                /* the GPU for LLAMA_SPLIT_NONE and the small tensors of LLAMA_SPLIT_ROW */
    const float * tensor_split;      /* per-device proportions, llama_max_devices() entries, or null */
    llama_progress_callback progress_callback; /* null: dots on the log */
    void * progress_callback_user_data;
    const struct llama_model_kv_override * kv_overrides; /* null or ended by an empty key */
    bool vocab_only; /* metadata and vocabulary only */
    bool use_mmap;   /* take tensor data from a memory mapping when possible */
    bool use_mlock;  /* keep the model in RAM */
};

LLAMA_API struct llama_model_params llama_model_default_params(void);
LLAMA_API int32_t llama_max_devices(void);

/* ---- model loading and metadata ---- */

LLAMA_API bool llama_mmap_supported(void);
LLAMA_API bool llama_mlock_supported(void);

/* Starts the tensor library's clock and tables; numa also discovers NUMA nodes. */
LLAMA_API void llama_backend_init(bool numa);
/* Releases the tensor library's quantization tables. */
LLAMA_API void llama_backend_free(void);
LLAMA_API int64_t llama_time_us(void);

/* Loads a GGUF model; null (after logging why) when the file cannot be loaded or the load is cancelled. */
LLAMA_API struct llama_model * llama_load_model_from_file(const char * path_model, struct llama_model_params params);
LLAMA_API void llama_free_model(struct llama_model * model);

LLAMA_API int32_t llama_n_vocab(const struct llama_model * model);
LLAMA_API int32_t llama_n_ctx_train(const struct llama_model * model);
LLAMA_API int32_t llama_n_embd(const struct llama_model * model);
LLAMA_API float llama_rope_freq_scale_train(const struct llama_model * model);

/* Metadata as text, written under the snprintf contract; -1 (and an empty buf) when absent.
 * Array values are not included. */
LLAMA_API int32_t llama_model_meta_val_str(const struct llama_model * model, const char * key, char * buf, size_t buf_size);
LLAMA_API int32_t llama_model_meta_count(const struct llama_model * model);
LLAMA_API int32_t llama_model_meta_key_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size);
LLAMA_API int32_t llama_model_meta_val_str_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size);
/* "<arch> <size class> <file type>" */
LLAMA_API int32_t llama_model_desc(const struct llama_model * model, char * buf, size_t buf_size);
LLAMA_API uint64_t llama_model_size(const struct llama_model * model);
LLAMA_API uint64_t llama_model_n_params(const struct llama_model * model);
LLAMA_API struct ggml_tensor * llama_get_model_tensor(const struct llama_model * model, const char * name);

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

#define LLAMA_MAX_RNG_STATE (64 * 1024)
#define LLAMA_SESSION_MAGIC 0x6767736eu /* "ggsn" */
#define LLAMA_SESSION_VERSION 4

/* An upper bound of the bytes llama_copy_state_data writes for the context as it is now
 * (random generator, outputs, key/value cache contents and cell records). */
LLAMA_API size_t llama_get_state_size(const struct llama_context * ctx);
/* Writes the state to dst, which must hold llama_get_state_size(ctx) bytes; returns the bytes
 * written, 0 when the context has no state that can be saved (logged). */
LLAMA_API size_t llama_copy_state_data(struct llama_context * ctx, uint8_t * dst);
/* Restores a state written by a context of the same model and setup; returns the bytes read.
 * A state that does not fit the context is a fatal error; 0 when the context cannot take one. */
LLAMA_API size_t llama_set_state_data(struct llama_context * ctx, const uint8_t * src);
/* Session files: the model's hyper-parameters, the prompt tokens and the state. Both return false
 * with a logged message on any failure; a damaged file or one from another setup is refused. */
LLAMA_API bool llama_load_session_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                                       size_t n_token_capacity, size_t * n_token_count_out);
LLAMA_API bool llama_save_session_file(struct llama_context * ctx, const char * path_session,
                                       const llama_token * tokens, size_t n_token_count);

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

/* The vocabulary type of a loaded model. */
LLAMA_API enum llama_vocab_type llama_vocab_type(const struct llama_model * model);


/* ---- grammar ---- */

enum llama_gretype {
    LLAMA_GRETYPE_END            = 0, /* end of a rule */
    LLAMA_GRETYPE_ALT            = 1, /* start of another alternative of the same rule */
    LLAMA_GRETYPE_RULE_REF       = 2, /* non-terminal: the rule whose id is value */
    LLAMA_GRETYPE_CHAR           = 3, /* the code point value, or the first member of a class */
    LLAMA_GRETYPE_CHAR_NOT       = 4, /* first member of a negated class */
    LLAMA_GRETYPE_CHAR_RNG_UPPER = 5, /* inclusive upper end of a range begun by the previous element */
    LLAMA_GRETYPE_CHAR_ALT       = 6, /* a further member of the current class */
};

typedef struct llama_grammar_element {
    enum llama_gretype type;
    uint32_t value; /* code point, rule id, or 0 */
} llama_grammar_element;

struct llama_grammar;

/* Builds a grammar from n_rules element arrays (each read up to its first LLAMA_GRETYPE_END).
 * Returns null, with an error line in the log, when the start index is out of range, a rule
 * refers to a rule that does not exist, an element is misplaced, or a rule is left-recursive. */
LLAMA_API struct llama_grammar * llama_grammar_init(const llama_grammar_element ** rules, size_t n_rules,
                                                    size_t start_rule_index);
LLAMA_API void llama_grammar_free(struct llama_grammar * grammar);
LLAMA_API struct llama_grammar * llama_grammar_copy(const struct llama_grammar * grammar);

/* Sets the logit of every candidate the grammar cannot accept next to minus infinity. */
LLAMA_API void llama_sample_grammar(struct llama_context * ctx, llama_token_data_array * candidates,
                                    const struct llama_grammar * grammar);
/* Advances the grammar over a picked token. A token the grammar cannot accept is logged as an
 * error and leaves the grammar as it was. */
LLAMA_API void llama_grammar_accept_token(struct llama_context * ctx, struct llama_grammar * grammar, llama_token token);


/* ---- sampling ---- */

/* Re-seeds the context's random generator; LLAMA_DEFAULT_SEED takes the current time. */
LLAMA_API void llama_set_rng_seed(struct llama_context * ctx, uint32_t seed);

/* Candidate samplers: each rewrites the caller's list in place (ctx may be null: nothing is timed). */
LLAMA_API void llama_sample_softmax(struct llama_context * ctx, llama_token_data_array * candidates);
LLAMA_API void llama_sample_top_k(struct llama_context * ctx, llama_token_data_array * candidates, int32_t k, size_t min_keep);
LLAMA_API void llama_sample_top_p(struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep);
LLAMA_API void llama_sample_min_p(struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep);
LLAMA_API void llama_sample_tail_free(struct llama_context * ctx, llama_token_data_array * candidates, float z, size_t min_keep);
LLAMA_API void llama_sample_typical(struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep);
LLAMA_API void llama_sample_entropy(struct llama_context * ctx, llama_token_data_array * candidates, float min_temp,
                                    float max_temp, float exponent);
LLAMA_API void llama_sample_temp(struct llama_context * ctx, llama_token_data_array * candidates, float temp);
LLAMA_API void llama_sample_temperature(struct llama_context * ctx, llama_token_data_array * candidates, float temp);
LLAMA_API void llama_sample_repetition_penalties(struct llama_context * ctx, llama_token_data_array * candidates,
                                                 const llama_token * last_tokens, size_t penalty_last_n,
                                                 float penalty_repeat, float penalty_freq, float penalty_present);

/* Classifier-free guidance: logits and guidance each hold the model's vocabulary size of floats;
 * logits is rewritten, guidance becomes its log-softmax. */
LLAMA_API void llama_sample_apply_guidance(struct llama_context * ctx, float * logits, float * logits_guidance, float scale);
LLAMA_API void llama_sample_classifier_free_guidance(struct llama_context * ctx, llama_token_data_array * candidates,
                                                     struct llama_context * guidance_ctx, float scale);

/* Pickers. */
LLAMA_API llama_token llama_sample_token_greedy(struct llama_context * ctx, llama_token_data_array * candidates);
LLAMA_API llama_token llama_sample_token(struct llama_context * ctx, llama_token_data_array * candidates);
LLAMA_API llama_token llama_sample_token_mirostat(struct llama_context * ctx, llama_token_data_array * candidates,
                                                  float tau, float eta, int32_t m, float * mu);
LLAMA_API llama_token llama_sample_token_mirostat_v2(struct llama_context * ctx, llama_token_data_array * candidates,
                                                     float tau, float eta, float * mu);


/* ---- beam search ---- */

/* What a beam-search callback sees of one beam. */
typedef struct llama_beam_snapshot {
    const llama_token * tokens; /* tokens not yet handed over as shared prefix */
    size_t n_tokens;
    float p;    /* probability of the beam; the callback may change it */
    bool ended; /* the callback sets it to finish the beam */
} llama_beam_snapshot;

typedef struct llama_beams_state {
    llama_beam_snapshot * snapshots; /* one per current beam, in beam order */
    size_t n_snapshots;
    size_t prefix_len; /* leading tokens all current beams share; the callback consumes them */
    bool is_last;      /* the final call, with the single best beam */
} llama_beams_state;

typedef void (*llama_beam_search_callback_fn_t)(void * callback_data, llama_beams_state state);

/* Keeps the n_beams most probable continuations of sequence 0 from position n_past for at most
 * n_predict steps, reporting every step to the callback. A failed decode ends the search with the
 * final call. */
LLAMA_API void llama_beam_search(struct llama_context * ctx, llama_beam_search_callback_fn_t callback,
                                 void * callback_data, size_t n_beams, int32_t n_past, int32_t n_predict);


/* ---- timings and system information ---- */

struct llama_timings {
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

LLAMA_API struct llama_timings llama_get_timings(struct llama_context * ctx);
LLAMA_API void llama_print_timings(struct llama_context * ctx);
LLAMA_API void llama_reset_timings(struct llama_context * ctx);
LLAMA_API void llama_dump_timing_info_yaml(FILE * stream, const struct llama_context * ctx);
/* One line naming the instruction-set and BLAS features of the build; valid until the next call. */
LLAMA_API const char * llama_print_system_info(void);


/* ---- model quantizer and LoRA ---- */

/* Merge a LoRA adapter into the model's weights: 0 on success, 1 on failure (logged). */
LLAMA_API int32_t llama_model_apply_lora_from_file(const struct llama_model * model, const char * path_lora,
                                                   float scale, const char * path_base_model, int32_t n_threads);
LLAMA_API int32_t llama_apply_lora_from_file(struct llama_context * ctx, const char * path_lora, float scale,
                                             const char * path_base_model, int32_t n_threads);
/* A request to rewrite a GGUF model in another file type. */
typedef struct llama_model_quantize_params {
    int32_t thread_count;     /* threads to use; 0 or less: the hardware thread count */
    enum llama_ftype ftype;   /* requested file type */
    bool requantize;          /* tensors already block-quantized may be quantized again */
    bool quantize_output;     /* "output.weight" may be quantized */
    bool copy_only;           /* copy every tensor unchanged, keep the input's file type */
    bool single_type;         /* every quantizable tensor gets the file type's default type */
    void * imatrix;           /* null, or a std::unordered_map<std::string, std::vector<float>> of
                                 per-column importance weights by tensor name (caller-owned) */
} llama_model_quantize_params;

LLAMA_API struct llama_model_quantize_params llama_model_quantize_default_params(void);
/* 0 on success, 1 on any failure (logged). */
LLAMA_API uint32_t llama_model_quantize(const char * fname_inp, const char * fname_out,
                                        const llama_model_quantize_params * params);


#ifdef __cplusplus
}
#endif

#endif /* LLAMA_H */
