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

#ifdef __cplusplus
}
#endif

#endif /* LLAMA_V2_H */
