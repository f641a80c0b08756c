// Loads the real vocabularies beside the project into a llama_vocab, the way a GGUF file of
// their families carries them.
#pragma once

#include "vocab_test_util.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vocab_test {

// Opened in binary so that protobuf bytes arrive unaltered. A file that cannot be opened gives an
// empty string instead of an error; load_gpt2 then throws "expected string" on it.
inline std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---- SentencePiece model (protobuf): repeated field 1 = { 1: piece, 2: score, 3: type } ----

struct proto_reader {
    const uint8_t * p;
    const uint8_t * end;
    // Seven payload bits per byte, lowest group first, with the high bit set while more bytes
    // follow: AC 02 gives 0x2C + (2 << 7) = 300. A tenth byte that still has the high bit set ends
    // in "bad varint".
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) throw std::runtime_error("truncated varint");
            const uint8_t b = *p++;
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        throw std::runtime_error("bad varint");
    }
    void need(uint64_t n) {
        // Compares lengths rather than forming p + n, which could run past the buffer for a huge
        // n.
        if (static_cast<uint64_t>(end - p) < n) throw std::runtime_error("truncated field");
    }
    // Steps over the value of a field whose tag has already been read. Group wire types 3 and 4
    // are rejected.
    void skip(int wire) {
        switch (wire) {
            case 0: varint(); break;
            case 1: need(8); p += 8; break;
            case 2: { const uint64_t n = varint(); need(n); p += n; break; }
            case 5: need(4); p += 4; break;
            default: throw std::runtime_error("bad wire type");
        }
    }
};

inline void load_spm_model(const std::string & path, llama_vocab & v) {
    const std::string data = read_file(path);
    proto_reader r{reinterpret_cast<const uint8_t *>(data.data()),
                   reinterpret_cast<const uint8_t *>(data.data()) + data.size()};
    v.type = LLAMA_VOCAB_TYPE_SPM;
    while (r.p < r.end) {
        const uint64_t tag = r.varint();
        // A tag is field number << 3 | wire type, so a piece entry has tag 0x0A. Other top-level
        // fields are stepped over.
        if ((tag >> 3) != 1 || (tag & 7) != 2) {
            r.skip(static_cast<int>(tag & 7));
            continue;
        }
        const uint64_t n = r.varint();
        r.need(n);
        // The inner reader ends where this entry ends, so a damaged piece throws instead of
        // reading into the next one. The outer reader moves on before the entry is parsed.
        proto_reader m{r.p, r.p + n};
        r.p += n;
        std::string piece;
        // Score and type keep these defaults when the entry leaves the fields out.
        float score = 0.0f;
        int type = LLAMA_TOKEN_TYPE_NORMAL;
        while (m.p < m.end) {
            const uint64_t t = m.varint();
            if (t == ((1 << 3) | 2)) {
                const uint64_t len = m.varint();
                m.need(len);
                piece.assign(reinterpret_cast<const char *>(m.p), len);
                m.p += len;
            } else if (t == ((2 << 3) | 5)) {
                m.need(4);
                // memcpy because the four bytes may be unaligned; they are taken in the host's
                // byte order.
                memcpy(&score, m.p, 4);
                m.p += 4;
            } else if (t == ((3 << 3) | 0)) {
                type = static_cast<int>(m.varint());
            } else {
                m.skip(static_cast<int>(t & 7));
            }
        }
        add_token(v, piece, score, static_cast<llama_token_type>(type));
    }
    // These ids are fixed here, not read from the model, so they hold just for models with this
    // layout.
    v.bos_id = 1;
    v.eos_id = 2;
    v.unk_id = 0;
    // The lookup is made against v, so it has to follow the loop that adds the pieces.
    v.linefeed_id = llama_vocab_byte_to_token(v, '\n');
    build_special_cache(v);
}

// ---- GPT-2: encoder.json (text -> id) and vocab.bpe (merges in rank order) ----

inline void append_utf8(std::string & out, uint32_t cp) { out += encode_utf8(cp); }

// Expects i on the opening quote and leaves it just past the closing one, so load_gpt2 can go on
// from there.
inline std::string json_string(const std::string & s, size_t & i) {
    if (s[i] != '"') throw std::runtime_error("expected string");
    ++i;
    std::string out;
    while (s[i] != '"') {
        char c = s[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        c = s[i++];
        switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                uint32_t cp = static_cast<uint32_t>(std::stoul(s.substr(i, 4), nullptr, 16));
                i += 4;
                // Characters above U+FFFF come as two escapes: D83D DE00 gives 0x10000 + (0x3D <<
                // 10) + 0x200 = 0x1F600. The step of 6 covers the second escape, backslash and u
                // included.
                if (cp >= 0xD800 && cp < 0xDC00 && s[i] == '\\' && s[i + 1] == 'u') {
                    const uint32_t lo = static_cast<uint32_t>(std::stoul(s.substr(i + 2, 4), nullptr, 16));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 6;
                }
                append_utf8(out, cp);
                break;
            }
            // Quote, backslash and slash stand for themselves.
            default: out += c; break;
        }
    }
    ++i;
    return out;
}

inline void load_gpt2(const std::string & encoder_path, const std::string & merges_path, llama_vocab & v) {
    const std::string s = read_file(encoder_path);
    // Entries are collected first because the table size, and with it the valid id range, is known
    // only at the end.
    std::vector<std::pair<std::string, int>> entries;
    size_t i = s.find('{') + 1;
    while (true) {
        while (s[i] == ' ' || s[i] == '\n' || s[i] == ',') ++i;
        if (s[i] == '}') break;
        std::string key = json_string(s, i);
        while (s[i] == ' ' || s[i] == ':') ++i;
        size_t used = 0;
        // stoi stops at the comma or brace after the number, and used tells how far to advance;
        // the 12-character slice avoids copying the rest of the file.
        const int id = std::stoi(s.substr(i, 12), &used);
        i += used;
        entries.emplace_back(std::move(key), id);
    }
    v.type = LLAMA_VOCAB_TYPE_BPE;
    v.id_to_token.resize(entries.size());
    for (auto & e : entries) {
        const bool control = e.first == "<|endoftext|>";
        // Ids must lie in 0 to entries.size() - 1; at() throws for one outside that range. The
        // text is copied, since the next line needs it again.
        v.id_to_token.at(e.second) = {e.first, 0.0f, control ? LLAMA_TOKEN_TYPE_CONTROL : LLAMA_TOKEN_TYPE_NORMAL};
        v.token_to_id[e.first] = e.second;
    }
    std::ifstream m(merges_path);
    std::string line;
    std::vector<std::string> merges;
    while (std::getline(m, line)) {
        // Tests for the whole "#version" prefix, so merges that merely begin with # are kept.
        if (line.rfind("#version", 0) == 0 || line.empty()) continue;
        merges.push_back(line);
    }
    add_merges(v, merges);
    v.bos_id = v.eos_id = 50256;
    v.unk_id = -1;
    // GPT-2's byte-level alphabet writes newline as a printable character, hence this key instead
    // of '\n'. at() throws if the vocabulary lacks it.
    v.linefeed_id = v.token_to_id.at("\xc4\x8a");
    build_special_cache(v);
}

}  // namespace vocab_test
