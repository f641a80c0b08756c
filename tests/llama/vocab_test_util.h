// Small vocabularies for tokenizer tests, built the way a model file fills them.
#pragma once

#include "llama/llama-vocab.h"
#include "llama/unicode.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace vocab_test {

inline llama_token add_token(llama_vocab & v, const std::string & text, float score = 0.0f,
                             llama_token_type type = LLAMA_TOKEN_TYPE_NORMAL) {
    const llama_token id = static_cast<llama_token>(v.id_to_token.size());
    v.id_to_token.push_back({text, score, type});
    v.token_to_id[text] = id;
    return id;
}

// The 256 "<0xXX>" byte tokens of a SentencePiece-style vocabulary.
inline void add_byte_tokens(llama_vocab & v) {
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        snprintf(buf, sizeof(buf), "<0x%02X>", b);
        add_token(v, buf, 0.0f, LLAMA_TOKEN_TYPE_BYTE);
    }
}

// Merge lines "left right" in rank order; the first rank of a pair stays.
inline void add_merges(llama_vocab & v, const std::vector<std::string> & merges) {
    int rank = static_cast<int>(v.merge_ranks.size());
    for (const auto & m : merges) {
        const size_t p = m.find(' ', 1);
        std::string left, right;
        if (p != std::string::npos) {
            left = m.substr(0, p);
            right = m.substr(p + 1);
        }
        v.merge_ranks.emplace(std::make_pair(left, right), rank++);
    }
}

// Byte-level text of raw bytes.
inline std::string bl(const std::string & raw) {
    std::string out;
    for (char c : raw) {
        out += byte_to_unicode_text(static_cast<uint8_t>(c));
    }
    return out;
}

// Tokens no split into two known tokens produces, as the vocabulary loader collects them.
inline void build_special_cache(llama_vocab & v) {
    for (const auto & kv : v.token_to_id) {
        const std::string & text = kv.first;
        if (text.size() <= 1) {
            continue;
        }
        bool splittable = false;
        for (size_t i = 1; i < text.size();) {
            const size_t len = utf8_char_len(text[i - 1]);
            if (len == 1) {
                if (v.token_to_id.count(text.substr(0, i)) && v.token_to_id.count(text.substr(i))) {
                    splittable = true;
                    break;
                }
                i += 1;
            } else {
                i += len - 1;
            }
        }
        if (splittable) {
            continue;
        }
        size_t chars = 0;
        for (size_t p = 0; p < text.size(); p += utf8_char_len(text[p])) {
            ++chars;
        }
        if (chars > 1) {
            v.special_token_cache[text] = kv.second;
        }
    }
}

inline std::vector<llama_token> ids(std::initializer_list<llama_token> l) { return l; }

// Joined pieces of a token list.
inline std::string detokenize(const llama_vocab & v, const std::vector<llama_token> & tokens) {
    std::string out;
    for (llama_token t : tokens) {
        out += llama_token_to_piece_string(v, t);
    }
    return out;
}

}  // namespace vocab_test
