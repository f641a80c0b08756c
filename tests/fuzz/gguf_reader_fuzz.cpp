// libFuzzer target for the GGUF reader: every input is read in all three modes (no tensor context,
// tensor context without data, data section loaded) and, when accepted, queried and written back.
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

static std::string scratch_path() {
    static std::string path = [] {
        char tmpl[] = "/tmp/gguf-fuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        return std::string(tmpl);
    }();
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string path = scratch_path();
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    for (int mode = 0; mode < 3; ++mode) {
        ggml_context * ctx = nullptr;
        gguf_init_params p = {mode == 1, mode ? &ctx : nullptr};
        gguf_context * g = gguf_init_from_file(path.c_str(), p);
        if (g) {
            for (int i = 0; i < gguf_get_n_kv(g); ++i) {
                (void) gguf_get_key(g, i);
                const gguf_type t = gguf_get_kv_type(g, i);
                if (t == GGUF_TYPE_STRING) (void) gguf_get_val_str(g, i);
                if (t == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, i) == GGUF_TYPE_STRING) {
                    for (int j = 0; j < gguf_get_arr_n(g, i); ++j) (void) gguf_get_arr_str(g, i, j);
                }
            }
            for (int i = 0; i < gguf_get_n_tensors(g); ++i) {
                (void) gguf_get_tensor_name(g, i);
                (void) gguf_get_tensor_offset(g, i);
            }
            if (ctx) {
                volatile uint8_t sink = 0;
                for (ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
                    if (t->data && ggml_nbytes(t)) sink ^= ((uint8_t *) t->data)[ggml_nbytes(t) - 1];
                }
                (void) sink;
            }
            gguf_context * copy = gguf_init_empty();
            gguf_set_kv(copy, g);
            (void) gguf_get_meta_size(copy);
            gguf_free(copy);
            (void) gguf_get_meta_size(g);
            gguf_free(g);
        }
        if (ctx) ggml_free(ctx);
    }
    return 0;
}
