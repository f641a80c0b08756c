// The name tables of GGUF model files. They are built at library load, before any exported function
// can run, and only read afterwards.
#include "llama/llama-names.h"

#include "llama/llama-log.h"

// Holds the tables that tie architecture, metadata-key, tensor and rope-scaling codes to their
// texts in GGUF files, and the functions that look them up in both directions. LLM_KV and LLM_TN
// take a format from a table and fill in the architecture name or the block and expert numbers.
// The tensor table is built by row() from one shared list of formats, so a tensor kind is spelled
// the same for every architecture. Lookups of keys and architectures answer unknown input with a
// fallback value, while tensor lookups throw.
const std::map<llm_arch, std::string> llm_arch_names = {
    {LLM_ARCH_LLAMA, "llama"},         {LLM_ARCH_FALCON, "falcon"},
    {LLM_ARCH_BAICHUAN, "baichuan"},   {LLM_ARCH_GPT2, "gpt2"},
    {LLM_ARCH_GPTJ, "gptj"},           {LLM_ARCH_GPTNEOX, "gptneox"},
    {LLM_ARCH_MPT, "mpt"},             {LLM_ARCH_STARCODER, "starcoder"},
    {LLM_ARCH_PERSIMMON, "persimmon"}, {LLM_ARCH_REFACT, "refact"},
    {LLM_ARCH_BLOOM, "bloom"},         {LLM_ARCH_STABLELM, "stablelm"},
    {LLM_ARCH_QWEN, "qwen"},           {LLM_ARCH_QWEN2, "qwen2"},
    {LLM_ARCH_PHI2, "phi2"},           {LLM_ARCH_PLAMO, "plamo"},
    {LLM_ARCH_CODESHELL, "codeshell"},
};

