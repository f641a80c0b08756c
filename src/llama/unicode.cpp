/*
 * Converts between UTF-8 and code points, sorts code points into character classes, and maps every
 * byte value to a printable character and back. Decoding goes through decode_one, which
 * utf8_to_codepoints repeats to the end of the text and utf8_codepoint_type calls once. The class
 * table and both byte maps are function-local statics, built on first use and only read
 * afterwards. The two byte maps are built separately and stay inverses only while both number the
 * bytes in the same way.
 */
#include "llama/unicode.h"

#include <array>
#include <stdexcept>
#include <unordered_map>

// The lead byte carries the length and the top bits, and each later byte carries six more. U+2581
// takes the three-byte branch and becomes E2 96 81.
std::string encode_utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return out;
}

namespace {

inline bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the character at offset; advances offset. Throws on malformed input.
uint32_t decode_one(const uint8_t * s, size_t n, size_t & offset) {
    // Requires offset < n. The offset moves only after a character has been accepted, so it still
    // points at the bad lead byte when this throws.
    const uint8_t b = s[offset];
    if (b < 0x80) {
        offset += 1;
        return b;
    }
    // Bytes 0x80 to 0xBF only continue a character and cannot start one.
    if (b < 0xC0) {
        throw std::invalid_argument("invalid character");
    }
    if (b < 0xE0) {
        // The length test comes first so that a character cut off at the end of the text is
        // rejected without reading past it.
        if (offset + 1 >= n || !is_cont(s[offset + 1])) {
            throw std::invalid_argument("invalid character");
        }
        // C4 A0 gives (4 << 6) | 0x20, which is U+0120.
        const uint32_t cp = ((b & 0x1Fu) << 6) | (s[offset + 1] & 0x3Fu);
        offset += 2;
        return cp;
    }
    if (b < 0xF0) {
        if (offset + 2 >= n || !is_cont(s[offset + 1]) || !is_cont(s[offset + 2])) {
            throw std::invalid_argument("invalid character");
        }
        const uint32_t cp = ((b & 0x0Fu) << 12) | ((s[offset + 1] & 0x3Fu) << 6) | (s[offset + 2] & 0x3Fu);
        offset += 3;
        return cp;
    }
    if (b < 0xF8) {
        if (offset + 3 >= n || !is_cont(s[offset + 1]) || !is_cont(s[offset + 2]) || !is_cont(s[offset + 3])) {
            throw std::invalid_argument("invalid character");
        }
        const uint32_t cp = ((b & 0x07u) << 18) | ((s[offset + 1] & 0x3Fu) << 12) |
                            ((s[offset + 2] & 0x3Fu) << 6) | (s[offset + 3] & 0x3Fu);
        offset += 4;
        return cp;
    }
    throw std::invalid_argument("invalid string");
}

// Class of every code point, built once from the range tables. A flat table keeps the
// per-character lookup of the pre-tokenizer to one load.
struct class_table {
    std::vector<uint8_t> cls;
    // One byte for each of the 0x110000 code points, about 1.1 MB; those in no range keep
    // UNICODE_CLASS_NONE.
    class_table() : cls(0x110000, UNICODE_CLASS_NONE) {
        // The order is fixed by the UNICODE_CLASS_* values: the table at index c supplies class c
        // + 1, so digits give 1 and control characters 7.
        const std::vector<std::pair<uint32_t, uint32_t>> * tables[] = {
            &unicode_digit_ranges, &unicode_letter_ranges, &unicode_whitespace_ranges,
            &unicode_accent_mark_ranges, &unicode_punctuation_ranges, &unicode_symbol_ranges,
            &unicode_control_ranges,
        };
        for (int c = 0; c < 7; ++c) {
            for (const auto & r : *tables[c]) {
                // A code point listed in two tables ends with the class of the later one. The
                // second bound keeps writes inside cls.
                for (uint32_t cp = r.first; cp <= r.second && cp < 0x110000; ++cp) {
                    cls[cp] = static_cast<uint8_t>(c + 1);
                }
            }
        }
    }
};

const class_table & get_class_table() {
    // C++ runs this initialisation once even when several threads arrive together.
    static const class_table table;
    return table;
}

struct byte_maps {
    std::array<std::string, 256> to_text;
    std::unordered_map<std::string, uint8_t> to_byte;
};

// Bytes that are printable Latin-1 characters stand for themselves; the others are numbered
// from U+0100 upwards in byte order.
bool is_identity_byte(int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255); }

