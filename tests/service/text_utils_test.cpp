/*
 * Pins down the edge cases of three text helpers: replacement in place, conversion between UTF-8
 * and wide strings, and the layer names that call for transposing.
 */
#include <gtest/gtest.h>

#include <string>

// Declared by hand, so the parameter types must match the definitions or the link fails.
void utreplace(std::string & str, const std::string & needle, const std::string & replacement);
std::string convert_to_utf8(const std::wstring & input);
std::wstring convert_to_wstring(const std::string & input);
bool should_transpose_layer(std::string name);

TEST(TextUtils, ReplaceNeverRescansInsertedText) {
    std::string s = "aaa";
    utreplace(s, "a", "aa");
    EXPECT_EQ(s, "aaaaaa");
    s = "xxyy";
    // Removing the middle "xy" joins the outer letters into a new "xy", which must stay.
    utreplace(s, "xy", "");
    EXPECT_EQ(s, "xy");
    s = "abc";
    utreplace(s, "", "z");
    EXPECT_EQ(s, "abc");
}

TEST(TextUtils, WideConversions) {
    EXPECT_EQ(convert_to_wstring("\xc3\xa9"), std::wstring(1, wchar_t(0xE9)));
    EXPECT_TRUE(convert_to_wstring("\xff").empty());
    // A three-byte sequence cut after two bytes gives an empty result.
    EXPECT_TRUE(convert_to_wstring("\xe2\x82").empty());
    const std::string mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    EXPECT_EQ(convert_to_utf8(convert_to_wstring(mixed)), mixed);
    // One past the last Unicode code point, 0x10FFFF.
    EXPECT_THROW(convert_to_utf8(std::wstring(1, wchar_t(0x110000))), std::range_error);
}

TEST(TextUtils, TransposedLayerNames) {
    EXPECT_TRUE(should_transpose_layer("transformer.h.0.mlp.fc_in.weight"));
    EXPECT_TRUE(should_transpose_layer("model/h0/attn/c_attn/w"));
    EXPECT_FALSE(should_transpose_layer("transformer.h.0.mlp.fc_out.weight"));
    EXPECT_FALSE(should_transpose_layer("model/h0/attn/c_attn/b"));
}
