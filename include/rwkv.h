/* lectern RWKV runtime on the third-generation tensor library: RWKV model files (versions 100 and
 * 101), loaded once and shared by any number of stateless evaluation contexts. */
#ifndef RWKV_H
#define RWKV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef LECTERN_BUILD
#define RWKV_API __attribute__((visibility("default")))
#else
#define RWKV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error word: a category (bits 8 to 15) ORed with a detail (bits 0 to 7). */
enum rwkv_error_flags {
    RWKV_ERROR_NONE = 0,

    RWKV_ERROR_ARGS = 1 << 8,
    RWKV_ERROR_FILE = 2 << 8,
    RWKV_ERROR_MODEL = 3 << 8,
    RWKV_ERROR_MODEL_PARAMS = 4 << 8,
    RWKV_ERROR_GRAPH = 5 << 8,
    RWKV_ERROR_CTX = 6 << 8,

    RWKV_ERROR_ALLOC = 1,
    RWKV_ERROR_FILE_OPEN = 2,
    RWKV_ERROR_FILE_STAT = 3,
    RWKV_ERROR_FILE_READ = 4,
    RWKV_ERROR_FILE_WRITE = 5,
    RWKV_ERROR_FILE_MAGIC = 6,
    RWKV_ERROR_FILE_VERSION = 7,
    RWKV_ERROR_DATA_TYPE = 8,
    RWKV_ERROR_UNSUPPORTED = 9,
    RWKV_ERROR_SHAPE = 10,
    RWKV_ERROR_DIMENSION = 11,
    RWKV_ERROR_KEY = 12,
    RWKV_ERROR_DATA = 13,
    RWKV_ERROR_PARAM_MISSING = 14
};

struct rwkv_context;

/* Translation between the file's data-type codes (0 to 9; 10 is "unknown") and v3 tensor types;
 * 21 (the v3 type count) marks a code the runtime can no longer load. */
RWKV_API extern const uint32_t rwkv_type_to_ggml[11];
RWKV_API extern const uint32_t rwkv_type_from_ggml[22];
RWKV_API extern const char * const rwkv_type_to_string[11];
RWKV_API uint32_t rwkv_type_from_string(const char * name);

/* The calling thread's error word and printing switch (printing starts on). */
RWKV_API extern __thread uint32_t global_last_error;
RWKV_API extern __thread bool global_print_errors;

/* Printing switch of a context, or with NULL of the calling thread; new contexts take the
 * thread's switch. */
RWKV_API void rwkv_set_print_errors(struct rwkv_context * ctx, bool print_errors);
RWKV_API bool rwkv_get_print_errors(const struct rwkv_context * ctx);
/* Error word of a context, or with NULL of the calling thread; reading resets it to 0. */
RWKV_API uint32_t rwkv_get_last_error(struct rwkv_context * ctx);

/* Loads a model file and returns a first context over it, or NULL. */
RWKV_API struct rwkv_context * rwkv_init_from_file(const char * path, int n_threads);
/* A further context over the same weights, or NULL. */
RWKV_API struct rwkv_context * rwkv_clone_context(struct rwkv_context * ctx, int n_threads);
/* Moves the large matrices of the first n_layers blocks to the GPU; true when at least one
 * further block moved. Without loaded CUDA code nothing moves and the result is false. */
RWKV_API bool rwkv_gpu_offload_layers(struct rwkv_context * ctx, uint32_t n_layers);

/* One token. state_in NULL: a fresh state. state_out / logits_out NULL: not copied out (without
 * logits_out the output head is not computed). */
RWKV_API bool rwkv_eval(struct rwkv_context * ctx, int n_threads, uint32_t token, const float * state_in,
                        float * state_out, float * logits_out);
/* Several tokens in one graph; logits are those of the last token. tokens NULL: only prepares the
 * graph for sequence_len tokens. */
RWKV_API bool rwkv_eval_sequence(struct rwkv_context * ctx, int n_threads, const uint32_t * tokens,
                                 size_t sequence_len, const float * state_in, float * state_out,
                                 float * logits_out);

RWKV_API uint32_t rwkv_get_n_vocab(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_n_embed(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_n_layer(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_state_len(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_state_buffer_element_count(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_logits_len(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_logits_buffer_element_count(const struct rwkv_context * ctx);
RWKV_API void rwkv_init_state(const struct rwkv_context * ctx, float * state);

RWKV_API void rwkv_free(struct rwkv_context * ctx);

/* Converts an FP32 or FP16 model file into a quantized one of version 101; type_name is "Q4_0",
 * "Q4_1", "Q5_0", "Q5_1" or "Q8_0". A failed run leaves an existing output file as it was. */
RWKV_API bool rwkv_quantize_model_file(const char * in_path, const char * out_path, const char * type_name);

/* "AVX=1 AVX2=1 ..." for this machine; valid until the next call. */
RWKV_API const char * rwkv_get_system_info_string(void);

/* Row functions of the element-wise graph operations. */
RWKV_API void rwkv_exp_impl(const int n, float * dst, const float * src);
RWKV_API void rwkv_1_minus_x_impl(const int n, float * dst, const float * src);
RWKV_API void rwkv_sigmoid_impl(const int n, float * dst, const float * src);
RWKV_API void rwkv_max_impl(const int n, float * dst, const float * src0, const float * src1);

#ifdef __cplusplus
}
#endif

#endif /* RWKV_H */
