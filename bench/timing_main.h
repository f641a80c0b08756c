// Helpers of the benchmarks that time in a main of their own: settings from the environment,
// the clock, medians, the machine's load beside every figure, and the loop that times a decode
// step beside a reference measured after each step.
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

struct decode_figures {
    double step_ms = 0;       // median of a token step
    double reference_ms = 0;  // median of the reference measured after each step
};

// Times steps token steps (after two that warm the caches and pools) at positions wrapping at
// n_ctx, with seeded tokens below n_vocab, each followed by one run of the reference.
// step(pos, token) returns false when the pass failed, which ends the timing with false.
template <class Step, class Reference>
bool time_decode(Step step, Reference & reference, int steps, int n_ctx, int n_vocab, decode_figures & out) {
    std::vector<double> step_s, ref_s;
    int pos = 0, tok = 3;
    for (int i = 0; i < steps + 2; i++) {
        if (pos + 1 > n_ctx) pos = 0;
        const double t0 = now_s();
        if (!step(pos, tok)) return false;
        const double t = now_s() - t0;
        ++pos;
        tok = (tok * 7919 + 13) % (n_vocab - 3) + 3;
        const double r = reference.run();
        if (i >= 2) {
            step_s.push_back(t);
            ref_s.push_back(r);
        }
    }
    out.step_ms = 1e3 * median(step_s);
    out.reference_ms = 1e3 * median(ref_s);
    return true;
}

}  // namespace lectern_bench
