// Hand-assembled GGUF files for the reader tests of every generation that reads them: file helpers, a builder,
// a small file of two tensors in any version, and a table of damaged files with the message each
// must be refused with. The value and element type numbers are the same in every generation.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/test_paths.h"

namespace {

// Builds GGUF files byte by byte in memory and moves byte vectors to and from disk. Bytes appends
// fields through chained calls, in the order they stand in the file: header, pairs, tensor infos,
// padding, data. The header has to come first, because it fixes the width of the counts, lengths
// and dimensions that follow. One function uses the builder for a valid file, another for a table
// of damaged ones that pairs each byte sequence with the text its refusal must contain.
std::string tmp_path(const std::string & name) { return lectern_test::temp_dir() + "/" + name; }

// Opening the stream for output truncates, so a longer file already at the path leaves no tail
// behind the new bytes.
void write_bytes(const std::string & path, const std::vector<uint8_t> & b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize) b.size());
}

// Iterates over the stream buffer itself, so whitespace bytes survive. A file that cannot be
// opened yields an empty vector, the same as an empty file.
std::vector<uint8_t> read_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Hand assembly of GGUF bytes; `v1` switches counts, lengths and dimensions to 32 bits.
struct Bytes {
    std::vector<uint8_t> b;
    bool v1 = false;

    // Copies the value's memory as it stands, so the bytes follow the host's byte order and the
    // width is that of T. Callers name T where a literal would pick the wrong one: raw(7) appends
    // four bytes, raw<int16_t>(7) two.
    template <typename T> Bytes & raw(T v) {
        const uint8_t * p = reinterpret_cast<const uint8_t *>(&v);
        b.insert(b.end(), p, p + sizeof(T));
        return *this;
    }
    Bytes & u32(uint32_t v) { return raw(v); }
    Bytes & u64(uint64_t v) { return raw(v); }
    // In version 1 the cast keeps only the low 32 bits, so oversized counts can be expressed only
    // in later versions.
    Bytes & count(uint64_t v) { return v1 ? raw((uint32_t) v) : raw(v); }
    // A length prefix and no terminator: "ab" takes 8 + 2 bytes in version 3 and 4 + 2 in version
    // 1.
    Bytes & str(const std::string & s) {
        count(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Sets v1 before the two counts are written, since they already depend on it: the header is 4
    // + 4 + 8 + 8 = 24 bytes in version 3 and 16 in version 1.
    Bytes & header(uint32_t version, uint64_t n_tensors, uint64_t n_kv) {
        v1 = version == 1;
        b.insert(b.end(), {'G', 'G', 'U', 'F'});
        return u32(version).count(n_tensors).count(n_kv);
    }
    Bytes & kv_u32(const std::string & k, uint32_t v) { return str(k).u32(GGUF_TYPE_UINT32).u32(v); }
    Bytes & kv_str(const std::string & k, const std::string & v) { return str(k).u32(GGUF_TYPE_STRING).str(v); }
    // Only the name length and the dimensions change width with the version. The number of
    // dimensions and the type stay 32 bits, the offset 64.
    Bytes & info(const std::string & name, std::vector<uint64_t> ne, uint32_t type, uint64_t offset) {
        str(name).u32((uint32_t) ne.size());
        for (uint64_t d : ne) count(d);
        return u32(type).u64(offset);
    }
    // Pads relative to the start of the buffer, which is the start of the file, and adds nothing
    // if the size already fits. `a` must not be zero.
    Bytes & pad(size_t a) {
        while (b.size() % a) b.push_back(0);
        return *this;
    }
    Bytes & zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
};
std::vector<uint8_t> hand_file(uint32_t version) {
    Bytes b;
    b.header(version, 2, 3);
    b.kv_str("general.name", "tiny");
    b.str("ids").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_INT16).count(3).raw<int16_t>(7).raw<int16_t>(-8).raw<int16_t>(9);
    b.str("words").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).count(2).str("ab").str("xyz");
    b.info("a", {4, 2}, GGML_TYPE_F32, 0);
    // Tensor "a" fills 4 * 2 * 4 = 32 bytes, so "b" can start at 32 without padding between them.
    // Offsets count from the start of the data section.
    b.info("b", {3}, GGML_TYPE_I8, 32);
    b.pad(32);
    for (int i = 0; i < 8; ++i) b.raw<float>((float) i);
    b.raw<int8_t>(1).raw<int8_t>(2).raw<int8_t>(3);
    // The data is 32 + 3 = 35 bytes, so this brings the section to 64.
    b.pad(32);
    return b.b;
}

struct BadFile {
    const char * what;
    std::vector<uint8_t> bytes;
    const char * message;  // part of the expected message
    int first_mode;        // some checks apply only where a tensor context is made
};

