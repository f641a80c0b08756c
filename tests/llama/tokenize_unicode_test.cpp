/*
 * Checks the UTF-8 codec, the character class tables, the byte-to-character map and the text
 * replacement helpers against literal expected values. The tests share no fixture and can run in
 * any order. The table test reads the range vectors directly while the class test goes through
 * utf8_codepoint_type, so a failure in only one of them tells wrong data from a wrong lookup. Bad
 * input is expected to throw, with a different exception type for the codec than for the byte map.
 */
#include "llama/unicode.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace {

TEST(UnicodeUtf8, EncodeDecodeBoundaries) {
    struct Case { uint32_t cp; std::string bytes; };
    // The values sit on both sides of each change in encoded length: 0x7F is the last one-byte
    // value, 0x80 the first of two bytes, 0x800 of three, 0x10000 of four. The surrogate 0xD800 is
    // encoded like its neighbours, not refused. NUL needs the counted constructor, since a plain
    // literal would give an empty string.
    const Case cases[] = {
        {0x0, std::string(1, '\0')}, {0x41, "A"}, {0x7F, "\x7f"},
        {0x80, "\xc2\x80"}, {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"}, {0xD800, "\xed\xa0\x80"}, {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"}, {0x1F600, "\xf0\x9f\x98\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(encode_utf8(c.cp), c.bytes) << std::hex << c.cp;
        EXPECT_EQ(utf8_to_codepoints(c.bytes), std::vector<uint32_t>{c.cp}) << std::hex << c.cp;
    }
    // One past the last code point is refused here, although the decoder can produce that same
    // value.
    EXPECT_THROW(encode_utf8(0x110000), std::invalid_argument);
    EXPECT_TRUE(utf8_to_codepoints("").empty());
    EXPECT_EQ(utf8_to_codepoints("a\xc3\xa9\xe4\xb8\xad"), (std::vector<uint32_t>{'a', 0xE9, 0x4E2D}));
}

TEST(UnicodeUtf8, MalformedInputFailsWithItsMessage) {
    struct Case { std::string bytes; const char * what; };
    const Case cases[] = {
        {"\x80", "invalid character"},          // continuation byte in lead position
        {"a\xc3", "invalid character"},         // runs past the end
        {"\xc3\x41", "invalid character"},      // wrong continuation byte
        {"\xe4\xb8", "invalid character"},
        {"\xf0\x9f\x98", "invalid character"},
        {"\xf8\x80\x80\x80\x80", "invalid string"},
        {"\xff", "invalid string"},             // tested before the length
    };
    // The message matters as well as the type, so the exception is caught by hand. Without
    // ADD_FAILURE a call that returned normally would pass unnoticed.
    for (const auto & c : cases) {
        try {
            utf8_to_codepoints(c.bytes);
            ADD_FAILURE() << "no error for " << testing::PrintToString(c.bytes);
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        // The class lookup reads only the first character, so the valid "a" is cut off to bring
        // the broken byte to the front.
        EXPECT_THROW(utf8_codepoint_type(c.bytes.substr(c.bytes[0] == 'a' ? 1 : 0)), std::invalid_argument);
    }
    // overlong forms and values above U+10FFFF are decoded as they stand
    EXPECT_EQ(utf8_to_codepoints("\xc0\x80"), std::vector<uint32_t>{0});
    // The payload bits are 4 << 18 plus 0x10 << 12, that is 0x100000 + 0x10000.
    EXPECT_EQ(utf8_to_codepoints("\xf4\x90\x80\x80"), std::vector<uint32_t>{0x110000});
}

// A length says nothing about validity: 0xff counts as 4 here, yet decoding it fails with "invalid
// string".
TEST(UnicodeUtf8, CharLenFromLeadByte) {
    EXPECT_EQ(utf8_char_len('a'), 1u);
    EXPECT_EQ(utf8_char_len('\x80'), 1u);  // stray continuation byte
    EXPECT_EQ(utf8_char_len('\xc3'), 2u);
    EXPECT_EQ(utf8_char_len('\xdf'), 2u);
    EXPECT_EQ(utf8_char_len('\xe4'), 3u);
    EXPECT_EQ(utf8_char_len('\xf0'), 4u);
    EXPECT_EQ(utf8_char_len('\xff'), 4u);
}

// Expected shape of one class table: the number of its ranges and the sum of characters they
// cover. The table is pointed to, not copied.
struct TableInfo {
    const std::vector<std::pair<uint32_t, uint32_t>> * table;
    size_t ranges;
    uint64_t code_points;
};

TEST(UnicodeClasses, TablesHaveTheUnicode13Shape) {
    const TableInfo tables[] = {
        {&unicode_digit_ranges, 80, 778},          {&unicode_letter_ranges, 622, 131241},
        {&unicode_whitespace_ranges, 10, 29},      {&unicode_accent_mark_ranges, 290, 2295},
        {&unicode_punctuation_ranges, 185, 798},   {&unicode_symbol_ranges, 229, 7564},
        {&unicode_control_ranges, 681, 970404},
    };
    // The seven sums make 1,113,109 of the 1,114,112 possible code points, which leaves the 1,003
    // expected below.
    uint64_t total = 0;
    std::vector<std::pair<uint32_t, uint32_t>> all;
    for (const auto & t : tables) {
        EXPECT_EQ(t.table->size(), t.ranges);
        uint64_t n = 0;
        for (size_t i = 0; i < t.table->size(); ++i) {
            const auto & r = (*t.table)[i];
            ASSERT_LE(r.first, r.second);
            if (i > 0) {
                // The + 1 demands a real gap: two ranges that merely touch should have been stored
                // as one.
                EXPECT_GT(r.first, (*t.table)[i - 1].second + 1) << "ranges touch or overlap";
            }
            // Both ends are inclusive, so 0xB2 to 0xB3 counts 2. The assertion above keeps this
            // unsigned subtraction from wrapping.
            n += r.second - r.first + 1;
            all.push_back(r);
        }
        EXPECT_EQ(n, t.code_points);
        total += n;
    }
    // Once sorted by first code point, comparing neighbours is enough to find an overlap between
    // any two tables. Touching is allowed here, because different classes may adjoin.
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_GT(all[i].first, all[i - 1].second) << "tables overlap";
    }
    // Nl/No characters that are not digit-valued are in no table
    EXPECT_EQ(0x110000u - total, 1003u);

    using R = std::pair<uint32_t, uint32_t>;
    // Fixed samples catch shifted ranges that would leave the counts above unchanged.
    EXPECT_EQ(unicode_digit_ranges[1], R(0xB2, 0xB3));
    EXPECT_EQ(unicode_digit_ranges.back(), R(0x1FBF0, 0x1FBF9));
    EXPECT_EQ(unicode_letter_ranges[2], R(0xAA, 0xAA));
    EXPECT_EQ(unicode_letter_ranges.back(), R(0x30000, 0x3134A));
    EXPECT_EQ(unicode_accent_mark_ranges.front(), R(0x300, 0x36F));
    EXPECT_EQ(unicode_punctuation_ranges[1], R(0x25, 0x2A));
    EXPECT_EQ(unicode_symbol_ranges[2], R(0x3C, 0x3E));
    EXPECT_EQ(unicode_symbol_ranges.back(), R(0x1FB94, 0x1FBCA));
    EXPECT_EQ(unicode_control_ranges[5], R(0x378, 0x379));
    EXPECT_EQ(unicode_control_ranges.back(), R(0xE01F0, 0x10FFFF));
    EXPECT_EQ(unicode_whitespace_ranges[1], R(0x1C, 0x20));
}

TEST(UnicodeClasses, ClassOfFirstCharacter) {
    struct Case { std::string text; int cls; };
    // NONE stands both for empty text and for a character in no table. Code points unassigned in
    // 13.0 count as control, so updating the tables would change the last two cases.
    const Case cases[] = {
        {"", UNICODE_CLASS_NONE},
        {"7x", UNICODE_CLASS_DIGIT},           {"\xc2\xb2", UNICODE_CLASS_DIGIT},  // superscript two
        {"a1", UNICODE_CLASS_LETTER},          {"\xe4\xb8\xad", UNICODE_CLASS_LETTER},
        {" ", UNICODE_CLASS_WHITESPACE},       {"\n", UNICODE_CLASS_WHITESPACE},
        {"\x1f", UNICODE_CLASS_WHITESPACE},    {"\xe3\x80\x80", UNICODE_CLASS_WHITESPACE},
        {"\xcc\x81", UNICODE_CLASS_ACCENT_MARK},
        {"!", UNICODE_CLASS_PUNCTUATION},      {"\xe2\x80\x99", UNICODE_CLASS_PUNCTUATION},
        {"$", UNICODE_CLASS_SYMBOL},           {"\xf0\x9f\x98\x80", UNICODE_CLASS_SYMBOL},
        {std::string(1, '\0'), UNICODE_CLASS_CONTROL}, {"\xc2\xad", UNICODE_CLASS_CONTROL},
        {"\xc2\xbd", UNICODE_CLASS_NONE},      // vulgar fraction one half
        {"\xe2\x85\xa0", UNICODE_CLASS_NONE},  // Roman numeral one
        {"\xf0\x9f\xab\x97", UNICODE_CLASS_CONTROL},  // U+1FAD7, assigned after 13.0
        {"\xe0\xa1\xb0", UNICODE_CLASS_CONTROL},      // U+0870, assigned after 13.0
    };
    for (const auto & c : cases) {
        EXPECT_EQ(utf8_codepoint_type(c.text), c.cls) << testing::PrintToString(c.text);
    }
}

// Bytes that do not map to themselves are numbered upwards from U+0100 in byte order: 0 to 32 take
// U+0100 to U+0120, 127 to 160 take U+0121 to U+0142, and 173 takes U+0143.
TEST(UnicodeByteMap, GptByteLevelCharacters) {
    EXPECT_EQ(byte_to_unicode_text('A'), "A");
    EXPECT_EQ(byte_to_unicode_text(0), "\xc4\x80");      // U+0100
    EXPECT_EQ(byte_to_unicode_text(' '), "\xc4\xa0");    // U+0120
    EXPECT_EQ(byte_to_unicode_text('\n'), "\xc4\x8a");   // U+010A
    EXPECT_EQ(byte_to_unicode_text(127), "\xc4\xa1");    // U+0121
    EXPECT_EQ(byte_to_unicode_text(160), "\xc5\x82");    // U+0142
    EXPECT_EQ(byte_to_unicode_text(173), "\xc5\x83");    // U+0143
    EXPECT_EQ(byte_to_unicode_text(0xE9), "\xc3\xa9");   // identity
    std::set<std::string> seen;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b) {
        const std::string & t = byte_to_unicode_text(static_cast<uint8_t>(b));
        EXPECT_EQ(utf8_to_codepoints(t).size(), 1u);
        seen.insert(t);
        EXPECT_EQ(unicode_text_to_byte(t), b);
    }
    // 256 different texts show that no two bytes share a character, which the way back depends on.
    EXPECT_EQ(seen.size(), 256u);
    // A plain space is no mapped character, since its byte maps to U+0120. U+0144 is the first one
    // past the map.
    EXPECT_THROW(unicode_text_to_byte(" "), std::out_of_range);
    EXPECT_THROW(unicode_text_to_byte("\xc5\x84"), std::out_of_range);
}

TEST(UnicodeText, ReplaceAllAndSpaceMarker) {
    struct Case { std::string text, search, replace, expected; };
    // The search resumes behind each replacement: "aaa" becomes "b" and the leftover "a".
    // Replacing "a" by "aa" would otherwise never finish.
    const Case cases[] = {
        {"aaa", "aa", "b", "ba"},  // no overlap, replacement not searched again
        {"a b  c", " ", "__", "a__b____c"},
        {"xyz", "q", "r", "xyz"},
        {"abab", "ab", "", ""},
        {"aa", "a", "aa", "aaaa"},
        {"abc", "", "x", "abc"},  // an empty search text changes nothing
    };
    for (const auto & c : cases) {
        std::string s = c.text;
        llama_string_replace_all(s, c.search, c.replace);
        EXPECT_EQ(s, c.expected) << c.text << " / " << c.search;
    }
    std::string s = " Hello  world";
    escape_space_marker(s);
    // Each space gets its own three-byte marker, so runs keep their length and can be restored
    // exactly.
    EXPECT_EQ(s, "\xe2\x96\x81Hello\xe2\x96\x81\xe2\x96\x81world");
    unescape_space_marker(s);
    EXPECT_EQ(s, " Hello  world");
}

}  // namespace
