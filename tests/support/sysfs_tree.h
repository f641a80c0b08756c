#pragma once
#include <string>
#include <vector>

namespace lectern_test {
// A made-up sysfs tree in a fresh temporary folder, as NUMA discovery reads it: <root>/cpu/cpuN
// for each of n_cpus CPUs, <root>/node/nodeN for each node with a cpuM folder per member CPU, and
// <root>/numa_balancing holding `balancing`. Returns <temp>/<name>.
std::string make_sysfs_tree(const std::string & name, const std::vector<std::vector<int>> & nodes, int n_cpus,
                            const char * balancing);
}  // namespace lectern_test
