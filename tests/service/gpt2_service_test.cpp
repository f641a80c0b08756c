// GPT-2 files of every era through the C interface: detected by their header, loaded by the
// runtime of their era (the first era's loader handing a later-orientation file on to the next
// format), and generating greedily as the plain reference does on the same weights.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "c_interface_inputs.h"
#include "expose.h"
#include "fixtures/gpt2_model_writer.h"
#include "otherarch/llama-util/gpt_vocab.h"
#include "reference/gpt2_reference.h"
#include "service/family_table.h"
#include "support/test_paths.h"

using namespace lectern_fixture;

namespace {

constexpr int gpt2_vocab_size = 50257;  // the size detection recognises GPT-2 files by
constexpr int eos = 50256;

struct run {
    bool loaded = false;
    std::string out, err;
};

run load_file(const std::string & path) {
    load_model_inputs in = lectern_test::load_inputs(path, 128);
    run r;
    const lectern_test::captured_load captured = lectern_test::load_quietly(in);
    r.loaded = captured.ok;
    r.out = captured.out;
    r.err = captured.err;
    return r;
}

std::string generate_text(const char * prompt, int n) {
    generation_inputs g = lectern_test::greedy(prompt, n);
    g.context_size = 128;
    return lectern_test::generated_text(g);
}

// The reference's greedy continuation, the end-of-sequence id never drawn (the request does
// not allow it).
std::string reference_text(const gpt2_fixture & fx, const std::string & prompt, int n) {
    gpt_vocab vocab;
    for (size_t i = 0; i < fx.vocab.size(); i++) {
        vocab.token_to_id[fx.vocab[i]] = int32_t(i);
        vocab.id_to_token[int32_t(i)] = fx.vocab[i];
    }
    std::vector<int> ids = gpt_tokenize(vocab, prompt);
    std::string text;
    for (int i = 0; i < n; i++) {
        const std::vector<double> logits = lectern_reference::gpt2_logits(fx.weights, ids).back();
        int best = eos == 0 ? 1 : 0;
        for (int j = 0; j < int(logits.size()); j++) {
            if (j != eos && logits[size_t(j)] > logits[size_t(best)]) best = j;
        }
        text += fx.vocab[size_t(best)];
        ids.push_back(best);
    }
    return text;
}

gpt2_spec service_spec(gpt2_era era, int32_t type, int32_t qntvr) {
    gpt2_spec spec;
    spec.era = era;
    spec.n_vocab = gpt2_vocab_size;
    spec.n_ctx = 64;
    spec.weight_type = type;
    spec.qntvr = qntvr;
    spec.seed = 7;
    return spec;
}

// GPT-2's byte-level alphabet: printable bytes stand for themselves, the other 68 take the code
// points from 256 upwards in byte order.
std::map<uint32_t, uint8_t> byte_decoder() {
    std::map<uint32_t, uint8_t> m;
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; b++) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        m[printable ? b : next++] = uint8_t(b);
    }
    return m;
}

// The raw bytes of a byte-level token text (UTF-8 of the alphabet's code points).
std::string decode_token(const std::string & text, const std::map<uint32_t, uint8_t> & decoder) {
    std::string bytes;
    for (size_t i = 0; i < text.size();) {
        const auto c = uint8_t(text[i]);
        uint32_t cp = c;
        size_t len = 1;
        if (c >= 0xf0) cp = c & 0x07, len = 4;
        else if (c >= 0xe0) cp = c & 0x0f, len = 3;
        else if (c >= 0xc0) cp = c & 0x1f, len = 2;
        for (size_t k = 1; k < len && i + k < text.size(); k++) cp = (cp << 6) | (uint8_t(text[i + k]) & 0x3f);
        i += len;
        const auto it = decoder.find(cp);
        if (it != decoder.end()) bytes += char(it->second);
    }
    return bytes;
}

