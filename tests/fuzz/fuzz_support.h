// What the fuzz targets share: a scratch file per process for the input (every reader takes a
// path), a quiet log, and the small model the session and adapter targets read their inputs
// against (the seed writer makes its seeds for the same model).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixtures/gguf_model_writer.h"
#include "llama.h"

namespace lectern_fuzz {

// Files and folders of this process in /tmp, removed when it exits.
inline std::vector<std::string> & owned_paths() {
    static std::vector<std::string> paths;
    return paths;
}

inline void remove_owned_paths() {
    // Folders were made before the files in them, so going backwards empties them first.
    for (auto it = owned_paths().rbegin(); it != owned_paths().rend(); ++it) remove(it->c_str());
}

inline void own(const std::string & path) {
    if (owned_paths().empty()) atexit(remove_owned_paths);
    owned_paths().push_back(path);
}

// A new path in /tmp that belongs to this process.
inline std::string scratch_path(const char * tag) {
    char tmpl[64];
    snprintf(tmpl, sizeof tmpl, "/tmp/lectern-fuzz-%s-XXXXXX", tag);
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    own(tmpl);
    return tmpl;
}

inline bool write_input(const std::string & path, const uint8_t * data, size_t size) {
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

inline void quiet_log() {
    llama_log_set([](enum llama_log_level, const char *, void *) {}, nullptr);
}

// The model of the session and adapter targets: one layer of width 8, weights in f32 so that an
// adapter can be merged into them.
inline lectern_fixture::model_spec target_model_spec() {
    lectern_fixture::model_spec s;
    s.n_embd = 8;
    s.n_head = 2;
    s.n_ff = 16;
    s.n_layer = 1;
    s.n_ctx_train = 32;
    s.seed = 11;
    return s;
}

// Writes that model once per process and returns its path.
inline const std::string & target_model_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/lectern-fuzz-model-XXXXXX";
        const char * dir = mkdtemp(tmpl);
        if (!dir) return std::string();
        own(dir);
        const std::string file = lectern_fixture::write_model(target_model_spec(), dir);
        own(file);
        return file;
    }();
    return path;
}

inline llama_context_params target_context_params() {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 16;
    cp.n_batch = 16;
    cp.seed = 5;
    cp.n_threads = 1;
    cp.n_threads_batch = 1;
    return cp;
}

}  // namespace lectern_fuzz
