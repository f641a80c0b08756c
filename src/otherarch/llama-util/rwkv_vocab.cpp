/*
 * Fills the shared list rwkv_vocab from files that hold one token per line. One reader undoes
 * GPT-2's byte-level text with the table special, the other decodes pairs of hexadecimal digits.
 * Neither clears the list first, so a position equals a token id only if the list was empty before
 * the call. A file that does not open leaves the list as it was.
 */
#include "otherarch/llama-util/rwkv_vocab.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

// Set by the load request from the front end's executable directory.
extern std::string executable_path;

std::vector<std::string> rwkv_vocab;

// Two bytes reach up to code point 0x7ff; byte_texts asks for 323 at most.
static std::string utf8_of(unsigned cp) {
    std::string s;
    if (cp < 0x80) {
        s += char(cp);
    } else {
        s += char(0xc0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3f));
    }
    return s;
}

static std::vector<std::string> byte_texts() {
    std::vector<std::string> t(256);
    unsigned next = 256;
    for (unsigned b = 0; b < 256; b++) {
        // Printable bytes keep their own code point, the other 68 take 256 upwards in order: byte
        // 0 gets 256, and the space, byte 32, gets 288, written as c4 a0.
        const bool same = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
        t[b] = utf8_of(same ? b : next++);
    }
    return t;
}

std::vector<std::string> special = byte_texts();

void read_rwkv_vocab_file(const std::string & path) {
    printf("\nReading vocab from %s", path.c_str());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        printf("Unable to open RWKV vocab file");
        return;
    }
    std::string line;
    while (in.good()) {
        std::getline(in, line);
        for (unsigned b = 0; b < 256; b++) {
            const std::string & from = special[b];
            if (from.empty()) continue;
            // The search goes on behind the byte just written. Bytes such as '!' are replaced by
            // themselves and would otherwise be found forever.
            for (size_t pos = line.find(from); pos != std::string::npos; pos = line.find(from, pos + 1)) {
                line.replace(pos, from.size(), 1, char(b));
            }
        }
        rwkv_vocab.push_back(line);
    }
}

void read_rwkv_world_vocab_file(const std::string & path) {
    printf("\nReading world vocab from %s", path.c_str());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        printf("Unable to open RWKV world vocab file");
        return;
    }
    // Takes position 0, so the file's first line becomes token 1.
    rwkv_vocab.push_back("<<UNUSED_TOKEN>>");
    std::string line;
    while (in.good()) {
        std::getline(in, line);
        std::string token;
        // The line "4869" gives the two bytes 0x48 0x69, "Hi".
        for (size_t i = 0; i < line.size(); i += 2) {
            // A piece that is not hexadecimal gives what its hexadecimal prefix reads as (0 if none).
            const std::string piece = line.substr(i, 2);
            token += char(std::strtoul(piece.c_str(), nullptr, 16) & 0xff);
        }
        rwkv_vocab.push_back(token);
    }
}

void read_rwkv_vocab() { read_rwkv_vocab_file(executable_path + "rwkv_vocab.embd"); }
void read_rwkv_world_vocab() { read_rwkv_world_vocab_file(executable_path + "rwkv_world_vocab.embd"); }
