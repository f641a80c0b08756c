#include "core/process/numa.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>

namespace lectern::core {

bool path_exists(const char * path) {
    struct stat st;
    return stat(path, &st) == 0;
}

namespace {

// A mask of total_cpus bits with the listed CPUs set (all of them when cpus is null), as the
// calling thread's affinity.
void apply_affinity(const uint32_t * cpus, uint32_t n_cpus, uint32_t total_cpus, bool report_no_memory) {
    cpu_set_t * set = CPU_ALLOC(total_cpus);
    if (!set) {
        if (report_no_memory) {
            fprintf(stderr, "warning: pthread_setaffinity_np() failed: %s\n", strerror(ENOMEM));
        }
        return;
    }
    const size_t size = CPU_ALLOC_SIZE(total_cpus);
    CPU_ZERO_S(size, set);
    for (uint32_t i = 0; i < n_cpus; ++i) {
        CPU_SET_S(cpus ? cpus[i] : i, size, set);
    }
    const int rv = pthread_setaffinity_np(pthread_self(), size, set);
    if (rv) {
        fprintf(stderr, "warning: pthread_setaffinity_np() failed: %s\n", strerror(rv));
    }
    CPU_FREE(set);
}

}  // namespace

void set_thread_affinity(const uint32_t * cpus, uint32_t n_cpus, uint32_t total_cpus) {
    apply_affinity(cpus, n_cpus, total_cpus, true);
}

void clear_thread_affinity(uint32_t total_cpus) {
    apply_affinity(nullptr, total_cpus, total_cpus, false);
}

}  // namespace lectern::core
