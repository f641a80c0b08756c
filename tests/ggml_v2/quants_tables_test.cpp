// The two row-function tables, the choice the layout switch makes at every call, and the
// exported accessor of the unshuffled table.
#include <gtest/gtest.h>

#include "quants_model.h"

namespace {

using namespace v2_model;

// Which slots each type fills, per table: D dequantize, Q quantize, R reference, P quantize for
// the dot, V dot; and the type of the dot's second operand.
struct Row {
    ggml_v2_type type;
    // Letters of the filled slots in the order D, Q, R, P, V, because the test compares this
    // string whole with what slots() builds.
    const char * legacy;
    // Checked even where there is no dot. An entry with no slots filled expects F32, the enum's
    // zero value, while q8_1 and q8_1b name themselves in the table that holds them.
    ggml_v2_type legacy_dot;
    const char * unshuffled;
    ggml_v2_type unshuffled_dot;
};

// One row per type, none repeated. q4_1 and q5_1 change partner with the layout: the legacy dot
// takes its minimum term from the two half sums of q8_1b, the unshuffled one from the single sum
// of q8_1. That is why each of these two activation types is filled in one table and empty in the
// other.
const Row kRows[] = {
    {GGML_V2_TYPE_F32, "", GGML_V2_TYPE_F32, "", GGML_V2_TYPE_F32},
    {GGML_V2_TYPE_F16, "", GGML_V2_TYPE_F32, "", GGML_V2_TYPE_F32},
    {GGML_V2_TYPE_Q4_0, "DQRPV", GGML_V2_TYPE_Q8_0, "DQRPV", GGML_V2_TYPE_Q8_0},
    {GGML_V2_TYPE_Q4_1, "DQRPV", GGML_V2_TYPE_Q8_1B, "DQRPV", GGML_V2_TYPE_Q8_1},
    {GGML_V2_TYPE_Q4_2, "DQRPV", GGML_V2_TYPE_Q8_0, "", GGML_V2_TYPE_F32},
    {GGML_V2_TYPE_Q4_3, "DQRPV", GGML_V2_TYPE_Q8_1B, "", GGML_V2_TYPE_F32},
    {GGML_V2_TYPE_Q5_0, "DQRPV", GGML_V2_TYPE_Q8_0, "DQRPV", GGML_V2_TYPE_Q8_0},
    {GGML_V2_TYPE_Q5_1, "DQRPV", GGML_V2_TYPE_Q8_1B, "DQRPV", GGML_V2_TYPE_Q8_1},
    {GGML_V2_TYPE_Q8_0, "DQRPV", GGML_V2_TYPE_Q8_0, "DQRPV", GGML_V2_TYPE_Q8_0},
    {GGML_V2_TYPE_Q8_1, "", GGML_V2_TYPE_F32, "QRP", GGML_V2_TYPE_Q8_1},
    {GGML_V2_TYPE_I8, "", GGML_V2_TYPE_F32, "", GGML_V2_TYPE_F32},
    {GGML_V2_TYPE_I16, "", GGML_V2_TYPE_F32, "", GGML_V2_TYPE_F32},
    {GGML_V2_TYPE_I32, "", GGML_V2_TYPE_F32, "", GGML_V2_TYPE_F32},
    {GGML_V2_TYPE_Q8_1B, "QRP", GGML_V2_TYPE_Q8_1B, "", GGML_V2_TYPE_F32},
};

// Turns the non-null function pointers into letters, so a mismatch prints as readable text. An
// entry with both quantizers and the dot's quantizer but no dequantize or dot gives "QRP", and an
// empty one gives "".
std::string slots(const ggml_v2_quantize_fns & f) {
    std::string s;
    if (f.dequantize_row) s += 'D';
    if (f.quantize_row) s += 'Q';
    if (f.quantize_row_reference) s += 'R';
    if (f.quantize_row_dot) s += 'P';
    if (f.vec_dot) s += 'V';
    return s;
}

TEST(V2QuantTables, SlotsAndDotTypesPerLayout) {
    // A new enum value stops the build here until kRows gets its row.
    static_assert(sizeof(kRows) / sizeof(kRows[0]) == GGML_V2_TYPE_COUNT, "a row per type");
    for (const Row & r : kRows) {
        SCOPED_TRACE(type_name(r.type));
        EXPECT_EQ(slots(ggml_v2_quantize_fns_legacy[r.type]), r.legacy);
        EXPECT_EQ(ggml_v2_quantize_fns_legacy[r.type].vec_dot_type, r.legacy_dot);
        EXPECT_EQ(slots(ggml_v2_quantize_fns_unshuffled[r.type]), r.unshuffled);
        EXPECT_EQ(ggml_v2_quantize_fns_unshuffled[r.type].vec_dot_type, r.unshuffled_dot);
    }
    // Where the table names the reference quantizer for the kernels' writes, it is the same function.
    for (ggml_v2_type t : {GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1}) {
        EXPECT_EQ(ggml_v2_quantize_fns_legacy[t].quantize_row, ggml_v2_quantize_fns_legacy[t].quantize_row_reference);
    }
    for (ggml_v2_type t : {GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1}) {
        EXPECT_EQ(ggml_v2_quantize_fns_unshuffled[t].quantize_row, ggml_v2_quantize_fns_unshuffled[t].quantize_row_reference);
        // The legacy q4_0 and q4_1 keep two distinct quantizers, so a pointer mix-up between the
        // slots would show here.
        EXPECT_NE(ggml_v2_quantize_fns_legacy[t].quantize_row, ggml_v2_quantize_fns_legacy[t].quantize_row_reference);
    }
    // The activation quantizer of each dot is its type's fast quantizer.
    for (const Row & r : kRows) {
        for (bool u : {false, true}) {
            const ggml_v2_quantize_fns & f = table(u, r.type);
            // q8_1 and q8_1b fill the P slot without having a dot, so the guard is on vec_dot.
            if (f.vec_dot) {
                // The partner is looked up in the same table. For legacy q4_1 that is the q8_1b
                // quantize_row; the unshuffled q8_1b entry is empty and would give null.
                EXPECT_EQ(f.quantize_row_dot, table(u, f.vec_dot_type).quantize_row) << type_name(r.type);
            }
        }
    }
}

TEST(V2QuantTables, TheSwitchIsReadAtEveryCall) {
    // The switch outlives the test, so its value is put back at the end for the tests that follow.
    const bool saved = GetQuantsUnshuffled();
    // Two rounds run the switch through off, on, off, on. A table picked once and remembered would
    // fail at the first change, and one that could not return to legacy would fail in the second
    // round.
    for (int round = 0; round < 2; ++round) {
        for (bool u : {false, true}) {
            SetQuantsUnshuffled(u);
            for (int t = 0; t < GGML_V2_TYPE_COUNT; ++t) {
                const ggml_v2_quantize_fns got = ggml_v2_active_quantize_fns(ggml_v2_type(t));
                const ggml_v2_quantize_fns & want = table(u, ggml_v2_type(t));
                EXPECT_EQ(got.vec_dot, want.vec_dot);
                EXPECT_EQ(got.dequantize_row, want.dequantize_row);
                EXPECT_EQ(got.vec_dot_type, want.vec_dot_type);
            }
            // The exported accessor answers from the unshuffled table whatever the switch says.
            EXPECT_EQ(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_2).vec_dot, nullptr);
            EXPECT_EQ(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_0).vec_dot,
                      ggml_v2_quantize_fns_unshuffled[GGML_V2_TYPE_Q4_0].vec_dot);
            // The legacy q8_1 entry has no quantize_row, so with the switch off a lookup that
            // followed it would return null here.
            EXPECT_EQ(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q8_1).quantize_row,
                      ggml_v2_quantize_fns_unshuffled[GGML_V2_TYPE_Q8_1].quantize_row);
        }
    }
    SetQuantsUnshuffled(saved);
}

