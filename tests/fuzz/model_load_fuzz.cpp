// libFuzzer target for model loading: every input is loaded as a model file memory-mapped, read
// and vocabulary-only; a model that loads is described, tokenizes a short text and back, and
// (mapped) takes one decode step in a small context.
//
// Built and run by tests/fuzz/build.sh (needs clang); seeds in tests/fuzz/corpus-model, written
// by the project's model writers (tests/fuzz/make_seeds.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace lectern_fuzz::model_load {

int one_input(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path("model");
    quiet_log();
    if (!write_input(path, data, size)) return 0;
    for (int mode = 0; mode < 3; ++mode) {
        llama_model_params mp = llama_model_default_params();
        mp.use_mmap = mode != 1;
        mp.vocab_only = mode == 2;
        mp.progress_callback = [](float, void *) { return true; };
        llama_model * model = llama_load_model_from_file(path.c_str(), mp);
        if (!model) continue;
        char desc[128];
        llama_model_desc(model, desc, sizeof desc);
        (void) llama_model_size(model);
        (void) llama_model_n_params(model);
        const char text[] = " Hello, world! 12 \xC3\xA9\xE2\x82\xAC <s>";
        std::vector<llama_token> tokens(64);
        const int n = llama_tokenize(model, text, int32_t(sizeof text - 1), tokens.data(), int32_t(tokens.size()), true, true);
        for (int i = 0; i < n; ++i) {
            char piece[64];
            (void) llama_token_to_piece(model, tokens[i], piece, sizeof piece);
        }
        if (mode == 0 && llama_n_vocab(model) > 0) {
            llama_context * ctx = llama_new_context_with_model(model, target_context_params());
            if (ctx) {
                llama_token t = n > 0 ? tokens[0] : 0;
                (void) llama_decode(ctx, llama_batch_get_one(&t, 1, 0, 0));
                llama_free(ctx);
            }
        }
        llama_free_model(model);
    }
    return 0;
}

}  // namespace lectern_fuzz::model_load

#ifndef LECTERN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    return lectern_fuzz::model_load::one_input(data, size);
}
#endif