void append_utf8(std::string & s, uint32_t cp) {
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xc0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += char(0xe0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 0x3f));
        s += char(0x80 | (cp & 0x3f));
    } else {
        s += char(0xf0 | (cp >> 18));
        s += char(0x80 | ((cp >> 12) & 0x3f));
        s += char(0x80 | ((cp >> 6) & 0x3f));
        s += char(0x80 | (cp & 0x3f));
    }
}

// The texts of a flat JSON object of text keys and integer ids, by id; empty when the file cannot
// be read or does not hold gpt2_vocab_size entries numbered 0 upwards.
std::vector<std::string> read_encoder(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string j = ss.str();
    std::vector<std::string> by_id(gpt2_vocab_size);
    size_t i = j.find('{'), count = 0;
    while (i != std::string::npos && i < j.size()) {
        i = j.find('"', i);
        if (i == std::string::npos) break;
        std::string key;
        for (i++; i < j.size() && j[i] != '"'; i++) {
            if (j[i] != '\\') {
                key += j[i];
                continue;
            }
            const char e = j[++i];
            if (e == 'u') {
                uint32_t cp = uint32_t(std::stoul(j.substr(i + 1, 4), nullptr, 16));
                i += 4;
                if (cp >= 0xd800 && cp < 0xdc00 && j.compare(i + 1, 2, "\\u") == 0) {
                    const uint32_t lo = uint32_t(std::stoul(j.substr(i + 3, 4), nullptr, 16));
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                    i += 6;
                }
                append_utf8(key, cp);
            } else {
                key += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
            }
        }
        i = j.find(':', i);
        if (i == std::string::npos) break;
        const long id = std::strtol(j.c_str() + i + 1, nullptr, 10);
        if (id < 0 || id >= gpt2_vocab_size || !by_id[size_t(id)].empty()) return {};
        by_id[size_t(id)] = key;
        count++;
        i = j.find_first_of(",}", i);
    }
    if (count != size_t(gpt2_vocab_size)) return {};
    return by_id;
}

// A model file over the byte-decoded texts of an encoder file; generates through the service as
// the reference does, with 50256 as its end-of-sequence id. Returns the raw token texts.
std::vector<std::string> check_with_encoder(const std::string & encoder, const std::string & dir) {
    const std::vector<std::string> texts = read_encoder(encoder);
    EXPECT_EQ(texts.size(), size_t(gpt2_vocab_size)) << encoder;
    if (texts.size() != size_t(gpt2_vocab_size)) return {};
    const std::map<uint32_t, uint8_t> decoder = byte_decoder();
    gpt2_spec spec = service_spec(gpt2_era::v3, 1, 2);
    for (const std::string & t : texts) spec.vocab.push_back(decode_token(t, decoder));
    EXPECT_EQ(spec.vocab[size_t(eos)], "<|endoftext|>");
    const gpt2_fixture fx = write_gpt2_model(spec, dir, "gpt2-real-vocab.bin");
    const run r = load_file(fx.path);
    EXPECT_TRUE(r.loaded) << r.err;
    if (!r.loaded) return {};
    EXPECT_NE(r.out.find("Identified as GPT-2 model: (ver 203)"), std::string::npos) << r.out;
    const char * prompt = "Hello world, the";
    EXPECT_EQ(generate_text(prompt, 6), reference_text(fx, prompt, 6));
    const auto runtime = lectern::service::runtime_for(FF_GPT2_203);
    EXPECT_TRUE(runtime.has_value() && runtime->eos(gpt2_vocab_size) == eos);
    return spec.vocab;
}

