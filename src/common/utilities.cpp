// Small helpers for programs built on the runtime.
#include <sys/stat.h>

#include <random>
#include <string>

#include "common/common.h"

bool create_directory_with_parents(const std::string & path) {
    struct stat info;
    // An existing path settles the answer at once: true for a directory, false for anything else.
    if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    size_t pos_slash = 1;  // a leading '/' is not a directory to create
    while ((pos_slash = path.find('/', pos_slash)) != std::string::npos) {
        // Parents come before children, as mkdir makes one level at a time: "/a/b/" yields "/a",
        // then "/a/b".
        const std::string subpath = path.substr(0, pos_slash);
        struct stat sub;
        if (stat(subpath.c_str(), &sub) == 0) {
            if (!S_ISDIR(sub.st_mode)) return false;
        } else if (mkdir(subpath.c_str(), 0755) != 0) {
            return false;
        }
        // Steps past this slash, or find would return it again forever.
        pos_slash += 1;
    }
    return true;
}

std::string gpt_random_prompt(std::mt19937 & rng) {
    static const char * const prompts[] = {"So", "Once upon a time", "When", "The", "After",
                                           "If", "import", "He", "She", "They"};
    // The 10 must equal the number of prompts.
    return prompts[rng() % 10];
}
