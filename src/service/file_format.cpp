/*
 * Identifies a model file by reading its first 32-bit words: the magic picks a branch, and a
 * version word or header values then settle the format. Files with the oldest magic carry no
 * version, so detect_ggml_family infers the family from the vocabulary size and the version from
 * later words. For GGUF the plain file is closed and the ggml library reads the metadata into the
 * caller's record. The words come from one forward-only reader, so the order of the reads decides
 * which header field each test sees.
 */
#include "service/file_format.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ggml.h"

namespace {

// Reads little-endian 32-bit words; a word past the end of the file reads as 0.
class WordReader {
public:
    // Borrows the stream without owning it, so the file must stay open for as long as words are
    // read.
    explicit WordReader(FILE * f) : f_(f) {}
    uint32_t next() {
        unsigned char b[4];
        if (std::fread(b, 1, 4, f_) != 4) return 0;
        // Each byte is widened to unsigned before the shift, because a top byte of 128 or more
        // shifted by 24 would overflow a signed int. Building the value from bytes also makes it
        // independent of the host's byte order.
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    void skip(int n) {
        for (int i = 0; i < n; ++i) next();
    }

private:
    FILE * f_;
};

struct FileCloser {
    void operator()(FILE * f) const { std::fclose(f); }
};

FileFormat detect_ggml_family(WordReader & in) {
    const uint32_t w1 = in.next();
    if (w1 == 4096 || w1 == 7168) return FF_MPT_500;
    if (w1 == 50400) {
        in.skip(5);
        // The seventh word after the magic, a type word: 0 or 1 gives 100, 2 to 999 gives 102,
        // 1000 to 1999 gives 103, and 2001 gives 104.
        const uint32_t t = in.next();
        if (t <= 1) return FF_GPTJ_100;
        if (t < 1000) return FF_GPTJ_102;
        if (t < 2000) return FF_GPTJ_103;
        return FF_GPTJ_104;
    }
    if (w1 == 50257 || (w1 >= 49152 && w1 <= 49157)) {
        const uint32_t c = in.next(), e = in.next(), h = in.next(), l = in.next();
        // This exact shape must be tested before the type word is read, since its vocabulary size
        // of 49152 also lies in the range treated as GPT-2.
        if (w1 == 49152 && c == 4096 && e == 2560 && h == 32 && l == 32) return FF_NEOX_405;
        const uint32_t t = in.next();
        if (t <= 1) return FF_GPT2_200;
        if (t < 1000) return FF_GPT2_201;
        if (t < 2000) return FF_GPT2_202;
        return FF_GPT2_203;
    }
    if (w1 >= 31998 && w1 <= 33000) return FF_LLAMA_GGML;

    // GPT-NeoX: after the context, width, heads, layers and rotary count, newer headers
    // carry the parallel-residual flag; in older ones that sixth word is already the type word.
    in.skip(5);
    const uint32_t p = in.next();
    if (p > 1) return FF_NEOX_401;
    const uint32_t t = in.next();
    if (t < 1000 || t > 9000) {
        // Here p is 0 or 1, so the test is true exactly when t exceeds 1: 500 and 9500 give 401,
        // while t of 0 or 1 is decided by p.
        if ((t | p) > 1) return FF_NEOX_401;
        return p == 1 ? FF_NEOX_405 : FF_NEOX_406;
    }
    // A type word of 2050 leaves 50 and gives 401; 2007 leaves 7 and goes on, giving 405 with p of
    // 1 and 406 with p of 0.
    if (t % 1000 >= 20) return FF_NEOX_401;
    if (t < 2000) return p == 1 ? FF_NEOX_403 : FF_NEOX_404;
    return p == 1 ? FF_NEOX_405 : FF_NEOX_406;
}

void read_gguf_meta(const std::string & fname, FileFormatExtraMeta * meta) {
    // With no_alloc and a null ctx only the metadata is read, without memory for the tensor data.
    gguf_init_params params = {/*no_alloc =*/true, /*ctx =*/nullptr};
    gguf_context * ctx = gguf_init_from_file(fname.c_str(), params);
    std::string arch;
    if (ctx) {
        const int key = gguf_find_key(ctx, "general.architecture");
        if (key >= 0 && gguf_get_kv_type(ctx, key) == GGUF_TYPE_STRING) {
            // The text is copied into arch, so it remains usable after gguf_free.
            arch = gguf_get_val_str(ctx, key);
        }
    }
    printf("\nThe reported GGUF Arch is: %s\n", arch.empty() ? "unknown" : arch.c_str());
    // Without an architecture name the keys below cannot be formed, so meta keeps its previous
    // values. A key that is absent or not a 32-bit unsigned value likewise leaves its field alone.
    if (ctx && !arch.empty() && meta) {
        const int kctx = gguf_find_key(ctx, (arch + ".context_length").c_str());
        if (kctx >= 0 && gguf_get_kv_type(ctx, kctx) == GGUF_TYPE_UINT32) {
            meta->train_context = int32_t(gguf_get_val_u32(ctx, kctx));
        }
        const int kexp = gguf_find_key(ctx, (arch + ".expert_count").c_str());
        if (kexp >= 0 && gguf_get_kv_type(ctx, kexp) == GGUF_TYPE_UINT32) {
            meta->expert_count = int32_t(gguf_get_val_u32(ctx, kexp));
        }
        meta->gguf_version = int32_t(gguf_get_version(ctx));
        meta->arch_kind = arch == "phi2" ? 2 : arch == "falcon" ? 1 : 0;
    }
    if (ctx) gguf_free(ctx);
}

}  // namespace

FileFormat check_file_format(const std::string & fname, FileFormatExtraMeta * meta) {
    std::vector<char> buffer(1 << 20);  // outlives the stream that reads through it
    std::unique_ptr<FILE, FileCloser> file(std::fopen(fname.c_str(), "rb"));
    if (!file) {
        fprintf(stderr, "%s: failed to open '%s'\n", "check_file_format", fname.c_str());
        return FF_UNKNOWN;
    }
    // Must come before the first read, as the C library allows a buffer to be set only on an
    // untouched stream.
    std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());
    WordReader in(file.get());
    const uint32_t magic = in.next();
    switch (magic) {
        case 0x67676d6c:
            return detect_ggml_family(in);
        case 0x67676d66: {
            const uint32_t version = in.next();
            if (version == 100) return FF_RWKV_300;
            if (version == 101) return FF_RWKV_301;
            return FF_LLAMA_GGMF;
        }
        case 0x67676a74: {
            const uint32_t version = in.next();
            if (version == 1) return FF_LLAMA_GGJT_1;
            if (version == 2) return FF_LLAMA_GGJT_2;
            // Versions other than 1 and 2 land here, including the 0 read from a file that ends
            // after the magic.
            return FF_LLAMA_GGJT_3;
        }
        case 0x46554747:
            // Closes this handle before the library opens the file by name; the reader still
            // points at the closed stream and must not be used afterwards.
            file.reset();
            read_gguf_meta(fname, meta);
            // Returned even when the metadata could not be read, so this result does not prove
            // that meta was filled.
            return FF_GGUF;
        default:
            return FF_UNKNOWN;
    }
}
