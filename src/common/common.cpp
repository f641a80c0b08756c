/*
 * Finds a default thread count: hardware threads of one core report the same sibling mask, so the
 * size of the set is the number of cores.
 */
#include "common/common.h"

#include <fstream>
#include <set>
#include <thread>

int32_t get_num_physical_cores_from(const std::string & cpu_dir, unsigned hardware_threads) {
    std::set<std::string> siblings;
    for (uint32_t cpu = 0; cpu < UINT32_MAX; ++cpu) {
        std::ifstream f(cpu_dir + "/cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!f.is_open()) break;
        std::string line;
        if (std::getline(f, line)) siblings.insert(line);
    }
    if (!siblings.empty()) return int32_t(siblings.size());
    // Without masks, 8 threads give 4, 3 stay 3, and 0 (count unknown) gives 4.
    if (hardware_threads == 0) return 4;
    return hardware_threads > 4 ? int32_t(hardware_threads / 2) : int32_t(hardware_threads);
}

int32_t get_num_physical_cores() {
    return get_num_physical_cores_from("/sys/devices/system/cpu", std::thread::hardware_concurrency());
}
