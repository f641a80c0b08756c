/* lectern's flat C interface: the records and functions a scripting front end calls. */
#ifndef LECTERN_EXPOSE_H
#define LECTERN_EXPOSE_H

#include <stdbool.h>
#include <stdint.h>

#if defined(LECTERN_BUILD)
#define LECTERN_API __attribute__((visibility("default")))
#else
#define LECTERN_API
#endif

#define stop_token_max   16
#define ban_token_max    16
#define tensor_split_max 16
#define logit_bias_max   16

#ifdef __cplusplus
extern "C" {
#endif

struct logit_bias {
    int32_t token_id;
    float   bias;
};

struct load_model_inputs {
    int32_t thread_count;
    int32_t batch_thread_count;
    int32_t context_size;
    bool low_vram_mode;
    bool use_quantized_matmul;
    const char * executable_dir;
    const char * model_path;
    const char * lora_path;
    const char * lora_base_path;
    bool map_model_file;
    bool lock_model_memory;
    bool smart_context;
    bool context_shifting;
    int32_t opencl_selector;
    int32_t cuda_main_device;
    int32_t vulkan_device;
    int32_t prompt_batch_size;
    int32_t debug_level;
    int32_t forced_format;
    int32_t gpu_layer_count;
    float rope_scale;
    float rope_base;
    const char * banned_strings[ban_token_max];
    float tensor_split_fractions[tensor_split_max];
};

struct generation_inputs {
    int32_t seed;
    const char * prompt;
    const char * memory_text;
    int32_t context_size;
    int32_t max_new_tokens;
    float temperature;
    int32_t top_k;
    float top_a;
    float top_p;
    float min_p;
    float typical_p;
    float tail_free_z;
    float repetition_penalty;
    int32_t repetition_range;
    float presence_penalty;
    int32_t mirostat_mode;
    float mirostat_eta;
    float mirostat_tau;
    int32_t sampler_order[7];
    int32_t sampler_count;
    bool allow_eos;
    const char * stop_strings[stop_token_max];
    bool stream;
    const char * grammar_text;
    bool keep_grammar_state;
    bool quiet;
    float dynamic_temperature_range;
    float dynamic_temperature_exponent;
    struct logit_bias token_biases[logit_bias_max];
};

struct generation_outputs {
    int32_t status;
    char text[32768];
};

struct token_count_outputs {
    int32_t count;
    int32_t * ids;
};

/* No function here lets an exception out: a failure is logged and answered with the function's
 * failure value (false, status 0, a count of 0, a null or empty text).
 *
 * load_model refuses a thread_count or batch_thread_count above 512, and fails when the context
 * cannot be allocated. generate serves one request at a time: a call made while another runs is
 * refused at once with status 0, an empty text and a message, and leaves the running request
 * alone. A repetition_range longer than the request's context counts as the whole context.
 *
 * Pointer lifetimes: the texts returned by new_token and by get_pending_output are copies owned
 * by the calling thread, each valid until that thread's next call of the same function (or its
 * exit); other threads' calls and later requests never touch them. The ids of token_count stay
 * valid until the next token_count call from any thread. */
LECTERN_API bool load_model(const struct load_model_inputs inputs);
LECTERN_API struct generation_outputs generate(const struct generation_inputs inputs, struct generation_outputs * output);
LECTERN_API struct token_count_outputs token_count(const char * input);
LECTERN_API const char * new_token(int idx);
LECTERN_API int get_stream_count(void);
LECTERN_API bool has_finished(void);
LECTERN_API float get_last_eval_time(void);
LECTERN_API float get_last_process_time(void);
LECTERN_API int get_last_token_count(void);
LECTERN_API int get_last_seed(void);
LECTERN_API int get_total_gens(void);
LECTERN_API int get_last_stop_reason(void);
LECTERN_API const char * get_pending_output(void);
LECTERN_API bool abort_generate(void);

LECTERN_API extern bool  generation_finished;
LECTERN_API extern float last_eval_time;
LECTERN_API extern float last_process_time;
LECTERN_API extern int   last_token_count;
LECTERN_API extern int   last_seed;
LECTERN_API extern int   total_gens;
LECTERN_API extern int   last_stop_reason;

#ifdef __cplusplus
}
#endif

#endif /* LECTERN_EXPOSE_H */
