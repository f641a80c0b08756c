// The exported surface of the shared library, for the tests that check it against the public
// headers.
#pragma once

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace lectern_test {

// Every name the library exports (nm -D, defined symbols), without the marker symbols
// AddressSanitizer adds per exported global; empty when nm cannot run.
inline std::set<std::string> exported_names() {
    std::set<std::string> names;
    FILE * p = popen("nm -D --defined-only " LECTERN_LIB_PATH " 2>/dev/null", "r");
    if (!p) return names;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string name(line);
        name = name.substr(name.find_last_of(' ') + 1);
        name.erase(name.find_last_not_of('\n') + 1);
        if (name.rfind("__odr_asan", 0) == 0) continue;
        names.insert(name);
    }
    pclose(p);
    return names;
}

// The names a public header exports: on each line that starts with `api`, the identifier right
// before the first '(', '[' or ';'.
inline std::set<std::string> declared_names(const std::string & header, const std::string & api) {
    std::ifstream in(header);
    std::set<std::string> names;
    const std::regex name_before(R"((\w+)\s*[\[(;])");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(api, 0) != 0) continue;
        std::smatch m;
        if (std::regex_search(line, m, name_before)) names.insert(m[1]);
    }
    return names;
}

}  // namespace lectern_test
