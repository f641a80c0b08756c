// The two row-function tables of the second generation and the choice between them.
#include <cstdio>
#include <cstdlib>

#include "otherarch/ggml_v2/quants.h"

namespace r = lectern::v2::rows;

// F32, F16 and the integer types have no row functions; neither has a type in the table of the
// layout it does not exist in (q4_2, q4_3 and q8_1b are legacy only, q8_1 unshuffled only).
const ggml_v2_quantize_fns ggml_v2_quantize_fns_legacy[GGML_V2_TYPE_COUNT] = {
    /* F32  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* F16  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q4_0 */ {r::dequantize_q4_0_legacy, r::quantize_q4_0_fast_legacy, r::quantize_q4_0_reference_legacy,
                r::quantize_q8_0_fast, r::vec_dot_q4_0_q8_0_legacy, GGML_V2_TYPE_Q8_0},
    /* Q4_1 */ {r::dequantize_q4_1_legacy, r::quantize_q4_1_fast_legacy, r::quantize_q4_1_reference_legacy,
                r::quantize_q8_1b_fast, r::vec_dot_q4_1_q8_1b, GGML_V2_TYPE_Q8_1B},
    /* Q4_2 */ {r::dequantize_q4_2, r::quantize_q4_2_reference, r::quantize_q4_2_reference, r::quantize_q8_0_fast,
                r::vec_dot_q4_2_q8_0, GGML_V2_TYPE_Q8_0},
    /* Q4_3 */ {r::dequantize_q4_3, r::quantize_q4_3_reference, r::quantize_q4_3_reference, r::quantize_q8_1b_fast,
                r::vec_dot_q4_3_q8_1b, GGML_V2_TYPE_Q8_1B},
    /* Q5_0 */ {r::dequantize_q5_0_legacy, r::quantize_q5_0_reference_legacy, r::quantize_q5_0_reference_legacy,
                r::quantize_q8_0_fast, r::vec_dot_q5_0_q8_0_legacy, GGML_V2_TYPE_Q8_0},
    /* Q5_1 */ {r::dequantize_q5_1_legacy, r::quantize_q5_1_reference_legacy, r::quantize_q5_1_reference_legacy,
                r::quantize_q8_1b_fast, r::vec_dot_q5_1_q8_1b, GGML_V2_TYPE_Q8_1B},
    /* Q8_0 */ {r::dequantize_q8_0, r::quantize_q8_0_fast, r::quantize_q8_0_reference, r::quantize_q8_0_fast,
                r::vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0},
    /* Q8_1 */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* I8   */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* I16  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* I32  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q8_1B*/ {nullptr, r::quantize_q8_1b_fast, r::quantize_q8_1b_reference, r::quantize_q8_1b_fast, nullptr,
                GGML_V2_TYPE_Q8_1B},
};

// Rows sit at the position of their enum value, so a new type needs its row at the same place in
// both tables. The last field names the format that quantize_row_dot writes and vec_dot reads as
// its second operand: q4_1 and q5_1 pair with q8_1 here and with q8_1b in the legacy table, and
// the three fields must change together. The q4 and q5 rows put the reference quantizer in both
// quantizer slots. An empty row still carries F32 in that field, so test the function pointers to
// learn whether a format is present.
const ggml_v2_quantize_fns ggml_v2_quantize_fns_unshuffled[GGML_V2_TYPE_COUNT] = {
    /* F32  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* F16  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q4_0 */ {r::dequantize_q4_0_unshuffled, r::quantize_q4_0_reference_unshuffled,
                r::quantize_q4_0_reference_unshuffled, r::quantize_q8_0_fast, r::vec_dot_q4_0_q8_0_unshuffled,
                GGML_V2_TYPE_Q8_0},
    /* Q4_1 */ {r::dequantize_q4_1_unshuffled, r::quantize_q4_1_reference_unshuffled,
                r::quantize_q4_1_reference_unshuffled, r::quantize_q8_1_fast, r::vec_dot_q4_1_q8_1, GGML_V2_TYPE_Q8_1},
    /* Q4_2 */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q4_3 */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q5_0 */ {r::dequantize_q5_0_unshuffled, r::quantize_q5_0_reference_unshuffled,
                r::quantize_q5_0_reference_unshuffled, r::quantize_q8_0_fast, r::vec_dot_q5_0_q8_0_unshuffled,
                GGML_V2_TYPE_Q8_0},
    /* Q5_1 */ {r::dequantize_q5_1_unshuffled, r::quantize_q5_1_reference_unshuffled,
                r::quantize_q5_1_reference_unshuffled, r::quantize_q8_1_fast, r::vec_dot_q5_1_q8_1, GGML_V2_TYPE_Q8_1},
    /* Q8_0 */ {r::dequantize_q8_0, r::quantize_q8_0_fast, r::quantize_q8_0_reference, r::quantize_q8_0_fast,
                r::vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0},
    /* Q8_1 */ {nullptr, r::quantize_q8_1_fast, r::quantize_q8_1_reference, r::quantize_q8_1_fast, nullptr,
                GGML_V2_TYPE_Q8_1},
    /* I8   */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* I16  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* I32  */ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
    /* Q8_1B*/ {nullptr, nullptr, nullptr, nullptr, nullptr, GGML_V2_TYPE_F32},
};

