/*
 * Pins the values that callers and files depend on: default load parameters, the byte layout of
 * the override record, the texts for file types and model sizes, and the start state of a new
 * model. Most checks compare constants, so a changed default, enumerator or field order shows up
 * here first. The hyperparameter test also looks at the raw bytes of the structure and at the
 * values computed from its head counts.
 */
#include "llama/llama-model.h"

#include <gtest/gtest.h>

TEST(ModelRecord, DefaultLoadParameters) {
    llama_model_params p = llama_model_default_params();
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.split_mode, LLAMA_SPLIT_LAYER);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.tensor_split, nullptr);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.progress_callback_user_data, nullptr);
    EXPECT_EQ(p.kv_overrides, nullptr);
    EXPECT_FALSE(p.vocab_only);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_FALSE(p.use_mlock);
    EXPECT_EQ(llama_max_devices(), 16);
    EXPECT_TRUE(llama_mmap_supported());
    EXPECT_TRUE(llama_mlock_supported());
}

TEST(ModelRecord, OverrideRecordLayout) {
    // Callers pass arrays of this record, so its layout is fixed.
    EXPECT_EQ(offsetof(llama_model_kv_override, tag), 128u);
    EXPECT_EQ(offsetof(llama_model_kv_override, int_value), 136u);
    EXPECT_EQ(sizeof(llama_model_kv_override), 144u);
}

TEST(ModelRecord, FileTypeAndSizeClassTexts) {
    // The codes include unassigned ones, such as 5 and 23, which must give the fallback text.
    // Adding 1024 marks a guess: 1026 reads as Q4_0 with the suffix, and 1029 as the fallback text
    // with it.
    const std::pair<int, const char *> ftypes[] = {
        {0, "all F32"}, {1, "F16"}, {2, "Q4_0"}, {4, "Q4_1, some F16"}, {5, "unknown, may not work"},
        {6, "unknown, may not work"}, {7, "Q8_0"}, {10, "Q2_K - Medium"}, {15, "Q4_K - Medium"},
        {19, "IQ2_XSS - 2.0625 bpw"}, {20, "IQ2_XS - 2.3125 bpw"}, {21, "Q2_K - Small"}, {22, "Q3_K - Extra small"},
        {23, "unknown, may not work"}, {1024 + 2, "Q4_0 (guessed)"}, {1024 + 5, "unknown, may not work (guessed)"},
    };
    for (const auto & [f, text] : ftypes) {
        EXPECT_EQ(llama_ftype_name((llama_ftype) f), text) << f;
    }
    // Some enumerators have no text of their own, so a known size such as 4B gives the same "?B"
    // as an unknown one.
    EXPECT_STREQ(llama_model_type_name(MODEL_0_5B), "?B");
    EXPECT_STREQ(llama_model_type_name(MODEL_4B), "?B");
    EXPECT_STREQ(llama_model_type_name(MODEL_UNKNOWN), "?B");
    EXPECT_STREQ(llama_model_type_name((e_model) 18), "?B");
    EXPECT_STREQ(llama_model_type_name(MODEL_7B), "7B");
    EXPECT_STREQ(llama_model_type_name(MODEL_1_5B), "1.5B");
}

TEST(ModelRecord, HyperParameterImageAndDerivedValues) {
    llama_hparams hp = {};
    hp.rope_scaling_type_train = LLAMA_ROPE_SCALING_UNSPECIFIED;
    hp.rope_finetuned = true;
    const uint8_t * bytes = reinterpret_cast<const uint8_t *>(&hp);
    // Bits 0-2 hold the scaling kind in two's complement, bit 3 the fine-tuned flag.
    EXPECT_EQ(bytes[72], 0x0F);
    hp.n_head = 64;
    hp.n_head_kv = 8;
    hp.n_embd_head_k = 128;
    hp.n_embd_head_v = 128;
    // 64 heads share 8 key/value heads, so the group size is 64 / 8 = 8. The widths use the
    // key/value heads: 128 * 8 = 1024.
    EXPECT_EQ(hp.n_gqa(), 8u);
    EXPECT_EQ(hp.n_embd_k_gqa(), 1024u);
    EXPECT_EQ(hp.n_embd_v_gqa(), 1024u);
}

TEST(ModelRecord, NewModelStartValues) {
    llama_model m;
    EXPECT_EQ(m.arch, LLM_ARCH_UNKNOWN);
    EXPECT_EQ(m.type, MODEL_UNKNOWN);
    EXPECT_EQ(m.name, "n/a");
    EXPECT_EQ(m.hparams.n_vocab, 0u);
    const llama_vocab & v = llama_model_get_vocab(&m);
    EXPECT_EQ(v.bos_id, 1);
    EXPECT_EQ(v.eos_id, 2);
    EXPECT_EQ(v.linefeed_id, 13);
    EXPECT_EQ(v.add_bos, -1);
}

TEST(ModelRecord, BackendStartAndStop) {
    llama_backend_init(false);
    const int64_t t0 = llama_time_us();
    // Two reads can fall within the same microsecond, so equal times are accepted.
    EXPECT_GE(llama_time_us(), t0);
    llama_backend_free();
}
