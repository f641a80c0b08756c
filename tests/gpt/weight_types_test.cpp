// Whole-file weight types of the older GPT files, per generation.
#include "otherarch/gpt/weight_types.h"

#include <gtest/gtest.h>

TEST(LegacyWeightTypes, PerGeneration) {
    ggml_v1_type t1;
    // The position in this array is the code passed in, so code 2 must come back as Q4_0.
    const ggml_v1_type v1[] = {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1};
    for (int32_t f = 0; f < 4; f++) {
        ASSERT_TRUE(legacy_v1_gptj_weight_type(f, t1));
        EXPECT_EQ(t1, v1[f]);
    }
    // 4 is the first code past the table, and 1002 must be refused even though its remainder by
    // 1000 is the valid code 2.
    for (int32_t f : {4, -1, 1002}) EXPECT_FALSE(legacy_v1_gptj_weight_type(f, t1)) << f;

    const struct { int32_t code; bool ok; ggml_v2_type type; } v2[] = {
        {0, true, GGML_V2_TYPE_F32}, {1, true, GGML_V2_TYPE_F16}, {2, true, GGML_V2_TYPE_Q4_0},
        {3, true, GGML_V2_TYPE_Q4_1}, {4, false, GGML_V2_TYPE_F32}, {5, true, GGML_V2_TYPE_Q4_2},
        {6, true, GGML_V2_TYPE_Q4_3}, {7, true, GGML_V2_TYPE_Q8_0}, {8, true, GGML_V2_TYPE_Q5_0},
        {9, true, GGML_V2_TYPE_Q5_1}, {10, false, GGML_V2_TYPE_F32}, {-2, false, GGML_V2_TYPE_F32},
    };
    for (const auto & c : v2) {
        ggml_v2_type t;
        ASSERT_EQ(legacy_v2_weight_type(c.code, t), c.ok) << c.code;
        // A refused code leaves nothing to compare: t starts uninitialised, and the F32 in those
        // rows only fills the column.
        if (c.ok) {
            EXPECT_EQ(t, c.type) << c.code;
        }
    }
    // Codes 5 and 6 are refused here although the v2 table accepts them, so a code can't be read
    // without knowing its generation.
    const struct { int32_t code; bool ok; ggml_v3_type type; } v3[] = {
        {0, true, GGML_V3_TYPE_F32}, {2, true, GGML_V3_TYPE_Q4_0}, {4, false, GGML_V3_TYPE_F32},
        {5, false, GGML_V3_TYPE_F32}, {6, false, GGML_V3_TYPE_F32}, {7, true, GGML_V3_TYPE_Q8_0},
        {14, true, GGML_V3_TYPE_Q6_K}, {16, true, GGML_V3_TYPE_IQ2_XS}, {17, false, GGML_V3_TYPE_F32},
        {-1, false, GGML_V3_TYPE_F32},
    };
    for (const auto & c : v3) {
        ggml_v3_type t;
        ASSERT_EQ(legacy_v3_weight_type(c.code, t), c.ok) << c.code;
        if (c.ok) {
            EXPECT_EQ(t, c.type) << c.code;
        }
    }
}

TEST(LegacyWeightTypes, RecordTypeSizes) {
    EXPECT_EQ(legacy_v1_gptj_record_type_size(0), 4u);
    EXPECT_EQ(legacy_v1_gptj_record_type_size(1), 2u);
    EXPECT_EQ(legacy_v1_gptj_record_type_size(2), ggml_v1_type_size(GGML_V1_TYPE_Q4_0));
    // Zero is the answer for an unknown type, so it can't be taken as a real size.
    EXPECT_EQ(legacy_v1_gptj_record_type_size(4), 0u);
    EXPECT_EQ(legacy_v2_record_type_size(GGML_V2_TYPE_Q8_0), ggml_v2_type_size(GGML_V2_TYPE_Q8_0));
    EXPECT_EQ(legacy_v3_record_type_size(GGML_V3_TYPE_Q6_K), ggml_v3_type_size(GGML_V3_TYPE_Q6_K));
    for (int32_t t : {-1, int32_t(GGML_V2_TYPE_COUNT), 1 << 30}) EXPECT_EQ(legacy_v2_record_type_size(t), 0u) << t;
    // 4 and 5 lie below the COUNT bound yet give 0, so a range check alone is not enough here.
    for (int32_t t : {-1, 4, 5, int32_t(GGML_V3_TYPE_COUNT), 1 << 30}) EXPECT_EQ(legacy_v3_record_type_size(t), 0u) << t;
}
