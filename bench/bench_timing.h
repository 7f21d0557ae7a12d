#pragma once
// Wall time and peak resident memory, for the benchmark programs' figures.
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>

namespace quennix {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// The peak resident memory since the last reset_stage_peak (Linux: the
// process's VmHWM, which clear_refs resets); NaN where it cannot be read.
inline double stage_peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kib = 0.0;
            status >> kib;
            return kib / 1024.0;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0.0 / 0.0;
}

inline void reset_stage_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quennix
