// libFuzzer target for legacy llama model files (unversioned GGML, GGMF, GGJT v1 to v3): every
// input is loaded memory-mapped, read and vocabulary-only; a model that loads is described,
// tokenizes a short text and back, and (mapped) takes one evaluation step in a small context.
//
// Built and run by tests/fuzz/build.sh (needs clang); seeds in tests/fuzz/corpus-v3-model,
// written by the project's GGJT writer (tests/fuzz/make_seeds.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support_v3.h"

namespace lectern_fuzz::v3_model_load {

int one_input(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path("v3model");
    quiet_v3_log();
    if (!write_input(path, data, size)) return 0;
    for (int mode = 0; mode < 3; ++mode) {
        llama_v3_context_params p = v3_target_context_params();
        p.use_mmap = mode != 1;
        p.vocab_only = mode == 2;
        llama_v3_model * model = llama_v3_load_model_from_file(path.c_str(), p);
        if (!model) continue;
        char desc[128];
        llama_v3_model_type(model, desc, sizeof desc);
        const char text[] = " Hello, world! 12 \xC3\xA9\xE2\x82\xAC <s>";
        std::vector<llama_v3_token> tokens(64);
        const int n = llama_v3_tokenize_with_model(model, text, tokens.data(), int(tokens.size()), true);
        for (int i = 0; i < n; ++i) (void) llama_v3_token_to_str_with_model(model, tokens[size_t(i)]);
        if (mode == 0 && llama_v3_n_vocab_from_model(model) > 0) {
            llama_v3_context * ctx = llama_v3_new_context_with_model(model, p);
            if (ctx) {
                const llama_v3_token t = n > 1 ? tokens[1] : 0;
                (void) llama_v3_eval(ctx, &t, 1, 0, 1);
                llama_v3_free(ctx);
            }
        }
        llama_v3_free_model(model);
    }
    return 0;
}

}  // namespace lectern_fuzz::v3_model_load

#ifndef LECTERN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    return lectern_fuzz::v3_model_load::one_input(data, size);
}
#endif
