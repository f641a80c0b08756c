/* lectern RWKV runtime on the second-generation tensor library: version 100 RWKV model files, one
 * context per load, one token per evaluation with the state passed in and out by the caller. */
#ifndef RWKV_V2_H
#define RWKV_V2_H

#include <stdbool.h>
#include <stdint.h>

#ifdef LECTERN_BUILD
#define RWKV_V2_API __attribute__((visibility("default")))
#else
#define RWKV_V2_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct rwkv_v2_context;

/* Loads a version 100 model file, or NULL (with a message on standard error). */
RWKV_V2_API struct rwkv_v2_context * rwkv_v2_init_from_file(const char * path, int n_threads);
/* One token. state_in NULL: a fresh state. state_out and logits_out must be given. */
RWKV_V2_API bool rwkv_v2_eval(struct rwkv_v2_context * ctx, int32_t token, const float * state_in,
                              float * state_out, float * logits_out);
RWKV_V2_API uint32_t rwkv_v2_get_state_buffer_element_count(const struct rwkv_v2_context * ctx);
RWKV_V2_API uint32_t rwkv_v2_get_logits_buffer_element_count(const struct rwkv_v2_context * ctx);
RWKV_V2_API void rwkv_v2_free(struct rwkv_v2_context * ctx);
/* "AVX = 1 | AVX2 = 1 | ..." for this machine; valid until the next call. */
RWKV_V2_API const char * rwkv_v2_get_system_info_string(void);

/* Converts an FP32 or FP16 model file into a quantized one, keeping version 100; type_name is
 * "Q4_0", "Q4_1", "Q4_2", "Q5_0", "Q5_1" or "Q8_0". A failed run leaves an existing output file
 * as it was. */
RWKV_V2_API bool rwkv_v2_quantize_model_file(const char * in_path, const char * out_path, const char * type_name);

#ifdef __cplusplus
}
#endif

#endif /* RWKV_V2_H */
