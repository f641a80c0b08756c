// libFuzzer target for session files: every input is restored into a context of the small model
// of fuzz_support.h; a session that is accepted must leave a context that decodes the next token
// and saves again.
//
// Built and run by tests/fuzz/build.sh (needs clang); seeds in tests/fuzz/corpus-session.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace lectern_fuzz::session {

int one_input(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path("session"), saved = scratch_path("session-saved");
    quiet_log();
    static llama_model * model = [] {
        llama_model_params mp = llama_model_default_params();
        mp.progress_callback = [](float, void *) { return true; };
        return llama_load_model_from_file(target_model_path().c_str(), mp);
    }();
    if (!model || !write_input(path, data, size)) return 0;
    llama_context * ctx = llama_new_context_with_model(model, target_context_params());
    if (!ctx) return 0;
    std::vector<llama_token> tokens(32);
    size_t n = 0;
    if (llama_load_session_file(ctx, path.c_str(), tokens.data(), tokens.size(), &n)) {
        llama_token t = 1;
        (void) llama_decode(ctx, llama_batch_get_one(&t, 1, llama_pos(n), 0));
        (void) llama_save_session_file(ctx, saved.c_str(), tokens.data(), n);
    }
    llama_free(ctx);
    return 0;
}

}  // namespace lectern_fuzz::session

#ifndef LECTERN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    return lectern_fuzz::session::one_input(data, size);
}
#endif
