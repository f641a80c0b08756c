// Helpers of the model-loading tests: captured log, loads with chosen parameters.
#pragma once

#include "fixtures/gguf_model_writer.h"
#include "llama.h"
#include "support/test_paths.h"

#include <string>
#include <vector>

namespace lectern_test {

// Messages stay in arrival order, each with its level. has() searches the joined text, so a needle
// may span two messages.
struct captured_log {
    std::vector<std::pair<int, std::string>> lines;
    std::string all() const {
        std::string s;
        for (const auto & l : lines) s += l.second;
        return s;
    }
    bool has(const std::string & needle) const { return all().find(needle) != std::string::npos; }
};

// ud must point to a captured_log that outlives the callback's registration; the text is copied
// into the record, so the pointer is not needed afterwards.
inline void capture_log_cb(enum llama_log_level level, const char * text, void * ud) {
    static_cast<captured_log *>(ud)->lines.emplace_back((int) level, text);
}

// Captures the runtime log for the lifetime of the object.
struct log_capture {
    captured_log log;
    // The runtime holds the address of log until the destructor runs. The destructor clears the
    // callback and does not bring back an earlier one, so captures should not be nested.
    log_capture() { llama_log_set(capture_log_cb, &log); }
    ~log_capture() { llama_log_set(nullptr, nullptr); }
};

// Returns null when the load fails; otherwise the caller frees the model. overrides may be null,
// or an array closed by an entry with an empty key.
inline llama_model * load(const std::string & path, bool use_mmap = true, bool vocab_only = false,
                          const llama_model_kv_override * overrides = nullptr) {
    llama_model_params p = llama_model_default_params();
    p.use_mmap = use_mmap;
    p.vocab_only = vocab_only;
    p.kv_overrides = overrides;
    p.progress_callback = [](float, void *) { return true; };
    return llama_load_model_from_file(path.c_str(), p);
}

inline llama_model_kv_override kv_int(const char * key, int64_t v) {
    llama_model_kv_override o = {};
    // A key longer than the field is cut short but still terminated.
    snprintf(o.key, sizeof o.key, "%s", key);
    o.tag = LLAMA_KV_OVERRIDE_INT;
    o.int_value = v;
    return o;
}
inline llama_model_kv_override kv_float(const char * key, double v) {
    llama_model_kv_override o = {};
    snprintf(o.key, sizeof o.key, "%s", key);
    o.tag = LLAMA_KV_OVERRIDE_FLOAT;
    o.float_value = v;
    return o;
}

}  // namespace lectern_test