// Keys with "%s" belong to one architecture and get its name through LLM_KV; the general and
// tokenizer keys are complete as they stand. These texts are used as printf formats, so a literal
// percent sign in a new key would have to be doubled.
const std::map<llm_kv, std::string> llm_kv_names = {
    {LLM_KV_GENERAL_ARCHITECTURE, "general.architecture"},
    {LLM_KV_GENERAL_QUANTIZATION_VERSION, "general.quantization_version"},
    {LLM_KV_GENERAL_ALIGNMENT, "general.alignment"},
    {LLM_KV_GENERAL_NAME, "general.name"},
    {LLM_KV_GENERAL_AUTHOR, "general.author"},
    {LLM_KV_GENERAL_URL, "general.url"},
    {LLM_KV_GENERAL_DESCRIPTION, "general.description"},
    {LLM_KV_GENERAL_LICENSE, "general.license"},
    {LLM_KV_GENERAL_SOURCE_URL, "general.source.url"},
    {LLM_KV_GENERAL_SOURCE_HUGGINGFACE_REPOSITORY, "general.source.huggingface.repository"},

    {LLM_KV_CONTEXT_LENGTH, "%s.context_length"},
    {LLM_KV_EMBEDDING_LENGTH, "%s.embedding_length"},
    {LLM_KV_BLOCK_COUNT, "%s.block_count"},
    {LLM_KV_FEED_FORWARD_LENGTH, "%s.feed_forward_length"},
    {LLM_KV_USE_PARALLEL_RESIDUAL, "%s.use_parallel_residual"},
    {LLM_KV_TENSOR_DATA_LAYOUT, "%s.tensor_data_layout"},
    {LLM_KV_EXPERT_COUNT, "%s.expert_count"},
    {LLM_KV_EXPERT_USED_COUNT, "%s.expert_used_count"},

    {LLM_KV_ATTENTION_HEAD_COUNT, "%s.attention.head_count"},
    {LLM_KV_ATTENTION_HEAD_COUNT_KV, "%s.attention.head_count_kv"},
    {LLM_KV_ATTENTION_MAX_ALIBI_BIAS, "%s.attention.max_alibi_bias"},
    {LLM_KV_ATTENTION_CLAMP_KQV, "%s.attention.clamp_kqv"},
    {LLM_KV_ATTENTION_KEY_LENGTH, "%s.attention.key_length"},
    {LLM_KV_ATTENTION_VALUE_LENGTH, "%s.attention.value_length"},
    {LLM_KV_ATTENTION_LAYER_NORM_EPSILON, "%s.attention.layer_norm_epsilon"},
    {LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, "%s.attention.layer_norm_rms_epsilon"},

    {LLM_KV_ROPE_DIMENSION_COUNT, "%s.rope.dimension_count"},
    {LLM_KV_ROPE_FREQ_BASE, "%s.rope.freq_base"},
    {LLM_KV_ROPE_SCALE_LINEAR, "%s.rope.scale_linear"},
    {LLM_KV_ROPE_SCALING_TYPE, "%s.rope.scaling.type"},
    {LLM_KV_ROPE_SCALING_FACTOR, "%s.rope.scaling.factor"},
    {LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, "%s.rope.scaling.original_context_length"},
    {LLM_KV_ROPE_SCALING_FINETUNED, "%s.rope.scaling.finetuned"},

    {LLM_KV_TOKENIZER_GGML_MODEL, "tokenizer.ggml.model"},
    {LLM_KV_TOKENIZER_GGML_TOKENS, "tokenizer.ggml.tokens"},
    {LLM_KV_TOKENIZER_GGML_TOKEN_TYPE, "tokenizer.ggml.token_type"},
    {LLM_KV_TOKENIZER_GGML_SCORES, "tokenizer.ggml.scores"},
    {LLM_KV_TOKENIZER_GGML_MERGES, "tokenizer.ggml.merges"},
    {LLM_KV_TOKENIZER_GGML_BOS_TOKEN_ID, "tokenizer.ggml.bos_token_id"},
    {LLM_KV_TOKENIZER_GGML_EOS_TOKEN_ID, "tokenizer.ggml.eos_token_id"},
    {LLM_KV_TOKENIZER_GGML_UNKNOWN_TOKEN_ID, "tokenizer.ggml.unknown_token_id"},
    {LLM_KV_TOKENIZER_GGML_SEPERATOR_TOKEN_ID, "tokenizer.ggml.seperator_token_id"},
    {LLM_KV_TOKENIZER_GGML_PADDING_TOKEN_ID, "tokenizer.ggml.padding_token_id"},
    {LLM_KV_TOKENIZER_GGML_ADD_BOS_TOKEN, "tokenizer.ggml.add_bos_token"},
    {LLM_KV_TOKENIZER_GGML_ADD_EOS_TOKEN, "tokenizer.ggml.add_eos_token"},
    {LLM_KV_TOKENIZER_HUGGINGFACE_JSON, "tokenizer.huggingface.json"},
    {LLM_KV_TOKENIZER_RWKV_WORLD, "tokenizer.rwkv.world"},
};

