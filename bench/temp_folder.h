// A temporary folder for a benchmark's model files, removed with its contents when the benchmark
// exits: the models are tens of megabytes, and repeated runs must not fill the disk.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace lectern_bench {

inline std::string temp_folder() {
    struct made {
        pid_t owner = getpid();
        std::vector<std::string> paths;
        ~made() {
            if (getpid() != owner) return;
            std::error_code ec;
            for (const std::string & p : paths) std::filesystem::remove_all(p, ec);
        }
    };
    static made folders;
    std::string tmpl = (std::filesystem::temp_directory_path() / "lectern-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    folders.paths.push_back(tmpl);
    return tmpl;
}

}  // namespace lectern_bench