extern "C" {

// Reads the layout switch on each call and returns a copy of the row, so a caller that keeps the
// copy does not follow a later change of the switch. The type indexes the table directly and must
// be below GGML_V2_TYPE_COUNT; the pointers in the row may be null.
ggml_v2_quantize_fns ggml_v2_active_quantize_fns(enum ggml_v2_type type) {
    return GetQuantsUnshuffled() ? ggml_v2_quantize_fns_unshuffled[type] : ggml_v2_quantize_fns_legacy[type];
}

// Reads the unshuffled table whatever GetQuantsUnshuffled says. Asking for q4_2 therefore gives a
// row of null functions even while the legacy layout is active.
GGML_V2_API ggml_v2_quantize_fns ggml_v2_internal_get_quantize_fn(size_t i) {
    // The index is unsigned, so the upper bound is the whole range check.
    GGML_V2_QUANTS_ASSERT(i < GGML_V2_TYPE_COUNT);
    return ggml_v2_quantize_fns_unshuffled[i];
}

}  // extern "C"

namespace lectern::v2 {

// Looks up the row in the active table and checks the one slot the caller is about to use, so that
// a missing function ends in a readable message instead of a call through null.
ggml_v2_quantize_fns checked_quantize_fns(enum ggml_v2_type type, quantize_slot slot) {
    // Indexed by the type value, so the names must keep the order of the enum and of the two
    // tables.
    static const char * const type_names[GGML_V2_TYPE_COUNT] = {"f32", "f16", "q4_0", "q4_1", "q4_2", "q4_3", "q5_0",
                                                                "q5_1", "q8_0", "q8_1", "i8",  "i16", "i32",  "q8_1b"};
    // Indexed by the numeric value of the slot, so the order must follow quantize_slot.
    static const char * const slot_names[] = {"dequantize_row", "quantize_row", "quantize_row_reference",
                                              "quantize_row_dot", "vec_dot"};
    // Read once, so the row that was searched and the table named in the message agree.
    const bool unshuffled = GetQuantsUnshuffled();
    // The cast turns a negative value into a very large one, and a single comparison rejects both
    // ends: -1 becomes 4294967295, which is not below 14.
    const bool known = static_cast<unsigned>(type) < GGML_V2_TYPE_COUNT;
    // Starts with null functions. An unknown type skips the lookup, finds its slot null and takes
    // the same failure path as a known type without that function.
    ggml_v2_quantize_fns fns{};
    if (known) fns = unshuffled ? ggml_v2_quantize_fns_unshuffled[type] : ggml_v2_quantize_fns_legacy[type];
    bool present = false;
    switch (slot) {
        case quantize_slot::dequantize_row: present = fns.dequantize_row != nullptr; break;
        case quantize_slot::quantize_row: present = fns.quantize_row != nullptr; break;
        case quantize_slot::quantize_row_reference: present = fns.quantize_row_reference != nullptr; break;
        case quantize_slot::quantize_row_dot: present = fns.quantize_row_dot != nullptr; break;
        case quantize_slot::vec_dot: present = fns.vec_dot != nullptr; break;
    }
    // With the unshuffled layout active, asking for the vec_dot of q4_2 gives "type q4_2 has no
    // vec_dot in the unshuffled table".
    if (!present) {
        // The longest text these names can form is 68 characters, so nothing is cut off.
        char text[160];
        std::snprintf(text, sizeof text, "type %s has no %s in the %s table", known ? type_names[type] : "(unknown)",
                      slot_names[static_cast<int>(slot)], unshuffled ? "unshuffled" : "legacy");
        assert_fail(__LINE__, text);
    }
    // The whole row is returned but just the requested slot was checked. For q8_1b in the legacy
    // table quantize_row passes while dequantize_row in the same row is null.
    return fns;
}

}  // namespace lectern::v2
