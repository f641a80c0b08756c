// The parameter block of a run and the small helpers shared by programs built on the runtime.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "llama.h"

// Keeps the symbol exported even when the library is built with hidden visibility, so that
// programs outside the library can link to it.
#define LECTERN_COMMON_API __attribute__((visibility("default")))

// Sampler settings of a command-line run.
struct llama_sampling_params {
    int32_t history_size = 64;
    int32_t n_probs = 0;
    int32_t top_k = 40;
    float top_p = 0.95f;
    float min_p = 0.05f;
    // For tail-free and typical sampling 1.0 is the neutral value, which filters nothing out.
    float tfs = 1.00f;
    float typical_p = 1.00f;
    float temp = 0.80f;
    int32_t repeat_last_n = 64;
    // A repetition penalty scales a token's score, so its neutral value is 1.0; the frequency and
    // presence penalties are subtracted, so theirs is 0.0.
    float repeat_penalty = 1.10f;
    float frequency_penalty = 0.00f;
    float presence_penalty = 0.00f;
    int32_t mirostat = 0;
    float mirostat_ent = 5.00f;
    float mirostat_lr = 0.10f;
    bool penalize_nl = true;
    std::string sampling_seq = "kfypmt";
    std::string grammar;
    std::string cfg_negative_prompt;
    float cfg_scale = 1.f;
    // Keyed by token id, so a token has at most one bias.
    std::unordered_map<llama_token, float> logit_bias;
};

// Declared ahead of gpt_params because a default member initializer there calls it.
LECTERN_COMMON_API int32_t get_num_physical_cores();

// Each number and flag has an initializer. A new one added without it would hold an indeterminate
// value in a gpt_params declared as a plain local variable.
struct gpt_params {
    // The type is unsigned, so this is 4294967295, its largest value.
    uint32_t seed = uint32_t(-1);
    // Evaluated for each gpt_params built with defaults, so constructing one reads the CPU folders
    // in sysfs.
    int32_t n_threads = get_num_physical_cores();
    // -1 is not a usable thread count, so code that reads this field or the next two has to
    // resolve it first.
    int32_t n_threads_draft = -1;
    int32_t n_threads_batch = -1;
    int32_t n_threads_batch_draft = -1;
    int32_t n_predict = -1;
    int32_t n_ctx = 512;
    int32_t n_batch = 512;
    int32_t n_keep = 0;
    int32_t n_draft = 8;
    int32_t n_chunks = -1;
    int32_t n_parallel = 1;
    int32_t n_sequences = 1;
    float p_accept = 0.5f;
    float p_split = 0.1f;
    int32_t n_gpu_layers = -1;
    int32_t n_gpu_layers_draft = -1;
    int32_t split_mode = 1;
    int32_t main_gpu = 0;
    // Sets all 16 entries to zero. The braces name just the first entry, so {1} would give one 1
    // and fifteen zeros.
    float tensor_split[16] = {0};
    int32_t grp_attn_n = 1;
    int32_t grp_attn_w = 512;
    int32_t print_token_count = -1;
    float rope_freq_base = 0.0f;
    float rope_freq_scale = 0.0f;
    float yarn_ext_factor = -1.0f;
    float yarn_attn_factor = 1.0f;
    float yarn_beta_fast = 32.0f;
    float yarn_beta_slow = 1.0f;
    int32_t yarn_orig_ctx = 0;
    // An int8_t goes to a C++ stream as a character; convert it to int before printing.
    int8_t rope_scaling = -1;

    // Sampler settings of the generation service's current request.
    int32_t req_top_k = 40;
    float req_top_p = 0.95f;
    // Starts at 0.0, whereas sampling.min_p starts at 0.05, so the two sets of defaults are not
    // interchangeable.
    float req_min_p = 0.0f;
    float req_tail_free_z = 1.0f;
    float req_typical_p = 1.0f;
    float req_temperature = 0.8f;
    float req_repetition_penalty = 1.1f;
    int32_t req_repetition_range = 64;
    float req_presence_penalty = 0.0f;
    int32_t req_mirostat_mode = 0;
    float req_mirostat_tau = 5.0f;
    float req_mirostat_eta = 0.1f;
    float req_dynamic_temperature_range = 0.0f;
    float req_dynamic_temperature_exponent = 1.0f;

    // Nothing in this struct links these settings to the req_ fields above: a change to one set
    // does not reach the other.
    llama_sampling_params sampling;

    // A relative path, so it is looked up from the working directory of the process.
    std::string model = "models/7B/ggml-model-f16.gguf";
    std::string model_draft;
    std::string alias = "unknown";
    std::string prompt;
    std::string prompt_file;
    std::string prompt_cache;
    std::string in_prefix;
    std::string in_suffix;
    std::vector<std::string> reverse_prompt;
    std::string logdir;
    std::string logits_file;
    std::vector<llama_model_kv_override> kv_overrides;
    // Adapter files with their scales. The vector keeps the order in which they were added and
    // allows the same file twice.
    std::vector<std::pair<std::string, float>> lora;
    std::string lora_base;

    int32_t ppl_stride = 0;
    int32_t ppl_output_type = 0;
    bool hellaswag = false;
    size_t hellaswag_tasks = 400;
    bool winogrande = false;
    size_t winogrande_tasks = 0;
    bool multiple_choice = false;
    size_t multiple_choice_tasks = 0;
    bool kl_divergence = false;

    bool mul_mat_q = true;
    bool random_prompt = false;
    bool color = false;
    bool interactive = false;
    bool chatml = false;
    bool prompt_cache_all = false;
    bool prompt_cache_ro = false;
    bool embedding = false;
    bool escape = false;
    bool interactive_first = false;
    bool multiline_input = false;
    bool simple_io = false;
    bool cont_batching = false;
    bool in_prefix_bos = false;
    bool ignore_eos = false;
    bool instruct = false;
    bool logits_all = false;
    bool mmap = true;
    bool mlock = false;
    bool numa = false;
    bool verbose_prompt = false;
    bool display_prompt = true;
    bool infill = false;
    bool dump_kv_cache = false;
    bool no_kv_offload = false;
    // Held as text, so the compiler cannot catch a misspelt type name here or in cache_type_v.
    std::string cache_type_k = "f16";
    std::string cache_type_v = "f16";
    std::string mmproj;
    std::string image;
};

// Physical cores counted from the distinct sibling masks under the given sysfs CPU folder;
// falls back to the hardware thread count when none can be read.
LECTERN_COMMON_API int32_t get_num_physical_cores_from(const std::string & cpu_dir, unsigned hardware_threads);

// ---- tokenize and detokenize wrappers, batch helpers ----

LECTERN_COMMON_API std::vector<llama_token> llama_tokenize(const llama_model * model, const std::string & text,
                                                           bool add_bos, bool special = false);
// Gives the same result as the overload above, using the model that belongs to ctx.
LECTERN_COMMON_API std::vector<llama_token> llama_tokenize(const llama_context * ctx, const std::string & text,
                                                           bool add_bos, bool special = false);
// Returns raw bytes. One UTF-8 character can be spread over several tokens, so join the pieces
// before treating them as text.
LECTERN_COMMON_API std::string llama_token_to_piece(const llama_context * ctx, llama_token token);
// Drops one leading blank from the first piece after an optional BOS; the BPE variant below joins
// the pieces unchanged.
LECTERN_COMMON_API std::string llama_detokenize_spm(llama_context * ctx, const std::vector<llama_token> & tokens);
LECTERN_COMMON_API std::string llama_detokenize_bpe(llama_context * ctx, const std::vector<llama_token> & tokens);
LECTERN_COMMON_API void llama_batch_clear(struct llama_batch & batch);
// The caller guarantees that the batch has room for one more token and that its sequence id array
// holds seq_ids.size() entries. The token is added at index n_tokens, which then grows by one.
LECTERN_COMMON_API void llama_batch_add(struct llama_batch & batch, llama_token id, llama_pos pos,
                                        const std::vector<llama_seq_id> & seq_ids, bool logits);
LECTERN_COMMON_API bool llama_should_add_bos_token(const llama_model * model);

// ---- command-line parsing and usage ----

LECTERN_COMMON_API bool gpt_params_parse_ex(int argc, char ** argv, gpt_params & params);
LECTERN_COMMON_API bool gpt_params_parse(int argc, char ** argv, gpt_params & params);
LECTERN_COMMON_API void gpt_print_usage(int argc, char ** argv, const gpt_params & params);
// Takes the string by non-const reference, so a caller that still needs the original text must
// copy it first.
LECTERN_COMMON_API void process_escapes(std::string & input);
LECTERN_COMMON_API std::string parse_samplers_input(std::string input);

// ---- runtime parameters and context start-up ----

#include <cstdio>
#include <random>
#include <tuple>

// This conversion and the next take params as const, while llama_init_from_gpt_params takes it by
// non-const reference and so may change the caller's values.
LECTERN_COMMON_API llama_model_params llama_model_params_from_gpt_params(const gpt_params & params);
LECTERN_COMMON_API llama_context_params llama_context_params_from_gpt_params(const gpt_params & params);
// The tuple holds plain pointers, so letting it go out of scope frees neither the model nor the
// context.
LECTERN_COMMON_API std::tuple<llama_model *, llama_context *> llama_init_from_gpt_params(gpt_params & params);

// ---- run reports ----

LECTERN_COMMON_API void dump_vector_float_yaml(FILE * stream, const char * prop_name, const std::vector<float> & data);
// A llama_token is a 32-bit integer, so a token list can be passed here without conversion.
LECTERN_COMMON_API void dump_vector_int_yaml(FILE * stream, const char * prop_name, const std::vector<int> & data);
LECTERN_COMMON_API void dump_string_yaml_multiline(FILE * stream, const char * prop_name, const char * data);
LECTERN_COMMON_API std::string get_sortable_timestamp();
LECTERN_COMMON_API std::string get_system_info(const gpt_params & params);
LECTERN_COMMON_API void dump_non_result_info_yaml(FILE * stream, const gpt_params & params, const llama_context * lctx,
                                                  const std::string & timestamp, const std::vector<int> & prompt_tokens,
                                                  const char * model_desc);
LECTERN_COMMON_API void dump_kv_cache_view(const llama_kv_cache_view & view, int row_size = 80);
LECTERN_COMMON_API void dump_kv_cache_view_seqs(const llama_kv_cache_view & view, int row_size = 40);

// ---- small utilities ----

LECTERN_COMMON_API bool create_directory_with_parents(const std::string & path);
// The generator is the caller's own: numbers drawn here advance its sequence and so affect later
// draws.
LECTERN_COMMON_API std::string gpt_random_prompt(std::mt19937 & rng);