const std::array<std::string, 256> & get_byte_to_unicode() {
    static const std::array<std::string, 256> map = [] {
        std::array<std::string, 256> m;
        std::array<bool, 256> done{};
        for (int b = 0; b < 256; ++b) {
            if (is_identity_byte(b)) {
                m[b] = encode_utf8(static_cast<uint32_t>(b));
                done[b] = true;
            }
        }
        // The remaining 68 bytes are numbered in byte order: byte 0 becomes U+0100, space (32)
        // U+0120, byte 127 U+0121 and byte 173, the last, U+0143.
        uint32_t n = 0;
        for (int b = 0; b < 256; ++b) {
            if (!done[b]) {
                m[b] = encode_utf8(256 + n++);
            }
        }
        return m;
    }();
    return map;
}

const std::unordered_map<std::string, uint8_t> & get_unicode_to_byte() {
    static const std::unordered_map<std::string, uint8_t> map = [] {
        std::unordered_map<std::string, uint8_t> m;
        for (int b = 0; b < 256; ++b) {
            if (is_identity_byte(b)) {
                m[encode_utf8(static_cast<uint32_t>(b))] = static_cast<uint8_t>(b);
            }
        }
        // This numbering has to match the one in get_byte_to_unicode, or bytes would not survive
        // the round trip.
        uint32_t n = 0;
        for (int b = 0; b < 256; ++b) {
            if (!is_identity_byte(b)) {
                m[encode_utf8(256 + n++)] = static_cast<uint8_t>(b);
            }
        }
        return m;
    }();
    return map;
}

}  // namespace

std::vector<uint32_t> utf8_to_codepoints(const std::string & text) {
    std::vector<uint32_t> out;
    // Each character takes at least one byte, so the byte count is an upper limit for the number
    // of code points.
    out.reserve(text.size());
    const auto * s = reinterpret_cast<const uint8_t *>(text.data());
    size_t offset = 0;
    while (offset < text.size()) {
        out.push_back(decode_one(s, text.size(), offset));
    }
    return out;
}

size_t utf8_char_len(char lead) {
    // Indexed by the top four bits of the lead byte: 0xC4 gives index 12 and length 2, 0xE2 gives
    // index 14 and length 3. The length is not checked against the end of any text.
    static const size_t lookup[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[static_cast<uint8_t>(lead) >> 4];
}

int unicode_codepoint_class(uint32_t cp) {
    // Values past the last code point would index beyond the table.
    if (cp >= 0x110000) {
        return UNICODE_CLASS_NONE;
    }
    return get_class_table().cls[cp];
}

int utf8_codepoint_type(const std::string & text) {
    if (text.empty()) {
        return UNICODE_CLASS_NONE;
    }
    size_t offset = 0;
    // Only the first character is decoded; it throws if malformed, while errors later in the text
    // go unnoticed.
    const uint32_t cp = decode_one(reinterpret_cast<const uint8_t *>(text.data()), text.size(), offset);
    return unicode_codepoint_class(cp);
}

const std::string & byte_to_unicode_text(uint8_t byte) { return get_byte_to_unicode()[byte]; }

uint8_t unicode_text_to_byte(const std::string & text) { return get_unicode_to_byte().at(text); }

// Copies into a new string in one pass from left to right. Inserted text is not searched again, so
// a replacement may contain the search text without looping.
void llama_string_replace_all(std::string & s, const std::string & search, const std::string & replace) {
    if (search.empty()) {
        return;  // an empty search text has no occurrences to replace
    }
    std::string result;
    size_t pos = 0;
    size_t found;
    while ((found = s.find(search, pos)) != std::string::npos) {
        result.append(s, pos, found - pos);
        result += replace;
        pos = found + search.size();
    }
    // Every match moves pos past a non-empty search text, so 0 here means there was none.
    if (pos == 0) {
        return;  // nothing found: the text stays as it is
    }
    result.append(s, pos, std::string::npos);
    s = std::move(result);
}

void escape_space_marker(std::string & text) { llama_string_replace_all(text, " ", "\xe2\x96\x81"); }

// Does not fully undo escape_space_marker: a U+2581 that was in the text from the start also
// becomes a space.
void unescape_space_marker(std::string & text) { llama_string_replace_all(text, "\xe2\x96\x81", " "); }
