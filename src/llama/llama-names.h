// Architecture, metadata-key, tensor-name and rope-scaling name tables of GGUF model files.
#pragma once

#include "llama.h"

#include <cstdint>
#include <map>
#include <string>

// Declares the codes for the architectures, metadata keys and tensor kinds of GGUF files, together
// with the tables and function objects that turn them into text. A caller builds an LLM_KV or
// LLM_TN for one architecture and then calls it like a function for each key or tensor name. The
// reverse functions turn text read from a file back into a code, with a defined value for text
// that matches nothing.
enum llm_arch : int32_t {
    LLM_ARCH_LLAMA,
    LLM_ARCH_FALCON,
    LLM_ARCH_BAICHUAN,
    LLM_ARCH_GPT2,
    LLM_ARCH_GPTJ,
    LLM_ARCH_GPTNEOX,
    LLM_ARCH_MPT,
    LLM_ARCH_STARCODER,
    LLM_ARCH_PERSIMMON,
    LLM_ARCH_REFACT,
    LLM_ARCH_BLOOM,
    LLM_ARCH_STABLELM,
    LLM_ARCH_QWEN,
    LLM_ARCH_QWEN2,
    LLM_ARCH_PHI2,
    LLM_ARCH_PLAMO,
    LLM_ARCH_CODESHELL,
    LLM_ARCH_UNKNOWN,
};

// Serves as the key of llm_kv_names. An enumerator added here needs an entry there too, or LLM_KV
// returns an empty string for it.
enum llm_kv : int32_t {
    LLM_KV_GENERAL_ARCHITECTURE,
    LLM_KV_GENERAL_QUANTIZATION_VERSION,
    LLM_KV_GENERAL_ALIGNMENT,
    LLM_KV_GENERAL_NAME,
    LLM_KV_GENERAL_AUTHOR,
    LLM_KV_GENERAL_URL,
    LLM_KV_GENERAL_DESCRIPTION,
    LLM_KV_GENERAL_LICENSE,
    LLM_KV_GENERAL_SOURCE_URL,
    LLM_KV_GENERAL_SOURCE_HUGGINGFACE_REPOSITORY,

    LLM_KV_CONTEXT_LENGTH,
    LLM_KV_EMBEDDING_LENGTH,
    LLM_KV_BLOCK_COUNT,
    LLM_KV_FEED_FORWARD_LENGTH,
    LLM_KV_USE_PARALLEL_RESIDUAL,
    LLM_KV_TENSOR_DATA_LAYOUT,
    LLM_KV_EXPERT_COUNT,
    LLM_KV_EXPERT_USED_COUNT,

    LLM_KV_ATTENTION_HEAD_COUNT,
    LLM_KV_ATTENTION_HEAD_COUNT_KV,
    LLM_KV_ATTENTION_MAX_ALIBI_BIAS,
    LLM_KV_ATTENTION_CLAMP_KQV,
    LLM_KV_ATTENTION_KEY_LENGTH,
    LLM_KV_ATTENTION_VALUE_LENGTH,
    LLM_KV_ATTENTION_LAYER_NORM_EPSILON,
    LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON,

    LLM_KV_ROPE_DIMENSION_COUNT,
    LLM_KV_ROPE_FREQ_BASE,
    LLM_KV_ROPE_SCALE_LINEAR,
    LLM_KV_ROPE_SCALING_TYPE,
    LLM_KV_ROPE_SCALING_FACTOR,
    LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH,
    LLM_KV_ROPE_SCALING_FINETUNED,