namespace {
// Every kind has one name format, whichever architecture lists it.
const std::map<llm_tensor, std::string> & tensor_formats() {
    // A static inside the function is built at the first call. row() can therefore use it while
    // the tables of this file are still being initialised, without depending on the order of
    // definitions. The first "%d" is the block number and the second, in the expert kinds, is the
    // expert number.
    static const std::map<llm_tensor, std::string> formats = {
        {LLM_TENSOR_TOKEN_EMBD, "token_embd"},
        {LLM_TENSOR_TOKEN_EMBD_NORM, "token_embd_norm"},
        {LLM_TENSOR_POSITION_EMBD, "position_embd"},
        {LLM_TENSOR_OUTPUT, "output"},
        {LLM_TENSOR_OUTPUT_NORM, "output_norm"},
        {LLM_TENSOR_ROPE_FREQS, "rope_freqs"},
        {LLM_TENSOR_ATTN_Q, "blk.%d.attn_q"},
        {LLM_TENSOR_ATTN_K, "blk.%d.attn_k"},
        {LLM_TENSOR_ATTN_V, "blk.%d.attn_v"},
        {LLM_TENSOR_ATTN_QKV, "blk.%d.attn_qkv"},
        {LLM_TENSOR_ATTN_OUTPUT, "blk.%d.attn_output"},
        {LLM_TENSOR_ATTN_NORM, "blk.%d.attn_norm"},
        {LLM_TENSOR_ATTN_NORM_2, "blk.%d.attn_norm_2"},
        {LLM_TENSOR_ATTN_ROT_EMBD, "blk.%d.attn_rot_embd"},
        {LLM_TENSOR_FFN_GATE_INP, "blk.%d.ffn_gate_inp"},
        {LLM_TENSOR_FFN_NORM, "blk.%d.ffn_norm"},
        {LLM_TENSOR_FFN_GATE, "blk.%d.ffn_gate"},
        {LLM_TENSOR_FFN_DOWN, "blk.%d.ffn_down"},
        {LLM_TENSOR_FFN_UP, "blk.%d.ffn_up"},
        {LLM_TENSOR_FFN_ACT, "blk.%d.ffn.act"},
        {LLM_TENSOR_FFN_DOWN_EXPERT, "blk.%d.ffn_down.%d"},
        {LLM_TENSOR_FFN_GATE_EXPERT, "blk.%d.ffn_gate.%d"},
        {LLM_TENSOR_FFN_UP_EXPERT, "blk.%d.ffn_up.%d"},
        {LLM_TENSOR_ATTN_Q_NORM, "blk.%d.attn_q_norm"},
        {LLM_TENSOR_ATTN_K_NORM, "blk.%d.attn_k_norm"},
    };
    return formats;
}

// Turns a list of llm_tensor numbers into the name map of one architecture. A repeated number is
// harmless, since emplace keeps the first entry.
std::map<llm_tensor, std::string> row(std::initializer_list<int> kinds) {
    std::map<llm_tensor, std::string> r;
    for (int k : kinds) {
        // The at() throws for a number without a format. The rows are built during static
        // initialisation, where no handler can catch it, so a wrong number in a row ends the
        // program at load.
        r.emplace((llm_tensor) k, tensor_formats().at((llm_tensor) k));
    }
    return r;
}
}  // namespace

// The numbers are the positions of the kinds in llm_tensor: 0 is the token embedding, 3 the
// output, 17 ffn_down, and 23 and 24 the query and key norms. Inserting an enumerator in the
// middle of that enum would silently shift the meaning of the rows. LLM_ARCH_UNKNOWN has a row as
// well, so looking up the architecture itself does not throw for it.
const std::map<llm_arch, std::map<llm_tensor, std::string>> llm_tensor_names = {
    {LLM_ARCH_LLAMA, row({0, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14, 15, 16, 17, 18, 20, 21, 22})},
    {LLM_ARCH_FALCON, row({0, 3, 4, 9, 10, 11, 12, 17, 18})},
    {LLM_ARCH_BAICHUAN, row({0, 3, 4, 5, 6, 7, 8, 10, 11, 13, 15, 16, 17, 18})},
    {LLM_ARCH_GPT2, row({0, 2, 3, 4, 9, 10, 11, 15, 17, 18})},
    {LLM_ARCH_GPTJ, row({0})},
    {LLM_ARCH_GPTNEOX, row({0, 3, 4, 9, 10, 11, 15, 17, 18})},
    {LLM_ARCH_MPT, row({0, 3, 4, 9, 10, 11, 15, 17, 18, 19})},
    {LLM_ARCH_STARCODER, row({0, 2, 3, 4, 9, 10, 11, 15, 17, 18})},
    {LLM_ARCH_PERSIMMON, row({0, 3, 4, 9, 10, 11, 13, 15, 17, 18, 23, 24})},
    {LLM_ARCH_REFACT, row({0, 3, 4, 6, 7, 8, 10, 11, 15, 16, 17, 18})},
    {LLM_ARCH_BLOOM, row({0, 1, 3, 4, 9, 10, 11, 15, 17, 18})},
    {LLM_ARCH_STABLELM, row({0, 3, 4, 5, 6, 7, 8, 10, 11, 15, 16, 17, 18})},
    {LLM_ARCH_QWEN, row({0, 3, 4, 5, 9, 10, 11, 15, 16, 17, 18})},
    {LLM_ARCH_QWEN2, row({0, 3, 4, 6, 7, 8, 10, 11, 15, 16, 17, 18})},
    {LLM_ARCH_PHI2, row({0, 3, 4, 6, 7, 8, 9, 10, 11, 17, 18})},
    {LLM_ARCH_PLAMO, row({0, 3, 4, 5, 6, 7, 8, 10, 11, 13, 16, 17, 18})},
    {LLM_ARCH_CODESHELL, row({0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 16, 17, 18})},
    {LLM_ARCH_UNKNOWN, row({0})},
};