TEST(V2QuantTablesDeathTest, OutOfRangeAndEmptySlotsAreFatal) {
    EXPECT_DEATH(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_COUNT),
                 "^GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: i < GGML_V2_TYPE_COUNT\n");
    // The statement runs in a child process, so this setting of the switch does not reach the
    // parent.
    EXPECT_DEATH(
        {
            SetQuantsUnshuffled(true);
            lectern::v2::checked_quantize_fns(GGML_V2_TYPE_Q4_2, lectern::v2::quantize_slot::dequantize_row);
        },
        "^GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: type q4_2 has no dequantize_row in the unshuffled table\n");
    // Slots are checked one by one: legacy q8_1b has its quantizers filled, yet asking for its dot
    // is fatal.
    EXPECT_DEATH(
        {
            SetQuantsUnshuffled(false);
            lectern::v2::checked_quantize_fns(GGML_V2_TYPE_Q8_1B, lectern::v2::quantize_slot::vec_dot);
        },
        "^GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: type q8_1b has no vec_dot in the legacy table\n");
    // From here on the switch changes in the test's own process, so it has to be saved and
    // restored.
    const bool saved = GetQuantsUnshuffled();
    SetQuantsUnshuffled(false);
    // A filled slot passes the check and yields the active table's entry. Legacy must be on, since
    // q4_3 is empty in the unshuffled table.
    EXPECT_EQ(lectern::v2::checked_quantize_fns(GGML_V2_TYPE_Q4_3, lectern::v2::quantize_slot::vec_dot).vec_dot,
              ggml_v2_quantize_fns_legacy[GGML_V2_TYPE_Q4_3].vec_dot);
    SetQuantsUnshuffled(saved);
}

}  // namespace