    LLM_KV_TOKENIZER_GGML_MODEL,
    LLM_KV_TOKENIZER_GGML_TOKENS,
    LLM_KV_TOKENIZER_GGML_TOKEN_TYPE,
    LLM_KV_TOKENIZER_GGML_SCORES,
    LLM_KV_TOKENIZER_GGML_MERGES,
    LLM_KV_TOKENIZER_GGML_BOS_TOKEN_ID,
    LLM_KV_TOKENIZER_GGML_EOS_TOKEN_ID,
    LLM_KV_TOKENIZER_GGML_UNKNOWN_TOKEN_ID,
    LLM_KV_TOKENIZER_GGML_SEPERATOR_TOKEN_ID,
    LLM_KV_TOKENIZER_GGML_PADDING_TOKEN_ID,
    LLM_KV_TOKENIZER_GGML_ADD_BOS_TOKEN,
    LLM_KV_TOKENIZER_GGML_ADD_EOS_TOKEN,
    LLM_KV_TOKENIZER_HUGGINGFACE_JSON,
    LLM_KV_TOKENIZER_RWKV_WORLD,
};

// The order matters: the per-architecture rows of llm_tensor_names list these kinds by number. Add
// a new kind at the end, and give it a name format before a row uses it.
enum llm_tensor : int32_t {
    LLM_TENSOR_TOKEN_EMBD,
    LLM_TENSOR_TOKEN_EMBD_NORM,
    LLM_TENSOR_POSITION_EMBD,
    LLM_TENSOR_OUTPUT,
    LLM_TENSOR_OUTPUT_NORM,
    LLM_TENSOR_ROPE_FREQS,
    LLM_TENSOR_ATTN_Q,
    LLM_TENSOR_ATTN_K,
    LLM_TENSOR_ATTN_V,
    LLM_TENSOR_ATTN_QKV,
    LLM_TENSOR_ATTN_OUTPUT,
    LLM_TENSOR_ATTN_NORM,
    LLM_TENSOR_ATTN_NORM_2,
    LLM_TENSOR_ATTN_ROT_EMBD,
    LLM_TENSOR_FFN_GATE_INP,
    LLM_TENSOR_FFN_NORM,
    LLM_TENSOR_FFN_GATE,
    LLM_TENSOR_FFN_DOWN,
    LLM_TENSOR_FFN_UP,
    LLM_TENSOR_FFN_ACT,
    LLM_TENSOR_FFN_DOWN_EXPERT,
    LLM_TENSOR_FFN_GATE_EXPERT,
    LLM_TENSOR_FFN_UP_EXPERT,
    LLM_TENSOR_ATTN_Q_NORM,
    LLM_TENSOR_ATTN_K_NORM,
};

// These are namespace-scope objects, and the order in which different source files initialise
// theirs is not fixed. Static initialisers elsewhere must not read the tables; code that runs
// after load may.
extern const std::map<llm_arch, std::string> llm_arch_names;
extern const std::map<llm_kv, std::string> llm_kv_names;
extern const std::map<llm_arch, std::map<llm_tensor, std::string>> llm_tensor_names;
extern const std::map<int8_t, std::string> llama_rope_scaling_names;

// Metadata key text for one architecture ("%s" in the key stands for the architecture name).
struct LLM_KV {
    explicit LLM_KV(llm_arch arch) : arch(arch) {}
    llm_arch arch;
    std::string operator()(llm_kv kv) const;
};

// Tensor name for one architecture; a kind the architecture does not name throws
// std::out_of_range ("map::at").
struct LLM_TN {
    explicit LLM_TN(llm_arch arch) : arch(arch) {}
    llm_arch arch;
    // Choose the overload by the numbers in the name format: none here, the block for "blk.%d."
    // names, and block plus expert for the expert kinds. The suffix is given without its dot,
    // which the operator adds.
    std::string operator()(llm_tensor tensor, const std::string & suffix) const;
    std::string operator()(llm_tensor tensor, const std::string & suffix, int bid) const;
    std::string operator()(llm_tensor tensor, const std::string & suffix, int bid, int xid) const;
};

// "unknown" for an architecture without a name.
const char * llama_arch_name(llm_arch arch);
// Gives LLM_ARCH_UNKNOWN for a name outside the table, an empty one included, and does not throw.
llm_arch llm_arch_from_name(const std::string & name);
// Gives LLAMA_ROPE_SCALING_UNSPECIFIED for unmatched text, which keeps it apart from the explicit
// "none".
int8_t llama_rope_scaling_type_from_name(const std::string & name);
