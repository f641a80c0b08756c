// libFuzzer target for the legacy llama runtime's session files and state data: every input is
// restored into a context of the small model of fuzz_support_v3.h, once as a session file and
// once as a state blob (padded to the state size the context reports, as the call expects a
// buffer at least that long). A restore that is accepted must leave a context that evaluates
// the next token and saves again.
//
// Built and run by tests/fuzz/build.sh (needs clang); seeds in tests/fuzz/corpus-v3-session.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support_v3.h"

namespace lectern_fuzz::v3_session {

int one_input(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path("v3session"), saved = scratch_path("v3session-saved");
    quiet_v3_log();
    static llama_v3_context * ctx = [] {
        llama_v3_context_params p = v3_target_context_params();
        return llama_v3_init_from_file(v3_target_model_path().c_str(), p);
    }();
    if (!ctx || !write_input(path, data, size)) return 0;
    std::vector<llama_v3_token> tokens(32);
    size_t n = 0;
    if (llama_v3_load_session_file(ctx, path.c_str(), tokens.data(), tokens.size(), &n)) {
        const llama_v3_token t = 1;
        (void) llama_v3_eval(ctx, &t, 1, int(n < 15 ? n : 15), 1);
        (void) llama_v3_save_session_file(ctx, saved.c_str(), tokens.data(), n);
    }
    std::vector<uint8_t> blob(std::max(size, llama_v3_get_state_size(ctx)), 0);
    if (size > 0) memcpy(blob.data(), data, size);
    if (llama_v3_set_state_data(ctx, blob.data()) > 0) {
        const llama_v3_token t = 2;
        const int at = llama_v3_get_kv_cache_token_count(ctx);
        (void) llama_v3_eval(ctx, &t, 1, at < 15 ? at : 15, 1);
        std::vector<uint8_t> out(llama_v3_get_state_size(ctx));
        (void) llama_v3_copy_state_data(ctx, out.data());
    }
    return 0;
}

}  // namespace lectern_fuzz::v3_session

#ifndef LECTERN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    return lectern_fuzz::v3_session::one_input(data, size);
}
#endif
