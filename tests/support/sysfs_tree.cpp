/*
 * Builds a small imitation of the sysfs CPU and node folders under a fresh temporary folder, so
 * tests can describe a machine's layout themselves.
 */
#include "support/sysfs_tree.h"

#include <sys/stat.h>

#include <fstream>

#include "support/test_paths.h"

namespace lectern_test {

namespace {

void mkdirs(const std::string & p) {
    std::string cur;
    for (size_t i = 0; i < p.size(); ++i) {
        cur += p[i];
        // Parents that already exist make mkdir fail harmlessly, so its result is ignored.
        if (p[i] == '/' || i + 1 == p.size()) mkdir(cur.c_str(), 0755);
    }
}

}  // namespace

std::string make_sysfs_tree(const std::string & name, const std::vector<std::vector<int>> & nodes, int n_cpus,
                            const char * balancing) {
    const std::string root = temp_dir() + "/" + name;
    for (int c = 0; c < n_cpus; ++c) mkdirs(root + "/cpu/cpu" + std::to_string(c));
    for (size_t n = 0; n < nodes.size(); ++n) {
        mkdirs(root + "/node/node" + std::to_string(n));
        for (int c : nodes[n]) mkdirs(root + "/node/node" + std::to_string(n) + "/cpu" + std::to_string(c));
    }
    // Needs the root made above; the temporary stream closes at the semicolon, before the path is
    // returned.
    std::ofstream(root + "/numa_balancing") << balancing;
    return root;
}

}  // namespace lectern_test
