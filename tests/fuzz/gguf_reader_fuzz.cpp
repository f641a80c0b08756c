// libFuzzer target for the GGUF readers: every input is read in all three modes (no tensor context,
// tensor context without data, data section loaded) and, when accepted, queried and written back.
// The same body runs over the current reader (gguf_reader_fuzz) and, built with
// -DLECTERN_FUZZ_GGUF_V3, over the v3 library's (gguf_v3_reader_fuzz).
//
// Built with the other targets by tests/fuzz/build.sh, or on its own (not part of the CMake
// build; needs clang):
//   clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -mavx2 -mfma -mf16c \
//       -Iinclude -Isrc -DLECTERN_BUILD tests/fuzz/gguf_reader_fuzz.cpp \
//       $(find src/core src/ggml -name '*.cpp' | grep -v -e src/ggml/compute.cpp -e src/ggml/backend/ \
//         -e src/ggml/alloc/) -o build/gguf_reader_fuzz
//   build/gguf_reader_fuzz -max_total_time=600 tests/fuzz/corpus
// Inputs that once crashed are kept in tests/fuzz/corpus and replayed by the gguf tests.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ggml.h"
#if defined(LECTERN_FUZZ_GGUF_V3)
#include "ggml_v3.h"
#endif

namespace {

std::string scratch_path() {
    static std::string path = [] {
        char tmpl[] = "/tmp/gguf-fuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        return std::string(tmpl);
    }();
    return path;
}

// The reader of one generation, under one set of names.
struct Current {
    using gguf = gguf_context;
    using ctx = ggml_context;
    using tensor = ggml_tensor;
    static gguf * read(const char * p, bool no_alloc, ctx ** c) { return gguf_init_from_file(p, {no_alloc, c}); }
    static int n_kv(const gguf * g) { return gguf_get_n_kv(g); }
    static const char * key(const gguf * g, int i) { return gguf_get_key(g, i); }
    static bool is_str(const gguf * g, int i) { return gguf_get_kv_type(g, i) == GGUF_TYPE_STRING; }
    static bool is_str_arr(const gguf * g, int i) {
        return gguf_get_kv_type(g, i) == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, i) == GGUF_TYPE_STRING;
    }
    static const char * val_str(const gguf * g, int i) { return gguf_get_val_str(g, i); }
    static int arr_n(const gguf * g, int i) { return gguf_get_arr_n(g, i); }
    static const char * arr_str(const gguf * g, int i, int j) { return gguf_get_arr_str(g, i, j); }
    static int n_tensors(const gguf * g) { return gguf_get_n_tensors(g); }
    static const char * tensor_name(const gguf * g, int i) { return gguf_get_tensor_name(g, i); }
    static size_t tensor_offset(const gguf * g, int i) { return gguf_get_tensor_offset(g, i); }
    static tensor * first(ctx * c) { return ggml_get_first_tensor(c); }
    static tensor * next(ctx * c, tensor * t) { return ggml_get_next_tensor(c, t); }
    static size_t nbytes(const tensor * t) { return ggml_nbytes(t); }
    static gguf * empty() { return gguf_init_empty(); }
    static void set_kv(gguf * dst, const gguf * src) { gguf_set_kv(dst, src); }
    static size_t meta_size(const gguf * g) { return gguf_get_meta_size(g); }
    static void free(gguf * g) { gguf_free(g); }
    static void free_ctx(ctx * c) { ggml_free(c); }
};

#if defined(LECTERN_FUZZ_GGUF_V3)
struct V3 {
    using gguf = gguf_v3_context;
    using ctx = ggml_v3_context;
    using tensor = ggml_v3_tensor;
    static gguf * read(const char * p, bool no_alloc, ctx ** c) { return gguf_v3_init_from_file(p, {no_alloc, c}); }
    static int n_kv(const gguf * g) { return gguf_v3_get_n_kv(g); }
    static const char * key(const gguf * g, int i) { return gguf_v3_get_key(g, i); }
    static bool is_str(const gguf * g, int i) { return gguf_v3_get_kv_type(g, i) == GGUF_V3_TYPE_STRING; }
    static bool is_str_arr(const gguf * g, int i) {
        return gguf_v3_get_kv_type(g, i) == GGUF_V3_TYPE_ARRAY && gguf_v3_get_arr_type(g, i) == GGUF_V3_TYPE_STRING;
    }
    static const char * val_str(const gguf * g, int i) { return gguf_v3_get_val_str(g, i); }
    static int arr_n(const gguf * g, int i) { return gguf_v3_get_arr_n(g, i); }
    static const char * arr_str(const gguf * g, int i, int j) { return gguf_v3_get_arr_str(g, i, j); }
    static int n_tensors(const gguf * g) { return gguf_v3_get_n_tensors(g); }
    static const char * tensor_name(const gguf * g, int i) { return gguf_v3_get_tensor_name(g, i); }
    static size_t tensor_offset(const gguf * g, int i) { return gguf_v3_get_tensor_offset(g, i); }
    static tensor * first(ctx * c) { return ggml_v3_get_first_tensor(c); }
    static tensor * next(ctx * c, tensor * t) { return ggml_v3_get_next_tensor(c, t); }
    static size_t nbytes(const tensor * t) { return ggml_v3_nbytes(t); }
    static gguf * empty() { return gguf_v3_init_empty(); }
    static void set_kv(gguf * dst, const gguf * src) { gguf_v3_set_kv(dst, src); }
    static size_t meta_size(const gguf * g) { return gguf_v3_get_meta_size(g); }
    static void free(gguf * g) { gguf_v3_free(g); }
    static void free_ctx(ctx * c) { ggml_v3_free(c); }
};
using Reader = V3;
#else
using Reader = Current;
#endif

template <typename R>
int one_input(const uint8_t * data, size_t size) {
    const std::string path = scratch_path();
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    for (int mode = 0; mode < 3; ++mode) {
        typename R::ctx * ctx = nullptr;
        typename R::gguf * g = R::read(path.c_str(), mode == 1, mode ? &ctx : nullptr);
        if (g) {
            for (int i = 0; i < R::n_kv(g); ++i) {
                (void) R::key(g, i);
                if (R::is_str(g, i)) (void) R::val_str(g, i);
                if (R::is_str_arr(g, i)) {
                    for (int j = 0; j < R::arr_n(g, i); ++j) (void) R::arr_str(g, i, j);
                }
            }
            for (int i = 0; i < R::n_tensors(g); ++i) {
                (void) R::tensor_name(g, i);
                (void) R::tensor_offset(g, i);
            }
            if (ctx) {
                volatile uint8_t sink = 0;
                for (typename R::tensor * t = R::first(ctx); t; t = R::next(ctx, t)) {
                    if (t->data && R::nbytes(t)) sink ^= ((uint8_t *) t->data)[R::nbytes(t) - 1];
                }
                (void) sink;
            }
            typename R::gguf * copy = R::empty();
            R::set_kv(copy, g);
            (void) R::meta_size(copy);
            R::free(copy);
            (void) R::meta_size(g);
            R::free(g);
        }
        if (ctx) R::free_ctx(ctx);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) { return one_input<Reader>(data, size); }