std::vector<BadFile> bad_files() {
    std::vector<BadFile> v;
    // Copies the bytes out of the builder, so each case can use a short-lived one of its own.
    auto add = [&](const char * what, const Bytes & b, const char * msg, int first_mode = 0) {
        v.push_back({what, b.b, msg, first_mode});
    };
    {
        Bytes b;
        // Written directly, because header() can only produce the right magic.
        b.b = {'G', 'G', 'U', 'X', 3, 0, 0, 0};
        add("bad magic", b, "invalid magic characters 'GGUX'");
    }
    { Bytes b; b.header(3, 0, 1ull << 40); add("huge pair count", b, "failed to read header"); }
    { Bytes b; b.header(3, 1ull << 62, 0); add("huge tensor count", b, "failed to read header"); }
    { Bytes b; b.header(3, 0, 0x80000000ull); b.zeros(1 << 16); add("pair count above int", b, "failed to read header"); }
    { Bytes b; b.header(3, 0, 1).u64(1ull << 60).zeros(64); add("huge key length", b, "failed to read key-value pairs"); }
    { Bytes b; b.header(3, 0, 1).u64(UINT64_MAX).zeros(64); add("key length wraps", b, "failed to read key-value pairs"); }
    { Bytes b; b.header(3, 0, 1).str("k").u32(13).u32(0); add("value type 13", b, "failed to read key-value pairs"); }
    { Bytes b; b.header(3, 0, 1).str("k").u32(99).u32(0); add("value type 99", b, "failed to read key-value pairs"); }
    {
        Bytes b;
        // 2^61 elements of 4 bytes make 2^63 bytes, one more than a signed 64-bit size can hold.
        b.header(3, 0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT32).u64(1ull << 61).zeros(64);
        add("huge array count", b, "failed to read key-value pairs");
    }
    {
        Bytes b;
        // The zeros read as eight empty strings, so the first elements look valid; it is the count
        // that cannot fit in the file.
        b.header(3, 0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(1ull << 40).zeros(64);
        add("huge string array count", b, "failed to read key-value pairs");
    }
    {
        Bytes b;
        b.header(3, 0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_ARRAY).u64(1).zeros(64);
        add("nested array", b, "failed to read key-value pairs");
    }
    {
        Bytes b;
        b.header(3, 0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT8).u64(0x80000000ull).zeros(64);
        add("array count above int", b, "failed to read key-value pairs");
    }
    {
        Bytes b;
        // The first string is whole and the second promises 1000 bytes that do not follow, so the
        // failure comes with the array partly read.
        b.header(3, 0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(2).str("a").u64(1000);
        add("short string in array", b, "failed to read key-value pairs");
    }
    { Bytes b; b.header(3, 1, 0).info("t", {1, 1, 1, 1, 1}, 0, 0).zeros(64); add("five dimensions", b, "failed to read tensor info"); }
    { Bytes b; b.header(3, 1, 0).info("t", {}, 0, 0).zeros(64); add("zero dimensions", b, "failed to read tensor info"); }
    { Bytes b; b.header(3, 1, 0).info("t", {(uint64_t) -4}, 0, 0).zeros(64); add("negative dimension", b, "failed to read tensor info"); }
    {
        Bytes b;
        // The product is 2^64, which wraps to 0 in 64 bits and would pass for an empty tensor.
        b.header(3, 1, 0).info("t", {1ull << 32, 1ull << 32}, 0, 0).zeros(64);
        add("element count overflow", b, "failed to read tensor info");
    }
    {
        // zero elements in all, but the leading dimensions' byte size overflows
        Bytes b;
        // 5 * (INT64_MAX / 5) still fits in 64 bits, but four bytes per element do not.
        b.header(3, 1, 0).info("t", {5, (uint64_t) INT64_MAX / 5, 0}, 0, 0).zeros(64);
        add("byte size overflow before a zero dimension", b, "failed to read tensor info");
    }
    { Bytes b; b.header(3, 1, 0).info("t", {4}, 4, 0).zeros(64); add("retired type 4", b, "failed to read tensor info"); }
    { Bytes b; b.header(3, 1, 0).info("t", {4}, 21, 0).zeros(64); add("type 21", b, "failed to read tensor info"); }
    {
        Bytes b;
        b.header(3, 2, 0).info("t", {4}, 0, 0).info("t", {4}, 0, 32).pad(32).zeros(64);
        add("duplicate tensor name", b, "duplicate tensor name 't'");
    }
    {
        Bytes b;
        b.header(3, 1, 0).info("q", {33}, GGML_TYPE_Q4_0, 0).pad(32).zeros(64);
        add("not a whole block", b, "tensor 'q' of type 2 (q4_0) number of elements (33) is not a multiple of block size (32)");
    }
    {
        Bytes b;
        // Offset 64 is aligned and lies inside the 128 bytes present, but the only tensor accounts
        // for just 32 bytes of data.
        b.header(3, 1, 0).info("t", {8}, 0, 64).pad(32).zeros(128);
        add("offset beyond the data section", b, "beyond the data section");
    }
    {
        Bytes b;
        // Adding the tensor's 32 bytes to this offset wraps round to 23, which would look like an
        // end inside the file.
        b.header(3, 1, 0).info("t", {8}, 0, UINT64_MAX - 8).pad(32).zeros(64);
        add("offset wraps", b, "tensor 't'");
    }
    { Bytes b; b.header(3, 1, 0).info("t", {8}, 0, 16).pad(32).zeros(64); add("misaligned offset", b, "not a multiple of the alignment"); }
    { Bytes b; b.header(3, 1, 0).info("t", {1024}, 0, 0).pad(32).zeros(64); add("data beyond the file", b, "beyond the end of the file", 1); }
    {
        Bytes b;
        // 32 is a valid alignment; only the 64-bit type is wrong.
        b.header(3, 0, 1).str("general.alignment").u32(GGUF_TYPE_UINT64).u64(32);
        add("alignment of the wrong type", b, "general.alignment");
    }
    { Bytes b; b.header(3, 0, 1).kv_u32("general.alignment", 0); add("alignment 0", b, "general.alignment"); }
    { Bytes b; b.header(3, 0, 1).kv_u32("general.alignment", 48); add("alignment not a power of two", b, "general.alignment"); }
    {
        Bytes b;
        // With its terminator the name needs 65 bytes, one more than a ggml tensor's name field
        // holds. Hence mode 1: no tensor is made in mode 0.
        b.header(3, 1, 0).info(std::string(64, 'n'), {4}, 0, 0).pad(32).zeros(32);
        add("name of 64 bytes", b, "too long", 1);
    }
    return v;
}

}  // namespace
