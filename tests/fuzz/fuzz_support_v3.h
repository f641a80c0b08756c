// What the fuzz targets of the legacy llama runtime share: its quiet log, and the small GGJT v3
// model (f32, and a q4_0 copy of it) the session, state and adapter targets read their inputs
// against (the seed writer makes its seeds for the same model).
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fixtures/ggjt_model_writer.h"
#include "fuzz/fuzz_support.h"
#include "llama_v3.h"

namespace lectern_fuzz {

inline void quiet_v3_log() {
    llama_v3_log_set([](enum llama_v3_log_level, const char *, void *) {}, nullptr);
}

// Width 32 (whole q4_0 blocks), four heads, two layers, the fixture's small vocabulary.
inline lectern_fixture::ggjt_spec v3_target_spec(uint32_t weight_type = lectern_fixture::FT_F32) {
    lectern_fixture::ggjt_spec s;
    s.model.seed = 13;
    s.model.n_layer = 1;
    s.model.weight_type = weight_type;
    return s;
}

// Writes that model once per process (per weight type) and returns its path.
inline const std::string & v3_target_model_path(bool quantized = false) {
    static const auto write = [](uint32_t type) {
        char tmpl[] = "/tmp/lectern-fuzz-v3model-XXXXXX";
        const char * dir = mkdtemp(tmpl);
        if (!dir) return std::string();
        own(dir);
        std::string file;
        try {
            file = lectern_fixture::write_ggjt_model(v3_target_spec(type), dir);
        } catch (...) {
            return std::string();
        }
        own(file);
        return file;
    };
    static const std::string f32 = write(lectern_fixture::FT_F32);
    static const std::string q4 = write(lectern_fixture::FT_Q4_0);
    return quantized ? q4 : f32;
}

inline llama_v3_context_params v3_target_context_params() {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 16;
    p.n_batch = 16;
    p.seed = 5;
    p.rms_norm_eps = 1e-5f;
    p.progress_callback = nullptr;
    return p;
}

}  // namespace lectern_fuzz