// The first 256 ids are the byte alphabet, then text pieces, then the end-of-text token last.
void write_synthetic_encoder(const std::string & path) {
    std::vector<std::string> by_id;
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; b++) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        std::string s;
        append_utf8(s, printable ? b : next++);
        by_id.push_back(s);
    }
    const char * words[] = {"\xc4\xa0the", "\xc4\xa0world", "Hello", ("\xc4\xa0" "a"), ","};
    for (const char * w : words) by_id.push_back(w);
    while (by_id.size() < size_t(eos)) by_id.push_back("tok" + std::to_string(by_id.size()));
    by_id.push_back("<|endoftext|>");
    std::ofstream out(path, std::ios::binary);
    out << "{";
    for (size_t i = 0; i < by_id.size(); i++) {
        std::string key;
        for (char c : by_id[i]) {
            if (c == '"' || c == '\\') {
                key += '\\';
                key += c;
            } else if (uint8_t(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(uint8_t(c)));
                key += buf;
            } else {
                key += c;
            }
        }
        // The line break's letter written as a JSON escape, as encoder files have it.
        if (i == 10) key = "\\u010a";
        out << (i ? ", " : "") << '"' << key << "\": " << i;
    }
    out << "}";
}

}  // namespace

TEST(Gpt2Service, EachEraIsDetectedLoadedAndGeneratesAsTheReference) {
    const std::string dir = lectern_test::temp_dir();
    struct row {
        gpt2_era era;
        int32_t type, qntvr;
        const char * identified;
        const char * retried;  // null: loaded at the first attempt
    };
    const row rows[] = {
        {gpt2_era::v1, 1, 0, "Identified as GPT-2 model: (ver 200)", nullptr},
        // A later-orientation file with a plain F16 type is detected as the first era and handed on.
        {gpt2_era::v2, 1, 0, "Identified as GPT-2 model: (ver 200)", "Retrying as GPT-2 model: (ver 202)"},
        {gpt2_era::v2, 1, 1, "Identified as GPT-2 model: (ver 202)", nullptr},
        {gpt2_era::v3, 1, 2, "Identified as GPT-2 model: (ver 203)", nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.identified);
        const gpt2_fixture fx = write_gpt2_model(service_spec(r.era, r.type, r.qntvr), dir, "svc.bin");
        const run got = load_file(fx.path);
        ASSERT_TRUE(got.loaded) << got.err;
        EXPECT_NE(got.out.find(r.identified), std::string::npos) << got.out;
        if (r.retried) {
            EXPECT_NE(got.out.find("Tensor Transposition Detected! Retrying GPT-2 model loading..."),
                      std::string::npos);
            EXPECT_NE(got.out.find(r.retried), std::string::npos) << got.out;
        }
        const char * prompt = " the a, world";
        EXPECT_EQ(generate_text(prompt, 8), reference_text(fx, prompt, 8));
    }
}

// An older-layout quantized file (a type code of 2 to 999) runs on the second era's older blocks.
TEST(Gpt2Service, OlderQuantizedFileLoadsAsFormat201) {
    gpt2_spec spec = service_spec(gpt2_era::v2, 2, 0);
    spec.v2_legacy_layout = true;
    const gpt2_fixture fx = write_gpt2_model(spec, lectern_test::temp_dir());
    const run got = load_file(fx.path);
    ASSERT_TRUE(got.loaded) << got.err;
    EXPECT_NE(got.out.find("Identified as GPT-2 model: (ver 201)"), std::string::npos) << got.out;
    EXPECT_FALSE(generate_text(" the", 4).empty());
}

TEST(Gpt2Service, ByteLevelVocabularyFromAnEncoderFile) {
    const std::string dir = lectern_test::temp_dir();
    write_synthetic_encoder(dir + "/encoder.json");
    const std::vector<std::string> raw = check_with_encoder(dir + "/encoder.json", dir);
    ASSERT_EQ(raw.size(), size_t(gpt2_vocab_size));
    EXPECT_EQ(raw[10], "\n");   // escaped in the file
    EXPECT_EQ(raw[32], " ");    // the space's letter
    EXPECT_EQ(raw[256], " the");
}

TEST(Gpt2Service, RealVocabulary) {
    const std::string encoder = lectern_test::shared_dir() + "/vocab/gpt2-encoder.json";
    if (!std::ifstream(encoder)) GTEST_SKIP() << "no " << encoder;
    const std::vector<std::string> raw = check_with_encoder(encoder, lectern_test::temp_dir());
    ASSERT_EQ(raw.size(), size_t(gpt2_vocab_size));
    EXPECT_EQ(raw[262], " the");
}
