// UTF-8 helpers, character classes and the byte-level character map shared by the tokenizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#define UNICODE_CLASS_NONE        0
#define UNICODE_CLASS_DIGIT       1
#define UNICODE_CLASS_LETTER      2
#define UNICODE_CLASS_WHITESPACE  3
#define UNICODE_CLASS_ACCENT_MARK 4
#define UNICODE_CLASS_PUNCTUATION 5
#define UNICODE_CLASS_SYMBOL      6
#define UNICODE_CLASS_CONTROL     7

// Inclusive code-point ranges of each class (generated from the Unicode Character Database).
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_digit_ranges;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_letter_ranges;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_whitespace_ranges;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_accent_mark_ranges;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_punctuation_ranges;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_symbol_ranges;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_control_ranges;

// UTF-8 bytes of one code point; throws std::invalid_argument("invalid codepoint") above U+10FFFF.
std::string encode_utf8(uint32_t cp);

// Decodes a whole text; throws std::invalid_argument("invalid character" / "invalid string").
std::vector<uint32_t> utf8_to_codepoints(const std::string & text);

// Length of a UTF-8 character from its lead byte (1 to 4; stray continuation bytes give 1).
size_t utf8_char_len(char lead);

// Class of the first character of a text (UNICODE_CLASS_*); 0 for an empty text.
int utf8_codepoint_type(const std::string & text);
// Class of one code point.
int unicode_codepoint_class(uint32_t cp);

// Byte-level form of byte-pair vocabularies: one printable character per byte value.
const std::string & byte_to_unicode_text(uint8_t byte);
// Inverse; throws std::out_of_range when the text is not one of the 256 characters.
uint8_t unicode_text_to_byte(const std::string & text);

void llama_string_replace_all(std::string & s, const std::string & search, const std::string & replace);
void escape_space_marker(std::string & text);    // " " -> U+2581
void unescape_space_marker(std::string & text);  // U+2581 -> " "
