// What the legacy runtime's tests share: the runtime's log lines captured for one scope, and
// whole files read back.
#pragma once

#include "llama_v3.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string g_log;
inline void capture(llama_v3_log_level, const char * text, void *) { g_log += text; }

struct log_capture {
    log_capture() {
        g_log.clear();
        llama_v3_log_set(capture, nullptr);
    }
    ~log_capture() { llama_v3_log_set(nullptr, nullptr); }
};

inline std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace
