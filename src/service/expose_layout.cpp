// The records cross the C boundary by value: their layout is part of the interface.
#include <cstddef>

#include "expose.h"

// Each use stops the build when a field moves, and the stringised record and field names show up
// in the message. The expected offsets assume eight-byte pointers, so a target with four-byte
// pointers fails here at build time instead of misreading records at run time.
#define LAYOUT(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)

LAYOUT(load_model_inputs, thread_count, 0);
LAYOUT(load_model_inputs, batch_thread_count, 4);
LAYOUT(load_model_inputs, context_size, 8);
LAYOUT(load_model_inputs, low_vram_mode, 12);
LAYOUT(load_model_inputs, use_quantized_matmul, 13);
// The switch before this field sits at 13, and a pointer needs an offset divisible by 8, so
// padding fills the gap up to 16.
LAYOUT(load_model_inputs, executable_dir, 16);
LAYOUT(load_model_inputs, model_path, 24);
LAYOUT(load_model_inputs, lora_path, 32);
LAYOUT(load_model_inputs, lora_base_path, 40);
LAYOUT(load_model_inputs, map_model_file, 48);
LAYOUT(load_model_inputs, lock_model_memory, 49);
LAYOUT(load_model_inputs, smart_context, 50);
LAYOUT(load_model_inputs, context_shifting, 51);
LAYOUT(load_model_inputs, opencl_selector, 52);
LAYOUT(load_model_inputs, cuda_main_device, 56);
LAYOUT(load_model_inputs, vulkan_device, 60);
LAYOUT(load_model_inputs, prompt_batch_size, 64);
LAYOUT(load_model_inputs, debug_level, 68);
LAYOUT(load_model_inputs, forced_format, 72);
LAYOUT(load_model_inputs, gpu_layer_count, 76);
LAYOUT(load_model_inputs, rope_scale, 80);
LAYOUT(load_model_inputs, rope_base, 84);
LAYOUT(load_model_inputs, banned_strings, 88);
LAYOUT(load_model_inputs, tensor_split_fractions, 216);
// Offset checks alone would miss a field appended at the end or a longer last array, so the size
// is pinned too: the last field starts at 216 and takes the remaining 64 bytes.
static_assert(sizeof(load_model_inputs) == 280 && alignof(load_model_inputs) == 8, "load_model_inputs");

LAYOUT(generation_inputs, seed, 0);
LAYOUT(generation_inputs, prompt, 8);
LAYOUT(generation_inputs, memory_text, 16);
LAYOUT(generation_inputs, context_size, 24);
LAYOUT(generation_inputs, max_new_tokens, 28);
LAYOUT(generation_inputs, temperature, 32);
LAYOUT(generation_inputs, top_k, 36);
LAYOUT(generation_inputs, top_a, 40);
LAYOUT(generation_inputs, top_p, 44);
LAYOUT(generation_inputs, min_p, 48);
LAYOUT(generation_inputs, typical_p, 52);
LAYOUT(generation_inputs, tail_free_z, 56);
LAYOUT(generation_inputs, repetition_penalty, 60);
LAYOUT(generation_inputs, repetition_range, 64);
LAYOUT(generation_inputs, presence_penalty, 68);
LAYOUT(generation_inputs, mirostat_mode, 72);
LAYOUT(generation_inputs, mirostat_eta, 76);
LAYOUT(generation_inputs, mirostat_tau, 80);
LAYOUT(generation_inputs, sampler_order, 84);
LAYOUT(generation_inputs, sampler_count, 112);
LAYOUT(generation_inputs, allow_eos, 116);
// Sixteen eight-byte pointers fill 120 to 248, so a change in this array's length shows up as a
// wrong offset for stream.
LAYOUT(generation_inputs, stop_strings, 120);
LAYOUT(generation_inputs, stream, 248);
LAYOUT(generation_inputs, grammar_text, 256);
LAYOUT(generation_inputs, keep_grammar_state, 264);
LAYOUT(generation_inputs, quiet, 265);
LAYOUT(generation_inputs, dynamic_temperature_range, 268);
LAYOUT(generation_inputs, dynamic_temperature_exponent, 272);
LAYOUT(generation_inputs, token_biases, 276);
// The biases start at 276, and sixteen of them at 8 bytes reach 404; the record's eight-byte
// alignment rounds that up to 408.
static_assert(sizeof(generation_inputs) == 408 && alignof(generation_inputs) == 8, "generation_inputs");

static_assert(sizeof(logit_bias) == 8, "logit_bias");
LAYOUT(generation_outputs, status, 0);
LAYOUT(generation_outputs, text, 4);
// The text takes 32772 - 4 = 32768 bytes; finish_request copies at most one byte less and then
// adds the terminating zero.
static_assert(sizeof(generation_outputs) == 32772 && alignof(generation_outputs) == 4, "generation_outputs");
LAYOUT(token_count_outputs, count, 0);
LAYOUT(token_count_outputs, ids, 8);
static_assert(sizeof(token_count_outputs) == 16, "token_count_outputs");
