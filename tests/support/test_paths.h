#pragma once
#include <string>

namespace lectern_test {
// Folder of the real models and vocabularies that sit beside the project; empty when absent.
std::string shared_dir();
// Path of a file below that folder, or empty when the folder or the file is missing.
std::string shared_file(const std::string & rel);
// Path of a model file that ships with the project (models/NAME), or empty when it is missing.
std::string bundled_model(const std::string & name);
// A fresh temporary folder for one test's files, removed with its contents when the process exits.
std::string temp_dir();
// A folder for the files of a death test's child, named after the test process that started the
// child: the child makes it with child_temp_dir, and the test process, which has called
// remove_child_temp_dir_at_exit with the same tag, removes it when it exits, also when the child
// stopped before it could clean up.
std::string child_temp_dir(const std::string & tag);
void remove_child_temp_dir_at_exit(const std::string & tag);
}  // namespace lectern_test

// Skips the current test when a file from the shared folder is missing.
#define LECTERN_REQUIRE_SHARED(var, rel)                                  \
    std::string var = ::lectern_test::shared_file(rel);                  \
    if (var.empty()) { GTEST_SKIP() << "no " << (rel) << " beside the project"; }

// The path of a model that ships with the project; the test fails when it is missing, since
// every clone has it.
#define LECTERN_BUNDLED_MODEL(var, name)                                 \
    std::string var = ::lectern_test::bundled_model(name);               \
    ASSERT_FALSE(var.empty()) << "no models/" << (name) << " in the project";
