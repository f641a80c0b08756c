/*
 * Checks the tables that turn architecture, metadata key and tensor kinds into the names used in
 * model files, and the lookups back from text. Key and tensor names come from small objects built
 * for one architecture and then called with a kind. The tests cover how prefixes and layer numbers
 * are filled in, how large the tables are, and what each lookup does with values it does not know:
 * some return a fallback, others throw.
 */
#include "llama/llama-names.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(NameTables, KeyTexts) {
    EXPECT_EQ(LLM_KV(LLM_ARCH_LLAMA)(LLM_KV_CONTEXT_LENGTH), "llama.context_length");
    EXPECT_EQ(LLM_KV(LLM_ARCH_QWEN2)(LLM_KV_ATTENTION_HEAD_COUNT_KV), "qwen2.attention.head_count_kv");
    // Tokenizer and general keys carry no architecture prefix, so the architecture has no
    // influence on them.
    EXPECT_EQ(LLM_KV(LLM_ARCH_FALCON)(LLM_KV_TOKENIZER_GGML_MODEL), "tokenizer.ggml.model");
    // The unknown architecture has an empty prefix, which leaves the key starting with its dot.
    EXPECT_EQ(LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_BLOCK_COUNT), ".block_count");
    EXPECT_EQ(LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_GENERAL_ARCHITECTURE), "general.architecture");
    EXPECT_EQ(LLM_KV(LLM_ARCH_LLAMA)(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH),
              "llama.rope.scaling.original_context_length");
    EXPECT_EQ(LLM_KV(LLM_ARCH_LLAMA)(LLM_KV_TOKENIZER_GGML_SEPERATOR_TOKEN_ID), "tokenizer.ggml.seperator_token_id");
    // The table has 47 entries; a value outside it gives an empty text and does not throw.
    EXPECT_EQ(LLM_KV(LLM_ARCH_LLAMA)((llm_kv) 47), "");
    EXPECT_EQ(llm_kv_names.size(), 47u);
}

TEST(NameTables, TensorNames) {
    LLM_TN tn(LLM_ARCH_LLAMA);
    EXPECT_EQ(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), "token_embd.weight");
    EXPECT_EQ(tn(LLM_TENSOR_ATTN_Q, "weight", 3), "blk.3.attn_q.weight");
    // The first number is the layer and the second the expert, filled in that order.
    EXPECT_EQ(tn(LLM_TENSOR_FFN_GATE_EXPERT, "weight", 0, 7), "blk.0.ffn_gate.7.weight");
    EXPECT_EQ(LLM_TN(LLM_ARCH_MPT)(LLM_TENSOR_FFN_ACT, "scales", 2), "blk.2.ffn.act.scales");
    // The two-argument form does not format; an unused index is ignored.
    EXPECT_EQ(tn(LLM_TENSOR_ATTN_Q, "weight"), "blk.%d.attn_q.weight");
    EXPECT_EQ(tn(LLM_TENSOR_OUTPUT, "weight", 5), "output.weight");
    EXPECT_EQ(LLM_TN(LLM_ARCH_UNKNOWN)(LLM_TENSOR_TOKEN_EMBD, "weight"), "token_embd.weight");
    // Unlike an unknown key, a tensor kind missing from the architecture's row throws. The GPT-J
    // row holds a single kind, and Falcon's has no separate query matrix.
    EXPECT_THROW((void) LLM_TN(LLM_ARCH_GPTJ)(LLM_TENSOR_OUTPUT, "weight"), std::out_of_range);
    EXPECT_THROW((void) LLM_TN(LLM_ARCH_FALCON)(LLM_TENSOR_ATTN_Q, "weight", 0), std::out_of_range);
}

TEST(NameTables, RowsListTheKindsOfEachArchitecture) {
    // Row sizes as the file vocabulary defines them; every architecture value has a row.
    const std::map<llm_arch, size_t> sizes = {
        {LLM_ARCH_LLAMA, 18},    {LLM_ARCH_FALCON, 9},     {LLM_ARCH_BAICHUAN, 14}, {LLM_ARCH_GPT2, 10},
        {LLM_ARCH_GPTJ, 1},      {LLM_ARCH_GPTNEOX, 9},    {LLM_ARCH_MPT, 10},      {LLM_ARCH_STARCODER, 10},
        {LLM_ARCH_PERSIMMON, 12}, {LLM_ARCH_REFACT, 12},   {LLM_ARCH_BLOOM, 10},    {LLM_ARCH_STABLELM, 13},
        {LLM_ARCH_QWEN, 11},     {LLM_ARCH_QWEN2, 12},     {LLM_ARCH_PHI2, 11},     {LLM_ARCH_PLAMO, 13},
        {LLM_ARCH_CODESHELL, 15}, {LLM_ARCH_UNKNOWN, 1},
    };
    // The map above also lists 18 architectures, so together with the lookups below this leaves no
    // row unchecked. A new architecture needs an entry in both.
    ASSERT_EQ(llm_tensor_names.size(), 18u);
    for (const auto & [arch, n] : sizes) {
        EXPECT_EQ(llm_tensor_names.at(arch).size(), n) << llama_arch_name(arch);
    }
    // count() is used because it only asks, where an index operator would insert a missing kind.
    EXPECT_FALSE(llm_tensor_names.at(LLM_ARCH_REFACT).count(LLM_TENSOR_FFN_GATE_INP));
    EXPECT_TRUE(llm_tensor_names.at(LLM_ARCH_PERSIMMON).count(LLM_TENSOR_ATTN_K_NORM));
}

TEST(NameTables, ArchitectureAndScalingLookups) {
    EXPECT_EQ(llm_arch_from_name("llama"), LLM_ARCH_LLAMA);
    EXPECT_EQ(llm_arch_from_name("codeshell"), LLM_ARCH_CODESHELL);
    // Wrong case, a trailing space and an empty text all miss, since the whole name has to match.
    for (const char * bad : {"Llama", "llama ", ""}) {
        EXPECT_EQ(llm_arch_from_name(bad), LLM_ARCH_UNKNOWN) << "'" << bad << "'";
    }
    EXPECT_STREQ(llama_arch_name(LLM_ARCH_UNKNOWN), "unknown");
    EXPECT_STREQ(llama_arch_name(LLM_ARCH_QWEN2), "qwen2");
    EXPECT_EQ(llama_rope_scaling_type_from_name("yarn"), 2);
    EXPECT_EQ(llama_rope_scaling_type_from_name("none"), 0);
    // An unknown spelling gives the unspecified value and not "none", which is a setting of its
    // own, 0.
    EXPECT_EQ(llama_rope_scaling_type_from_name("YaRN"), LLAMA_ROPE_SCALING_UNSPECIFIED);
}
