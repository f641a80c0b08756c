#include "otherarch/llama-util/gpt_vocab.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>

void gpt_vocab::add_special_token(const std::string & token) { special_tokens.push_back(token); }

namespace {

// The classes of the "C" locale, which the pattern's [[:alpha:]], [[:digit:]] and \s stand for:
// bytes from 128 up belong to none of them.
inline bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_other(unsigned char c) { return !is_alpha(c) && !is_space(c) && !is_digit(c); }

template <typename Pred>
size_t run_of(const std::string & s, size_t from, Pred pred) {
    size_t j = from;
    while (j < s.size() && pred((unsigned char) s[j])) j++;
    return j - from;
}

// Length of the word that starts at p (p < size). The alternatives are tried in the pattern's
// order, each taking what its greedy quantifiers take; every byte starts some alternative, so no
// byte is ever skipped. Written out by hand: a backtracking regular-expression engine recurses once
// per byte of a run and overflows the stack on a long prompt.
size_t word_at(const std::string & s, size_t p) {
    const size_t n = s.size();
    const unsigned char c = (unsigned char) s[p];
    if (c == '\'' && p + 1 < n) {
        static const char * const contractions[] = {"s", "t", "re", "ve", "m", "ll", "d"};
        for (const char * tail : contractions) {
            const size_t len = strlen(tail);
            if (s.compare(p + 1, len, tail) == 0) return 1 + len;
        }
    }
    // " ?" followed by a run of one class; the blank is taken only when the run follows it.
    const size_t lead = (c == ' ' && p + 1 < n) ? 1 : 0;
    for (size_t off : {lead, size_t(0)}) {
        if (p + off >= n) continue;
        const unsigned char d = (unsigned char) s[p + off];
        size_t len = 0;
        if (is_alpha(d)) len = run_of(s, p + off, is_alpha);
        else if (is_digit(d)) len = run_of(s, p + off, is_digit);
        else if (is_other(d)) len = run_of(s, p + off, is_other);
        if (len > 0) return off + len;
        if (off == 0) break;
    }
    // Whitespace: the run that is not followed by a non-blank (so the last blank before a word
    // goes to that word), else the whole run.
    const size_t ws = run_of(s, p, is_space);
    if (p + ws == n) return ws;
    return ws >= 2 ? ws - 1 : ws;
}

void replace_all(std::string & s, const std::string & search, const std::string & replace) {
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = s.find(search, pos)) != std::string::npos; pos = at + search.size()) {
        out.append(s, pos, at - pos);
        out += replace;
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

// Reads a quoted text starting after its opening quote; a backslash keeps the character after it.
// Returns false when the text ends before the closing quote.
bool read_quoted(const std::string & s, size_t & i, std::string & out) {
    while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[i];
            i++;
        }
        out += s[i];
        i++;
    }
    if (i >= s.size()) return false;
    i++;
    return true;
}

// A decimal 32-bit integer, blanks around it allowed.
bool to_int32(const std::string & text, int32_t & value) {
    const char * begin = text.c_str();
    char * end = nullptr;
    errno = 0;
    const long long v = strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    while (*end && is_space((unsigned char) *end)) end++;
    if (*end) return false;
    value = int32_t(v);
    return true;
}

}  // namespace

