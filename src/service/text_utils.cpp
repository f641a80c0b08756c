// Small text helpers of the service.
#include <cstdint>
#include <stdexcept>
#include <string>

#define LECTERN_SERVICE_API __attribute__((visibility("default")))

// An empty needle matches at every position, so without the early return the loop below would
// never end.
LECTERN_SERVICE_API void utreplace(std::string & str, const std::string & needle, const std::string & replacement) {
    if (needle.empty()) return;
    size_t pos = 0;
    while ((pos = str.find(needle, pos)) != std::string::npos) {
        str.replace(pos, needle.length(), replacement);
        pos += replacement.length();  // inserted text is never searched again
    }
}

namespace {

// Writes the shortest UTF-8 form of cp: 0x20AC takes the three-byte branch and becomes E2 82 AC.
// Surrogates and values above 0x10FFFF return false before a byte is added, so out is then
// unchanged.
bool append_utf8(std::string & out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        return false;
    }
    return true;
}

}  // namespace

LECTERN_SERVICE_API std::string convert_to_utf8(const std::wstring & input) {
    std::string out;
    for (wchar_t wc : input) {
        // Each wchar_t is taken as one whole code point. A surrogate pair is therefore not joined:
        // its first half already throws.
        if (!append_utf8(out, uint32_t(wc))) throw std::range_error("wstring_convert::to_bytes");
    }
    return out;
}

// Decoding is all or nothing: one malformed sequence discards the text decoded so far. An empty
// result therefore means either empty or invalid input.
LECTERN_SERVICE_API std::wstring convert_to_wstring(const std::string & input) {
    std::wstring out;
    size_t i = 0;
    const size_t n = input.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(input[i]);
        uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return std::wstring();
        }
        // The last byte needed is input[i + extra], so a sequence cut off by the end fails here,
        // before the loop reads it. With E2 82 alone, 0 + 2 >= 2.
        if (i + size_t(extra) >= n && extra > 0) return std::wstring();
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(input[i + size_t(k)]);
            if ((cc & 0xC0) != 0x80) return std::wstring();
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t min_for_len[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
        if (cp < min_for_len[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::wstring();
        out += wchar_t(cp);
        i += size_t(extra) + 1;
    }
    return out;
}
