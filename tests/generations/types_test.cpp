// The element types of every generation from one table: the type-traits table (names, block
// sizes, block bytes, which row-function slots are filled, the activation type of each dot
// product), the file-type mapping and the row sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "generations/generations.h"

namespace {

template <typename G>
class Types : public testing::Test {
protected:
    // The tables are filled by the first context of the process.
    void SetUp() override { G::free(G::init(16)); }
};
TYPED_TEST_SUITE(Types, Generations, GenerationName);

// One row per type. Slots: T to_float, F from_float, R from_float_reference, D vec_dot; '-' marks
// a null slot, '?' a quantizer slot of a lattice type, filled in the generations that have one.
// dot: the activation type of the dot product (count: none).
struct TypeRow {
    int type;
    const char * name;
    int blck;
    size_t size;
    bool quantized;
    const char * slots;
    int dot;
};

constexpr int kNone = GGML_TYPE_COUNT;
const TypeRow kTypes[] = {
    {0, "f32", 1, 4, false, "---D", 0},
    {1, "f16", 1, 2, false, "TFRD", 1},
    {2, "q4_0", 32, 18, true, "TFRD", 8},
    {3, "q4_1", 32, 20, true, "TFRD", 9},
    {4, "DEPRECATED", 0, 0, false, "----", kNone},
    {5, "DEPRECATED", 0, 0, false, "----", kNone},
    {6, "q5_0", 32, 22, true, "TFRD", 8},
    {7, "q5_1", 32, 24, true, "TFRD", 9},
    {8, "q8_0", 32, 34, true, "TFRD", 8},
    {9, "q8_1", 32, 40, true, "-FR-", 9},
    {10, "q2_K", 256, 84, true, "TFRD", 15},
    {11, "q3_K", 256, 110, true, "TFRD", 15},
    {12, "q4_K", 256, 144, true, "TFRD", 15},
    {13, "q5_K", 256, 176, true, "TFRD", 15},
    {14, "q6_K", 256, 210, true, "TFRD", 15},
    {15, "q8_K", 256, 292, true, "-F--", 0},
    {16, "iq2_xxs", 256, 66, true, "T??D", 15},
    {17, "iq2_xs", 256, 74, true, "T??D", 15},
    {18, "i8", 1, 1, false, "----", 0},
    {19, "i16", 1, 2, false, "----", 0},
    {20, "i32", 1, 4, false, "----", 0},
};

TYPED_TEST(Types, TraitsTableRows) {
    using G = TypeParam;
    ASSERT_EQ(sizeof kTypes / sizeof kTypes[0], (size_t)G::type_count);
    for (const TypeRow & r : kTypes) {
        SCOPED_TRACE(r.name);
        const auto tr = G::traits(r.type);
        EXPECT_STREQ(tr.type_name, r.name);
        EXPECT_STREQ(G::type_name(r.type), r.name);
        EXPECT_EQ(G::blck_size(r.type), r.blck);
        EXPECT_EQ(tr.blck_size, r.blck);
        EXPECT_EQ(G::type_size(r.type), r.size);
        EXPECT_EQ(tr.type_size, r.size);
        EXPECT_EQ(G::is_quantized(r.type), r.quantized);
        auto filled = [](char slot, char name) { return slot == name || (slot == '?' && G::lattice_from_float); };
        EXPECT_EQ(tr.to_float != nullptr, filled(r.slots[0], 'T'));
        EXPECT_EQ(tr.from_float != nullptr, filled(r.slots[1], 'F'));
        EXPECT_EQ(tr.from_float_reference != nullptr, filled(r.slots[2], 'R'));
        EXPECT_EQ(tr.vec_dot != nullptr, filled(r.slots[3], 'D'));
        EXPECT_EQ((int)tr.vec_dot_type, r.dot);
    }
    // half precision through the slots: exact for representable values, infinite past the range
    const auto f16 = G::traits(1);
    uint16_t h[3];
    const float x[3] = {1.0f, -0.5f, 65520.0f};
    float y[3];
    f16.from_float(x, h, 3);
    f16.to_float(h, y, 3);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], -0.5f);
    EXPECT_TRUE(std::isinf(y[2]));
}

TYPED_TEST(Types, FileTypesMapToTheirWeightTypes) {
    using G = TypeParam;
    const std::pair<int, int> map[] = {
        {0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 8}, {8, 6}, {9, 7}, {10, 10},
        {11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 16}, {16, 17},
    };
    for (auto [f, t] : map) EXPECT_EQ(G::ftype_to_type(f), t) << f;
}

TYPED_TEST(Types, RowSizesAndBytesPerElement) {
    using G = TypeParam;
    EXPECT_EQ(G::row_size(2, 4096), 2304u);  // q4_0
    EXPECT_EQ(G::row_size(12, 4096), 2304u);  // q4_K
    EXPECT_EQ(G::row_size(14, 256), 210u);  // q6_K
    EXPECT_EQ(G::row_size(8, 32), 34u);  // q8_0
    EXPECT_EQ(G::row_size(1, 3), 6u);  // f16
    EXPECT_EQ(G::row_size(8, 1ll << 36), 34ull << 31);  // 64-bit, multiplication first
    EXPECT_EQ(G::type_sizef(2), 0.5625);
    EXPECT_EQ(G::type_sizef(8), 1.0625);
    EXPECT_EQ(G::type_sizef(15), 1.140625);
    EXPECT_EQ(G::type_sizef(0), 4.0);
}

}  // namespace
