#include "support/test_paths.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace lectern_test {

std::string shared_dir() {
    const char * env = std::getenv("LECTERN_SHARED_DIR");
    fs::path p = env && *env ? fs::path(env) : fs::path(LECTERN_SHARED_DIR);
    std::error_code ec;
    return fs::is_directory(p, ec) ? p.string() : std::string();
}

std::string shared_file(const std::string & rel) {
    std::string dir = shared_dir();
    if (dir.empty()) return {};
    fs::path p = fs::path(dir) / rel;
    std::error_code ec;
    return fs::is_regular_file(p, ec) ? p.string() : std::string();
}

std::string temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "lectern-test-XXXXXX").string();
    char * made = mkdtemp(tmpl.data());
    return made ? std::string(made) : std::string();
}

}  // namespace lectern_test
