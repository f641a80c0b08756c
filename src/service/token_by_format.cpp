/*
 * Turns text into token ids and ids back into text for the loaded model, choosing the path by file
 * format. Only GGUF with a live context in g_loaded reaches the llama calls; other formats give
 * empty results. The end-of-text id is chosen separately and, outside GGUF, depends on the format
 * number and vocabulary size alone. The exported token-count entry checks the loaded flag before
 * it reads g_loaded.
 */
#include "service/token_by_format.h"

#include <cstdio>

#include "common/common.h"
#include "service/generation_state.h"
#include "service/service.h"

namespace lectern::service {

std::vector<int> TokenizeByFormat(const std::string & input, FileFormat file_format) {
    if (file_format == FF_GGUF && g_loaded.ctx) {
        std::vector<llama_token> toks = llama_tokenize(g_loaded.ctx, input, true, true);
        return std::vector<int>(toks.begin(), toks.end());
    }
    // The older families' tokenizers are not part of this build: their files never load.
    return {};
}

std::string TokenToTextByFormat(llama_token id, FileFormat file_format) {
    if (file_format == FF_GGUF && g_loaded.ctx) {
        // An id outside the vocabulary, such as a -1 for "nothing drawn", gives empty text and
        // never reaches the lookup.
        if (id < 0 || id >= g_loaded.n_vocab) return std::string();
        return llama_token_to_piece(g_loaded.ctx, id);
    }
    return std::string();
}

llama_token GetEosTokenId(FileFormat file_format, int n_vocab) {
    if (file_format >= 1 && file_format <= 5) return 2;
    if (file_format == FF_GGUF) return g_loaded.model ? llama_token_eos(g_loaded.model) : 0;
    if ((file_format >= 100 && file_format <= 104) || (file_format >= 200 && file_format <= 203)) {
        // Id 50256 exists only when the vocabulary has at least 50257 entries; a smaller one gets
        // 0.
        return n_vocab >= 50257 ? 50256 : 0;
    }
    return 0;
}

std::string TokenVecToDebugString(const std::vector<int> & tokens) {
    std::string out;
    for (int id : tokens) {
        out += "'" + TokenToTextByFormat(id, g_loaded.format) + " (" + std::to_string(id) + ")', ";
    }
    std::string escaped;
    escaped.reserve(out.size());
    // Runs over the joined string, so a line feed inside a token's text cannot break the debug
    // line.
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
    if (!svc::loaded.load()) {
        printf("%s", svc::not_loaded_warning());
        return {};
    }
    if (svc::g_loaded.debug_level == 1) {
        printf("\nFileFormat: %d, Tokenizing: %s", int(svc::g_loaded.format), input.c_str());
    }
    std::vector<int> toks = svc::TokenizeByFormat(input, svc::g_loaded.format);
    if (svc::g_loaded.debug_level == 1) printf("\nTokens Counted: %d\n", int(toks.size()));
    return toks;
}