void gpt_split_words(std::string text, std::vector<std::string> & words) {
    for (size_t p = 0; p < text.size();) {
        const size_t len = word_at(text, p);
        words.emplace_back(text, p, len);
        p += len;
    }
}

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text) {
    std::vector<std::string> words;
    // Special tokens are found as literal texts: at each step the earliest occurrence of any of
    // them, the first registered on a tie. An empty one would match everywhere and is ignored.
    size_t pos = 0;
    if (!vocab.special_tokens.empty()) {
        std::vector<size_t> next(vocab.special_tokens.size(), 0);  // cached find results
        std::vector<bool> known(vocab.special_tokens.size(), false);
        while (true) {
            size_t best = std::string::npos, which = 0;
            for (size_t k = 0; k < vocab.special_tokens.size(); k++) {
                const std::string & st = vocab.special_tokens[k];
                if (st.empty()) continue;
                if (!known[k] || (next[k] != std::string::npos && next[k] < pos)) {
                    next[k] = text.find(st, pos);
                    known[k] = true;
                }
                if (next[k] < best) {
                    best = next[k];
                    which = k;
                }
            }
            if (best == std::string::npos) break;
            gpt_split_words(text.substr(pos, best - pos), words);
            words.push_back(vocab.special_tokens[which]);
            pos = best + vocab.special_tokens[which].size();
        }
    }
    gpt_split_words(pos == 0 ? text : text.substr(pos), words);

    // No entry is longer than the longest text in the vocabulary, so longer candidates need no
    // lookup; this keeps a long word linear in its length.
    size_t max_len = 1;
    for (const auto & kv : vocab.token_to_id) max_len = std::max(max_len, kv.first.size());

    // A long text makes many lookups: a hash index over the map's own keys then costs less than
    // the tree walks it saves. Both find the same entries.
    std::unordered_map<std::string_view, gpt_vocab::id> index;
    const bool hashed = text.size() >= vocab.token_to_id.size() / 4 + 1024;
    if (hashed) {
        index.reserve(vocab.token_to_id.size());
        for (const auto & kv : vocab.token_to_id) index.emplace(std::string_view(kv.first), kv.second);
    }

    std::vector<gpt_vocab::id> ids;
    std::string candidate;
    for (const std::string & word : words) {
        for (size_t i = 0; i < word.size();) {
            size_t len = std::min(max_len, word.size() - i);
            for (; len > 0; len--) {
                if (hashed) {
                    const auto it = index.find(std::string_view(word).substr(i, len));
                    if (it != index.end()) {
                        ids.push_back(it->second);
                        break;
                    }
                    continue;
                }
                candidate.assign(word, i, len);
                const auto it = vocab.token_to_id.find(candidate);
                if (it != vocab.token_to_id.end()) {
                    ids.push_back(it->second);
                    break;
                }
            }
            if (len == 0) {
                fprintf(stderr, "%s: unknown token '%s'\n", "gpt_tokenize", word.substr(i, 1).c_str());
                len = 1;
            }
            i += len;
        }
    }
    return ids;
}

std::map<std::string, int32_t> json_parse(const std::string & fname) {
    std::map<std::string, int32_t> result;
    std::ifstream ifs(fname, std::ios::binary);
    if (!ifs) {
        fprintf(stderr, "Failed to open %s\n", fname.c_str());
        return result;
    }
    std::stringstream ss;
    ss << ifs.rdbuf();
    const std::string json = ss.str();
    if (json.empty() || json[0] != '{') return result;

    const size_t n = json.size();
    size_t i = 1;
    while (true) {
        while (i < n && json[i] != '"') i++;
        if (i >= n) break;
        i++;
        std::string key, value;
        if (!read_quoted(json, i, key)) break;
        while (i < n && is_space((unsigned char) json[i])) i++;
        i++;  // the colon, whatever stands there
        while (i < n && is_space((unsigned char) json[i])) i++;
        if (i >= n) break;
        if (json[i] == '"') {
            i++;
            if (!read_quoted(json, i, value)) break;
        } else {
            while (i < n && json[i] != ',' && json[i] != '}') value += json[i++];
        }
        replace_all(key, "\\u0120", " ");
        replace_all(key, "\\u010a", "\n");
        replace_all(key, "\\\"", "\"");
        int32_t id = 0;
        if (!to_int32(value, id)) {
            fprintf(stderr, "%s: skipping the entry '%s': its value '%s' is not a 32-bit integer\n", __func__,
                    key.c_str(), value.c_str());
            continue;
        }
        result[key] = id;
    }
    return result;
}
