/*
 * Renders token lists for debugging and answers token-count requests through the loaded family's
 * runtime record, so no file format is tested here.
 */
#include "service/token_text.h"

#include <cstdio>

#include "service/generation_state.h"
#include "service/service.h"

namespace lectern::service {

std::string TokenVecToDebugString(const std::vector<int> & tokens) {
    std::string out;
    for (int id : tokens) {
        out += "'" + g_loaded.runtime.token_text(id) + " (" + std::to_string(id) + ")', ";
    }
    std::string escaped;
    escaped.reserve(out.size());
    // Only line feeds are rewritten; a token "a", line feed, with id 5 stays on one line.
    for (char c : out) {
        if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace lectern::service

std::vector<int> gpttype_get_token_arr(const std::string & input) {
    namespace svc = lectern::service;
    // Checked before g_loaded.runtime is used; without a model the caller gets a warning and an
    // empty list.
    if (!svc::loaded.load()) {
        printf("%s", svc::not_loaded_warning());
        return {};
    }
    if (svc::g_loaded.debug_level == 1) {
        printf("\nFileFormat: %d, Tokenizing: %s", int(svc::g_loaded.format), input.c_str());
    }
    std::vector<int> toks = svc::g_loaded.runtime.tokenize(input);
    if (svc::g_loaded.debug_level == 1) printf("\nTokens Counted: %d\n", int(toks.size()));
    return toks;
}