// LLAMA_ROPE_SCALING_UNSPECIFIED has no text here; it is what the reverse lookup returns when
// nothing matches.
const std::map<int8_t, std::string> llama_rope_scaling_names = {
    {LLAMA_ROPE_SCALING_NONE, "none"},
    {LLAMA_ROPE_SCALING_LINEAR, "linear"},
    {LLAMA_ROPE_SCALING_YARN, "yarn"},
};

// Uses find() and not at(), so unknown codes do not throw. A key without a text gives an empty
// string, and an architecture without a name gives a key with an empty prefix, such as
// ".context_length".
std::string LLM_KV::operator()(llm_kv kv) const {
    auto a = llm_arch_names.find(arch);
    auto k = llm_kv_names.find(kv);
    const std::string name = a == llm_arch_names.end() ? std::string() : a->second;
    if (k == llm_kv_names.end()) {
        return std::string();
    }
    // For LLM_ARCH_LLAMA, "%s.context_length" becomes "llama.context_length". A key without "%s",
    // such as "general.name", leaves the extra argument unused, which printf-style formatting
    // permits.
    return llama_format_to_string(k->second.c_str(), name.c_str());
}

// Does no formatting, so it suits only the kinds without a block number: the token embedding with
// suffix "weight" gives "token_embd.weight". A per-block kind would keep its "%d" in the result.
std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix) const {
    return llm_tensor_names.at(arch).at(tensor) + "." + suffix;
}

// Fills in the block number: the query matrix of block 5 with suffix "weight" gives
// "blk.5.attn_q.weight". The suffix is appended after formatting, so percent signs in it are not
// interpreted.
std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix, int bid) const {
    return llama_format_to_string(llm_tensor_names.at(arch).at(tensor).c_str(), bid) + "." + suffix;
}

// For the expert kinds, block first and expert second: block 3 and expert 2 of ffn_down with
// suffix "weight" give "blk.3.ffn_down.2.weight".
std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix, int bid, int xid) const {
    return llama_format_to_string(llm_tensor_names.at(arch).at(tensor).c_str(), bid, xid) + "." + suffix;
}

const char * llama_arch_name(llm_arch arch) {
    auto it = llm_arch_names.find(arch);
    // The pointer refers to the string inside the constant table, so the caller must not free it
    // and can keep it while the table exists.
    return it == llm_arch_names.end() ? "unknown" : it->second.c_str();
}

// Walks the table of names, so no second, reversed table has to be kept in step with it. The match
// is exact and case-sensitive: "llama" is found, while "Llama" gives LLM_ARCH_UNKNOWN.
llm_arch llm_arch_from_name(const std::string & name) {
    for (const auto & kv : llm_arch_names) {
        if (kv.second == name) {
            return kv.first;
        }
    }
    return LLM_ARCH_UNKNOWN;
}

int8_t llama_rope_scaling_type_from_name(const std::string & name) {
    for (const auto & kv : llama_rope_scaling_names) {
        if (kv.second == name) {
            return kv.first;
        }
    }
    return LLAMA_ROPE_SCALING_UNSPECIFIED;
}
