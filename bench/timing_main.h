// Helpers of the benchmarks that time in a main of their own: settings from the environment,
// the clock, medians and the machine's load beside every figure.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lectern_bench {

// A positive count from the environment, else def.
inline int env_int(const char * name, int def) {
    const char * e = getenv(name);
    return e && atoi(e) > 0 ? atoi(e) : def;
}

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

inline std::string load_avg() {
    double l[3] = {0, 0, 0};
    getloadavg(l, 3);
    char b[64];
    snprintf(b, sizeof b, "load %.1f %.1f %.1f", l[0], l[1], l[2]);
    return b;
}

inline bool file_exists(const std::string & p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

}  // namespace lectern_bench
