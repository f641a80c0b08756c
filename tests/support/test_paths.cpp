/*
 * Finds the files that tests read and manages the temporary folders they write. Lookups return an
 * empty string for anything missing, so callers can skip or fail as they choose. Folders to delete
 * are collected in one process-wide list, whose destructor removes them at normal exit.
 */
#include "support/test_paths.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace lectern_test {

std::string shared_dir() {
    const char * env = std::getenv("LECTERN_SHARED_DIR");
    // An unset or empty environment variable falls back to the path compiled in.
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

std::string bundled_model(const std::string & name) {
    const fs::path p = fs::path(LECTERN_MODELS_DIR) / name;
    std::error_code ec;
    return fs::is_regular_file(p, ec) ? p.string() : std::string();
}

namespace {

// The folders this process made, removed when it exits. A death test's child that exits
// normally must not remove its parent's folders, so only the process that made a folder
// removes it.
struct made_folders {
    // Fixed when the list is first used; a child forked later inherits this value, and its own pid
    // differs.
    pid_t owner = getpid();
    std::vector<std::string> paths;
    ~made_folders() {
        if (getpid() != owner) return;
        std::error_code ec;
        for (const std::string & p : paths) fs::remove_all(p, ec);
    }
};

made_folders & folders() {
    static made_folders f;
    return f;
}

}  // namespace

std::string temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "lectern-test-XXXXXX").string();
    // Replaces the six X characters in tmpl itself, hence the writable string.
    char * made = mkdtemp(tmpl.data());
    if (!made) return std::string();
    folders().paths.emplace_back(made);
    return std::string(made);
}

namespace {

std::string child_folder(const std::string & tag, long test_process) {
    return (fs::temp_directory_path() / ("lectern-child-" + tag + "-" + std::to_string(test_process))).string();
}

}  // namespace

std::string child_temp_dir(const std::string & tag) {
    // Uses the parent's pid, while the function below uses its own, so both name the same folder
    // only when the test process is the direct parent.
    const std::string dir = child_folder(tag, long(getppid()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

void remove_child_temp_dir_at_exit(const std::string & tag) {
    folders().paths.push_back(child_folder(tag, long(getpid())));
}

}  // namespace lectern_test
