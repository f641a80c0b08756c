// What the command-line program printed, less its statistics line.
#pragma once

#include <string>

namespace lectern_test {

// The statistics line differs in its timings: the generated text is everything else.
inline std::string without_statistics(std::string s) {
    const size_t b = s.find("\nContextLimit:");
    if (b == std::string::npos) return s;
    const size_t e = s.find("T/s)", b);
    s.erase(b, e == std::string::npos ? std::string::npos : e + 4 - b);
    return s;
}

}  // namespace lectern_test
